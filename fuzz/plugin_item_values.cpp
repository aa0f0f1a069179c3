// Every item's get and set with an arbitrary 32-bit value and action, on the
// default board: the host may send any index, and no item may overflow,
// index past a table or leave the status unset for it. Token-guarded items get
// the board's real token, so that the value reaches their payload handling.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hosted_items.h"

using namespace tweaklink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    const std::vector<HostedItem>& items = FreshHostedItems();
    if (items.empty()) return 0;
    const HostedItem& item = items[data[0] % items.size()];
    const u8 mode = data[1];
    i32 value;
    std::memcpy(&value, data + 2, 4);

    // A guarded item's block: length, the board's token, the value as the one
    // payload word, the end mark.
    std::vector<u8> block;
    if (item.flags & ITEM_TOKEN_BLOCK)
        block = itemhost::TokenBlock(itemhost::AcceptedToken(), {static_cast<u32>(value), itemhost::BLOCK_END});
    ItemRequest r = itemhost::Request(value, (mode >> 1) & (ACTION_STORE | ACTION_APPLY), &block);
    ((mode & 1) ? item.set : item.get)(&r);
    if (r.status == STS_UNSET) __builtin_trap();
    return 0;
}
