// Firmware variables and access tokens. A single field of a UEFI variable is
// read or written by leaving a request block at the start of the "RAMB" region
// and raising the software SMI 0x90 on the FADT's SMI command port; the
// firmware completes the request before the port write returns. Access tokens
// attached to token-block requests are checked by the firmware through the
// "AAKP" region and the software SMI 0x99 on port 0xB2.
#pragma once

#include <cstddef>

#include "common/efi_guid.h"
#include "seam/platform.h"

namespace tweaklink {

// The OC settings variable, staged for the next boot.
inline constexpr EfiGuid OC_SETTINGS_GUID = {0xA3A3B874, 0x7636, 0x4182, {0xBA, 0x1E, 0xF5, 0x2C, 0x58, 0x44, 0x94, 0xE3}};

inline constexpr char16_t AERI_SETUP_VARIABLE[] = u"VornAeriSetupData";
inline constexpr char16_t AUTO_DETECT_VARIABLE[] = u"AutoDetectData";
inline constexpr char16_t OC_SETTINGS_VARIABLE[] = u"VARSTORE_OCMR_SETTINGS_NAME";

constexpr u8 SMI_VARIABLE_FIELD = 0x90;
constexpr u32 VARIABLE_FIELD_READ = 0x80000006;
constexpr u32 VARIABLE_FIELD_WRITE = 0x80000007;
constexpr u32 VARIABLE_NAME_BYTES = 240;
constexpr u32 VARIABLE_NAME_MAX_CHARS = VARIABLE_NAME_BYTES / 2 - 1;   // 119 and a terminator

// The request block at offset 0 of the "RAMB" region.
struct VariableRequestBlock {
    u32 fieldOffset;
    u32 fieldWidth;
    u32 value;
    u32 command;
    EfiGuid guid;
    char16_t name[VARIABLE_NAME_BYTES / 2];
};
static_assert(sizeof(VariableRequestBlock) == 272, "the variable request block is 272 bytes");
static_assert(offsetof(VariableRequestBlock, value) == 8 && offsetof(VariableRequestBlock, command) == 12 &&
                  offsetof(VariableRequestBlock, guid) == 16 && offsetof(VariableRequestBlock, name) == 32,
              "variable request block layout");

// The unit's part of the plug-in's process record (core/state.h).
struct FirmwareVariablesState {
    VariableRequestBlock requestBlock;   // rebuilt for every exchange
    // Token SMI buffer: allocated and mapped on first use, kept.
    PhysAddr tokenBufferAddress;
    u8* tokenBuffer;
    Handle tokenAllocation;
    Handle tokenMapping;
};
extern FirmwareVariablesState& gFirmwareVariablesState;

// Token region ("AAKP").
constexpr u32 TOKEN_LENGTH = 260;
constexpr u32 AAKP_VERDICT = 0;
// Any verdict but 0 rejects; this is the one the plug-in leaves before asking.
constexpr u32 TOKEN_REJECTED = 1;
constexpr u32 AAKP_TOKEN_LENGTH = 4;
constexpr u32 AAKP_TOKEN = 6;
constexpr u8 SMI_TOKEN = 0x99;
constexpr u16 SMI_TOKEN_PORT = 0xB2;
constexpr u32 TOKEN_SMI_BUFFER_SIZE = 128;
constexpr u32 TOKEN_SMI_BUFFER_CLEARED = 48;
constexpr u32 TOKEN_SMI_SIGNATURE = (u32(SMI_TOKEN) << 8) | SMI_TOKEN;   // 0x9999
constexpr u32 TOKEN_SMI_BUFFER_REGISTER = 4;   // register word that carries the buffer address

// The field's value, 0 when the service could not be reached or the name
// does not fit the request block.
u32 GetVariableField(const char16_t* name, const EfiGuid* guid, u32 offset, u32 width);
void SetVariableField(const char16_t* name, const EfiGuid* guid, u32 offset, u32 width, u32 value);

// The same exchanges, answering whether the firmware was reached: the block
// was left in the "RAMB" region and the SMI raised on a command port the FADT
// names. Only then can *value hold what the firmware put there; otherwise it
// is the 0 the block was filled with. A reached firmware that failed to find
// or change the variable cannot be told apart: its handler reports nothing.
bool ReadVariableField(const char16_t* name, const EfiGuid* guid, u32 offset, u32 width, u32* value);
bool WriteVariableField(const char16_t* name, const EfiGuid* guid, u32 offset, u32 width, u32 value);

// 0 when the firmware accepted the token at the start of the attached block
// (u32 length, then the token), 1 otherwise (also when the global lock
// cannot be taken). The payload follows the token at block + 4 + length.
u32 VerifyApiToken(const u8* block, u32 blockSize);

}  // namespace tweaklink
