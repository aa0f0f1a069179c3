// The six exported functions: argument and caller checks, then the stages in
// their fixed order. Flash access is closed on every path that opened it.
#include <cstring>

#include "flashpilot/call_state.h"
#include "flashpilot/config.h"
#include "flashpilot/flash_access.h"
#include "flashpilot/interface.h"
#include "flashpilot/messages.h"
#include "flashpilot/smi_channel.h"
#include "flashpilot/stages.h"
#include "flashpilot/state.h"

namespace flashpilot {

CallState& gCallState = gState.callState;

namespace {

constexpr u32 PRECHECK_KIND_SETUP = 3;
constexpr u32 PRECHECK_SETUP_SIZE = 339;
constexpr u32 PRECHECK_SETUP_BYTE = 220;
constexpr u32 PRECHECK_SETUP_CLEAR = 0x1;     // byte 220 of "Setup" is 0
constexpr u32 PRECHECK_ALWAYS = 0x2 | 0x10;

#if UINTPTR_MAX == 0xFFFFFFFFu
constexpr bool WITH_VOLUME_CHECK = false;
constexpr bool VIEW_COVERS_FLASH = false;
#else
constexpr bool WITH_VOLUME_CHECK = true;
constexpr bool VIEW_COVERS_FLASH = true;
#endif

u32 UpdateWithAccess(u8* image) {
    const u32 flags = gCallState.flags;
    if (WITH_VOLUME_CHECK && (flags & UPDX_F_PARTIAL) &&
        !(flags & (UPDX_F_NO_IDENTITY_CHECK | UPDX_F_NO_VOLUME_CHECK))) {
        u32 volumes = CheckVolumes();
        if (volumes != UPDX_OK) return volumes;
    }
    u8* newImage = nullptr;
    u32 result = RunCapsuleStage(image, &newImage);
    if (result != UPDX_OK) return result;
    // Marks for the firmware wait until it has accepted the capsule: a
    // refused update leaves no variable behind.
    WriteUpdateFlagVariable();
    return RunWritingStage(newImage);
}

}  // namespace

}  // namespace flashpilot

using namespace flashpilot;

extern "C" {

UPDX_API u32 UPDX_update_bios_firmware(u8* image, HostCallback callback, u32 flags) {
    // A host that hands no capsule gets a refusal, never a dereference.
    if (!image) return UPDX_E_CAPSULE_FORMAT;
    gCallState.flags = UPDX_caller_id == 0 ? 0 : flags;
    gCallState.callback = callback;
    gCallState.capsuleAccepted = false;
    // A validation starts the firmware's secure store afresh: what an earlier
    // one accepted no longer counts, whatever this one answers.
    const bool validating = ValidateMode();
    if (validating) ForgetAcceptedCapsule();

    BootEfiHeader header;
    if (ReadBootEfiHeader(header) != UPDX_OK) return UPDX_E_NO_ROM_HEADER;
    if (!(gCallState.flags & UPDX_F_NO_IDENTITY_CHECK)) {
        u32 identity = CheckIdentity(header, gCallState.flags);
        if (identity != UPDX_OK) return identity;
    }
    if (!RollbackAllowed(header)) {
        SetMessage(MSG_SECURITY);
        return UPDX_E_SECURITY;
    }
    if (OpenFlashAccess() != UPDX_OK) return UPDX_E_DRIVER;
    u32 result = UpdateWithAccess(image);
    CloseFlashAccess();
    // The capsule as the validation leaves it in the host's buffer, its
    // configuration store merged: the update must find it so.
    if (validating && result == UPDX_OK) KeepAcceptedCapsule(image);
    return result;
}

UPDX_API u32 UPDX_check_bios_image(u8* image, HostCallback callback, u32 flags) {
    UPDX_block_count = 0;
    if (!CallerMayValidate(UPDX_caller_id)) return UPDX_E_UNSUPPORTED;
    u32 result = UPDX_update_bios_firmware(image, callback, flags | UPDX_F_VALIDATE_ONLY);
    if (result == UPDX_OK) SetMessage(MSG_VALIDATION_DONE);
    return result;
}

UPDX_API u32 UPDX_get_bios_image(u8* buffer, u32* size) {
    SetMessage(MSG_BIOS_SIZE);
    // Without a length word or a buffer there is nothing the image could go into.
    if (!size || !buffer || *size < FLASH_SIZE) return UPDX_E_BUFFER_SMALL;
    BootEfiHeader header;
    if (ReadBootEfiHeader(header) != UPDX_OK) return UPDX_E_NO_ROM_HEADER;
    if (!BoardTagMatches(header)) return UPDX_E_BOARD_TAG;
    if (!VIEW_COVERS_FLASH) {
        // The ia32 view shows only the upper 16 MB: the whole image cannot be
        // read, so the buffer and its length stay untouched.
        SetMessage(MSG_DRIVER);
        return UPDX_E_DRIVER;
    }
    if (OpenFlashAccess() != UPDX_OK) return UPDX_E_DRIVER;
    const u8* flash = InstalledFlash(0, FLASH_SIZE);
    if (!flash) {
        CloseFlashAccess();
        return UPDX_E_DRIVER;
    }
    std::memcpy(buffer, flash, FLASH_SIZE);
    *size = FLASH_SIZE;
    CloseFlashAccess();
    SetMessage(MSG_READ_DONE);
    return UPDX_OK;
}

UPDX_API u32 UPDX_check_bios_sw_version(void) { return UPDX_SW_VERSION; }

UPDX_API u32 UPDX_platform_specific_update_pre_check(u32 kind, u32* bits) {
    if (!bits) return UPDX_PRECHECK_UNKNOWN;
    *bits = 0;
    if (kind != PRECHECK_KIND_SETUP) return UPDX_PRECHECK_UNKNOWN;
    u8 setup[PRECHECK_SETUP_SIZE];
    u32 size = sizeof setup;
    bool fetched = false;
    if (OpenVariableChannel())
        fetched = VariableGet(u"Setup", &SETUP_VARIABLE_GUID, nullptr, &size, setup) == VAR_SUCCESS &&
                  size > PRECHECK_SETUP_BYTE;
    CloseVariableChannel();
    // Only a byte the firmware actually delivered is looked at.
    if (fetched && setup[PRECHECK_SETUP_BYTE] == 0) *bits |= PRECHECK_SETUP_CLEAR;
    *bits |= PRECHECK_ALWAYS;
    return 0;
}

UPDX_API u32 UPDX_tool_support(u32 a, u32 b, uintptr_t c, uintptr_t d) {
    (void)a;
    (void)b;
    return (c && d) ? UPDX_E_UNSUPPORTED : UPDX_E_DRIVER;
}

}  // extern "C"
