#include "hw/acpi.h"

#include <cstring>

#include "base/request_scope.h"
#include "hw/driver.h"

namespace tweaklink {

namespace {

// The FADT as the table fetch copied it.
u8 (&fadtCopy)[FADT_COPY_SIZE] = gAcpiState.fadtCopy;

// Found once and kept for the life of the process; 0 means not found yet.
u16& pm1aEventBlock = gAcpiState.pm1aEventBlock;
u32& facsAddress = gAcpiState.facsAddress;
u32& aakpRegion = gAcpiState.aakpRegion;
u32& rambRegion = gAcpiState.rambRegion;
u16& smiCommandPort = gAcpiState.smiCommandPort;

bool CopyFadt() { return ReadAcpiTable("FACP", fadtCopy, sizeof fadtCopy); }

// The plug-in reaches the first 4 GiB only.
u32 DsdtOf(const u8* fadt, u32 available) { return static_cast<u32>(FadtDsdtAddress(fadt, available)); }

u16 Pm1aEventBlock() {
    if (!pm1aEventBlock && CopyFadt()) pm1aEventBlock = static_cast<u16>(ReadU32(fadtCopy + FADT_PM1A_EVT_BLK));
    return pm1aEventBlock;
}

u32 FacsAddress() {
    if (!facsAddress && CopyFadt()) facsAddress = ReadU32(fadtCopy + FADT_FIRMWARE_CTRL);
    return facsAddress;
}

// The value of Name (XXXX, DWordConst) in the DSDT: the 32 bits that follow
// the prefix byte after the four name characters (the prefix is not checked).
u32 DsdtNamedConstant(u32 dsdt, u32 headerBytes, const char* name) {
    if (!dsdt) return 0;
    u32 length;
    {
        PhysMapping header(dsdt, headerBytes);
        if (!header) return 0;
        length = ReadU32(header.data() + 4);
    }
    PhysMapping table(dsdt, length);
    if (!table) return 0;
    i32 at = AcpiPatternSearch(table.data(), length, name, 4);
    if (at < 0 || u32(at) + 9 > length) return 0;
    return ReadU32(table.data() + at + 5);
}

u32 FindAakp() {
    if (aakpRegion) return aakpRegion;
    if (!CopyFadt()) return 0;
    aakpRegion = DsdtNamedConstant(DsdtOf(fadtCopy, sizeof fadtCopy), ACPI_HEADER_SIZE, "AAKP");
    return aakpRegion;
}

u32 FindRamb() {
    if (rambRegion && smiCommandPort) return rambRegion;
    u32 fadt = FindAcpiTable("FACP");
    if (!fadt) return 0;
    u32 dsdt;
    {
        PhysMapping table(fadt, 127);
        if (!table) return 0;
        smiCommandPort = static_cast<u16>(ReadU32(table.data() + FADT_SMI_CMD));
        dsdt = ReadU32(table.data() + FADT_DSDT);
        // Without the 32-bit field the DSDT is named by X_DSDT, which lies
        // past the first 127 bytes: read only from a table that holds it.
        if (!dsdt && ReadU32(table.data() + 4) >= FADT_X_DSDT_END) {
            PhysMapping whole(fadt, FADT_X_DSDT_END);
            if (!whole) return 0;
            dsdt = DsdtOf(whole.data(), FADT_X_DSDT_END);
        }
    }
    rambRegion = DsdtNamedConstant(dsdt, 44, "RAMB");
    return rambRegion;
}

bool AakpCopy(u32 offset, void* data, u32 n, bool write) {
    u32 region = FindAakp();
    if (!region) return false;
    PhysMapping window(region + offset, n);
    if (!window) return false;
    if (write)
        std::memcpy(window.data(), data, n);
    else
        std::memcpy(data, window.data(), n);
    return true;
}

bool RambCopy(u32 offset, void* data, u32 n, bool write) {
    if (offset > RAMB_WINDOW || n > RAMB_WINDOW - offset) return false;
    u32 region = FindRamb();
    if (!region) return false;
    PhysMapping window(region, RAMB_WINDOW);
    if (!window) return false;
    if (write)
        std::memcpy(window.data() + offset, static_cast<const u8*>(data) + offset, n);
    else
        std::memcpy(static_cast<u8*>(data) + offset, window.data() + offset, n);
    return true;
}

// The lock word is shared with the firmware: every change is a locked
// compare-exchange on the mapped word itself.
bool ExchangeLockWord(u32* word, u32& expected, u32 desired) {
    return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

void SetPortBit(u16 port, u8 bit) { PortWrite8(port, static_cast<u8>(PortRead8(port) | bit)); }

}  // namespace

u32 FindDsdtName(const char* name) {
    if (std::memcmp(name, "AAKP", 4) == 0) return FindAakp();
    if (std::memcmp(name, "RAMB", 4) == 0) return FindRamb();
    return 0;
}

u16 AcpiSmiCommandPort() { return smiCommandPort; }

void ForgetAcpiFindings() {
    pm1aEventBlock = 0;
    facsAddress = 0;
    aakpRegion = 0;
    rambRegion = 0;
    smiCommandPort = 0;
    ForgetAcpiRootTable();
}

bool AakpWrite(u32 offset, const void* data, u32 n) { return AakpCopy(offset, const_cast<void*>(data), n, true); }
bool AakpRead(u32 offset, void* data, u32 n) { return AakpCopy(offset, data, n, false); }
bool RambWrite(u32 offset, const void* data, u32 n) { return RambCopy(offset, const_cast<void*>(data), n, true); }
bool RambRead(u32 offset, void* data, u32 n) { return RambCopy(offset, data, n, false); }

bool AcquireGlobalLock(u32 tries) {
    // A lock that was not granted within its tries (or never enabled) earlier
    // in this request is not asked for again until the next request.
    if (DeviceAbsent(DEVICE_GLOBAL_LOCK)) return false;
    // The firmware enables the lock (GBL_EN) once it is ready to share it.
    u16 pm1a = Pm1aEventBlock();
    if (!pm1a) return false;
    for (u32 polls = 0; !(PortRead32(pm1a) & PM1_GBL_EN_IN_WORD); ++polls) {
        if (polls == GLOBAL_LOCK_ENABLE_POLLS) {
            MarkDeviceAbsent(DEVICE_GLOBAL_LOCK);
            return false;
        }
        Sleep(1);
    }

    u32 facs = FacsAddress();
    if (!facs) return false;
    PhysMapping table(facs, FACS_MAP_SIZE);
    if (!table) return false;
    u32* word = reinterpret_cast<u32*>(table.data() + FACS_GLOBAL_LOCK);

    u32 old = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    for (u32 attempt = 0; tries == 0 || attempt < tries; ++attempt) {
        // Owned, and pending when someone owns it already: the owner then
        // signals its release.
        u32 desired = (old & GLOBAL_LOCK_OWNED) ? (GLOBAL_LOCK_OWNED | GLOBAL_LOCK_PENDING) : GLOBAL_LOCK_OWNED;
        u32 found = old;
        bool exchanged = ExchangeLockWord(word, found, desired);
        if (exchanged && !(found & GLOBAL_LOCK_OWNED)) return true;
        old = found;
        Sleep(1);
    }
    MarkDeviceAbsent(DEVICE_GLOBAL_LOCK);
    return false;
}

void ReleaseGlobalLock() {
    u32 facs = FacsAddress();
    if (!facs) return;
    PhysMapping table(facs, FACS_MAP_SIZE);
    if (!table) return;
    u32* word = reinterpret_cast<u32*>(table.data() + FACS_GLOBAL_LOCK);

    u32 old = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    while (!ExchangeLockWord(word, old, old & ~(GLOBAL_LOCK_OWNED | GLOBAL_LOCK_PENDING))) {
    }
    if (!(old & GLOBAL_LOCK_PENDING)) return;

    // Someone waits for the lock: tell the firmware it is free.
    u16 pm1a = Pm1aEventBlock();
    SetPortBit(static_cast<u16>(pm1a + 2), PM1_GBL_BIT);   // GBL_EN
    SetPortBit(pm1a, PM1_GBL_BIT);                         // GBL_STS, write 1 to clear
    PhysMapping page(FCH_RELEASE_PAGE, 4096);
    if (page) page.data()[FCH_RELEASE_OFFSET] |= FCH_RELEASE_BIT;
}

}  // namespace tweaklink
