// Register values as the board's views show them: "0x" and upper-case hex
// digits, at least `digits` of them.
#pragma once

#include <cstdio>
#include <string>

#include "machine/machine.h"

namespace vboard {

inline std::string HexText(u64 value, int digits = 2) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return buf;
}

}  // namespace vboard
