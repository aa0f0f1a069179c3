// Layouts the validation reads: the capsule's header and the fields of the
// installed firmware's "$BOOTEFI$" header. The checks themselves are declared
// with the other stages in stages.h.
#pragma once

#include <cstddef>
#include <cstring>

#include "common/phys_mapping.h"
#include "flashpilot/flash_layout.h"
#include "seam/platform.h"

namespace flashpilot {

#pragma pack(push, 1)
// Start of a capsule file: the UEFI capsule header and the image offset.
struct CapsuleHeader {
    u8 guid[16];          // must be the board's capsule GUID
    u32 headerSize;       // must be 4096
    u32 capsuleFlags;     // not read
    u32 imageSize;        // must be 0x2001000: the header plus the 32 MB image
    u16 imageOffset;      // distance from the capsule start to the flash image
};
#pragma pack(pop)
static_assert(sizeof(CapsuleHeader) == 30 && offsetof(CapsuleHeader, headerSize) == 16 &&
              offsetof(CapsuleHeader, imageSize) == 24 && offsetof(CapsuleHeader, imageOffset) == 28,
              "capsule header layout");

constexpr u32 CAPSULE_HEADER_SIZE = 4096;
constexpr u32 CAPSULE_IMAGE_SIZE = 0x2001000;

// Fields of the BootEfiHeader copy (byte offsets).
constexpr u32 BOOTEFI_HW_VERSION = 11;
constexpr u32 BOOTEFI_MAJOR = 12;
constexpr u32 BOOTEFI_MINOR = 13;
constexpr u32 BOOTEFI_MODEL = 14;      // up to 60 bytes, NUL-terminated
constexpr u32 BOOTEFI_CUSTOMER = 74;   // up to 32 bytes, NUL-terminated
constexpr u32 BOOTEFI_TAG = 106;       // 5 bytes, no terminator

// The window the header is searched in: the top 16 MB below 4 GB.
constexpr PhysAddr ROM_WINDOW_ADDRESS = 0xFF000000u;
constexpr u32 ROM_WINDOW_SIZE = 0x1000000;

}  // namespace flashpilot
