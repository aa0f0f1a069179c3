// The FCH's internal clock generator of the reference clock, driven directly
// through its memory-mapped registers.
#pragma once

#include "seam/platform.h"

namespace tweaklink {

constexpr u32 FCH_CLK_CONTROL_A = 0xFED80E08;   // bit 0 cleared before a change
constexpr u32 FCH_CLK_FREQUENCY = 0xFED80E10;   // [12:4] whole-MHz code, [28:13] fraction
constexpr u32 FCH_CLK_CONTROL_B = 0xFED80E40;   // bits 25 and 30 latch a change

// Frequencies are in 1/10000 MHz (960000 is 96.0000 MHz).
constexpr u32 BCLK_UNITS_PER_MHZ = 10000;
constexpr u32 BCLK_CODE_COUNT = 24;             // codes 0..23 give 96..119 MHz

// Whole megahertz produced by a 9-bit code.
constexpr u32 BclkCodeMhz(u32 code) { return (code & ~4u) + 100 - (code & 4u); }

u32 GetBclk();
// Reprograms the generator unless it already runs at `frequency`; whole
// megahertz outside 96..119 are ignored.
void SetBclk(u32 frequency);

}  // namespace tweaklink
