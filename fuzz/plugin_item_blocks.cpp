// Every item's get and set with an arbitrary attached block, on the default
// board: the token-guarded items, the multi-source, low-speed, EC fan-channel,
// profile, downgrade-table and PMIC-presence blocks, and every other item that
// may look at a block. The input chooses the item, the operation and whether
// the board's real token leads the block (so that payload parsing is reached);
// the block is an exactly sized heap copy, so any read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hosted_items.h"

using namespace tweaklink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const std::vector<HostedItem>& items = FreshHostedItems();
    if (items.empty()) return 0;
    const HostedItem& item = items[data[0] % items.size()];
    u8 mode = data[1];
    data += 2;
    size -= 2;

    std::vector<u8> block;
    if (mode & 0x4) block = itemhost::TokenBlock(itemhost::AcceptedToken(), {});   // the board's token in front
    block.insert(block.end(), data, data + size);
    u8* heap = new u8[block.size()];
    std::memcpy(heap, block.data(), block.size());

    ItemRequest r = MakeRequest(static_cast<i32>(mode >> 4), (mode >> 2) & 0x3);
    r.block = (mode & 0x8) ? nullptr : heap;
    r.blockSize = static_cast<u32>(block.size());
    ((mode & 1) ? item.set : item.get)(&r);
    if (r.status == STS_UNSET) __builtin_trap();
    delete[] heap;
    return 0;
}
