// The item records as a host sees them (the plug-in is 32-bit: its pointers
// are 32-bit words; the flags, statuses and actions are the item interface's,
// seam/item_abi.h), and one text line per registered item: the descriptor
// words, with the texts the name and option pointers lead to. The line is how
// the Linux and the Windows builds are compared on the same board.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "seam/item_abi.h"

namespace host {

struct Descriptor {
    u32 id, name, flags, defaultValue, minimum, step, count, options, lowLimit, highLimit;
};
static_assert(sizeof(Descriptor) == 40);

// The item interface's request record as the host sends it: status unset,
// every other word zero.
struct Request : ItemRequest {
    Request() : ItemRequest{STS_UNSET, 0, 0, 0, 0, 0, 0, nullptr} {}
};

// A status that carries an answer: STS_OK, with or without STS_AT_DEFAULT.
inline bool Answered(i32 status) {
    return status != STS_FAILED && status != STS_UNSUPPORTED && status != STS_UNSET && (status & STS_OK);
}

inline std::string DumpText(std::uint32_t pointer) {
    return pointer ? reinterpret_cast<const char*>(static_cast<std::uintptr_t>(pointer)) : "(null)";
}

// `d` is the 40-byte descriptor as ten words; `status` and `value` of one get.
inline std::string DescriptorLine(const std::uint32_t d[10], std::int32_t status, std::int32_t value) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "0x%08X \"%s\" 0x%08X 0x%08X 0x%08X 0x%08X %u", d[0], DumpText(d[1]).c_str(),
                  d[2], d[3], d[4], d[5], d[6]);
    std::string line = buf;
    if (d[7]) {
        auto* options = reinterpret_cast<const std::uint32_t*>(static_cast<std::uintptr_t>(d[7]));
        for (std::uint32_t k = 0; k < d[6]; ++k) line += " [" + DumpText(options[k]) + "]";
    }
    std::snprintf(buf, sizeof buf, " 0x%08X 0x%08X get %d %d", d[8], d[9], status, value);
    return line + buf;
}

}  // namespace host
