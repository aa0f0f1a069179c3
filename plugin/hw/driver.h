// Driver binding: the plug-in's thin operations over PIOX. Every physical or
// PCI access is one complete map, access, unmap cycle of the 4 KiB page that
// holds the address; nothing stays mapped between accesses.
#pragma once

#include "common/phys_mapping.h"
#include "seam/platform.h"

namespace tweaklink {

constexpr u32 EFI_SUCCESS = 0;
constexpr u32 EFI_INVALID_PARAMETER = 0x80000002;
constexpr u32 EFI_DEVICE_ERROR = 0x80000007;

constexpr u32 PCI_CONFIG_BASE = 0xE0000000;
constexpr u32 PCI_DEVICES = 32;
constexpr u32 PCI_FUNCTIONS = 8;
constexpr u32 PCI_CONFIG_SPACE = 0x1000;

u8 PortRead8(u16 port);
u32 PortRead32(u16 port);
void PortWrite8(u16 port, u8 value);

u32 PhysRead8(u32 address, u8* value);
u32 PhysRead32(u32 address, u32* value);
u32 PhysWrite8(u32 address, u8 value);
u32 PhysWrite32(u32 address, u32 value);

constexpr u32 PciAddress(u32 bus, u32 device, u32 function, u32 reg) {
    return PCI_CONFIG_BASE | (bus & 0xFF) << 20 | (device & 0xFF) << 15 | (function & 0xFF) << 12 | (reg & 0xFFFF);
}
// 0x80000002 for a device, function or register that does not fit its bits.
u32 PciRead8(u32 bus, u32 device, u32 function, u32 reg, u8* value);
u32 PciRead32(u32 bus, u32 device, u32 function, u32 reg, u32* value);

void MsrRead(u32 index, u64* value);

}  // namespace tweaklink
