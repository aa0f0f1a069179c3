// The board's own facts inside the update library: the flash areas, the
// firmware's SMI port and variable command, the variable GUIDs, the identity
// the installed firmware must carry, and the callers the library accepts.
// The checks use these constants, never the exported variables, so a host that
// rewrites UPDX_mb or UPDX_customer does not change them.
#pragma once

#include <cstddef>

#include "common/efi_guid.h"
#include "flashpilot/flash_layout.h"
#include "seam/platform.h"

namespace flashpilot {

// One named area of the 32 MB flash.
struct RomArea {
    u32 offset;
    u32 size;
    const char* name;
};

constexpr u32 ROM_AREA_COUNT = 14;

// The per-board block: the area table with the words stored right after it.
struct BoardConfig {
    RomArea areas[ROM_AREA_COUNT];
    EfiGuid mbSwVarGuid;     // GUID of the variable "MbSwVar"
    u16 smiPort;             // software-SMI command port
    u16 variableCommand;     // low byte: command value of the variable channel
};
extern const BoardConfig BOARD_CONFIG;

// RomAreaTable: the fourteen rows of BOARD_CONFIG.areas.
inline const RomArea* RomAreaTable() { return BOARD_CONFIG.areas; }
// Exact, case-sensitive lookup, first match wins; nullptr when no row carries it.
const RomArea* FindRomArea(const char* name);

// Identity fixed at build time (equal to the exported variables' initial values).
extern const char BOARD_TAG[5];                // "K7290", no terminator
extern const char BOARD_MODEL_ID[];            // "TALON-Z9-MINI-PLAY-WIFI"
extern const char BOARD_CUSTOMER[];            // "VORN"
constexpr u32 BOARD_HW_COMPAT_LIMIT = 8;
constexpr u32 BOARD_ROLLBACK_VERSION = 1067;   // major * 100 + minor of "10" and "67"

// Caller identifier: bits 8..15 are the family, the low 16 bits the identifier.
// UPDX_caller_id holds CALLER_ID_AT_LOAD until the host writes its own.
constexpr u32 CALLER_ID_AT_LOAD = 0xFFFFFFFF;
constexpr u32 CallerFamily(u32 callerId) { return (callerId >> 8) & 0xFF; }
constexpr u32 CallerIdentifier(u32 callerId) { return callerId & 0xFFFF; }
// Validation accepts family 0x01 and a few named identifiers.
bool CallerMayValidate(u32 callerId);
// With UPDX_F_METHOD4: family 0x01, and family 0x02 only for a partial update
// that also clears NVRAM, writes the backup or writes FV_US_MAIN.
bool CallerMayUseMethod4(u32 callerId, u32 flags);
// Without UPDX_F_METHOD4 the writing stage runs only for these callers.
bool CallerMayWrite(u32 callerId);
// The update-flag variable is written only for these families.
bool CallerMarksUpdateFlag(u32 callerId);

}  // namespace flashpilot
