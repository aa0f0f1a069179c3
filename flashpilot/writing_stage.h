// The writing stage as data: the steps of an update in the order the flash
// sees them, each with the flags it runs under, and the rules of the block
// loop that every area write and block write follows. The library runs this
// table (update_sequence.cpp); flashctl's plan interprets the same table over
// a copy of the flash, so what the plan says is what the update does.
#pragma once

#include "flashpilot/flash_layout.h"
#include "flashpilot/interface.h"

namespace flashpilot {

// When a step of the writing stage runs.
enum class When : u8 {
    ALWAYS,
    FULL,              // not a partial update
    FULL_OR_US_MAIN,   // not partial, or UPDX_F_WRITE_US_MAIN
    FULL_OR_CLEAR_NV,  // not partial, or UPDX_F_CLEAR_NVRAM
    CLEAR_NV,          // UPDX_F_CLEAR_NVRAM
    WRITE_BACKUP,      // UPDX_F_WRITE_BACKUP
    KEEP_BSA,          // without UPDX_F_WRITE_US_MAIN, outside validate mode
};

enum class Do : u8 {
    OUTDATED,          // "Image outdated. "
    POST,              // POST code
    BEGIN,             // flash service: begin
    END,               // flash service: end
    CLEAR_NV,          // flash service: clear NV
    CARRY_BSA,         // copy the installed "BSA_" data into the new image
    MARK_RUNNING,      // CMOS 0x6D <- 0x5A
    UNSIGN,            // new image: volume signature of the area <- 0xFFFFFFFF
    RESIGN,            // new image: volume signature of the area <- "_FVH"
    AREA,              // area write: passed over when unchanged, else a block write of the whole area
    ERASE_AREA,        // one erase command over the whole area
    MERGE_SICF,        // SicfStore merge, then POST `post` and a block write of the store when it took place
    COMMIT,            // write the area's volume signature on its own (4 bytes, no erase)
    RESET_COUNT,       // UPDX_block_count <- 0
    MARK_DONE,         // CMOS 0x6D <- 0
};

struct Step {
    When when;
    Do action;
    u8 post = 0;                  // POST code of a POST step (and of the store write after a merge)
    const char* area = nullptr;   // the area the step acts on; absent from the board: the step does nothing
};

// FV_US_MAIN is written without its signature, which is committed last, so a
// flash interrupted in between never carries a signed half-written volume.
inline constexpr Step WRITING_STAGE[] = {
    {.when = When::ALWAYS, .action = Do::OUTDATED},
    {.when = When::ALWAYS, .action = Do::POST, .post = 0xF0},
    {.when = When::ALWAYS, .action = Do::BEGIN},
    {.when = When::CLEAR_NV, .action = Do::CLEAR_NV},
    {.when = When::KEEP_BSA, .action = Do::CARRY_BSA, .area = "FV_US_MAIN"},
    {.when = When::ALWAYS, .action = Do::MARK_RUNNING},
    {.when = When::FULL_OR_US_MAIN, .action = Do::POST, .post = 0xF1},
    {.when = When::FULL_OR_US_MAIN, .action = Do::UNSIGN, .area = "FV_US_MAIN"},
    {.when = When::FULL_OR_US_MAIN, .action = Do::AREA, .area = "FV_US_MAIN"},
    {.when = When::FULL_OR_US_MAIN, .action = Do::RESIGN, .area = "FV_US_MAIN"},
    {.when = When::FULL, .action = Do::ERASE_AREA, .area = "NVRAM"},
    {.when = When::FULL, .action = Do::ERASE_AREA, .area = "NVRAM_BACKUP"},
    {.when = When::FULL, .action = Do::POST, .post = 0xF2},
    {.when = When::FULL, .action = Do::AREA, .area = "SECOND_FV_BB_AMD_FEATURE_FV"},
    {.when = When::FULL, .action = Do::AREA, .area = "FV_BB"},
    {.when = When::FULL, .action = Do::AREA, .area = "FV_BB_AMD_FEATURE_FV"},
    {.when = When::FULL_OR_CLEAR_NV, .action = Do::POST, .post = 0xFC},
    {.when = When::FULL_OR_CLEAR_NV, .action = Do::AREA, .area = "NVRAM_BACKUP"},
    {.when = When::FULL_OR_CLEAR_NV, .action = Do::POST, .post = 0xFD},
    {.when = When::FULL_OR_CLEAR_NV, .action = Do::AREA, .area = "NVRAM"},
    {.when = When::ALWAYS, .action = Do::END},
    {.when = When::ALWAYS, .action = Do::BEGIN},
    {.when = When::FULL, .action = Do::POST, .post = 0xF3},
    {.when = When::FULL, .action = Do::AREA, .area = "FV_MAIN"},
    {.when = When::FULL, .action = Do::POST, .post = 0xF4},
    {.when = When::FULL, .action = Do::AREA, .area = "FchFirmwareHeader"},
    {.when = When::FULL, .action = Do::AREA, .area = "AmiPspData"},
    {.when = When::FULL, .action = Do::POST, .post = 0xF5},
    {.when = When::FULL, .action = Do::AREA, .area = "RomReserved"},
    {.when = When::FULL, .action = Do::AREA, .area = "VornRomReserved"},
    {.when = When::FULL, .action = Do::MERGE_SICF, .post = 0xE0},
    {.when = When::WRITE_BACKUP, .action = Do::POST, .post = 0xE0},
    {.when = When::WRITE_BACKUP, .action = Do::AREA, .area = "FV_BACKUP"},
    {.when = When::FULL_OR_US_MAIN, .action = Do::POST, .post = 0xFE},
    {.when = When::FULL_OR_US_MAIN, .action = Do::COMMIT, .area = "FV_US_MAIN"},
    {.when = When::ALWAYS, .action = Do::RESET_COUNT},
    {.when = When::ALWAYS, .action = Do::END},
    {.when = When::ALWAYS, .action = Do::POST, .post = 0xFF},
    {.when = When::ALWAYS, .action = Do::MARK_DONE},
};

constexpr bool Applies(When when, u32 flags, bool validateMode) {
    const bool partial = flags & UPDX_F_PARTIAL;
    switch (when) {
    case When::ALWAYS: return true;
    case When::FULL: return !partial;
    case When::FULL_OR_US_MAIN: return !partial || (flags & UPDX_F_WRITE_US_MAIN);
    case When::FULL_OR_CLEAR_NV: return !partial || (flags & UPDX_F_CLEAR_NVRAM);
    case When::CLEAR_NV: return flags & UPDX_F_CLEAR_NVRAM;
    case When::WRITE_BACKUP: return flags & UPDX_F_WRITE_BACKUP;
    case When::KEEP_BSA: return !(flags & UPDX_F_WRITE_US_MAIN) && !validateMode;
    }
    return false;
}

// The block loop of a block write: each 4 KB block from the start (the last
// one may be shorter) is first compared with the installed flash and passed
// over when equal, except the last block of every call, which is always
// erased and written. `remaining` counts the bytes from this block's start
// to the end of the call.
constexpr u32 BlockLength(u32 remaining) { return remaining < FLASH_BLOCK ? remaining : FLASH_BLOCK; }
constexpr bool ComparedBeforeWriting(u32 remaining) { return remaining > FLASH_BLOCK; }

// Retries of a block that does not verify (21 writes in all).
constexpr u32 BLOCK_RETRIES = 20;

}  // namespace flashpilot
