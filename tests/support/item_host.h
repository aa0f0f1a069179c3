// The plug-in's items as the tests and fuzz targets reach them: by id among
// the objects the registration chains built (private objects too, through the
// dispatcher) or among the registrations dialhub received (through the three
// callbacks, as the host does); requests made as the host makes them; token
// blocks and the token the board accepts. No test framework here: the fixture
// in item_host_test.h reports what a lookup did not find.
#pragma once

#include <cstring>
#include <vector>

#include "core/registration.h"
#include "dialhub/dialhub.h"
#include "firmware/exchange_services.h"
#include "machine/machine.h"
#include "plugin/items/item_ids.h"

namespace itemhost {

using tweaklink::BoundItem;
using tweaklink::BoundItemCount;
using tweaklink::Item;
using tweaklink::MakeRequest;

// One registration with dialhub: the three callbacks the host received.
struct HostedItem {
    DescribeFn describe = nullptr;
    RequestFn get = nullptr;
    RequestFn set = nullptr;

    explicit operator bool() const { return describe != nullptr; }
    ItemDescriptor Describe() const {
        ItemDescriptor d{};
        describe(reinterpret_cast<u32*>(&d));
        return d;
    }
};

// What a lookup by id found: the oldest match and how many there were. A case
// builds each item once, so a second match means an earlier load reached it.
template <class T>
struct Found {
    T item{};
    u32 matches = 0;
};

inline ItemDescriptor DescriptorOf(Item* item) {
    ItemDescriptor d{};
    item->describe(&d);
    return d;
}

// --- the objects the chains built, in binding order -------------------------
inline std::vector<ItemDescriptor> ObjectDescriptors(u32 from = 0) {
    std::vector<ItemDescriptor> out;
    for (u32 i = from; i < BoundItemCount(); ++i) out.push_back(DescriptorOf(BoundItem(i)));
    return out;
}
inline std::vector<u32> ObjectIds(u32 from = 0) {
    std::vector<u32> ids;
    for (const ItemDescriptor& d : ObjectDescriptors(from)) ids.push_back(d.id);
    return ids;
}
inline Found<Item*> FindObject(u32 id) {
    Found<Item*> found;
    for (u32 i = 0; i < BoundItemCount(); ++i) {
        if (DescriptorOf(BoundItem(i)).id != id) continue;
        if (found.matches++ == 0) found.item = BoundItem(i);
    }
    return found;
}

// --- the registrations dialhub received, in registration order --------------
// The registration at `index`, empty when there is none.
inline HostedItem Registration(u32 index) {
    HostedItem h;
    if (DialhubItem(index, &h.describe, &h.get, &h.set) != 1) return {};
    return h;
}
inline std::vector<HostedItem> Registrations() {
    std::vector<HostedItem> out;
    for (u32 i = 0; i < DialhubItemCount(); ++i) out.push_back(Registration(i));
    return out;
}
inline Found<HostedItem> FindRegistration(u32 id) {
    Found<HostedItem> found;
    for (const HostedItem& h : Registrations()) {
        if (h.Describe().id != id) continue;
        if (found.matches++ == 0) found.item = h;
    }
    return found;
}

// --- requests ---------------------------------------------------------------
// A request as the host fills it in; an empty block is sent as none.
inline ItemRequest Request(i32 value, u32 action = 0, std::vector<u8>* block = nullptr) {
    ItemRequest r = MakeRequest(value, action);
    if (block) {
        r.block = block->empty() ? nullptr : block->data();
        r.blockSize = static_cast<u32>(block->size());
    }
    return r;
}

// --- token blocks -----------------------------------------------------------
// The word that closes a block's payload.
constexpr u32 BLOCK_END = 0xFFFFFFFF;

inline void PutWord(std::vector<u8>& out, u32 word) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(word >> (8 * i)));
}
// Little-endian words, as a block carries them.
inline std::vector<u8> Words(const std::vector<u32>& words) {
    std::vector<u8> out;
    for (u32 w : words) PutWord(out, w);
    return out;
}
// u32 token length, the token, the payload words.
inline std::vector<u8> TokenBlock(const std::vector<u8>& token, const std::vector<u32>& payload) {
    std::vector<u8> block;
    PutWord(block, static_cast<u32>(token.size()));
    block.insert(block.end(), token.begin(), token.end());
    for (u32 w : payload) PutWord(block, w);
    return block;
}
inline u32 WordAt(const std::vector<u8>& block, size_t byteOffset) {
    u32 w;
    std::memcpy(&w, block.data() + byteOffset, 4);
    return w;
}
// Payload word i of a token block.
inline u32 PayloadWord(const std::vector<u8>& block, unsigned i) {
    return WordAt(block, 4 + WordAt(block, 0) + 4 * i);
}

// The access token the current board accepts (a secret of the board state).
inline const std::vector<u8>& AcceptedToken() { return vboard::ExchangeOf(vboard::Current())->AccessToken(); }

}  // namespace itemhost
