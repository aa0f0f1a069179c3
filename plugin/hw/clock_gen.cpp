#include "hw/clock_gen.h"

#include "hw/driver.h"

namespace tweaklink {

namespace {

constexpr u32 CLK_CODE_SHIFT = 4;
constexpr u32 CLK_CODE_MASK = 0x1FFu << CLK_CODE_SHIFT;
constexpr u32 CLK_FRACTION_SHIFT = 13;
constexpr u32 CLK_FRACTION_MASK = 0xFFFFu << CLK_FRACTION_SHIFT;
constexpr u32 CLK_FREQUENCY_LOW_BITS = 0x3;
constexpr u32 CLK_CONTROL_A_BIT = 1u << 0;
constexpr u32 CLK_LATCH_FIRST = 1u << 25;
constexpr u32 CLK_LATCH_SECOND = 1u << 30;

}  // namespace

u32 GetBclk() {
    u32 frequency = 0;
    PhysRead32(FCH_CLK_FREQUENCY, &frequency);
    u32 code = (frequency & CLK_CODE_MASK) >> CLK_CODE_SHIFT;
    u32 fraction = (frequency & CLK_FRACTION_MASK) >> CLK_FRACTION_SHIFT;
    return BclkCodeMhz(code) * BCLK_UNITS_PER_MHZ + fraction * BCLK_UNITS_PER_MHZ / 65536;
}

void SetBclk(u32 f) {
    u32 controlA = 0, frequency = 0, controlB = 0;
    PhysRead32(FCH_CLK_CONTROL_A, &controlA);
    PhysRead32(FCH_CLK_FREQUENCY, &frequency);
    PhysRead32(FCH_CLK_CONTROL_B, &controlB);

    u32 wholeMhz = f / BCLK_UNITS_PER_MHZ;
    u32 fraction = ((f % BCLK_UNITS_PER_MHZ) * 65536 / BCLK_UNITS_PER_MHZ) & 0xFFFF;
    u32 currentCode = (frequency & CLK_CODE_MASK) >> CLK_CODE_SHIFT;
    u32 currentFraction = (frequency & CLK_FRACTION_MASK) >> CLK_FRACTION_SHIFT;
    if (BclkCodeMhz(currentCode) == wholeMhz && currentFraction == fraction) return;

    u32 code = 0;
    while (code < BCLK_CODE_COUNT && BclkCodeMhz(code) != wholeMhz) ++code;
    if (code == BCLK_CODE_COUNT) return;

    if (controlA & CLK_CONTROL_A_BIT) {
        controlA &= ~CLK_CONTROL_A_BIT;
        PhysWrite32(FCH_CLK_CONTROL_A, controlA);
    }
    frequency &= ~CLK_FREQUENCY_LOW_BITS;
    PhysWrite32(FCH_CLK_FREQUENCY, frequency);
    frequency = (frequency & ~CLK_CODE_MASK) | code << CLK_CODE_SHIFT;
    PhysWrite32(FCH_CLK_FREQUENCY, frequency);
    frequency = (frequency & ~CLK_FRACTION_MASK) | fraction << CLK_FRACTION_SHIFT;
    PhysWrite32(FCH_CLK_FREQUENCY, frequency);
    controlB |= CLK_LATCH_FIRST;
    PhysWrite32(FCH_CLK_CONTROL_B, controlB);
    controlB |= CLK_LATCH_SECOND;
    PhysWrite32(FCH_CLK_CONTROL_B, controlB);
}

}  // namespace tweaklink
