// The writing stage: its table of steps (writing_stage.h) run over the new
// image, the data carried over from the installed firmware, the block loop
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
#include "flashpilot/writing_stage.h"

namespace flashpilot {

const char MSG_FLASH_VERIFY[] = "Flash verification failed.";

namespace {

constexpr u32 MBSWVAR_SIZE = 4;
constexpr u32 MBSWVAR_MARK = 0x1;

// Whether a block of the current stage still read back wrong after its last retry.
bool& verifyFailed = gState.verifyFailed;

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
        const u32 n = BlockLength(length - done);
        const u32 at = offset + done;
        const u8* block = data + done;
        u32 retries = BLOCK_RETRIES;
        for (;;) {
            // The last block of a write is always written, never compared.
            if (ComparedBeforeWriting(length - done)) {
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

// The board's own "BSA_" data survives an update when the new image carries a
// block of the same length.
void CarryBsa(const RomArea& area, u8* image) {
    const u8* installed = InstalledFlash(area.offset, area.size);
    if (!installed) return;
    u8* fresh = image + area.offset;
    ApplyBsaCarry(PlanBsaCarry(installed, fresh, area.size), installed, fresh);
}

// The merge of the new image's store into the installed one.
SicfMerge PlanStoreMerge(const u8* image) {
    return PlanSicf(image + SICF_STORE_OFFSET, InstalledFlash(SICF_STORE_OFFSET, SICF_STORE_SIZE));
}

// The merged store replaces the new image's store.
bool MergeSicf(u8* image) {
    const SicfMerge m = PlanStoreMerge(image);
    if (m.plan != SicfPlan::MERGE) return false;
    u8* fresh = image + SICF_STORE_OFFSET;
    const u8* installed = InstalledFlash(SICF_STORE_OFFSET, SICF_STORE_SIZE);

    // The library has no heap: the work buffer is driver memory, never named
    // to the firmware.
    PhysBuffer work;
    if (!work.Open(false, 0, SICF_STORE_SIZE, Named::NEVER)) return false;
    BuildMergedSicf(m, fresh, installed, work.linear);
    std::memcpy(fresh, work.linear, SICF_STORE_SIZE);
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
    if (Applies(When::FULL, flags, ValidateMode()) && PlanStoreMerge(newImage).Refused()) {
        SetMessage(MSG_FILE_FORMAT);
        return UPDX_E_CAPSULE_FORMAT;
    }
    verifyFailed = false;
    for (const Step& step : WRITING_STAGE)
        if (Applies(step.when, flags, ValidateMode())) Run(step, newImage);
    if (verifyFailed) {
        SetMessage(MSG_FLASH_VERIFY);
        return UPDX_E_FLASH_VERIFY;
    }
    SetMessage(MSG_UPDATE_DONE);
    if (!ValidateMode() && (flags & UPDX_F_MARK_SWVAR)) MarkSwVar();
    return UPDX_OK;
}

}  // namespace flashpilot
