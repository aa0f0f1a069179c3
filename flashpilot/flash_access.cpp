// Flash access and the flash service's commands.
#include "flashpilot/flash_access.h"

#include <cstring>

#include "flashpilot/call_state.h"
#include "flashpilot/config.h"
#include "flashpilot/interface.h"
#include "flashpilot/messages.h"
#include "flashpilot/smi_channel.h"
#include "flashpilot/state.h"

namespace flashpilot {

namespace {

constexpr char CLEAR_NV_TEXT[] = "ClearNV";   // with its NUL: 8 bytes

// Both names refer into the library's state record, so the functions below share one view, one
// pair of buffers and one set of progress fields.
FlashAccess& access = gState.access;
FlashProgress& progress = gState.progress;

u32 BufferLow() { return static_cast<u32>(access.data.physical); }

// Issue hands over only the address of this record, so it has to be filled before the command is
// raised.
void FillRequest(u32 offset, u32 length) {
    FlashRequest r = {BufferLow(), 0, offset, length};
    std::memcpy(access.request.linear, &r, sizeof r);
}

// The flash service receives only the low half of the request's address.
void Issue(u8 command) {
    PioxRegisters regs = {};
    regs.word[1] = static_cast<u32>(access.request.physical);
    RaiseSmi(access.port, command, regs);
}

// Clearing both fields makes a second call harmless, which the failure paths and CloseFlashAccess
// rely on.
void UnmapView() {
    if (access.view) UnmapPhysicalMemory(access.viewMapping, const_cast<u8*>(access.view));
    access.view = nullptr;
    access.viewMapping = nullptr;
}

}  // namespace

// The message is set first, so the error returns below need not set it. An access that is still
// open is closed before its mapping handle would be overwritten.
u32 OpenFlashAccess() {
    SetMessage(MSG_DRIVER);
    if (access.open) CloseFlashAccess();
    access.view = static_cast<const u8*>(MapPhysToLin(FLASH_VIEW_ADDRESS, FLASH_VIEW_SIZE, &access.viewMapping));
    if (!access.view) return UPDX_E_DRIVER;
    if (!OpenSecureFlashBuffers()) {
        UnmapView();
        return UPDX_E_DRIVER;
    }
    // One lookup decides for both buffers, so data and request are opened from the same kind of
    // source.
    const Mailbox& asfh = FlashMailboxLocation();
    const bool fromMailbox = asfh.Found();
    if (!access.data.Open(fromMailbox, asfh.Address(offsetof(FlashMailbox, flashData)), FLASH_DATA_SIZE) ||
        !access.request.Open(fromMailbox, asfh.Address(offsetof(FlashMailbox, flashRequest)), FLASH_REQUEST_SIZE)) {
        access.data.Close();
        access.request.Close();
        UnmapView();
        return UPDX_E_DRIVER;
    }
    access.port = BOARD_CONFIG.smiPort;
    // Set last, because the other functions take it to mean that the view and both buffers are
    // ready.
    access.open = true;
    return UPDX_OK;
}

void CloseFlashAccess() {
    UnmapView();
    access.data.Close();
    access.request.Close();
    access.open = false;
}

bool FlashAccessOpen() { return access.open; }

const u8* InstalledFlash(u32 offset, u32 length) {
    if (!access.open || !InView(offset, length)) return nullptr;
    return access.view + (offset - FLASH_VIEW_FIRST);
}

void FlashBegin() {
    if (ValidateMode() || !access.open) return;
    progress.command = SMI_FLASH_BEGIN;
    progress.bufferLow = BufferLow();
    Issue(SMI_FLASH_BEGIN);
    ReportProgress();
}

// The text in the data buffer carries the request here, so offset and length stay 0.
void FlashClearNv() {
    if (!access.open) return;
    std::memcpy(access.data.linear, CLEAR_NV_TEXT, sizeof CLEAR_NV_TEXT);
    FillRequest(0, 0);
    Issue(SMI_FLASH_CLEAR_NV);
}

void FlashErase(u32 offset, u32 length) {
    if (ValidateMode() || !access.open) return;
    progress.offset = offset;
    progress.length = length;
    progress.command = SMI_FLASH_ERASE;
    ReportProgress();
    FillRequest(offset, length);
    SetPortVal(PORT_FLASH_ACTIVITY, SMI_FLASH_ERASE, 1);
    Issue(SMI_FLASH_ERASE);
}

// A validate-only run counts the blocks and a writing run counts them down again: 32 calls in the
// first leave 32, and the same 32 calls in the second bring it back to 0.
void FlashWrite(u32 offset, u32 length, const u8* data) {
    if (ValidateMode()) {
        UPDX_block_count += 1;
        return;
    }
    if (!access.open || !data) return;
    UPDX_block_count -= 1;
    // The flash data buffer holds 0x20000 bytes; the sequence writes 4 KB blocks.
    u32 n = length < FLASH_DATA_SIZE ? length : FLASH_DATA_SIZE;
    progress.offset = offset;
    progress.length = n;
    std::memcpy(access.data.linear, data, n);
    // Progress fields are complete before the host's callback sees them, and the callback runs
    // before the block is written.
    progress.checkWord = CheckWord(data, n);
    progress.command = SMI_FLASH_WRITE;
    ReportProgress();
    FillRequest(offset, n);
    SetPortVal(PORT_FLASH_ACTIVITY, SMI_FLASH_WRITE, 1);
    Issue(SMI_FLASH_WRITE);
}

void FlashEnd() {
    // Stands ahead of the guard, so it also happens in a validate-only run.
    CmosWrite(CMOS_FLASH_END, 0);
    if (ValidateMode() || !access.open) return;
    progress.command = SMI_FLASH_END;
    progress.bufferLow = BufferLow();
    ReportProgress();
    Issue(SMI_FLASH_END);
}

const FlashProgress& Progress() { return progress; }

void ReportProgress() {
    if (gCallState.callback) SEG32_CALLBACK(gCallState.callback, progress);
}

// Adds little-endian words modulo 2^32 and inverts the sum, so the words 1 and 2 give 0xFFFFFFFC.
// One to three bytes left over at the end are not counted, and an empty block gives 0xFFFFFFFF.
u32 CheckWord(const u8* data, u32 length) {
    u32 sum = 0;
    for (u32 i = 0; i + 4 <= length; i += 4) {
        u32 word;
        std::memcpy(&word, data + i, 4);
        sum += word;
    }
    return ~sum;
}

void PostCode(u8 code) { SetPortVal(PORT_POST, code, 1); }

// The index port selects the cell that the data port then writes, so the order matters.
void CmosWrite(u8 index, u8 value) {
    SetPortVal(PORT_CMOS_INDEX, index, 1);
    SetPortVal(PORT_CMOS_DATA, value, 1);
}

}  // namespace flashpilot
