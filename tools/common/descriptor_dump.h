// One text line per registered item: the descriptor words, with the texts the
// name and option pointers lead to. Used to compare what the Linux and the
// Windows builds register on the same board.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace host {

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
