// Capsule and image validation: the installed firmware's identity header, the
// identity and rollback checks, the volume check and the capsule stage with
// the firmware's secure-flash service.
#include "flashpilot/validation.h"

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

namespace {

// {4CC14F19-C626-4AB6-9DEA-CA6C01FD10CD}: the highest copy in the window
// marks where the identity header follows.
constexpr u8 ANCHOR_GUID[16] = {0x19, 0x4F, 0xC1, 0x4C, 0x26, 0xC6, 0xB6, 0x4A,
                                0x9D, 0xEA, 0xCA, 0x6C, 0x01, 0xFD, 0x10, 0xCD};
constexpr char BOOTEFI_SIGNATURE[9] = {'$', 'B', 'O', 'O', 'T', 'E', 'F', 'I', '$'};
// {4A3CA68B-7723-48FB-803D-578CC1FEC44D}
constexpr u8 CAPSULE_GUID[16] = {0x8B, 0xA6, 0x3C, 0x4A, 0x23, 0x77, 0xFB, 0x48,
                                 0x80, 0x3D, 0x57, 0x8C, 0xC1, 0xFE, 0xC4, 0x4D};

// Rollback setting: the first byte of "ImageRollbackSetting", else byte 297 of
// "Setup"; with neither readable the setting is 1. Setting 2 forbids updates
// over an installed firmware newer than this library's version.
constexpr u32 ROLLBACK_SETUP_SIZE = 339;
constexpr u32 ROLLBACK_SETUP_BYTE = 297;
constexpr u8 ROLLBACK_DEFAULT = 1;
constexpr u8 ROLLBACK_FORBID_NEWER = 2;

// Volumes a partial update relies on; names the board does not carry pass.
const char* const CHECKED_VOLUMES[] = {"NVRAM", "FV_US_MAIN", "FV_MAIN", "FV_BB", "FV_BB_AMD_FEATURE_FV"};

constexpr u8 METHOD_DEFAULT = 2;
constexpr u8 METHOD_4 = 4;

// Buffer for a variable whose size the firmware answered larger than asked.
u8 (&variableBuffer)[VAR_DATA_SIZE] = gState.variableBuffer;

// Reads a variable into `data` (at most `want` bytes); when the firmware says
// the buffer is too small, once more with the size it answered. The bytes
// delivered are left in *out with their count in *got.
bool ReadVariable(const char16_t* name, u8* data, u32 want, const u8** out, u32* got) {
    u32 size = want;
    VarStatus status = VariableGet(name, &SETUP_VARIABLE_GUID, nullptr, &size, data);
    if (status == VAR_BUFFER_TOO_SMALL) {
        data = variableBuffer;
        if (size > sizeof variableBuffer) size = sizeof variableBuffer;
        status = VariableGet(name, &SETUP_VARIABLE_GUID, nullptr, &size, data);
    }
    if (status != VAR_SUCCESS) return false;
    *out = data;
    *got = size;
    return true;
}

u8 RollbackSetting() {
    u8 small[ROLLBACK_SETUP_SIZE];
    const u8* data = nullptr;
    u32 got = 0;
    if (ReadVariable(u"ImageRollbackSetting", small, 1, &data, &got) && got >= 1) return data[0];
    if (ReadVariable(u"Setup", small, ROLLBACK_SETUP_SIZE, &data, &got) && got > ROLLBACK_SETUP_BYTE)
        return data[ROLLBACK_SETUP_BYTE];
    return ROLLBACK_DEFAULT;
}

bool IsAcceptedCapsule(const u8* capsule) {
    const AcceptedCapsule& accepted = gState.accepted;
    return accepted.held && DigestsEqual(Sha256Of(capsule, CAPSULE_IMAGE_SIZE), accepted.digest);
}

bool TextFieldEquals(const BootEfiHeader& header, u32 offset, const char* text) {
    // The terminator takes part: a longer installed text is a mismatch.
    return std::memcmp(header.bytes + offset, text, std::strlen(text) + 1) == 0;
}

}  // namespace

u32 ReadBootEfiHeader(BootEfiHeader& header) {
    const PhysMapping mapping(ROM_WINDOW_ADDRESS, ROM_WINDOW_SIZE);
    if (!mapping) return UPDX_E_NO_ROM_HEADER;
    const u8* window = mapping.data();
    // Anchor: from the top down in steps of 8; the highest copy wins, one at
    // the window's first byte does not count.
    long long anchor = -1;
    for (long long pos = static_cast<long long>(ROM_WINDOW_SIZE & ~7u) - 16; pos >= 0; pos -= 8) {
        if (std::memcmp(window + pos, ANCHOR_GUID, sizeof ANCHOR_GUID) == 0) {
            anchor = pos;
            break;
        }
    }
    if (anchor <= 0) return UPDX_E_NO_ROM_HEADER;
    // The signature forward from the anchor. The copy is 157 bytes, so a
    // header that would run past the window's end is not taken.
    for (u32 pos = static_cast<u32>(anchor); pos + BOOT_EFI_HEADER_SIZE <= ROM_WINDOW_SIZE; ++pos) {
        if (std::memcmp(window + pos, BOOTEFI_SIGNATURE, sizeof BOOTEFI_SIGNATURE) == 0) {
            std::memcpy(header.bytes, window + pos, BOOT_EFI_HEADER_SIZE);
            return UPDX_OK;
        }
    }
    return UPDX_E_NO_ROM_HEADER;
}

