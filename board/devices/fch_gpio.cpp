// The FCH GPIO bank (one control register per pin, bit 16 the level the pin
// sees) and the fan-mode GPIO words at 0xFEC40000 that the fan items read:
// word 0 marks pins that cannot be read, word 4 holds the levels.
#include <cstring>

#include "devices/fch.h"

namespace vboard {

namespace {
constexpr u32 GPIO_LEVEL = 1u << 16;
}  // namespace

void Fch::SetGpioLevel(unsigned pin, bool level) {
    u64 a = GpioAddress(pin);
    u32 v = Reg(a);
    regs_[a] = level ? (v | GPIO_LEVEL) : (v & ~GPIO_LEVEL);
    if (machine_) machine_->Touch();
}

void Fch::FanModeWindow::MmioRead(u64 address, u8* out, u32 length) {
    u8 page[8];
    std::memcpy(page, fch_.fanMode_, 8);
    for (u32 i = 0; i < length; ++i) {
        u64 offset = address + i - FAN_MODE_GPIO_BASE;
        out[i] = offset < 8 ? page[offset] : 0;
    }
}

void Fch::FanModeWindow::MmioWrite(u64, const u8*, u32) {}  // read-only status words

}  // namespace vboard
