// The writing stage: the order in which the new image's areas reach the
// flash, the data carried over from the installed firmware, the block loop
// (compare, erase, write, verify, retry), the variables and CMOS byte that
// mark an update, and the block counting that validate mode does instead of
// writing.
#include "flashpilot/update_sequence.h"

#include <cstring>

#include "flashpilot/call_state.h"
#include "flashpilot/config.h"
#include "flashpilot/flash_access.h"
#include "flashpilot/interface.h"
#include "flashpilot/messages.h"
#include "flashpilot/smi_channel.h"
#include "flashpilot/stages.h"
#include "flashpilot/state.h"
#include "flashpilot/validation.h"

namespace flashpilot {

const char MSG_FLASH_VERIFY[] = "Flash verification failed.";

namespace {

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
    AREA,              // area write
    ERASE_AREA,        // one erase command over the whole area
    MERGE_SICF,        // SicfStore merge, then its blocks when it took place
    COMMIT,            // write the area's volume signature on its own
    RESET_COUNT,       // UPDX_block_count <- 0
    MARK_DONE,         // CMOS 0x6D <- 0
};

struct Step {
    When when;
    Do action;
    u8 post = 0;
    const char* area = nullptr;
};

// FV_US_MAIN is written without its signature, which is committed last, so a
// flash interrupted in between never carries a signed half-written volume.
const Step WRITING_STAGE[] = {
    {When::ALWAYS, Do::OUTDATED},
    {When::ALWAYS, Do::POST, 0xF0},
    {When::ALWAYS, Do::BEGIN},
    {When::CLEAR_NV, Do::CLEAR_NV},
    {When::KEEP_BSA, Do::CARRY_BSA, 0, "FV_US_MAIN"},
    {When::ALWAYS, Do::MARK_RUNNING},
    {When::FULL_OR_US_MAIN, Do::POST, 0xF1},
    {When::FULL_OR_US_MAIN, Do::UNSIGN, 0, "FV_US_MAIN"},
    {When::FULL_OR_US_MAIN, Do::AREA, 0, "FV_US_MAIN"},
    {When::FULL_OR_US_MAIN, Do::RESIGN, 0, "FV_US_MAIN"},
    {When::FULL, Do::ERASE_AREA, 0, "NVRAM"},
    {When::FULL, Do::ERASE_AREA, 0, "NVRAM_BACKUP"},
    {When::FULL, Do::POST, 0xF2},
    {When::FULL, Do::AREA, 0, "SECOND_FV_BB_AMD_FEATURE_FV"},
    {When::FULL, Do::AREA, 0, "FV_BB"},
    {When::FULL, Do::AREA, 0, "FV_BB_AMD_FEATURE_FV"},
    {When::FULL_OR_CLEAR_NV, Do::POST, 0xFC},
    {When::FULL_OR_CLEAR_NV, Do::AREA, 0, "NVRAM_BACKUP"},
    {When::FULL_OR_CLEAR_NV, Do::POST, 0xFD},
    {When::FULL_OR_CLEAR_NV, Do::AREA, 0, "NVRAM"},
    {When::ALWAYS, Do::END},
    {When::ALWAYS, Do::BEGIN},
    {When::FULL, Do::POST, 0xF3},
    {When::FULL, Do::AREA, 0, "FV_MAIN"},
    {When::FULL, Do::POST, 0xF4},
    {When::FULL, Do::AREA, 0, "FchFirmwareHeader"},
    {When::FULL, Do::AREA, 0, "AmiPspData"},
    {When::FULL, Do::POST, 0xF5},
    {When::FULL, Do::AREA, 0, "RomReserved"},
    {When::FULL, Do::AREA, 0, "VornRomReserved"},
    {When::FULL, Do::MERGE_SICF, 0xE0},
    {When::WRITE_BACKUP, Do::POST, 0xE0},
    {When::WRITE_BACKUP, Do::AREA, 0, "FV_BACKUP"},
    {When::FULL_OR_US_MAIN, Do::POST, 0xFE},
    {When::FULL_OR_US_MAIN, Do::COMMIT, 0, "FV_US_MAIN"},
    {When::ALWAYS, Do::RESET_COUNT},
    {When::ALWAYS, Do::END},
    {When::ALWAYS, Do::POST, 0xFF},
    {When::ALWAYS, Do::MARK_DONE},
};

constexpr char BSA_TAG[4] = {'B', 'S', 'A', '_'};
constexpr u32 MBSWVAR_SIZE = 4;
constexpr u32 MBSWVAR_MARK = 0x1;

// Whether a block of the current stage still read back wrong after its last retry.
bool& verifyFailed = gState.verifyFailed;

u32 Blocks(u32 length) { return (length + FLASH_BLOCK - 1) / FLASH_BLOCK; }

bool Applies(When when, u32 flags) {
    const bool partial = flags & UPDX_F_PARTIAL;
    switch (when) {
    case When::ALWAYS: return true;
    case When::FULL: return !partial;
    case When::FULL_OR_US_MAIN: return !partial || (flags & UPDX_F_WRITE_US_MAIN);
    case When::FULL_OR_CLEAR_NV: return !partial || (flags & UPDX_F_CLEAR_NVRAM);
    case When::CLEAR_NV: return flags & UPDX_F_CLEAR_NVRAM;
    case When::WRITE_BACKUP: return flags & UPDX_F_WRITE_BACKUP;
    case When::KEEP_BSA: return !(flags & UPDX_F_WRITE_US_MAIN) && !ValidateMode();
    }
    return false;
}

// Bytes at the start of a block that the flash service may rewrite on its own:
// a volume's header, its extended header and the first file header.
u32 VerifySkip(const u8* data, u32 length) {
    if (length < FV_EXT_HEADER_OFFSET + 2 || ReadU32(data + FV_SIGNATURE_OFFSET) != FV_SIGNATURE) return 0;
    u32 skip = ReadU16(data + FV_HEADER_LENGTH_OFFSET) + 24;
    const u32 ext = ReadU16(data + FV_EXT_HEADER_OFFSET);
    // The extended header's size is read only where the data holds it.
    if (ext != 0 && ext + FV_EXT_HEADER_SIZE_OFFSET + 4 <= length)
        skip += ReadU32(data + ext + FV_EXT_HEADER_SIZE_OFFSET);
    return skip;
}

// A block the view cannot show (the ia32 build below its view) is written
// without being compared or verified.
bool Verified(u32 offset, const u8* data, u32 n, u32 skip) {
    const u8* installed = InstalledFlash(offset, n);
    if (!installed || skip >= n) return true;
    return std::memcmp(installed + skip, data + skip, n - skip) == 0;
}

void BlockWrite(u32 offset, const u8* data, u32 length) {
    if (ValidateMode()) {
        UPDX_block_count += Blocks(length);
        return;
    }
    const u32 firstSkip = VerifySkip(data, length);
    for (u32 done = 0; done < length;) {
        const u32 n = length - done < FLASH_BLOCK ? length - done : FLASH_BLOCK;
        const u32 at = offset + done;
        const u8* block = data + done;
        u32 retries = BLOCK_RETRIES;
        for (;;) {
            // The last block of a write is always written, never compared.
            if (length - done > FLASH_BLOCK) {
                const u8* installed = InstalledFlash(at, n);
                if (installed && std::memcmp(installed, block, n) == 0) {
                    --UPDX_block_count;
                    ReportProgress();
                    break;
                }
            }
            FlashErase(at, n);
            FlashWrite(at, n, block);
            if (Verified(at, block, n, done == 0 ? firstSkip : 0)) break;
            if (retries == 0) {
                verifyFailed = true;
                break;
            }
            --retries;
            ++UPDX_block_count;
        }
        done += n;
    }
}

// An area whose blocks are all unchanged is passed over: counted down block by
// block, reported before each step and once more at the end.
void PassOver(u32 size) {
    const u32 k = Blocks(size);
    if (UPDX_block_count >= k) {
        for (u32 i = 0; i < k; ++i) {
            ReportProgress();
            --UPDX_block_count;
        }
    }
    ReportProgress();
}

// The volume's signature on its own, written last: read back and retried as
// a block is (no erase: the area write left those cells erased). In validate
// mode the write command only counts its block.
void CommitSignature(const RomArea& area, const u8* image) {
    const u32 at = area.offset + FV_SIGNATURE_OFFSET;
    const u8* signature = image + at;
    for (u32 retries = BLOCK_RETRIES;; --retries) {
        FlashWrite(at, 4, signature);
        if (ValidateMode() || Verified(at, signature, 4, 0)) return;
        if (retries == 0) {
            verifyFailed = true;
            return;
        }
        ++UPDX_block_count;
    }
}

void AreaWrite(const RomArea& area, const u8* image) {
    if (ValidateMode()) {
        UPDX_block_count += Blocks(area.size);
        return;
    }
    const u8* installed = InstalledFlash(area.offset, area.size);
    if (installed && std::memcmp(installed, image + area.offset, area.size) == 0)
        PassOver(area.size);
    else
        BlockWrite(area.offset, image + area.offset, area.size);
}

// First "BSA_" of an area: its position, or `size` when there is none.
u32 FindBsa(const u8* area, u32 size) {
    for (u32 i = 0; i + sizeof BSA_TAG <= size; ++i)
        if (std::memcmp(area + i, BSA_TAG, sizeof BSA_TAG) == 0) return i;
    return size;
}

// The board's own "BSA_" data survives an update when the new image carries a
// block of the same length.
void CarryBsa(const RomArea& area, u8* image) {
    const u8* installed = InstalledFlash(area.offset, area.size);
    if (!installed) return;
    u8* fresh = image + area.offset;
    const u32 from = FindBsa(installed, area.size);
    const u32 to = FindBsa(fresh, area.size);
    if (from + 8 > area.size || to + 8 > area.size) return;
    const u32 length = ReadU32(installed + from + 4);
    if (length != ReadU32(fresh + to + 4)) return;
    if (length > area.size - from - 8 || length > area.size - to - 8) return;
    std::memmove(fresh + to + 8, installed + from + 8, length);
}

// Walks a store's records from its head: calls fn(position, padded size, tag)
// for each whole record until the end marker or the store's end. A record
// whose length runs past the store ends the walk: its tag is the answer, and
// SICF_END when the walk ended at the marker, the store's end or fn.
template <class Fn>
u32 WalkSicf(const u8* store, Fn fn) {
    for (u32 at = SICF_HEAD_SIZE; at + 8 <= SICF_STORE_SIZE;) {
        const u32 tag = ReadU32(store + at);
        if (tag == SICF_END) return SICF_END;
        const u32 length = ReadU32(store + at + 4);
        const u32 padded = length > SICF_STORE_SIZE - at - 8 ? 0 : 8 + ((length + 3) & ~3u);
        if (padded == 0 || padded > SICF_STORE_SIZE - at) return tag;
        if (!fn(at, padded, tag)) return SICF_END;
        at += padded;
    }
    return SICF_END;
}

// What a merge of the stores would do: nothing (no "SICF" record in the new
// image, or the installed store out of view), merge, or fail because the new
// record does not fit behind the installed records or runs past its own store.
enum class SicfPlan : u8 { NONE, MERGE, NO_ROOM, OVERRUN };

struct SicfMerge {
    SicfPlan plan = SicfPlan::NONE;
    u32 recordAt = 0, recordSize = 0;   // the new image's "SICF" record
};

// The installed store keeps its head and every record but "SICF"; the new
// image brings its "SICF" record.
SicfMerge PlanSicf(const u8* image) {
    SicfMerge m;
    const u32 cut = WalkSicf(image + SICF_STORE_OFFSET, [&](u32 at, u32 padded, u32 tag) {
        if (tag != SICF_TAG) return true;
        m.recordAt = at;
        m.recordSize = padded;
        return false;
    });
    // The new image's configuration would be lost as surely as a record
    // without room: its length claims more than the store holds.
    if (cut == SICF_TAG) {
        m.plan = SicfPlan::OVERRUN;
        return m;
    }
    const u8* installed = InstalledFlash(SICF_STORE_OFFSET, SICF_STORE_SIZE);
    if (m.recordSize == 0 || !installed) return m;
    u32 end = SICF_HEAD_SIZE;
    WalkSicf(installed, [&](u32, u32 padded, u32 tag) {
        if (tag != SICF_TAG) end += padded;
        return true;
    });
    m.plan = m.recordSize <= SICF_STORE_SIZE - end ? SicfPlan::MERGE : SicfPlan::NO_ROOM;
    return m;
}

// The merged store replaces the new image's store.
bool MergeSicf(u8* image) {
    const SicfMerge m = PlanSicf(image);
    if (m.plan != SicfPlan::MERGE) return false;
    u8* fresh = image + SICF_STORE_OFFSET;
    const u8* installed = InstalledFlash(SICF_STORE_OFFSET, SICF_STORE_SIZE);

    // The library has no heap: the work buffer is driver memory, never named
    // to the firmware.
    PhysBuffer work;
    if (!work.Open(false, 0, SICF_STORE_SIZE, Named::NEVER)) return false;
    u8* merged = work.linear;
    std::memset(merged, 0xFF, SICF_STORE_SIZE);
    std::memcpy(merged, installed, SICF_HEAD_SIZE);
    u32 end = SICF_HEAD_SIZE;
    WalkSicf(installed, [&](u32 at, u32 padded, u32 tag) {
        if (tag == SICF_TAG) return true;
        std::memcpy(merged + end, installed + at, padded);
        end += padded;
        return true;
    });
    std::memcpy(merged + end, fresh + m.recordAt, m.recordSize);   // fits: PlanSicf said so
    std::memcpy(fresh, merged, SICF_STORE_SIZE);
    work.Close();
    return true;
}

// Bit 0 of "MbSwVar" tells the firmware an update completed. The variable is
// marked in place: one longer than the four bytes first asked for is read
// again whole and written back at its own size, never cut to four bytes.
void MarkSwVar() {
    if (OpenVariableChannel()) {
        u8* value = gState.variableBuffer;
        std::memset(value, 0, MBSWVAR_SIZE);
        u32 attributes = 0, size = MBSWVAR_SIZE;
        VarStatus status = VariableGet(u"MbSwVar", &BOARD_CONFIG.mbSwVarGuid, &attributes, &size, value);
        // Too small for it, or a firmware that answers success with a size
        // larger than it delivered: read it at the size it has.
        if ((status == VAR_BUFFER_TOO_SMALL || status == VAR_SUCCESS) && size > MBSWVAR_SIZE) {
            const u32 whole = size;
            // A variable larger than a set can carry would go back cut short.
            status = whole <= VAR_SET_COPY_LIMIT
                         ? VariableGet(u"MbSwVar", &BOARD_CONFIG.mbSwVarGuid, &attributes, &size, value)
                         : VAR_BUFFER_TOO_SMALL;
            if (status != VAR_SUCCESS || size != whole) {
                CloseVariableChannel();
                return;
            }
        }
        if (status == VAR_SUCCESS) {
            value[0] |= MBSWVAR_MARK;
        } else {
            const u32 mark = MBSWVAR_MARK;
            std::memcpy(value, &mark, MBSWVAR_SIZE);
            attributes = VAR_ATTRIBUTES_NV_BS_RT;
            // Created as the four bytes the variable is.
            if (size == 0 || size > MBSWVAR_SIZE) size = MBSWVAR_SIZE;
        }
        VariableSet(u"MbSwVar", &BOARD_CONFIG.mbSwVarGuid, attributes, size, value);
    }
    CloseVariableChannel();
}

void Run(const Step& step, u8* image) {
    const RomArea* area = step.area ? FindRomArea(step.area) : nullptr;
    if (step.area && !area) return;   // the board does not carry this area
    // The clear-NV request and the CMOS bytes outlive the call: they are
    // left only for a capsule the firmware accepted, which a validation
    // without the method command has not asked it for.
    const bool lasting = gCallState.capsuleAccepted;
    switch (step.action) {
    case Do::OUTDATED: SetMessage(MSG_OUTDATED); break;
    case Do::POST: PostCode(step.post); break;
    case Do::BEGIN: FlashBegin(); break;
    case Do::END:
        if (lasting) FlashEnd();
        break;
    case Do::CLEAR_NV:
        if (lasting) FlashClearNv();
        break;
    case Do::CARRY_BSA: CarryBsa(*area, image); break;
    case Do::MARK_RUNNING:
        if (lasting) CmosWrite(CMOS_UPDATE_MARK, CMOS_UPDATE_RUNNING);
        break;
    case Do::UNSIGN:
        if (!ValidateMode()) WriteU32(image + area->offset + FV_SIGNATURE_OFFSET, 0xFFFFFFFF);
        break;
    case Do::RESIGN:
        if (!ValidateMode()) WriteU32(image + area->offset + FV_SIGNATURE_OFFSET, FV_SIGNATURE);
        break;
    case Do::AREA: AreaWrite(*area, image); break;
    case Do::ERASE_AREA: FlashErase(area->offset, area->size); break;
    case Do::MERGE_SICF:
        if (MergeSicf(image)) {
            PostCode(step.post);
            BlockWrite(SICF_STORE_OFFSET, image + SICF_STORE_OFFSET, SICF_STORE_SIZE);
        }
        break;
    case Do::COMMIT:
        if (!verifyFailed) CommitSignature(*area, image);
        break;
    case Do::RESET_COUNT:
        if (!ValidateMode()) UPDX_block_count = 0;
        break;
    case Do::MARK_DONE:
        // The mark stays while the flash does not hold the whole image: the
        // firmware then knows at the next boot that the update did not end.
        if (lasting && !verifyFailed) CmosWrite(CMOS_UPDATE_MARK, 0);
        break;
    }
}

// The caller gate: which callers reach the writing stage.
bool CallerGate(u32 flags, u32* result) {
    if (flags & UPDX_F_METHOD4) {
        if (CallerMayUseMethod4(UPDX_caller_id, flags)) return true;
        *result = UPDX_E_CALLER_MODE;
        return false;
    }
    if (ValidateMode() || CallerMayWrite(UPDX_caller_id)) return true;
    *result = UPDX_OK;   // accepted, nothing to write for this caller
    return false;
}

}  // namespace

