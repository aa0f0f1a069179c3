/*
 * Copies an ACPI table into the caller's buffer, through the operating system where it can and
 * otherwise by a walk over mapped physical memory. The walk finds the root table, reads its
 * entries one at a time and maps each candidate just long enough to test it. Only the root table's
 * address outlives a call, in gAcpiFetch, where 0 stands for "not known yet".
 */
#include "common/acpi_fetch.h"

#include <cstring>

#include "common/phys_mapping.h"

namespace {

#if ACPI_FETCH_XSDT
constexpr u32 ROOT_ENTRY_SIZE = 8;
constexpr u32 ROOT_POINTER_OFFSET = ACPI_RSDP_XSDT_OFFSET;
#else
constexpr u32 ROOT_ENTRY_SIZE = 4;
constexpr u32 ROOT_POINTER_OFFSET = ACPI_RSDP_RSDT_OFFSET;
#endif
// The root table is mapped at this full size before its length is known, so the entry count has to
// stay within ACPI_MAX_ROOT_ENTRIES.
constexpr u32 ROOT_MAP_SIZE = ACPI_HEADER_SIZE + ACPI_MAX_ROOT_ENTRIES * ROOT_ENTRY_SIZE;   // 1060 or 2084

PhysAddr FindRootTable() {
    if (gAcpiFetch.rootTable) return gAcpiFetch.rootTable;
    PhysMapping segment(ACPI_RSDP_SEARCH_BASE, ACPI_RSDP_SEARCH_LENGTH);
    if (!segment) return 0;
    i32 at = AcpiPatternSearch(segment.data(), ACPI_RSDP_SEARCH_LENGTH, "RSD PTR", 7);
    // A match near the end of the segment may leave no room for the pointer field. With the RSDT
    // the field ends 20 bytes after the match, so the last usable position is 0x1FFEC.
    if (at < 0 || u32(at) + ROOT_POINTER_OFFSET + ROOT_ENTRY_SIZE > ACPI_RSDP_SEARCH_LENGTH) return 0;
#if ACPI_FETCH_XSDT
    gAcpiFetch.rootTable = static_cast<PhysAddr>(ReadU64(segment.data() + u32(at) + ROOT_POINTER_OFFSET));
#else
    gAcpiFetch.rootTable = ReadU32(segment.data() + u32(at) + ROOT_POINTER_OFFSET);
#endif
    // A pointer of 0 in the firmware's record leaves the cache empty, so the next call searches
    // again.
    return gAcpiFetch.rootTable;
}

// Entry 2 of an RSDT lies at 36 + 2 * 4 = 44. The caller keeps i below the capped count, as
// nothing is checked here.
PhysAddr Entry(const PhysMapping& root, u32 i) {
    u32 offset = ACPI_HEADER_SIZE + i * ROOT_ENTRY_SIZE;
#if ACPI_FETCH_XSDT
    return static_cast<PhysAddr>(ReadU64(root.data() + offset));
#else
    return ReadU32(root.data() + offset);
#endif
}

// A table that cannot be mapped counts as a mismatch, so one bad entry does not end the walk.
bool HasSignature(PhysAddr table, const char* signature) {
    PhysMapping header(table, ACPI_HEADER_SIZE);
    return header && std::memcmp(header.data(), signature, 4) == 0;
}

// The FADT found by what it points to: its DSDT pointer (or X_DSDT) leads to
// a "DSDT".
bool PointsToDsdt(PhysAddr table) {
    PhysAddr dsdt;
    {
        // The inner block releases the FADT mapping before HasSignature maps the DSDT.
        PhysMapping fadt(table, FADT_DSDT + 4);
        if (!fadt) return false;
        dsdt = ReadU32(fadt.data() + FADT_DSDT);
        // X_DSDT is read only from a table long enough to hold it.
        if (!dsdt && ReadU32(fadt.data() + 4) >= FADT_X_DSDT_END) {
            PhysMapping whole(table, FADT_X_DSDT_END);
            if (!whole) return false;
            dsdt = FadtDsdtAddress(whole.data(), FADT_X_DSDT_END);
        }
    }
    return dsdt && HasSignature(dsdt, "DSDT");
}

// Takes the four characters in memory order, so "FACP" gives 0x50434146 on a little-endian
// machine.
u32 SignatureId(const char* signature) { return ReadU32(reinterpret_cast<const u8*>(signature)); }

}  // namespace

