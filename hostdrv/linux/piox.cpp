// PIOX of the Linux driver: the driver's functions over the kernel's own
// interfaces (host_access.h). Each answers failure, and touches nothing, on a
// machine whose board is not this one.
#include <cstdint>

#include "host_access.h"
#include "seam/platform.h"

#define PIOX_EXPORT __attribute__((visibility("default")))

extern "C" {

PIOX_EXPORT i32 GetPortVal(u16 port, u32* value, u8 size) {
    if (!value) return 0;
    u32 v = 0;
    if (!hostdrv::PortRead(port, size, v)) return 0;
    *value = v;
    return 1;
}

PIOX_EXPORT i32 SetPortVal(u16 port, u32 value, u8 size) { return hostdrv::PortWrite(port, value, size) ? 1 : 0; }

PIOX_EXPORT i32 SetPortValReg(u16 port, u32 value, u8 size, PioxRegisters registers) {
    if (size != 1) return 0;
    return hostdrv::PortWriteWithRegisters(port, static_cast<u8>(value), registers.word) ? 1 : 0;
}

PIOX_EXPORT PhysAddr AllocatePhysMemory(u32 size, Handle* allocation) {
    Handle block = nullptr;
    u64 address = hostdrv::Allocate(size, &block);
    if (!address) return 0;
    if (address > static_cast<PhysAddr>(~PhysAddr(0))) {
        hostdrv::Free(block);
        return 0;
    }
    if (allocation) *allocation = block;
    return static_cast<PhysAddr>(address);
}

PIOX_EXPORT i32 FreePhysMemory(Handle allocation) { return hostdrv::Free(allocation) ? 1 : 0; }

PIOX_EXPORT void* MapPhysToLin(PhysAddr address, u32 length, Handle* mapping) {
    return hostdrv::Map(address, length, mapping);
}

PIOX_EXPORT i32 UnmapPhysicalMemory(Handle mapping, void* linear) { return hostdrv::Unmap(mapping, linear) ? 1 : 0; }

PIOX_EXPORT i32 PIOX_ReadMSR(u32 index, u64* value) {
    if (!value) return 0;
    u64 v = 0;
    if (!hostdrv::MsrRead(index, v)) return 0;
    *value = v;
    return 1;
}

PIOX_EXPORT i32 PIOX_WriteMSR(u32 index, u64 value) { return hostdrv::MsrWrite(index, value) ? 1 : 0; }

PIOX_EXPORT void SEG32_CALLBACK(uintptr_t callback, FlashProgress progress) {
    if (!callback) return;
    reinterpret_cast<void (*)(FlashProgress*)>(callback)(&progress);
}

// For the tools: whether this machine is the board (with the refusal for
// people when it is not; decided without touching the hardware), the
// driver's trace lines, and how many hardware accesses it made.
PIOX_EXPORT int HostdrvBoardCheck(char* message, u32 size) {
    hostdrv::BoardIdentity id = hostdrv::ReadBoardIdentity();
    std::string text = hostdrv::IsThisBoard(id) ? id.vendor + " " + id.name : hostdrv::RefusalText(id);
    if (message && size) {
        std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
        text.copy(message, n);
        message[n] = 0;
    }
    return hostdrv::IsThisBoard(id) ? 1 : 0;
}

PIOX_EXPORT u64 HostdrvHardwareAccesses(void) { return hostdrv::HardwareAccesses(); }

}  // extern "C"
