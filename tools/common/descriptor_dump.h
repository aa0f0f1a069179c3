// The item records as a host sees them (the item interface's descriptor,
// request, flags, statuses and actions, seam/item_abi.h), and one text line
// per registered item: the descriptor's words, with the texts the name and
// option pointers lead to. The line is how the Linux and the Windows builds
// are compared on the same board.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "seam/item_abi.h"

namespace host {

using Descriptor = ItemDescriptor;

// The item interface's request record as the host sends it: status unset,
// every other word zero.
struct Request : ItemRequest {
    Request() : ItemRequest{STS_UNSET, 0, 0, 0, 0, 0, 0, nullptr} {}
};

// A status that carries an answer: STS_OK, with or without STS_AT_DEFAULT.
inline bool Answered(i32 status) {
    return status != STS_FAILED && status != STS_UNSUPPORTED && status != STS_UNSET && (status & STS_OK);
}

inline std::string DumpText(const char* text) { return text ? text : "(null)"; }

// `d` as the item filled it in; `status` and `value` of one get. The signed
// words are shown as the 32-bit words they are.
inline std::string DescriptorLine(const Descriptor& d, std::int32_t status, std::int32_t value) {
    auto word = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
    char buf[160];
    std::snprintf(buf, sizeof buf, "0x%08X \"%s\" 0x%08X 0x%08X 0x%08X 0x%08X %u", d.id, DumpText(d.name).c_str(),
                  d.flags, word(d.defaultValue), d.minimum, word(d.step), d.count);
    std::string line = buf;
    if (d.options)
        for (std::uint32_t k = 0; k < d.count; ++k) line += " [" + DumpText(d.options[k]) + "]";
    std::snprintf(buf, sizeof buf, " 0x%08X 0x%08X get %d %d", word(d.lowLimit), word(d.highLimit), status, value);
    return line + buf;
}

}  // namespace host
