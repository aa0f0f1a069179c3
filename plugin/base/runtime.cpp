#include "base/runtime.h"

#include <cstdarg>

namespace tweaklink {

namespace {

char (&traceText)[TRACE_CAPACITY] = gRuntimeState.traceText;
u32& traceFill = gRuntimeState.traceFill;
bool& zeroPad = gRuntimeState.zeroPad;

void Append(char c) {
    // Text beyond 127 characters is cut: the buffer keeps its terminator.
    if (traceFill < TRACE_CAPACITY - 1) traceText[traceFill++] = c;
}

void AppendNumber(u32 magnitude, u32 base, u32 width) {
    char digits[10];
    u32 n = 0;
    do {
        u32 d = magnitude % base;
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
        magnitude /= base;
    } while (magnitude != 0);
    // Padding never runs past what the buffer can hold, however wide the field.
    for (u32 i = n; i < width && traceFill < TRACE_CAPACITY - 1; ++i) Append(zeroPad ? '0' : ' ');
    while (n) Append(digits[--n]);
}

u32& arenaCount = gRuntimeState.arenaCount;

}  // namespace

alignas(8) u8 gItemArena[ITEM_ARENA_SIZE];

const char* TraceFormat(const char* format, ...) {
    if (!format) return "Null";
    va_list args;
    va_start(args, format);
    traceFill = 0;
    for (const char* p = format; *p;) {
        char c = *p++;
        if (c == '\n') {
            Append('\r');
            Append('\n');
            continue;
        }
        if (c == '\r') continue;
        if (c != '%') {
            Append(c);
            continue;
        }
        zeroPad = false;
        u32 width = 0;
        while (*p == '0') {
            zeroPad = true;
            ++p;
        }
        while (*p >= '0' && *p <= '9') {
            u32 digit = static_cast<u32>(*p++ - '0');
            width = width > TRACE_CAPACITY ? width : width * 10 + digit;   // wider than the buffer is all the same
        }
        char conversion = *p;
        if (conversion == '\0') break;
        ++p;
        switch (conversion) {
            case 'd': {
                i32 v = static_cast<i32>(va_arg(args, u32));
                u32 magnitude = static_cast<u32>(v);
                if (v < 0) {
                    Append('-');
                    magnitude = 0u - magnitude;
                }
                AppendNumber(magnitude, 10, width);
                break;
            }
            case 'u': AppendNumber(va_arg(args, u32), 10, width); break;
            case 'x':
            case 'X': AppendNumber(va_arg(args, u32), 16, width); break;
            case 'c': Append(static_cast<char>(va_arg(args, u32) & 0xFF)); break;
            case 's': {
                const char* s = va_arg(args, const char*);
                if (!s) s = "(null)";
                while (*s) Append(*s++);
                break;
            }
            case '%': Append('%'); break;
            default: break;   // not a conversion: nothing appended, no argument consumed
        }
    }
    va_end(args);
    traceText[traceFill] = '\0';
    return traceText;
}

void* ArenaAllocate(u32 size) {
    // Blocks are rounded to 8 bytes so that every object is aligned. The count
    // saturates past the arena's size: once a request failed, all later fail.
    u32 offset = arenaCount;
    if (offset > ITEM_ARENA_SIZE) return nullptr;
    u32 rounded = size > ITEM_ARENA_SIZE ? ITEM_ARENA_SIZE + 1 : ((size + 7u) & ~7u);
    if (rounded > ITEM_ARENA_SIZE - offset) {
        arenaCount = ITEM_ARENA_SIZE + 1;
        return nullptr;
    }
    arenaCount = offset + rounded;
    return gItemArena + offset;
}

i32 FloatToThousandths(u32 pattern) {
    u32 e = (pattern >> 23) & 0xFF;
    u64 m = (pattern & 0x7FFFFF) | 0x800000;
    if (e >= 128)
        for (u32 i = 0; i < e - 127; ++i) m *= 2;
    else
        for (u32 i = 0; i < 127 - e; ++i) m /= 2;
    return static_cast<i32>(static_cast<u32>((m * 1000) >> 23));
}

}  // namespace tweaklink
