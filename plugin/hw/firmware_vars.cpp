#include "hw/firmware_vars.h"

#include <cstring>

#include "hw/acpi.h"
#include "hw/driver.h"

namespace tweaklink {

namespace {

// One static request record, rebuilt for every exchange.
VariableRequestBlock& requestBlock = gFirmwareVariablesState.requestBlock;

// Token SMI buffer: allocated and mapped on first use, kept for the process.
PhysAddr& tokenBufferAddress = gFirmwareVariablesState.tokenBufferAddress;
u8*& tokenBuffer = gFirmwareVariablesState.tokenBuffer;
Handle& tokenAllocation = gFirmwareVariablesState.tokenAllocation;
Handle& tokenMapping = gFirmwareVariablesState.tokenMapping;

const u8 TOKEN_NONE[TOKEN_LENGTH] = {};

// Fills the request block; false when the name does not fit its field.
bool FillRequest(const char16_t* name, const EfiGuid* guid, u32 offset, u32 width, u32 value, u32 command) {
    if (!name || !guid) return false;
    u32 chars = 0;
    while (name[chars]) {
        if (++chars > VARIABLE_NAME_MAX_CHARS) return false;
    }
    requestBlock.fieldOffset = offset;
    requestBlock.fieldWidth = width;
    requestBlock.value = value;
    requestBlock.command = command;
    std::memset(&requestBlock.guid, 0, sizeof requestBlock - offsetof(VariableRequestBlock, guid));
    std::memcpy(&requestBlock.guid, guid, sizeof(EfiGuid));
    std::memcpy(requestBlock.name, name, chars * sizeof(char16_t));
    return true;
}

// Leaves the block in the region and has the firmware act on it; true when
// the SMI was raised.
bool SendRequest() {
    if (!RambWrite(0, &requestBlock, sizeof requestBlock)) return false;
    u16 port = AcpiSmiCommandPort();
    if (!port) return false;
    PortWrite8(port, SMI_VARIABLE_FIELD);
    return true;
}

bool TokenBuffer() {
    if (tokenBuffer) return true;
    tokenBufferAddress = AllocatePhysMemory(TOKEN_SMI_BUFFER_SIZE, &tokenAllocation);
    if (!tokenBufferAddress) return false;
    tokenBuffer = static_cast<u8*>(MapPhysToLin(tokenBufferAddress, TOKEN_SMI_BUFFER_SIZE, &tokenMapping));
    if (!tokenBuffer) {
        // Try afresh next time instead of leaking a block per attempt.
        FreePhysMemory(tokenAllocation);
        tokenBufferAddress = 0;
        return false;
    }
    return true;
}

// True when the SMI was raised: only then can the verdict word hold the
// firmware's judgement of this token. The driver's answer to the port write
// is not looked at: it says nothing about the firmware, and drivers differ
// in what they answer.
bool RaiseTokenSmi() {
    if (!TokenBuffer()) return false;
    std::memset(tokenBuffer, 0, TOKEN_SMI_BUFFER_CLEARED);
    const u32 signature = TOKEN_SMI_SIGNATURE;
    std::memcpy(tokenBuffer, &signature, sizeof signature);
    PioxRegisters registers{};
    registers.word[TOKEN_SMI_BUFFER_REGISTER] = static_cast<u32>(tokenBufferAddress);
    SetPortValReg(SMI_TOKEN_PORT, SMI_TOKEN, 1, registers);
    return true;
}

}  // namespace

bool ReadVariableField(const char16_t* name, const EfiGuid* guid, u32 offset, u32 width, u32* value) {
    *value = 0;
    if (!FillRequest(name, guid, offset, width, 0, VARIABLE_FIELD_READ)) return false;
    const bool reached = SendRequest();
    // The firmware has answered when the port write returned; a region that
    // was not found leaves the block as filled (value 0).
    RambRead(0, &requestBlock, sizeof requestBlock);
    *value = requestBlock.value;
    return reached;
}

bool WriteVariableField(const char16_t* name, const EfiGuid* guid, u32 offset, u32 width, u32 value) {
    if (!FillRequest(name, guid, offset, width, value, VARIABLE_FIELD_WRITE)) return false;
    return SendRequest();
}

u32 GetVariableField(const char16_t* name, const EfiGuid* guid, u32 offset, u32 width) {
    u32 value = 0;
    ReadVariableField(name, guid, offset, width, &value);
    return value;
}

void SetVariableField(const char16_t* name, const EfiGuid* guid, u32 offset, u32 width, u32 value) {
    WriteVariableField(name, guid, offset, width, value);
}

u32 VerifyApiToken(const u8* block, u32 blockSize) {
    if (!AcquireGlobalLock(GLOBAL_LOCK_TRIES)) return 1;
    AakpWrite(AAKP_TOKEN, TOKEN_NONE, TOKEN_LENGTH);

    // Only a whole 260-byte token inside the block is handed over; anything
    // else leaves the token area empty, which the firmware rejects.
    u32 length = 0;
    if (block && blockSize >= sizeof length) std::memcpy(&length, block, sizeof length);
    if (length == TOKEN_LENGTH && blockSize - sizeof length >= length) {
        const u16 length16 = static_cast<u16>(length);
        AakpWrite(AAKP_TOKEN_LENGTH, &length16, sizeof length16);
        AakpWrite(AAKP_TOKEN, block + sizeof length, TOKEN_LENGTH);
    }

    // The verdict word keeps whatever an earlier exchange left in it (often
    // 0, accepted), and a firmware that takes the SMI but never handles it
    // writes no new one. So the word is set to "rejected" before the SMI:
    // only a firmware that judged this token can turn it into 0. A token the
    // firmware never saw (no SMI raised) is rejected here as well.
    u32 verdict = TOKEN_REJECTED;
    if (AakpWrite(AAKP_VERDICT, &verdict, sizeof verdict) && RaiseTokenSmi())
        AakpRead(AAKP_VERDICT, &verdict, sizeof verdict);
    AakpWrite(AAKP_TOKEN, TOKEN_NONE, TOKEN_LENGTH);
    ReleaseGlobalLock();
    return verdict == 0 ? 0 : 1;
}

}  // namespace tweaklink