bool BoardTagMatches(const BootEfiHeader& header) {
    return std::memcmp(header.bytes + BOOTEFI_TAG, BOARD_TAG, sizeof BOARD_TAG) == 0;
}

u32 CheckIdentity(const BootEfiHeader& header, u32 flags) {
    if (!BoardTagMatches(header)) return UPDX_E_BOARD_TAG;
    if (!TextFieldEquals(header, BOOTEFI_MODEL, BOARD_MODEL_ID)) return UPDX_E_MODEL;
    if (!TextFieldEquals(header, BOOTEFI_CUSTOMER, BOARD_CUSTOMER)) return UPDX_E_CUSTOMER;
    if (!(flags & UPDX_F_NO_HWVER_CHECK) && header.bytes[BOOTEFI_HW_VERSION] > BOARD_HW_COMPAT_LIMIT)
        return UPDX_E_HW_VERSION;
    return UPDX_OK;
}

bool RollbackAllowed(const BootEfiHeader& header) {
    if (!OpenVariableChannel()) {
        CloseVariableChannel();
        return false;
    }
    const u8 setting = RollbackSetting();
    CloseVariableChannel();
    const u32 installed = u32(header.bytes[BOOTEFI_MAJOR]) * 100 + header.bytes[BOOTEFI_MINOR];
    return !(setting == ROLLBACK_FORBID_NEWER && installed > BOARD_ROLLBACK_VERSION);
}

u32 CheckVolumes() {
    for (const char* name : CHECKED_VOLUMES) {
        const RomArea* area = FindRomArea(name);
        if (!area) continue;
        const u8* signature = InstalledFlash(area->offset + FV_SIGNATURE_OFFSET, 4);
        if (!signature || ReadU32(signature) != FV_SIGNATURE) return UPDX_E_VOLUME_DAMAGED;
    }
    return UPDX_OK;
}

u32 RunCapsuleStage(u8* capsule, u8** newImage) {
    SetMessage(MSG_INTEGRITY);
    if (!SecureFlashAvailable()) return UPDX_E_SECURITY;
    CapsuleHeader header;
    std::memcpy(&header, capsule, sizeof header);
    // An image offset above the header would put part of the image past the
    // bytes the size test vouches for: such a capsule is not ours.
    if (std::memcmp(header.guid, CAPSULE_GUID, sizeof CAPSULE_GUID) != 0 ||
        header.headerSize != CAPSULE_HEADER_SIZE || header.imageOffset > CAPSULE_HEADER_SIZE) {
        SetMessage(MSG_FILE_FORMAT);
        return UPDX_E_CAPSULE_FORMAT;
    }
    if (header.imageSize != CAPSULE_IMAGE_SIZE) {
        SetMessage(MSG_SECURE_LOAD);
        return UPDX_E_SECURE_LOAD;
    }
    const u32 flags = gCallState.flags;
    if (ValidateMode() && !SecureLoad(capsule, CAPSULE_IMAGE_SIZE)) {
        SetMessage(MSG_SECURE_LOAD);
        return UPDX_E_SECURE_LOAD;
    }
    // The update does not load the capsule again: the firmware's verdict is
    // on the one the validation loaded, so only that one may be written.
    if (!ValidateMode() && !IsAcceptedCapsule(capsule)) {
        SetMessage(MSG_SECURITY);
        return UPDX_E_SECURITY;
    }
    if ((flags & UPDX_F_METHOD4) || !ValidateMode()) {
        const u8 method = (flags & UPDX_F_METHOD4) ? METHOD_4 : METHOD_DEFAULT;
        if (!SecureMethod(method, CAPSULE_IMAGE_SIZE)) {
            SetMessage(MSG_SECURITY);
            return UPDX_E_SECURITY;
        }
        gCallState.capsuleAccepted = true;
    }
    *newImage = capsule + header.imageOffset;
    return UPDX_OK;
}

void KeepAcceptedCapsule(const u8* capsule) {
    gState.accepted.digest = Sha256Of(capsule, CAPSULE_IMAGE_SIZE);
    gState.accepted.held = true;
}

void ForgetAcceptedCapsule() { gState.accepted = AcceptedCapsule{}; }

}  // namespace flashpilot
