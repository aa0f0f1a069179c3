// Flash access: the read-only flash view of the installed firmware, the flash
// service's buffers and commands (begin, clear NV, erase, write, end), the
// progress record handed to the host, and the plain port writes (POST code,
// CMOS, port 0xE0) of an update.
#pragma once

#include <cstddef>

#include "flashpilot/flash_layout.h"
#include "flashpilot/smi_channel.h"
#include "seam/platform.h"

namespace flashpilot {

#pragma pack(push, 1)
// The flash service's request record (17 bytes in physical memory; byte 16 is
// never written).
struct FlashRequest {
    u32 bufferLow;        // low half of the flash data buffer's physical address
    u32 zero;
    u32 offset;           // flash offset
    u32 length;           // bytes
};
#pragma pack(pop)
static_assert(sizeof(FlashRequest) == 16 && offsetof(FlashRequest, offset) == 8, "flash request layout");
static_assert(offsetof(FlashProgress, checkWord) == 12 && offsetof(FlashProgress, command) == 16,
              "progress record layout");

constexpr u8 SMI_FLASH_BEGIN = 0x20;
constexpr u8 SMI_FLASH_CLEAR_NV = 0x21;
constexpr u8 SMI_FLASH_ERASE = 0x22;
constexpr u8 SMI_FLASH_WRITE = 0x23;
constexpr u8 SMI_FLASH_END = 0x24;

constexpr u16 PORT_POST = 0x80;
constexpr u16 PORT_CMOS_INDEX = 0x70;
constexpr u16 PORT_CMOS_DATA = 0x71;
constexpr u16 PORT_FLASH_ACTIVITY = 0xE0;     // the erase or write command value, before it is raised
constexpr u8 CMOS_FLASH_END = 0x78;           // cleared by every end command

// Flash access as one call opened it: the view and the flash service's buffers.
struct FlashAccess {
    bool open = false;
    Handle viewMapping = nullptr;
    const u8* view = nullptr;
    PhysBuffer data;       // flash data buffer
    PhysBuffer request;    // FlashRequest
    u16 port = 0;
};

// Opens flash access for one update, validation or read call: writes "Driver
// shell error.", maps the flash view, sets up the secure-flash buffers, takes
// or allocates the flash data buffer and the FlashRequest, and sets the flash
// service's port. UPDX_OK or UPDX_E_DRIVER (with nothing left open).
u32 OpenFlashAccess();
// Unmaps the view and the two flash buffers, freeing those we allocated.
void CloseFlashAccess();
bool FlashAccessOpen();

// The installed flash through the view: a pointer to `length` bytes at flash
// offset `offset`, or nullptr when any of them lies outside the view (or
// flash access is not open). Reads never leave the mapping.
const u8* InstalledFlash(u32 offset, u32 length);

// Flash commands; in validate mode they do what the flash service's rules say
// (begin, erase: nothing; write: count one block up; end: only the CMOS write;
// clear NV: sent in every mode).
void FlashBegin();
void FlashClearNv();
void FlashErase(u32 offset, u32 length);
void FlashWrite(u32 offset, u32 length, const u8* data);
void FlashEnd();

// The progress record as the library keeps it (each command refreshes its own
// fields) and the report of it to the host's callback (nothing when zero).
const FlashProgress& Progress();
void ReportProgress();
// NOT of the 32-bit wrap-around sum of the data's length/4 little-endian words.
u32 CheckWord(const u8* data, u32 length);

void PostCode(u8 code);
void CmosWrite(u8 index, u8 value);

}  // namespace flashpilot
