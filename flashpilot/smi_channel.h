// The software-SMI channel to the firmware's secure-flash and variable
// services: the firmware's mailboxes named in the DSDT ("ASFH", "ANVM") or
// buffers of our own when it publishes none, the records exchanged with each
// command, and the commands themselves. Flash access and the flash service are
// in flash_access.h.
#pragma once

#include <cstddef>

#include "flashpilot/config.h"
#include "seam/platform.h"

namespace flashpilot {

// --- records shared with the firmware ------------------------------------------------

#pragma pack(push, 1)
// "ASFH": physical addresses of the flash and secure-flash buffers.
struct FlashMailbox {
    u8 reserved[8];
    u32 flashData;        // 0x20000 bytes
    u32 flashRequest;     // FlashRequest, 17 bytes
    u32 securePolicy;     // 512 bytes
    u32 secureLoad;       // SecureLoadRecord, 256 bytes
    u32 secureData;       // 0x10000 bytes
    u32 secureMethod;     // SecureMethodRecord, 256 bytes
};
// "ANVM": physical addresses of the variable buffers.
struct VariableMailbox {
    u8 reserved[8];
    u32 request;          // VariableRequest, 128 bytes
    u32 descriptor;       // VariableDescriptor, 128 bytes
    u32 name;             // 512 bytes
    u32 data;             // 0x20000 bytes
};
struct SecureLoadRecord {
    u64 dataAddress;      // physical address of the secure-flash data buffer
    u32 offset;           // of this piece within the capsule
    u32 length;           // at most 0x10000
    u8 busy;              // 1 from us; 0 in the answer when the piece was accepted
};
struct SecureMethodRecord {
    u8 method;            // 2, or 4 with UPDX_F_METHOD4
    u32 fixed;            // always 7
    u8 reserved1[16];
    u32 length;           // capsule length
    u8 reserved2[4];
    u8 answer;            // 0 when accepted
    u8 reserved3[4];
};
struct VariableRequest {
    u32 command;          // low byte 0xEF, second byte the sub-function; the firmware
                          // changes the low byte when it took the request and puts its
                          // error code in the second byte
    u32 descriptor;       // physical address of the VariableDescriptor
    u8 reserved1[16];
    u32 errorFlag;        // bit 0 set by the firmware on error
    u8 reserved2[20];
};
struct VariableDescriptor {
    EfiGuid guid;
    u32 name;             // physical address of the UTF-16 name
    u32 attributes;       // input of set, output of get
    u32 size;             // input, and the firmware's answer
    u32 data;             // physical address of the data buffer
};
#pragma pack(pop)
static_assert(sizeof(FlashMailbox) == 32 && offsetof(FlashMailbox, flashData) == 8 &&
              offsetof(FlashMailbox, secureMethod) == 28, "ASFH record layout");
static_assert(sizeof(VariableMailbox) == 24 && offsetof(VariableMailbox, request) == 8 &&
              offsetof(VariableMailbox, data) == 20, "ANVM record layout");
static_assert(sizeof(SecureLoadRecord) == 17 && offsetof(SecureLoadRecord, offset) == 8 &&
              offsetof(SecureLoadRecord, busy) == 16, "secure-load record layout");
static_assert(sizeof(SecureMethodRecord) == 34 && offsetof(SecureMethodRecord, fixed) == 1 &&
              offsetof(SecureMethodRecord, length) == 21 && offsetof(SecureMethodRecord, answer) == 29,
              "secure-method record layout");
static_assert(sizeof(VariableRequest) == 48 && offsetof(VariableRequest, descriptor) == 4 &&
              offsetof(VariableRequest, errorFlag) == 24, "variable request layout");
static_assert(sizeof(VariableDescriptor) == 32 && offsetof(VariableDescriptor, name) == 16 &&
              offsetof(VariableDescriptor, data) == 28, "variable descriptor layout");

// Command values on the software-SMI port.
constexpr u8 SMI_SECURE_LOAD = 0x1D;
constexpr u8 SMI_SECURE_POLICY = 0x1E;
constexpr u8 SMI_SECURE_METHOD = 0x1F;

// Buffer sizes (what the library maps, and allocates when the firmware
// publishes no mailbox).
constexpr u32 FLASH_DATA_SIZE = 0x20000;
constexpr u32 FLASH_REQUEST_SIZE = 17;
constexpr u32 SECURE_POLICY_SIZE = 512;
constexpr u32 SECURE_LOAD_SIZE = 256;
constexpr u32 SECURE_DATA_SIZE = 0x10000;
constexpr u32 SECURE_METHOD_SIZE = 256;
constexpr u32 VAR_REQUEST_SIZE = 128;
constexpr u32 VAR_DESCRIPTOR_SIZE = 128;
constexpr u32 VAR_NAME_SIZE = 512;
constexpr u32 VAR_DATA_SIZE = 0x20000;
constexpr u32 VAR_SET_COPY_LIMIT = 0x1A000;   // a set copies at most this much data

constexpr u32 SECURE_PIECE = 0x10000;         // longest piece of a secure load
constexpr u32 SECURE_METHOD_FIXED = 7;

// --- physical buffers ----------------------------------------------------------------

// How the firmware is told a buffer's physical address.
enum class Named : u8 {
    NEVER,        // only the library reads the buffer
    AS_32_BITS,   // a u32 record field or one register word: the block must end below 4 GiB
    AS_64_BITS,   // a u64 record field, or register words 1 and 2
};

// One physically contiguous buffer: taken from a firmware mailbox or allocated
// by us (then freed by us), and mapped.
struct PhysBuffer {
    PhysAddr physical = 0;
    u8* linear = nullptr;
    Handle mapping = nullptr;
    Handle allocation = nullptr;   // set when we allocated it
    bool allocated = false;

