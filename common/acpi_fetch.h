// The ACPI table fetch: a copy of a whole system description table, either
// through the operating system's GetSystemFirmwareTable (when kernel32 offers
// it) or by walking the firmware's tables in physical memory from "RSD PTR".
//
// Both products link this unit from the common library. The physical walk
// goes through the RSDT (32-bit entries) unless ACPI_FETCH_XSDT is 1, in which
// case it takes the XSDT's 64-bit address from the RSDP and walks its 64-bit
// entries; the default follows the pointer width of the build (x64 walks the
// XSDT).
#pragma once

#include "seam/platform.h"

#ifndef ACPI_FETCH_XSDT
#if UINTPTR_MAX > 0xFFFFFFFFu
#define ACPI_FETCH_XSDT 1
#else
#define ACPI_FETCH_XSDT 0
#endif
#endif

constexpr u32 ACPI_PROVIDER = 0x41435049;             // 'ACPI'
constexpr u32 ACPI_HEADER_SIZE = 36;
constexpr u32 ACPI_MAX_ROOT_ENTRIES = 256;
constexpr PhysAddr ACPI_RSDP_SEARCH_BASE = 0xE0000;
constexpr u32 ACPI_RSDP_SEARCH_LENGTH = 0x20000;
constexpr u32 ACPI_RSDP_RSDT_OFFSET = 16;
constexpr u32 ACPI_RSDP_XSDT_OFFSET = 24;

// FADT fields the system reads (byte offsets, 32-bit little-endian).
constexpr u32 FADT_FIRMWARE_CTRL = 36;
constexpr u32 FADT_DSDT = 40;
constexpr u32 FADT_SMI_CMD = 48;
constexpr u32 FADT_PM1A_EVT_BLK = 56;
constexpr u32 FADT_X_DSDT = 140;        // 64-bit
constexpr u32 FADT_X_DSDT_END = FADT_X_DSDT + 8;

// The DSDT a FADT names, from its first `available` bytes (no more than the
// table's own length): the 32-bit DSDT field, or X_DSDT where that is 0 and
// the FADT holds it (ACPI gives X_DSDT precedence) and this build can map the
// address. 0 when it names none: a zero address is never a table.
PhysAddr FadtDsdtAddress(const u8* fadt, u32 available);

// What the fetch keeps between calls. Each library that links this unit
// holds it in its own state record and names it gAcpiFetch.
struct AcpiFetchState {
    PhysAddr rootTable;   // RSDT (or XSDT) address, once found
};
extern AcpiFetchState& gAcpiFetch;

// Copies the table with this 4-character signature into buffer (at most size
// bytes); true on success.
bool ReadAcpiTable(const char* signature, void* buffer, u32 size);

// Physical address of the table with this signature, 0 when not found. The
// root table's address is cached after the first successful search. For
// "FACP" a second pass accepts the first entry whose DSDT pointer (offset 40)
// leads to a "DSDT".
PhysAddr FindAcpiTable(const char* signature);

// Drops the cached root-table address: the next lookup searches for
// "RSD PTR" again (for hosts that rebuild the tables under a loaded module).
void ForgetAcpiRootTable();

// First position of pattern (length n) in text (length length), or -1.
i32 AcpiPatternSearch(const u8* text, u32 length, const char* pattern, u32 n);
