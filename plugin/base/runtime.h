// The plug-in's own small runtime: the trace formatter, the static object
// arena, and the conversion of single-precision telemetry to thousandths.
#pragma once

#include "seam/platform.h"

namespace tweaklink {

constexpr u32 TRACE_CAPACITY = 128;   // bytes of the trace text, terminator included

// Formats into one static 128-byte buffer and returns it ("Null" for a null
// format). Arguments are 32-bit values or string pointers.
const char* TraceFormat(const char* format, ...);

// Formats and sends the text to the debugger stream.
#define Trace(...) OutputDebugStringA(::tweaklink::TraceFormat(__VA_ARGS__))

constexpr u32 ITEM_ARENA_SIZE = 4u * 1024u * 1024u;

// `size` fresh zeroed bytes from the arena, or nullptr once it is exhausted.
void* ArenaAllocate(u32 size);
// The arena's bytes, outside the process record: a reset zeroes only those
// handed out.
alignas(8) extern u8 gItemArena[ITEM_ARENA_SIZE];

// The single-precision value with this bit pattern, times 1000, truncated.
i32 FloatToThousandths(u32 pattern);

// The runtime's part of the plug-in's process record (core/state.h).
struct RuntimeState {
    u32 arenaCount;                    // bytes handed out; past the arena's size once a request failed
    char traceText[TRACE_CAPACITY];    // terminator included
    u32 traceFill;
    bool zeroPad;                      // padding state of the conversion in progress
};
extern RuntimeState& gRuntimeState;

}  // namespace tweaklink