    // Maps `size` bytes at `address` (0 fails); or, when address is taken from
    // nowhere (fromMailbox false), allocates them first. A block of ours whose
    // address travels as 32 bits must end below 4 GiB: one that reaches past
    // is freed and fails.
    bool Open(bool fromMailbox, PhysAddr address, u32 size, Named named = Named::AS_32_BITS);
    void Close();
};

// A located DSDT mailbox with the mappings made while finding it.
struct Mailbox {
    PhysBuffer table;              // 4096-byte buffer holding the fetched FADT
    Handle dsdtHeadMapping = nullptr;
    u8* dsdtHead = nullptr;
    Handle dsdtMapping = nullptr;
    u8* dsdt = nullptr;
    Handle recordMapping = nullptr;
    u8* record = nullptr;          // the mailbox record, or nullptr when absent

    bool Found() const { return record != nullptr; }
    // name: "ASFH" or "ANVM"; recordSize 32 or 24. Leaves the mailbox absent
    // (and what it mapped kept, to be released by Close) when anything fails.
    void Locate(const char name[4], u32 recordSize);
    void Close();
    u32 Address(u32 offset) const;   // u32 field of the record
};

// The secure-flash service: its mailbox, its four buffers and the policy
// answer, asked once.
struct SecureFlash {
    Mailbox asfh;
    bool located = false;
    bool open = false;
    PhysBuffer policy, load, data, method;
    enum class Policy { UNKNOWN, AVAILABLE, UNAVAILABLE } answer = Policy::UNKNOWN;
};

// The variable service: its mailbox and its four buffers.
struct VariableChannel {
    Mailbox anvm;
    bool open = false;
    PhysBuffer request, descriptor, name, data;
};

// Raises a software SMI with the command value and the register words.
void RaiseSmi(u16 port, u8 command, const PioxRegisters& registers);
// Register record carrying a record's physical address in words 1 and 2.
PioxRegisters AddressRegisters(PhysAddr address);

// --- secure flash ----------------------------------------------------------------------

// Sets up the four secure-flash buffers, once; afterwards they stay with the
// mappings made while locating "ASFH". False when a mapping or address failed
// (a later call tries again).
bool OpenSecureFlashBuffers();
bool SecureFlashBuffersOpen();
// The located "ASFH" mailbox (Found() false when the firmware has none).
const Mailbox& FlashMailboxLocation();
// Policy query, asked once per process at the first need and remembered. When
// the buffers do not exist at that first need the service stays unavailable.
bool SecureFlashAvailable();
// Loads n bytes in pieces of at most 0x10000; false at the first refused piece.
bool SecureLoad(const u8* data, u32 n);
// Method command: accepted when the firmware answers 0.
bool SecureMethod(u8 method, u32 length);

// --- variable channel --------------------------------------------------------------------

// Variable status: 0, or a UEFI error with the top bit set; VAR_NOT_TAKEN when
// the firmware did not take the request.
using VarStatus = u64;
constexpr VarStatus VAR_SUCCESS = 0;
constexpr VarStatus VAR_ERROR_BIT = VarStatus(1) << 63;
constexpr VarStatus VAR_INVALID_PARAMETER = VAR_ERROR_BIT | 2;
constexpr VarStatus VAR_UNSUPPORTED = VAR_ERROR_BIT | 3;
constexpr VarStatus VAR_BUFFER_TOO_SMALL = VAR_ERROR_BIT | 5;
constexpr VarStatus VAR_DEVICE_ERROR = VAR_ERROR_BIT | 7;
constexpr VarStatus VAR_NOT_FOUND = VAR_ERROR_BIT | 14;
constexpr VarStatus VAR_ABORTED = VAR_ERROR_BIT | 21;
constexpr VarStatus VAR_NOT_TAKEN = ~VarStatus(0);

constexpr u8 VAR_SUB_GET = 1;
constexpr u8 VAR_SUB_SET = 3;
constexpr u32 VAR_NAME_UNITS = VAR_NAME_SIZE / 2;   // 256 UTF-16 units with the terminator
constexpr u32 VAR_ATTRIBUTES_NV_BS_RT = 7;

// Opens the channel (at most once until closed): locates "ANVM", takes or
// allocates its four buffers and maps them.
bool OpenVariableChannel();
bool VariableChannelOpen();
// Releases everything the open made, each mapping with its own handle.
void CloseVariableChannel();

// Reads a variable. `size` is in/out: the caller's buffer size, then the
// firmware's answered size (the size it needs when the buffer is too small).
VarStatus VariableGet(const char16_t* name, const EfiGuid* guid, u32* attributes, u32* size, void* data);
VarStatus VariableSet(const char16_t* name, const EfiGuid* guid, u32 attributes, u32 size, const void* data);

}  // namespace flashpilot
