#include "hw/superio.h"

#include "base/runtime.h"
#include "hw/driver.h"

namespace tweaklink {

// group -> logical device, activation bits, direction and data registers
const SioGpioGroup SIO_GPIO_GROUP_TABLE[SIO_GPIO_GROUPS] = {
    {0x08, 0x02, 0xE0, 0xE1},  // group 0
    {0x08, 0x80, 0xF0, 0xF1},  // group 1
    {0x09, 0x01, 0xE0, 0xE1},  // group 2
    {0x09, 0x02, 0xE4, 0xE5},  // group 3
    {0x09, 0x04, 0xF0, 0xF1},  // group 4
    {0x09, 0x08, 0xF4, 0xF5},  // group 5
    {0x07, 0x01, 0xF4, 0xF5},  // group 6
    {0x07, 0x02, 0xE0, 0xE1},  // group 7
    {0x07, 0x04, 0xE4, 0xE5},  // group 8
    {0x07, 0x08, 0xE8, 0xE9},  // group 9
};

namespace {

enum class SioAccess { READ, WRITE, SET_BITS, CLEAR_BITS };

// One whole configuration sequence: entry key, device select, register,
// access, exit key.
u8 SioSequence(u8 ldn, u8 reg, SioAccess access, u8 value) {
    // The key is written twice because the chip opens its configuration registers only after two
    // writes in a row.
    PortWrite8(SIO_INDEX_PORT, SIO_ENTRY_KEY);
    PortWrite8(SIO_INDEX_PORT, SIO_ENTRY_KEY);
    PortWrite8(SIO_INDEX_PORT, SIO_LDN_SELECT);
    PortWrite8(SIO_DATA_PORT, ldn);
    PortWrite8(SIO_INDEX_PORT, reg);
    // Stays 0 for the writing kinds; their wrappers drop it.
    u8 result = 0;
    switch (access) {
    case SioAccess::READ:
        result = PortRead8(SIO_DATA_PORT);
        break;
    case SioAccess::WRITE:
        PortWrite8(SIO_DATA_PORT, value);
        break;
    // The index port still points at reg, so the read and the write-back reach the same register
    // within one sequence.
    case SioAccess::SET_BITS:
        PortWrite8(SIO_DATA_PORT, PortRead8(SIO_DATA_PORT) | value);
        break;
    case SioAccess::CLEAR_BITS:
        PortWrite8(SIO_DATA_PORT, PortRead8(SIO_DATA_PORT) & static_cast<u8>(~value));
        break;
    }
    // Sent after every kind of access, so configuration mode is never left open between calls.
    PortWrite8(SIO_INDEX_PORT, SIO_EXIT_KEY);
    return result;
}

// Replaces only the low nibble and keeps the upper bits: 0x80 with bank 2 becomes 0x82.
void HwmSelectBank(u8 bank) {
    PortWrite8(HWM_ADDRESS_PORT, HWM_BANK_SELECT);
    u8 v = PortRead8(HWM_DATA_PORT);
    PortWrite8(HWM_ADDRESS_PORT, HWM_BANK_SELECT);
    PortWrite8(HWM_DATA_PORT, static_cast<u8>((v & 0xF0) | (bank & 0x0F)));
}

// One bit of a Super I/O register, read and written back in two sequences.
void SioWriteBit(u8 ldn, u8 reg, u8 bit, u32 value) {
    u8 v = SioRead(ldn, reg);
    // A nonzero value counts as 1: value 5 at bit 3 turns 0x00 into 0x08.
    v = static_cast<u8>((v & ~(1u << bit)) | (value ? 1u : 0u) << bit);
    SioWrite(ldn, reg, v);
}

const char* const PIN_RANGE_MESSAGE = "Pin Number over 7 or Pin Group over 9.\n";

// Tens give the group and units the bit: pin 73 is group 7, bit 3. Pin 78 (bit 8) and pin 100
// (group 10) yield null, so callers must test the result before use.
const SioGpioGroup* PinGroup(u32 pin, u8* bit) {
    u8 p = static_cast<u8>(pin);
    u8 group = p / 10;
    *bit = p % 10;
    if (*bit > 7 || group >= SIO_GPIO_GROUPS) {
        Trace(PIN_RANGE_MESSAGE);
        return nullptr;
    }
    return &SIO_GPIO_GROUP_TABLE[group];
}

}  // namespace

u8 SioRead(u8 ldn, u8 reg) { return SioSequence(ldn, reg, SioAccess::READ, 0); }
void SioWrite(u8 ldn, u8 reg, u8 value) { SioSequence(ldn, reg, SioAccess::WRITE, value); }
void SioSetBits(u8 ldn, u8 reg, u8 mask) { SioSequence(ldn, reg, SioAccess::SET_BITS, mask); }
void SioClearBits(u8 ldn, u8 reg, u8 mask) { SioSequence(ldn, reg, SioAccess::CLEAR_BITS, mask); }

u8 HwmRead(u8 bank, u8 reg) {
    HwmSelectBank(bank);
    PortWrite8(HWM_ADDRESS_PORT, reg);
    return PortRead8(HWM_DATA_PORT);
}

u8 HwmWindowRead(u8 reg) { return PortRead8(static_cast<u16>(HWM_WINDOW_BASE + reg)); }

void HwmWrite(u8 bank, u8 reg, u8 value) {
    HwmSelectBank(bank);
    PortWrite8(HWM_ADDRESS_PORT, reg);
    PortWrite8(HWM_DATA_PORT, value);
}

namespace OemLib {

void ConfigSioGpio(u32 pin, u32 input, u32 level) {
    Trace("OemLib::ConfigSioGpio, Pin = %d, InOut = %d, Level = %d.\n", pin & 0xFF, input & 0xFF, level & 0xFF);
    u8 bit = 0;
    const SioGpioGroup* group = PinGroup(pin, &bit);
    if (!group) return;
    // Setting bits rather than writing the register keeps other groups on the same logical device
    // enabled, such as groups 2 to 5 on 0x09.
    SioSetBits(group->ldn, SIO_ACTIVATE, group->activationMask);
    if (input) {
        SioWriteBit(group->ldn, group->directionRegister, bit, 1);
    } else {
        SioWriteBit(group->ldn, group->directionRegister, bit, 0);
        SioWriteBit(group->ldn, group->dataRegister, bit, level);
    }
}

bool ReadSioGpioLevel(u32 pin) {
    Trace("OemLib::ReadSioGpioLevel, Pin = %d.\n", pin);
    u8 bit = 0;
    const SioGpioGroup* group = PinGroup(pin, &bit);
    if (!group) return false;
    return (SioRead(group->ldn, group->dataRegister) >> bit) & 1;
}

}  // namespace OemLib

u32 FchGpioRead(u32 pin) {
    u32 value = 0;
    // A failed read becomes 0, which GpioRead then reports as a low level.
    if (PhysRead32(FchGpioAddress(pin), &value) != EFI_SUCCESS) return 0;
    return value;
}

void GpioRead(u32 kind, u32 pin, u32* level) {
    if (!level) return;
    if (kind == GPIO_KIND_FCH)
        *level = (FchGpioRead(pin) >> FCH_GPIO_LEVEL_BIT) & 1;
    else if (kind == GPIO_KIND_SIO)
        *level = OemLib::ReadSioGpioLevel(pin & 0xFF) ? 1 : 0;
}

}  // namespace tweaklink
