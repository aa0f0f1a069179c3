// The PIOX stand-in: the driver's functions, carried out on the virtual board.
#include <cstring>

#include "machine/machine.h"
#include "seam/platform.h"

#if defined(_WIN32)
#define PIOX_EXPORT __declspec(dllexport)
#else
#define PIOX_EXPORT __attribute__((visibility("default")))
#endif

using vboard::Current;

namespace {

// What a port write that was carried out answers: the board's driver says 1,
// another driver may say 0 (nothing in the product may depend on it).
i32 Written() { return Current().Fault("driver.resultsZero") ? 0 : 1; }

}  // namespace

extern "C" {

PIOX_EXPORT i32 PLATFORM_API GetPortVal(u16 port, u32* value, u8 size) {
    // A refused call leaves *value untouched, so a caller has to check the result before it uses
    // the value.
    if (!value || (size != 1 && size != 2 && size != 4)) return 0;
    *value = Current().PortRead(port, size);
    return 1;
}

PIOX_EXPORT i32 PLATFORM_API SetPortVal(u16 port, u32 value, u8 size) {
    if (size != 1 && size != 2 && size != 4) return 0;
    Current().PortWrite(port, value, size);
    return Written();
}

PIOX_EXPORT i32 PLATFORM_API SetPortValReg(u16 port, u32 value, u8 size, PioxRegisters registers) {
    if (size != 1 && size != 2 && size != 4) return 0;
    vboard::Registers regs;
    std::memcpy(regs.word, registers.word, sizeof regs.word);
    Current().PortWrite(port, value, size, regs);
    return Written();
}

PIOX_EXPORT PhysAddr PLATFORM_API AllocatePhysMemory(u32 size, Handle* allocation) {
    u64 address = Current().Allocate(size);
    // An address that does not fit PhysAddr is reported as 0, the failure value, and is not cut
    // down to a wrong address.
    if (address > static_cast<PhysAddr>(~PhysAddr(0))) return 0;
    // The handle is the physical address itself in pointer form. FreePhysMemory relies on this: it
    // turns the handle back into the number and needs no table.
    if (allocation) *allocation = reinterpret_cast<Handle>(static_cast<uintptr_t>(address));
    return static_cast<PhysAddr>(address);
}

PIOX_EXPORT i32 PLATFORM_API FreePhysMemory(Handle allocation) {
    return Current().Free(reinterpret_cast<uintptr_t>(allocation)) ? 1 : 0;
}

PIOX_EXPORT void* PLATFORM_API MapPhysToLin(PhysAddr address, u32 length, Handle* mapping) {
    vboard::Mapping* m = Current().Map(address, length);
    if (!m) return nullptr;
    // The handle is the board's Mapping pointer, which UnmapPhysicalMemory casts back. A caller
    // that passes no handle slot still gets the linear address.
    if (mapping) *mapping = m;
    return m->linear;
}

PIOX_EXPORT i32 PLATFORM_API UnmapPhysicalMemory(Handle mapping, void* linear) {
    (void)linear;
    return Current().Unmap(static_cast<vboard::Mapping*>(mapping)) ? 1 : 0;
}

PIOX_EXPORT i32 PLATFORM_API PIOX_ReadMSR(u32 index, u64* value) {
    if (!value) return 0;
    return Current().ReadMsr(index, *value) ? 1 : 0;
}

PIOX_EXPORT i32 PLATFORM_API PIOX_WriteMSR(u32 index, u64 value) {
    return Current().WriteMsr(index, value) ? 1 : 0;
}

PIOX_EXPORT void PLATFORM_API SEG32_CALLBACK(uintptr_t callback, FlashProgress progress) {
    if (!callback) return;
    // The call is logged before it is made, so its entry comes ahead of whatever the callback
    // itself causes to be logged.
    Current().LogCall("callback", progress.offset, progress.command, progress.length);
    auto fn = reinterpret_cast<void (*)(FlashProgress*)>(callback);
    // The callback gets a pointer to this function's own copy of the progress record. Its changes
    // do not reach the caller, and the pointer is dead once this function returns.
    fn(&progress);
}

// Test-only: the board's own firmware-table service, for a Windows test host
// that redirects kernel32's GetSystemFirmwareTable to the virtual board.
PIOX_EXPORT u32 PLATFORM_API VBoardGetSystemFirmwareTable(u32 provider, u32 id, void* buffer, u32 size) {
    return Current().GetSystemFirmwareTable(provider, id, buffer, size);
}

}  // extern "C"
