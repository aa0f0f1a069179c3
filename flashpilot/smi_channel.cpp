// The secure-flash and variable services over software SMI.
#include "flashpilot/smi_channel.h"

#include <cstring>

#include "flashpilot/state.h"
#include "common/acpi_fetch.h"
#include "common/phys_mapping.h"

namespace flashpilot {

namespace {

constexpr u32 TABLE_BUFFER_SIZE = 4096;
constexpr u64 PHYS_32BIT_LIMIT = 0xFFFFFFFFull;
constexpr u32 ACPI_LENGTH_OFFSET = 4;
constexpr u8 AML_NAME_OP = 0x08;
constexpr u32 AML_NAME_VALUE_OFFSET = 6;      // name op, four characters, prefix byte

constexpr u32 POLICY_CLEARED_BYTES = 259;
constexpr u32 METHOD_RECORD_BYTES = sizeof(SecureMethodRecord);
constexpr u32 REGISTER_VARIABLE_REQUEST = 4;

// Both services live in the shared gState, so their open flags and buffers persist from one call
// to the next.
SecureFlash& secure = gState.secure;
VariableChannel& variables = gState.variables;

// Firmware error byte of a variable request and the UEFI status it stands for.
struct VariableError {
    u8 firmware;
    VarStatus status;
};
constexpr VariableError VARIABLE_ERRORS[] = {
    {0x82, VAR_INVALID_PARAMETER},
    {0x85, VAR_BUFFER_TOO_SMALL},
    {0x86, VAR_UNSUPPORTED},
    {0x87, VAR_DEVICE_ERROR},
    {0x8E, VAR_NOT_FOUND},
};

// A code outside the table, such as 0x83, becomes VAR_ABORTED, so a reported error can't pass for
// success.
VarStatus MapVariableError(u8 code) {
    for (const VariableError& e : VARIABLE_ERRORS)
        if (e.firmware == code) return e.status;
    return VAR_ABORTED;
}

u8 VariableCommandValue() { return static_cast<u8>(BOARD_CONFIG.variableCommand & 0xFF); }

// Copies the name with its terminator, at most VAR_NAME_UNITS units, the last
// unit always 0.
void StoreName(const char16_t* name) {
    // A name of 256 or more units is cut to 255 and the terminator; after a shorter name, the
    // units behind its terminator keep their old contents.
    char16_t* out = reinterpret_cast<char16_t*>(variables.name.linear);
    for (u32 i = 0; i < VAR_NAME_UNITS; ++i) {
        out[i] = name[i];
        if (name[i] == 0) break;
    }
    out[VAR_NAME_UNITS - 1] = 0;
}

VariableDescriptor* Descriptor() { return reinterpret_cast<VariableDescriptor*>(variables.descriptor.linear); }
VariableRequest* Request() { return reinterpret_cast<VariableRequest*>(variables.request.linear); }

// Issues the request with the sub-function and judges the firmware's answer.
VarStatus IssueVariableRequest(u8 subFunction) {
    // The descriptor must be filled before this call, because the SMI hands over only the request,
    // which points to it. For a get with command byte 0xEF the command word starts as 0x1EF.
    VariableRequest* request = Request();
    std::memset(request, 0, sizeof(VariableRequest));
    request->command = u32(VariableCommandValue()) | u32(subFunction) << 8;
    request->descriptor = static_cast<u32>(variables.descriptor.physical);
    PioxRegisters regs = {};
    regs.word[REGISTER_VARIABLE_REQUEST] = static_cast<u32>(variables.request.physical);
    RaiseSmi(BOARD_CONFIG.smiPort, VariableCommandValue(), regs);
    // This test comes first: an unchanged low byte means the second byte still holds our
    // sub-function, not an error code. Otherwise, with error bit 0 set, a command word of 0x8E00
    // gives VAR_NOT_FOUND.
    if ((request->command & 0xFF) == VariableCommandValue()) return VAR_NOT_TAKEN;
    if (request->errorFlag & 1) return MapVariableError(static_cast<u8>(request->command >> 8));
    return VAR_SUCCESS;
}

}  // namespace

// --- buffers and mailboxes ------------------------------------------------------------

bool PhysBuffer::Open(bool fromMailbox, PhysAddr address, u32 size, Named named) {
    if (fromMailbox) {
        if (address == 0) return false;
        physical = address;
    } else {
        physical = AllocatePhysMemory(size, &allocation);
        if (physical == 0) return false;
        allocated = true;
        // A 32-bit record field or register word cannot name a block that
        // reaches 4 GiB without losing the high bits of some of its bytes.
        if (named == Named::AS_32_BITS && static_cast<u64>(physical) + size - 1 > PHYS_32BIT_LIMIT) {
            Close();
            return false;
        }
    }
    linear = static_cast<u8*>(MapPhysToLin(physical, size, &mapping));
    if (!linear) {
        Close();
        return false;
    }
    return true;
}

void PhysBuffer::Close() {
    // The mapping goes before the memory under it. The reset at the end clears both conditions, so
    // closing twice, or closing a buffer that was never opened, does nothing.
    if (linear) UnmapPhysicalMemory(mapping, linear);
    if (allocated) FreePhysMemory(allocation);
    *this = PhysBuffer{};
}

void Mailbox::Locate(const char name[4], u32 recordSize) {
    // Only the library reads the table copy: its address is never named.
    if (!table.Open(false, 0, TABLE_BUFFER_SIZE, Named::NEVER)) return;
    if (!ReadAcpiTable("FACP", table.linear, TABLE_BUFFER_SIZE)) return;
    // A FADT that names no DSDT leaves the mailbox absent: physical page 0 is
    // never taken for a table.
    const PhysAddr dsdtAddress = FadtDsdtAddress(table.linear, TABLE_BUFFER_SIZE);
    if (!dsdtAddress) return;
    dsdtHead = static_cast<u8*>(MapPhysToLin(dsdtAddress, ACPI_HEADER_SIZE, &dsdtHeadMapping));
    if (!dsdtHead) return;
    u32 length = ReadU32(dsdtHead + ACPI_LENGTH_OFFSET);
    dsdt = static_cast<u8*>(MapPhysToLin(dsdtAddress, length, &dsdtMapping));
    if (!dsdt) return;
    // Name (XXXX, value): name op, the four characters, a prefix byte, the u32.
    // Positions whose value would reach past the table's end are not considered.
    for (u32 i = 0; length >= AML_NAME_VALUE_OFFSET + 4 && i <= length - (AML_NAME_VALUE_OFFSET + 4); ++i) {
        if (dsdt[i] != AML_NAME_OP || std::memcmp(dsdt + i + 1, name, 4) != 0) continue;
        PhysAddr address = ReadU32(dsdt + i + AML_NAME_VALUE_OFFSET);
        record = static_cast<u8*>(MapPhysToLin(address, recordSize, &recordMapping));
        return;
    }
}

void Mailbox::Close() {
    if (record) UnmapPhysicalMemory(recordMapping, record);
    if (dsdt) UnmapPhysicalMemory(dsdtMapping, dsdt);
    if (dsdtHead) UnmapPhysicalMemory(dsdtHeadMapping, dsdtHead);
    table.Close();
    *this = Mailbox{};
}

// An absent mailbox yields 0, which PhysBuffer::Open ignores when it allocates and rejects when
// the address should come from the mailbox.
u32 Mailbox::Address(u32 offset) const { return record ? ReadU32(record + offset) : 0; }

void RaiseSmi(u16 port, u8 command, const PioxRegisters& registers) { SetPortValReg(port, command, 1, registers); }

PioxRegisters AddressRegisters(PhysAddr address) {
    PioxRegisters regs = {};
    // Address 0x123456789 is split into 0x23456789 in word 1 and 1 in word 2. The cast to u64
    // keeps the shift by 32 defined even if PhysAddr is 32 bits wide.
    regs.word[1] = static_cast<u32>(address);
    regs.word[2] = static_cast<u32>(static_cast<u64>(address) >> 32);
    return regs;
}

// --- secure flash ----------------------------------------------------------------------------

bool OpenSecureFlashBuffers() {
    if (secure.open) return true;
    if (!secure.located) {
        secure.asfh.Locate("ASFH", sizeof(FlashMailbox));
        secure.located = true;
    }
    const bool fromMailbox = secure.asfh.Found();
    const Mailbox& m = secure.asfh;
    // The secure-flash service is handed whole 64-bit addresses (register
    // words 1 and 2, the load record's u64): its buffers may lie above 4 GiB.
    const Named wide = Named::AS_64_BITS;
    if (secure.policy.Open(fromMailbox, m.Address(offsetof(FlashMailbox, securePolicy)), SECURE_POLICY_SIZE, wide) &&
        secure.load.Open(fromMailbox, m.Address(offsetof(FlashMailbox, secureLoad)), SECURE_LOAD_SIZE, wide) &&
        secure.data.Open(fromMailbox, m.Address(offsetof(FlashMailbox, secureData)), SECURE_DATA_SIZE, wide) &&
        secure.method.Open(fromMailbox, m.Address(offsetof(FlashMailbox, secureMethod)), SECURE_METHOD_SIZE, wide)) {
        secure.open = true;
        return true;
    }
    secure.policy.Close();
    secure.load.Close();
    secure.data.Close();
    secure.method.Close();
    return false;
}

bool SecureFlashBuffersOpen() { return secure.open; }

const Mailbox& FlashMailboxLocation() { return secure.asfh; }

bool SecureFlashAvailable() {
    using Policy = SecureFlash::Policy;
    if (secure.answer != Policy::UNKNOWN) return secure.answer == Policy::AVAILABLE;
    if (!secure.open) {
        secure.answer = Policy::UNAVAILABLE;
        return false;
    }
    u8* answer = secure.policy.linear;
    // Clearing first keeps stale bytes from reading as consent: if the firmware writes nothing,
    // both answer bytes stay 0 and the service is unavailable.
    std::memset(answer, 0, POLICY_CLEARED_BYTES);
    RaiseSmi(BOARD_CONFIG.smiPort, SMI_SECURE_POLICY, AddressRegisters(secure.policy.physical));
    secure.answer = (answer[0] != 0 && answer[1] != 0) ? Policy::AVAILABLE : Policy::UNAVAILABLE;
    return secure.answer == Policy::AVAILABLE;
}

bool SecureLoad(const u8* data, u32 n) {
    if (!secure.open || !data) return false;
    SecureLoadRecord* record = reinterpret_cast<SecureLoadRecord*>(secure.load.linear);
    // For n = 0x28000 the pieces are 0x10000, 0x10000 and 0x8000 bytes long; for n = 0 no SMI is
    // raised and the result is true.
    for (u32 offset = 0; offset < n; offset += SECURE_PIECE) {
        u32 length = n - offset < SECURE_PIECE ? n - offset : SECURE_PIECE;
        record->offset = offset;
        record->length = length;
        // Set again for each piece, since acceptance cleared it; an SMI that nobody answers leaves
        // 1 and ends the load.
        record->busy = 1;
        record->dataAddress = secure.data.physical;
        std::memcpy(secure.data.linear, data + offset, length);
        RaiseSmi(BOARD_CONFIG.smiPort, SMI_SECURE_LOAD, AddressRegisters(secure.load.physical));
        if (record->busy != 0) return false;
    }
    return true;
}

bool SecureMethod(u8 method, u32 length) {
    if (!secure.open) return false;
    SecureMethodRecord* record = reinterpret_cast<SecureMethodRecord*>(secure.method.linear);
    std::memset(record, 0, METHOD_RECORD_BYTES);
    record->method = method;
    record->fixed = SECURE_METHOD_FIXED;
    record->length = length;
    RaiseSmi(BOARD_CONFIG.smiPort, SMI_SECURE_METHOD, AddressRegisters(secure.method.physical));
    return record->answer == 0;
}

// --- variable channel ---------------------------------------------------------------------

bool OpenVariableChannel() {
    if (variables.open) return true;
    // Unlike the ASFH search, this one runs again on each new open, because closing the channel
    // also drops the mailbox.
    variables.anvm.Locate("ANVM", sizeof(VariableMailbox));
    const bool fromMailbox = variables.anvm.Found();
    const Mailbox& m = variables.anvm;
    variables.open =
        variables.request.Open(fromMailbox, m.Address(offsetof(VariableMailbox, request)), VAR_REQUEST_SIZE) &&
        variables.descriptor.Open(fromMailbox, m.Address(offsetof(VariableMailbox, descriptor)), VAR_DESCRIPTOR_SIZE) &&
        variables.name.Open(fromMailbox, m.Address(offsetof(VariableMailbox, name)), VAR_NAME_SIZE) &&
        variables.data.Open(fromMailbox, m.Address(offsetof(VariableMailbox, data)), VAR_DATA_SIZE);
    if (!variables.open) CloseVariableChannel();
    return variables.open;
}

bool VariableChannelOpen() { return variables.open; }

void CloseVariableChannel() {
    variables.request.Close();
    variables.descriptor.Close();
    variables.name.Close();
    variables.data.Close();
    variables.anvm.Close();
    variables.open = false;
}

VarStatus VariableGet(const char16_t* name, const EfiGuid* guid, u32* attributes, u32* size, void* data) {
    if (!name || !guid || !size) return VAR_INVALID_PARAMETER;
    if (!variables.open) return VAR_NOT_TAKEN;
    StoreName(name);
    // The firmware's data buffer holds VAR_DATA_SIZE bytes; a larger caller
    // buffer is offered only that much.
    u32 asked = data ? (*size < VAR_DATA_SIZE ? *size : VAR_DATA_SIZE) : VAR_DATA_SIZE;
    // Without a caller buffer the full 0x20000 bytes are offered, so the call can deliver size and
    // attributes alone.
    VariableDescriptor* d = Descriptor();
    d->guid = *guid;
    d->name = static_cast<u32>(variables.name.physical);
    d->attributes = 0;
    d->size = asked;
    d->data = static_cast<u32>(variables.data.physical);
    std::memset(variables.data.linear, 0, asked);
    VarStatus status = IssueVariableRequest(VAR_SUB_GET);
    // The descriptor then holds no answer, so the caller's size stays untouched.
    if (status == VAR_NOT_TAKEN) return status;
    u32 answered = d->size;
    if (status == VAR_SUCCESS) {
        if (data) {
            // The smaller of the two sizes bounds the copy, so an answer above the offer can't
            // overrun the caller's buffer.
            u32 n = answered < asked ? answered : asked;
            std::memcpy(data, variables.data.linear, n);
        }
        if (attributes) *attributes = d->attributes;
    }
    *size = answered;
    return status;
}

VarStatus VariableSet(const char16_t* name, const EfiGuid* guid, u32 attributes, u32 size, const void* data) {
    if (!name || !guid || !data) return VAR_INVALID_PARAMETER;
    if (!variables.open) return VAR_NOT_TAKEN;
    // The name, descriptor and data buffers are shared with VariableGet, so each call refills them
    // and calls must not overlap.
    StoreName(name);
    VariableDescriptor* d = Descriptor();
    d->guid = *guid;
    d->name = static_cast<u32>(variables.name.physical);
    d->attributes = attributes;
    d->size = size;
    d->data = static_cast<u32>(variables.data.physical);
    std::memcpy(variables.data.linear, data, size < VAR_SET_COPY_LIMIT ? size : VAR_SET_COPY_LIMIT);
    return IssueVariableRequest(VAR_SUB_SET);
}

}  // namespace flashpilot
