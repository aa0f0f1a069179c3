#include "hw/driver.h"

#include <cstring>

namespace tweaklink {

u8 PortRead8(u16 port) {
    u32 value = 0;
    GetPortVal(port, &value, 1);
    return static_cast<u8>(value);
}

u32 PortRead32(u16 port) {
    u32 value = 0;
    GetPortVal(port, &value, 4);
    return value;
}

void PortWrite8(u16 port, u8 value) { SetPortVal(port, value, 1); }

namespace {

constexpr u32 PAGE_MASK = 0xFFFFF000;

template <class T>
u32 PhysAccess(u32 address, T* value, bool write) {
    // An access never reaches past the page it maps.
    if ((address & 0xFFF) > 4096 - sizeof(T)) return EFI_INVALID_PARAMETER;
    PhysMapping page(address & PAGE_MASK, 4096);
    if (!page) return EFI_INVALID_PARAMETER;
    u8* at = page.data() + (address & 0xFFF);
    if (write)
        std::memcpy(at, value, sizeof(T));
    else
        std::memcpy(value, at, sizeof(T));
    return EFI_SUCCESS;
}

}  // namespace

u32 PhysRead8(u32 address, u8* value) { return PhysAccess(address, value, false); }
u32 PhysRead32(u32 address, u32* value) { return PhysAccess(address, value, false); }
u32 PhysWrite8(u32 address, u8 value) { return PhysAccess(address, &value, true); }
u32 PhysWrite32(u32 address, u32 value) { return PhysAccess(address, &value, true); }

namespace {

// A device, function or register too large for its bits of the configuration
// address would spill into the next field and read another function.
bool PciFits(u32 device, u32 function, u32 reg) {
    return device < PCI_DEVICES && function < PCI_FUNCTIONS && reg < PCI_CONFIG_SPACE;
}

}  // namespace

u32 PciRead8(u32 bus, u32 device, u32 function, u32 reg, u8* value) {
    if (!PciFits(device, function, reg)) return EFI_INVALID_PARAMETER;
    return PhysRead8(PciAddress(bus, device, function, reg), value);
}

u32 PciRead32(u32 bus, u32 device, u32 function, u32 reg, u32* value) {
    if (!PciFits(device, function, reg)) return EFI_INVALID_PARAMETER;
    return PhysRead32(PciAddress(bus, device, function, reg), value);
}

void MsrRead(u32 index, u64* value) { PIOX_ReadMSR(index, value); }

// The driver's MSR write is bound at load with its other entries, so that the
// import table names every driver entry, though no operation of the plug-in
// writes an MSR.
[[gnu::used]] static decltype(&PIOX_WriteMSR) const DRIVER_MSR_WRITE = &PIOX_WriteMSR;

}  // namespace tweaklink