i32 AcpiPatternSearch(const u8* text, u32 length, const char* pattern, u32 n) {
    // Without this test, length - n would wrap around for a text shorter than the pattern.
    if (n == 0 || length < n) return -1;
    for (u32 i = 0; i <= length - n; ++i)
        if (std::memcmp(text + i, pattern, n) == 0) return static_cast<i32>(i);
    return -1;
}

void ForgetAcpiRootTable() { gAcpiFetch.rootTable = 0; }

PhysAddr FadtDsdtAddress(const u8* fadt, u32 available) {
    if (available < FADT_DSDT + 4) return 0;
    const u32 length = ReadU32(fadt + 4);
    // Bytes beyond the table's own length are not part of it: with 148 bytes at hand but a stated
    // length of 116, only the 32-bit field counts. The minimum is tested again because this step
    // may have lowered available.
    if (available > length) available = length;
    if (available < FADT_DSDT + 4) return 0;
    const u32 dsdt = ReadU32(fadt + FADT_DSDT);
    if (dsdt || available < FADT_X_DSDT_END) return dsdt;
    const u64 extended = ReadU64(fadt + FADT_X_DSDT);
    if (extended > static_cast<u64>(static_cast<PhysAddr>(~PhysAddr(0)))) return 0;   // out of this build's reach
    return static_cast<PhysAddr>(extended);
}

PhysAddr FindAcpiTable(const char* signature) {
    PhysAddr rootAddress = FindRootTable();
    if (!rootAddress) return 0;
    PhysMapping root(rootAddress, ROOT_MAP_SIZE);
    if (!root) return 0;
    // A header shorter than itself lists nothing.
    u32 length = ReadU32(root.data() + 4);
    u32 count = length > ACPI_HEADER_SIZE ? (length - ACPI_HEADER_SIZE) / ROOT_ENTRY_SIZE : 0;
    // Keeps Entry inside the mapping whatever length the table states; further entries are
    // ignored.
    if (count > ACPI_MAX_ROOT_ENTRIES) count = ACPI_MAX_ROOT_ENTRIES;

    for (u32 i = 0; i < count; ++i) {
        PhysAddr table = Entry(root, i);
        if (table && HasSignature(table, signature)) return table;
    }
    if (std::memcmp(signature, "FACP", 4) == 0) {
        for (u32 i = 0; i < count; ++i) {
            PhysAddr table = Entry(root, i);
            if (table && PointsToDsdt(table)) return table;
        }
    }
    return 0;
}

bool ReadAcpiTable(const char* signature, void* buffer, u32 size) {
    // Looked up on every call; the module stays loaded.
    Handle kernel = LoadLibraryA("kernel32.dll");
    void* entry = kernel ? reinterpret_cast<void*>(GetProcAddress(kernel, "GetSystemFirmwareTable")) : nullptr;
    if (entry) {
        auto getTable = reinterpret_cast<GetSystemFirmwareTableFn>(entry);
        u32 got = getTable(ACPI_PROVIDER, SignatureId(signature), buffer, size);
        // The system function returns 0 on failure and the needed size when the buffer is too
        // small, so a result above size means no table was copied. Once the function exists its
        // answer is final, and the physical walk is not tried.
        return got >= 1 && got <= size;
    }

    PhysAddr address = FindAcpiTable(signature);
    if (!address) return false;
    PhysMapping table(address, size);
    if (!table) return false;
    // The length field takes up bytes 4 to 7, so it is read only if the mapping covers them. A
    // table of 116 bytes fills 116 bytes of a larger buffer and leaves the rest untouched.
    u32 length = size >= 8 ? ReadU32(table.data() + 4) : size;
    std::memcpy(buffer, table.data(), length < size ? length : size);
    return true;
}
