// The processor's brand string as CPUID leaves 0x80000002-4 give it, without
// the padding: how the tools that talk to a real machine name its processor.
#pragma once

#include <cpuid.h>

#include <string>

namespace session {

inline std::string ProcessorBrand() {
    unsigned regs[12] = {};
    unsigned a, b, c, d;
    if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000004u) return "";
    for (unsigned i = 0; i < 3; ++i) __get_cpuid(0x80000002u + i, &regs[4 * i], &regs[4 * i + 1], &regs[4 * i + 2], &regs[4 * i + 3]);
    std::string brand(reinterpret_cast<const char*>(regs), sizeof regs);
    brand = brand.c_str();
    size_t first = brand.find_first_not_of(' ');
    return first == std::string::npos ? "" : brand.substr(first, brand.find_last_not_of(' ') - first + 1);
}

}  // namespace session
