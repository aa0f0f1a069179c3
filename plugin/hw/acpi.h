// ACPI partners of the plug-in: the FADT copy, the DSDT named constants
// "AAKP" (token region) and "RAMB" (variable request region, found together
// with the SMI command port), byte access to both regions, and the ACPI global
// lock in the FACS, shared with the firmware.
#pragma once

#include "common/acpi_fetch.h"
#include "seam/platform.h"

namespace tweaklink {

constexpr u32 FADT_COPY_SIZE = 4096;
constexpr u32 FACS_MAP_SIZE = 24;
constexpr u32 FACS_GLOBAL_LOCK = 16;
constexpr u32 GLOBAL_LOCK_PENDING = 0x1;
constexpr u32 GLOBAL_LOCK_OWNED = 0x2;
constexpr u32 PM1_GBL_BIT = 0x20;                // GBL_STS in the status byte, GBL_EN in the enable byte
constexpr u32 PM1_GBL_EN_IN_WORD = 1u << 21;     // GBL_EN seen in the 32-bit status+enable read
constexpr u32 GLOBAL_LOCK_ENABLE_POLLS = 10000;
constexpr u32 FCH_RELEASE_PAGE = 0xFED80000;     // chipset page with the firmware's release bit
constexpr u32 FCH_RELEASE_OFFSET = 0x374;
constexpr u8 FCH_RELEASE_BIT = 0x80;
constexpr u32 RAMB_WINDOW = 0x10000;

// The 32-bit value of the DSDT named constant "AAKP" or "RAMB", 0 when it is
// not found (a 0 is never cached). Other names are not looked up.
u32 FindDsdtName(const char* name);

// Drops every address found so far (PM1a block, FACS, "AAKP", "RAMB", SMI
// command port, root table), for hosts that rebuild the firmware tables under
// a loaded plug-in. Not for use while another thread is inside this unit.
void ForgetAcpiFindings();

// The SMI command port that the "RAMB" lookup found in the FADT (0 if none).
u16 AcpiSmiCommandPort();

// n bytes at offset o of the "AAKP" region; false when the region is not
// found or cannot be mapped.
bool AakpWrite(u32 offset, const void* data, u32 n);
bool AakpRead(u32 offset, void* data, u32 n);

// n bytes at offset o within the first 64 KiB of the "RAMB" region.
bool RambWrite(u32 offset, const void* data, u32 n);
bool RambRead(u32 offset, void* data, u32 n);

// true when the caller now owns the global lock; tries 0 means no limit. On
// false the caller must not touch the shared hardware nor release the lock.
bool AcquireGlobalLock(u32 tries);
void ReleaseGlobalLock();

// The unit's part of the plug-in's process record (core/state.h): found once
// and kept; 0 means not found yet.
struct AcpiState {
    alignas(8) u8 fadtCopy[FADT_COPY_SIZE];   // the FADT as the table fetch copied it
    u16 pm1aEventBlock;
    u32 facsAddress;
    u32 aakpRegion;
    u32 rambRegion;
    u16 smiCommandPort;
};
extern AcpiState& gAcpiState;

// How long item code waits for the lock: about three seconds of 1 ms sleeps
// around EC, Super I/O, monitor, SMBus and SMN sequences, one second for the
// fan-curve source reads.
constexpr u32 GLOBAL_LOCK_TRIES = 3000;
constexpr u32 GLOBAL_LOCK_TRIES_FAN_SOURCES = 1000;

// A scope that holds the global lock when held() says so.
class GlobalLockScope {
public:
    explicit GlobalLockScope(u32 tries) : lockHeld(AcquireGlobalLock(tries)) {}
    ~GlobalLockScope() {
        if (lockHeld) ReleaseGlobalLock();
    }
    GlobalLockScope(const GlobalLockScope&) = delete;
    GlobalLockScope& operator=(const GlobalLockScope&) = delete;
    bool held() const { return lockHeld; }

private:
    bool lockHeld;
};

}  // namespace tweaklink
