// The stages the exported functions run, in the order they run them. The
// interface unit (exports.cpp) checks arguments and callers and calls these;
// the capsule and image validation (validation.cpp) and the writing stage
// (update_sequence.cpp) carry them out.
#pragma once

#include "flashpilot/interface.h"

namespace flashpilot {

// A 157-byte copy of the installed firmware's header, from its "$BOOTEFI$".
constexpr u32 BOOT_EFI_HEADER_SIZE = 157;
struct BootEfiHeader {
    u8 bytes[BOOT_EFI_HEADER_SIZE];
};
static_assert(sizeof(BootEfiHeader) == 157, "BootEfiHeader is 157 bytes");

// --- validation ------------------------------------------------------------------------

// Finds the installed header through the 16 MB window at 0xFF000000.
// UPDX_OK or UPDX_E_NO_ROM_HEADER.
u32 ReadBootEfiHeader(BootEfiHeader& header);
// The board tag test alone (all UPDX_get_bios_image makes).
bool BoardTagMatches(const BootEfiHeader& header);
// Tag, model, customer and (unless UPDX_F_NO_HWVER_CHECK) hardware version;
// the first failure's code, or UPDX_OK. Writes no message.
u32 CheckIdentity(const BootEfiHeader& header, u32 flags);
// The rollback rule of the firmware variables; false refuses the update.
bool RollbackAllowed(const BootEfiHeader& header);
// x64 build: the installed volumes carry their signatures (flash access open).
// UPDX_OK or UPDX_E_VOLUME_DAMAGED.
u32 CheckVolumes();
// Capsule stage: header checks, secure load (validate mode), the capsule
// validated before (update mode), method command. On UPDX_OK, *newImage
// points to the flash image inside the capsule.
u32 RunCapsuleStage(u8* capsule, u8** newImage);
// Keeps the digest of a capsule that passed validation; forgets it.
void KeepAcceptedCapsule(const u8* capsule);
void ForgetAcceptedCapsule();

// --- update sequence -------------------------------------------------------------------

// Writes "BiosUpdateFlag" when the caller and flags say so (once the
// firmware accepted the capsule); failures are not reported.
void WriteUpdateFlagVariable();
// Caller gate and writing stage over the new image (flash access open).
u32 RunWritingStage(u8* newImage);

}  // namespace flashpilot
