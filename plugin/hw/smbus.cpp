#include "hw/smbus.h"

#include "base/request_scope.h"
#include "hw/driver.h"

namespace tweaklink {

namespace {

constexpr u32 SEMAPHORE_TRIES = 100;
constexpr u32 CLEAR_ROUNDS = 3;
constexpr u32 CLEAR_TRIES = 101;
constexpr u32 PREVIOUS_END_POLLS = 99;
constexpr u32 COMPLETION_POLLS = 0x20000;
constexpr u8 HOST_STATUS_CLEAR = 0xFF;
constexpr u8 SLAVE_STATUS_CLEAR = 0x3F;
constexpr u8 SLAVE_STATUS_RESET = 0x02;
constexpr u8 STATUS_ENDED = SMBUS_STATUS_DONE | SMBUS_STATUS_ERRORS;
constexpr u8 BLOCK_BYTE_TAKEN = 0x80;
constexpr u8 CONTROL_KEEP = 0x81;
constexpr u8 AUX_PEC = 0x01;

void IoDelay() { PortRead8(IO_DELAY_PORT); }
u8 Get(u16 base, u8 reg) { return PortRead8(static_cast<u16>(base + reg)); }
void Put(u16 base, u8 reg, u8 value) { PortWrite8(static_cast<u16>(base + reg), value); }
void SetPortBits(u16 port, u8 mask) { PortWrite8(port, PortRead8(port) | mask); }
void ClearPortBits(u16 port, u8 mask) { PortWrite8(port, PortRead8(port) & static_cast<u8>(~mask)); }

void ChangePhysBits(u32 address, u32 clear, u32 set) {
    u32 value = 0;
    PhysRead32(address, &value);
    PhysWrite32(address, (value & ~clear) | set);
}

bool ClaimSemaphore(u16 base) {
    for (u32 i = 0; i < SEMAPHORE_TRIES; ++i) {
        Put(base, SMBUS_SEMAPHORE, Get(base, SMBUS_SEMAPHORE) | SMBUS_SEMAPHORE_CLAIM);
        IoDelay();
        IoDelay();
        if (Get(base, SMBUS_SEMAPHORE) & SMBUS_SEMAPHORE_CLAIM) return true;
    }
    return false;
}

// Rounds of clearing a status register until its busy bit drops, with a
// kick of `killRegister` after each round that leaves it busy.
bool ClearBusy(u16 base, u8 statusRegister, u8 clearValue, u8 killRegister, u8 killValue) {
    for (u32 round = 0; round < CLEAR_ROUNDS; ++round) {
        for (u32 i = 0; i < CLEAR_TRIES; ++i) {
            Put(base, statusRegister, clearValue);
            IoDelay();
            IoDelay();
            if (!(Get(base, statusRegister) & SMBUS_STATUS_BUSY)) return true;
        }
        Put(base, killRegister, killValue);
    }
    return false;
}

void ClearEndedStatus(u16 base) {
    for (u32 i = 0; i < PREVIOUS_END_POLLS; ++i)
        if (Get(base, SMBUS_HOST_STATUS) & STATUS_ENDED) break;
    Put(base, SMBUS_HOST_STATUS, HOST_STATUS_CLEAR);
}

}  // namespace

u16 SmbusBase(u32 controller) { return controller == 1 ? SMBUS_BASE_1 : SMBUS_BASE_0; }

u32 SmbusHostTransfer(u16 base, u8 address, u8 command, u8 protocol, bool pec, u32 count, u8* data) {
    if (count == 0 || !data) return EFI_INVALID_PARAMETER;
    if (count > SMBUS_MAX_BLOCK) count = SMBUS_MAX_BLOCK;
    const bool block = protocol == SMBUS_PROTOCOL_BLOCK;
    const bool read = address & 1;
    const bool second = base == SMBUS_BASE_1;
    // A host that never ended a transfer earlier in this request is left
    // alone: the transfer fails at once, as one that never ends does.
    const u32 device = second ? DEVICE_SMBUS1 : DEVICE_SMBUS0;
    if (DeviceAbsent(device)) return EFI_DEVICE_ERROR;

    if (ClaimSemaphore(base)) {
        if (!ClearBusy(base, SMBUS_HOST_STATUS, HOST_STATUS_CLEAR, SMBUS_CONTROL, SMBUS_CONTROL_KILL))
            ClearBusy(base, SMBUS_SLAVE_STATUS, SLAVE_STATUS_CLEAR, SMBUS_SLAVE_STATUS, SLAVE_STATUS_RESET);
    }
    u8 savedControl = Get(base, SMBUS_CONTROL);
    ClearEndedStatus(base);

    Put(base, SMBUS_HOST_COMMAND, command);
    Put(base, SMBUS_ADDRESS, address);
    if (!read) {
        for (u32 k = 0; k < count; ++k) {
            if (block) {
                Put(base, SMBUS_DATA0, static_cast<u8>(count));
                Put(base, SMBUS_BLOCK_DATA, data[k]);
            } else {
                Put(base, static_cast<u8>(SMBUS_DATA0 + k), data[k]);
            }
        }
    } else if (block) {
        Put(base, SMBUS_DATA0, static_cast<u8>(count));
    }

    // Controller 1 shares its pins with another function of the FCH; they are
    // switched over to the SMBus for the transfer.
    if (second) ChangePhysBits(FCH_SMBUS1_PAD_B, 0, 1u << 16);
    if (pec) {
        Put(base, SMBUS_AUX_CONTROL, Get(base, SMBUS_AUX_CONTROL) | AUX_PEC);
        protocol |= SMBUS_CONTROL_PEC;
    }
    Put(base, SMBUS_CONTROL, protocol);
    if (second) {
        ChangePhysBits(FCH_SMBUS1_PAD_A, 3u << 26, 0);
        ClearPortBits(SMBUS1_PIN_PORT_A, 0x01);
        ClearPortBits(SMBUS1_PIN_PORT_B, 0x02);
    }
    if (block) {
        Get(base, SMBUS_CONTROL);  // resets the block-data index
        if (second) {
            SetPortBits(SMBUS1_PIN_PORT_B, 0x02);
            SetPortBits(SMBUS1_PIN_PORT_A, 0x71);
            ChangePhysBits(FCH_SMBUS1_PAD_B, 1u << 16, 0);
            ChangePhysBits(FCH_SMBUS1_PAD_A, 3u << 26, 1u << 26);
        }
    }
    Put(base, SMBUS_CONTROL, protocol | SMBUS_CONTROL_START);

    u8 status = 0;
    for (u32 i = 0; i < COMPLETION_POLLS; ++i) {
        IoDelay();
        status = Get(base, SMBUS_HOST_STATUS);
        if (status & STATUS_ENDED) break;
    }
    if (!(status & STATUS_ENDED)) MarkDeviceAbsent(device);
    bool ok = (status & SMBUS_STATUS_DONE) && !(status & SMBUS_STATUS_ERRORS);
    u32 result = ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;

    if (ok && read) {
        if (!block) {
            for (u32 k = 0; k < count; ++k) data[k] = Get(base, static_cast<u8>(SMBUS_DATA0 + k));
        } else {
            Get(base, SMBUS_CONTROL);
            u32 n = Get(base, SMBUS_DATA0);
            // The caller's buffer holds `count` bytes: a device that reports
            // a longer block is read out but not stored past the buffer.
            for (u32 k = 0; k < n; ++k) {
                u8 byte = Get(base, SMBUS_BLOCK_DATA);
                if (k < count) data[k] = byte;
                Put(base, SMBUS_HOST_STATUS, BLOCK_BYTE_TAKEN);
            }
        }
    }
    ClearEndedStatus(base);
    Put(base, SMBUS_CONTROL, savedControl & CONTROL_KEEP);
    Put(base, SMBUS_SEMAPHORE, Get(base, SMBUS_SEMAPHORE) | SMBUS_SEMAPHORE_RELEASE);
    return result;
}

namespace {

struct SmbusKind {
    u32 kind;
    bool read;
    u8 protocol;
    u32 count;
};
constexpr SmbusKind SMBUS_KINDS[] = {
    {SMBUS_READ_BYTE_DATA, true, SMBUS_PROTOCOL_BYTE_DATA, 1},
    {SMBUS_WRITE_BYTE_DATA, false, SMBUS_PROTOCOL_BYTE_DATA, 1},
    {SMBUS_READ_WORD_DATA, true, SMBUS_PROTOCOL_WORD_DATA, 2},
    {SMBUS_WRITE_WORD_DATA, false, SMBUS_PROTOCOL_WORD_DATA, 2},
};

}  // namespace

u32 SmbusTransfer(u32 controller, u8 address, u32 kind, u8 command, u8* data) {
    for (const SmbusKind& k : SMBUS_KINDS) {
        if (k.kind != kind) continue;
        u8 a = k.read ? static_cast<u8>(address | 1) : address;
        return SmbusHostTransfer(SmbusBase(controller), a, command, k.protocol, false, k.count, data);
    }
    return EFI_INVALID_PARAMETER;
}

u32 SmbusReadByte(u32 controller, u8 address, u8 command) {
    u8 byte = 0;
    u32 result = SmbusTransfer(controller, address, SMBUS_READ_BYTE_DATA, command, &byte);
    return (result & 0xFFFFFF00u) | byte;
}

u32 SmbusWriteByte(u32 controller, u8 address, u8 command, u8 byte) {
    return SmbusTransfer(controller, address, SMBUS_WRITE_BYTE_DATA, command, &byte);
}

}  // namespace tweaklink
