// The trace formatter with arbitrary formats: the input is the format; every
// argument is the address of a short valid string, so that "s" conversions
// have something to read and number conversions get arbitrary 32-bit values.
// The plug-in's state (the trace buffer among it) starts fresh for each input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/runtime.h"
#include "core/state.h"

using namespace tweaklink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char text[] = "text argument";
    std::string format(reinterpret_cast<const char*>(data), size);
    // Callers pass one argument per conversion; a format needs at most one per
    // "%", and sixteen are passed.
    if (std::count(format.begin(), format.end(), '%') > 16) return 0;
    ResetPluginState();
    const char* t = text;
    const char* out = TraceFormat(format.c_str(), t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t);
    if (std::strlen(out) > 127) __builtin_trap();
    return 0;
}
