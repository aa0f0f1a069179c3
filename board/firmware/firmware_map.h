// Where the board firmware keeps its ACPI tables, exchange regions and SMI
// records in physical memory, and its fixed I/O ports. The DSDT (dsdt.asl)
// publishes the region addresses as named constants; the board checks at
// start that the compiled DSDT says the same as this table.
#pragma once

#include <cstdint>

namespace vboard::fwmap {

using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Firmware-reserved memory (plain RAM the firmware owns).
constexpr u64 RESERVED_BASE = 0x7F000000;
constexpr u64 RESERVED_SIZE = 0x00200000;

// Exchange regions named in the DSDT.
constexpr u64 RAMB_REGION = 0x7F000000;     // variable request block (64 KiB window)
constexpr u64 AAKP_REGION = 0x7F010000;     // token verdict, length and bytes
constexpr u64 ASFH_RECORD = 0x7F011000;     // flash mailbox record (32 bytes)
constexpr u64 ANVM_RECORD = 0x7F011100;     // variable mailbox record (24 bytes)

// Buffers the mailbox records point to.
constexpr u64 FLASH_DATA_BUFFER = 0x7F020000;      // 0x20000
constexpr u64 FLASH_REQUEST = 0x7F040000;          // FlashRequest, 17
constexpr u64 SECURE_POLICY_BUFFER = 0x7F041000;   // 512
constexpr u64 SECURE_LOAD_RECORD = 0x7F042000;     // 256
constexpr u64 SECURE_METHOD_RECORD = 0x7F043000;   // 256
constexpr u64 SECURE_DATA_BUFFER = 0x7F050000;     // 0x10000
constexpr u64 VARIABLE_REQUEST = 0x7F060000;       // 128
constexpr u64 VARIABLE_DESCRIPTOR = 0x7F061000;    // 128
constexpr u64 VARIABLE_NAME_BUFFER = 0x7F062000;   // 512
constexpr u64 VARIABLE_DATA_BUFFER = 0x7F080000;   // 0x20000

// ACPI tables. The RSDP sits in the 0xE0000 BIOS segment; the others in
// reserved memory.
constexpr u64 RSDP = 0xF0100;
constexpr u64 RSDT = 0x7F100000;
constexpr u64 XSDT = 0x7F100400;
constexpr u64 FADT = 0x7F100800;
constexpr u64 FACS = 0x7F100C00;   // 64-byte aligned
constexpr u64 DSDT = 0x7F101000;
constexpr u64 OTHER_TABLES = 0x7F180000;   // further tables listed in the root tables
constexpr u32 DSDT_MAX = 0x40000;

// Fixed I/O.
constexpr u16 SMI_CMD_PORT = 0xB2;
constexpr u16 PM1A_EVT_BLK = 0x800;   // status 0x800-0x801, enable 0x802-0x803

// Chipset page whose byte 0x374 the operating system's release of the global
// lock sets (bit 7) to tell the firmware.
constexpr u64 FCH_PAGE = 0xFED80000;
constexpr u32 FCH_RELEASE_OFFSET = 0x374;

}  // namespace vboard::fwmap
