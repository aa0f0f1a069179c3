// The configuration block the maker's build stamps for this board, and the
// board's flash areas.
#include "flashpilot/config.h"

#include <cstring>

#include "flashpilot/interface.h"

extern "C" {
// The BOARD_ constants hold their own copies of the model, customer, tag and version, so a change
// of identity has to be made in both places.
UPDX_API char UPDX_mb[UPDX_MB_SIZE] = "TALON-Z9-MINI-PLAY-WIFI";
UPDX_API char UPDX_customer[UPDX_CUSTOMER_SIZE] = "VORN";
UPDX_API char UPDX_major_version[UPDX_VERSION_SIZE] = "10";
UPDX_API char UPDX_minor_version[UPDX_VERSION_SIZE] = "67";
UPDX_API u32 UPDX_hardware_compatible_version = 8;
UPDX_API u32 UPDX_flash_size = 0x2000000;
UPDX_API char UPDX_date[UPDX_DATE_SIZE] = "06/19/2025";
// Until the host writes its own, this value has family 0xFF and identifier 0xFFFF, which all four
// caller tests in this unit refuse.
UPDX_API u32 UPDX_caller_id = flashpilot::CALLER_ID_AT_LOAD;
UPDX_API char UPDX_Model_String[UPDX_MODEL_STRING_SIZE] = "TALON Z9 MINI PLAY WIFI";
UPDX_API u32 UPDX_systemflag = 6;
UPDX_API u32 UPDX_pmbase = 0x800;
UPDX_API u32 UPDX_A_S5_Pkg = 5;
UPDX_API u32 UPDX_logo = 1;
UPDX_API u32 UPDX_product = 0;
UPDX_API u32 UPDX_boot_block_version = 0;
UPDX_API u32 UPDX_block_count = 0;
UPDX_API char UPDX_message[UPDX_MESSAGE_SIZE] = "";
UPDX_API u32 UPDX_pe_major = 0;
UPDX_API u32 UPDX_pe_minor = 0;
}

namespace flashpilot {

// The rows run in ascending order without gaps: each offset is the previous offset plus its size,
// for example 0x1B80000 + 0x40000 = 0x1BC0000, and the last row ends at 0x2000000. Resizing one
// area means moving its neighbours.
const BoardConfig BOARD_CONFIG = {
    {
        // offset     size       name
        {0x0000000, 0x0010000, "AmdSpiArmorArea"},
        {0x0010000, 0x0010000, "VornRomReserved"},
        {0x0020000, 0x0001000, "FchFirmwareHeader"},
        {0x0021000, 0x0060000, "AmiPspNvram"},
        {0x0081000, 0x0F7F000, "AmiPspData"},
        {0x1000000, 0x0B50000, "FV_MAIN"},
        {0x1B50000, 0x0010000, "FV_BIOS_RECOVERY_PATH"},
        {0x1B60000, 0x0010000, "FV_EVENT_LOG"},
        {0x1B70000, 0x0010000, "FV_BACKUP"},
        {0x1B80000, 0x0040000, "FV_US_MAIN"},
        {0x1BC0000, 0x0020000, "NVRAM_BACKUP"},
        {0x1BE0000, 0x0020000, "NVRAM"},
        {0x1C00000, 0x0200000, "SECOND_FV_BB_AMD_FEATURE_FV"},
        {0x1E00000, 0x0200000, "FV_BB_AMD_FEATURE_FV"},
    },
    // {4AA487E8-599C-4445-A8B8-1BA1F0AAB43F}
    {0x4AA487E8, 0x599C, 0x4445, {0xA8, 0xB8, 0x1B, 0xA1, 0xF0, 0xAA, 0xB4, 0x3F}},
    0xB2,
    0x00EF,
};

// Five characters fill the array, so it must be compared by length and not with string functions.
const char BOARD_TAG[5] = {'K', '7', '2', '9', '0'};
const char BOARD_MODEL_ID[] = "TALON-Z9-MINI-PLAY-WIFI";
const char BOARD_CUSTOMER[] = "VORN";

// Whole names are compared, so "NVRAM" does not stop at the earlier row "NVRAM_BACKUP". The result
// points into the constant table and is never freed.
const RomArea* FindRomArea(const char* name) {
    if (!name) return nullptr;
    for (const RomArea& area : BOARD_CONFIG.areas)
        if (std::strcmp(area.name, name) == 0) return &area;
    return nullptr;
}

namespace {

// Identifiers outside family 0x01 that may validate a capsule.
constexpr u16 VALIDATING_CALLERS[] = {0x0200, 0x0202, 0x2101, 0x0300};
// Families for which the update-flag variable is written.
constexpr u8 UPDATE_FLAG_FAMILIES[] = {0x02, 0x03};
// Flags of which a family-0x02 caller must set one (with UPDX_F_PARTIAL) to use method 4.
constexpr u32 METHOD4_PARTIAL_WORK = UPDX_F_CLEAR_NVRAM | UPDX_F_WRITE_BACKUP | UPDX_F_WRITE_US_MAIN;

}  // namespace

// Only the low 16 bits matter. 0x0200 is accepted by the list, while 0x0201 is refused, although
// both belong to family 0x02.
bool CallerMayValidate(u32 callerId) {
    if (CallerFamily(callerId) == 0x01) return true;
    for (u16 id : VALIDATING_CALLERS)
        if (CallerIdentifier(callerId) == id) return true;
    return false;
}

// Family 0x01 passes whatever its flags. Family 0x02 needs the partial flag and at least one of
// the work flags together.
bool CallerMayUseMethod4(u32 callerId, u32 flags) {
    if (CallerFamily(callerId) == 0x01) return true;
    return CallerFamily(callerId) == 0x02 && (flags & UPDX_F_PARTIAL) && (flags & METHOD4_PARTIAL_WORK);
}

// 0x0101 is the exception in its family: it passes the validation and method 4 tests above but not
// this one.
bool CallerMayWrite(u32 callerId) {
    return CallerFamily(callerId) == 0x01 && CallerIdentifier(callerId) != 0x0101;
}

// Goes by the family alone, so 0x0201 qualifies here even though it may not validate.
bool CallerMarksUpdateFlag(u32 callerId) {
    for (u8 family : UPDATE_FLAG_FAMILIES)
        if (CallerFamily(callerId) == family) return true;
    return false;
}

}  // namespace flashpilot
