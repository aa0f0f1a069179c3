// The board's 32 MB SPI flash as the firmware's build lays it out: the size,
// erase block and timings of the part, the fourteen areas, the identity header the firmware finds by its anchor GUID,
// the configuration record store in FV_BACKUP and the "BSA_" block in
// FV_US_MAIN. The flash chip, the firmware's services, the image builder and
// the tools all read these places from here.
#pragma once

#include <cstdint>
#include <string_view>

namespace vboard::flashmap {

using u8 = std::uint8_t;
using u32 = std::uint32_t;

constexpr u32 FLASH_SIZE = 0x2000000;
constexpr u32 BLOCK_SIZE = 0x1000;   // erase block

// Typical and worst-case timings of common 32 MB-class SPI NOR parts, from the
// AC characteristics of their datasheets: tSE is the 4 KB sector erase, tPP the
// program of one 256-byte page (a 4 KB block takes 16 page programs). The
// update benchmark and flashctl's estimates use the same table.
struct NorTiming {
    const char* part;
    double sectorEraseTypMs, sectorEraseMaxMs;
    double pageProgramTypMs, pageProgramMaxMs;
    u32 pageSize;
    const char* source;
};
inline constexpr NorTiming NOR_TIMINGS[] = {
    {"W25Q256JV (256 Mbit)", 45.0, 400.0, 0.4, 3.0, 256, "W25Q256JV datasheet, AC electrical characteristics: tSE, tPP"},
};

// The chip's two read-only memory windows: the upper 16 MB just below 4 GB
// (all a 32-bit process can reach), and the whole chip above 4 GB.
constexpr std::uint64_t FLASH_LOW_VIEW_BASE = 0xFF000000ull;
constexpr u32 FLASH_LOW_VIEW_FIRST = 0x1000000;   // the flash offset it starts at
constexpr u32 FLASH_LOW_VIEW_SIZE = 0x1000000;
constexpr std::uint64_t FLASH_FULL_VIEW_BASE = 0xFD00000000ull;

struct FlashArea {
    const char* name;
    u32 offset;
    u32 size;
};
inline constexpr FlashArea FLASH_AREAS[14] = {
    {"AmdSpiArmorArea", 0x0000000, 0x10000},
    {"VornRomReserved", 0x0010000, 0x10000},
    {"FchFirmwareHeader", 0x0020000, 0x1000},
    {"AmiPspNvram", 0x0021000, 0x60000},
    {"AmiPspData", 0x0081000, 0xF7F000},
    {"FV_MAIN", 0x1000000, 0xB50000},
    {"FV_BIOS_RECOVERY_PATH", 0x1B50000, 0x10000},
    {"FV_EVENT_LOG", 0x1B60000, 0x10000},
    {"FV_BACKUP", 0x1B70000, 0x10000},
    {"FV_US_MAIN", 0x1B80000, 0x40000},
    {"NVRAM_BACKUP", 0x1BC0000, 0x20000},
    {"NVRAM", 0x1BE0000, 0x20000},
    {"SECOND_FV_BB_AMD_FEATURE_FV", 0x1C00000, 0x200000},
    {"FV_BB_AMD_FEATURE_FV", 0x1E00000, 0x200000},
};
// The area of that name, or nullptr.
constexpr const FlashArea* FindArea(std::string_view name) {
    for (const FlashArea& a : FLASH_AREAS)
        if (name == a.name) return &a;
    return nullptr;
}

// Identity header layout ("$BOOTEFI$" and what follows it).
constexpr u32 BOOTEFI_HEADER_SIZE = 157;
constexpr u32 BOOTEFI_HWVER = 11, BOOTEFI_MAJOR = 12, BOOTEFI_MINOR = 13;
constexpr u32 BOOTEFI_MODEL = 14, BOOTEFI_MODEL_SIZE = 60;
constexpr u32 BOOTEFI_CUSTOMER = 74, BOOTEFI_CUSTOMER_SIZE = 32;
constexpr u32 BOOTEFI_TAG = 106, BOOTEFI_TAG_SIZE = 5;
constexpr u32 BOOTEFI_DATE = 111;
// GUID whose highest occurrence in the top 16 MB marks the identity header.
// {4CC14F19-C626-4AB6-9DEA-CA6C01FD10CD}
inline constexpr u8 ANCHOR_GUID[16] = {0x19, 0x4F, 0xC1, 0x4C, 0x26, 0xC6, 0xB6, 0x4A,
                                       0x9D, 0xEA, 0xCA, 0x6C, 0x01, 0xFD, 0x10, 0xCD};
// The anchored record: the GUID, the record's size (u32) and a reserved word,
// then the identity header.
constexpr u32 ANCHOR_RECORD_HEADER = 0x18;
// Where the build puts the anchor (flash offset); the header follows it.
constexpr u32 ANCHOR_OFFSET = 0x1B4F100;
constexpr u32 BOOTEFI_OFFSET = ANCHOR_OFFSET + ANCHOR_RECORD_HEADER;

// Store of board configuration records inside FV_BACKUP.
constexpr u32 SICF_STORE_OFFSET = 0x1B74000;
constexpr u32 SICF_STORE_SIZE = 0x4000;
constexpr u32 SICF_TAG = 0x46434953;  // "SICF"
// Offset of the "BSA_" block inside FV_US_MAIN.
constexpr u32 BSA_AREA_OFFSET = 0x3F000;

}  // namespace vboard::flashmap