void WriteUpdateFlagVariable() {
    const u32 flags = gCallState.flags;
    if (!CallerMarksUpdateFlag(UPDX_caller_id) || (flags & (UPDX_F_VALIDATE_ONLY | UPDX_F_METHOD4))) return;
    if (OpenVariableChannel())
        VariableSet(u"BiosUpdateFlag", &PLATFORM_VARIABLE_GUID, VAR_ATTRIBUTES_NV_BS_RT, sizeof flags, &flags);
    CloseVariableChannel();
}

u32 RunWritingStage(u8* newImage) {
    const u32 flags = gCallState.flags;
    u32 gated = UPDX_OK;
    if (!CallerGate(flags, &gated)) return gated;
    // A new "SICF" record that the installed store has no room for, or whose
    // length runs past its store, would be lost: the capsule is refused
    // before anything is written, in validation and update alike.
    const SicfPlan sicf = Applies(When::FULL, flags) ? PlanSicf(newImage).plan : SicfPlan::NONE;
    if (sicf == SicfPlan::NO_ROOM || sicf == SicfPlan::OVERRUN) {
        SetMessage(MSG_FILE_FORMAT);
        return UPDX_E_CAPSULE_FORMAT;
    }
    verifyFailed = false;
    for (const Step& step : WRITING_STAGE)
        if (Applies(step.when, flags)) Run(step, newImage);
    if (verifyFailed) {
        SetMessage(MSG_FLASH_VERIFY);
        return UPDX_E_FLASH_VERIFY;
    }
    SetMessage(MSG_UPDATE_DONE);
    if (!ValidateMode() && (flags & UPDX_F_MARK_SWVAR)) MarkSwVar();
    return UPDX_OK;
}

}  // namespace flashpilot
