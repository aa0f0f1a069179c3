// Every item's get and set with an arbitrary 32-bit value and action, on the
// default board: the host may send any index, and no item may overflow,
// index past a table or leave the status unset for it. Token-guarded items get
// the board's real token, so that the value reaches their payload handling.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "firmware/exchange_services.h"
#include "hosted_items.h"
#include "machine/machine.h"

namespace {

// The token block of a guarded item: length, the board's token, one payload
// word, the end mark.
std::vector<u8> TokenBlock(u32 payload) {
    auto* exchange = vboard::Current().Get<vboard::ExchangeServices>("exchange");
    const std::vector<u8>& token = exchange->AccessToken();
    const u32 length = static_cast<u32>(token.size()), end = 0xFFFFFFFF;
    std::vector<u8> block(4);
    std::memcpy(block.data(), &length, 4);
    block.insert(block.end(), token.begin(), token.end());
    for (u32 word : {payload, end}) block.insert(block.end(), reinterpret_cast<const u8*>(&word),
                                                 reinterpret_cast<const u8*>(&word) + 4);
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    const std::vector<HostedItem>& items = FreshHostedItems();
    if (items.empty()) return 0;
    const HostedItem& item = items[data[0] % items.size()];
    const u8 mode = data[1];
    i32 value;
    std::memcpy(&value, data + 2, 4);

    std::vector<u8> block;
    if (item.flags & ITEM_TOKEN_BLOCK) block = TokenBlock(static_cast<u32>(value));
    ItemRequest r = MakeRequest(value, (mode >> 1) & (ACTION_STORE | ACTION_APPLY));
    if (!block.empty()) {
        r.block = block.data();
        r.blockSize = static_cast<u32>(block.size());
    }
    ((mode & 1) ? item.set : item.get)(&r);
    if (r.status == STS_UNSET) __builtin_trap();
    return 0;
}
