// The Super I/O chip: its configuration-port protocol, the banked hardware
// monitor, the pin-numbered GPIO groups, and the FCH GPIO bank beside it.
#pragma once

#include "seam/platform.h"

namespace tweaklink {

constexpr u16 SIO_INDEX_PORT = 0x2E;
constexpr u16 SIO_DATA_PORT = 0x2F;
constexpr u8 SIO_ENTRY_KEY = 0x87;
constexpr u8 SIO_EXIT_KEY = 0xAA;
constexpr u8 SIO_LDN_SELECT = 0x07;
constexpr u8 SIO_ACTIVATE = 0x30;

constexpr u16 HWM_ADDRESS_PORT = 0x295;
constexpr u16 HWM_DATA_PORT = 0x296;
constexpr u8 HWM_BANK_SELECT = 0x4E;            // low nibble: bank

// The monitor's sensor readings, one byte per register at 0x0A00 + register.
constexpr u16 HWM_WINDOW_BASE = 0x0A00;
// One byte of the window; the monitor keeps it current without a bank select.
u8 HwmWindowRead(u8 reg);

// Every operation is one whole configuration sequence (entry, LDN select,
// register, access, exit).
u8 SioRead(u8 ldn, u8 reg);
void SioWrite(u8 ldn, u8 reg, u8 value);
void SioSetBits(u8 ldn, u8 reg, u8 mask);
void SioClearBits(u8 ldn, u8 reg, u8 mask);

// Selects the bank (kept selected afterwards) and accesses the register.
u8 HwmRead(u8 bank, u8 reg);
void HwmWrite(u8 bank, u8 reg, u8 value);

// One Super I/O GPIO group: pins group*10+0 .. group*10+7.
struct SioGpioGroup {
    u8 ldn;
    u8 activationMask;      // bits of register 0x30 that enable the group
    u8 directionRegister;   // bit set: input
    u8 dataRegister;
};
constexpr u32 SIO_GPIO_GROUPS = 10;
extern const SioGpioGroup SIO_GPIO_GROUP_TABLE[SIO_GPIO_GROUPS];

namespace OemLib {
// Makes the pin an input (`input` != 0) or an output driven to `level`.
void ConfigSioGpio(u32 pin, u32 input, u32 level);
// True when the pin's data bit is 1 (false for an invalid pin).
bool ReadSioGpioLevel(u32 pin);
}  // namespace OemLib

// FCH GPIO: one control register per pin, bit 16 the input level.
constexpr u32 FCH_GPIO_BANK_LOW = 0xFED81500;   // pins 0..255
constexpr u32 FCH_GPIO_BANK_HIGH = 0xFED81200;  // + 4 * pin for pins from 256
constexpr u32 FCH_GPIO_LEVEL_BIT = 16;

constexpr u32 FchGpioAddress(u32 pin) { return (pin < 256 ? FCH_GPIO_BANK_LOW : FCH_GPIO_BANK_HIGH) + 4 * pin; }
// The pin's control register, 0 when it cannot be read.
u32 FchGpioRead(u32 pin);

constexpr u32 GPIO_KIND_FCH = 0;
constexpr u32 GPIO_KIND_SIO = 1;
// Level (0 or 1) of a pin of either kind; other kinds leave *level alone.
void GpioRead(u32 kind, u32 pin, u32* level);

}  // namespace tweaklink
