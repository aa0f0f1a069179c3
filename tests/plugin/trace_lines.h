// Trace lines as they reach the debugger: the product's "\n" arrives as CR LF.
#pragma once

#include <algorithm>
#include <string>

#include "machine/machine.h"

inline bool Traced(std::string line) {
    if (!line.empty() && line.back() == '\n') line.insert(line.size() - 1, "\r");
    auto& lines = vboard::Current().DebugLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}
