// Embedded-controller mailboxes and the first controller's register map. The
// board has two controllers behind the ACPI-style port pairs 0x62/0x66 and
// 0x68/0x6C. Register 0xFF of each selects the bank of the registers that
// follow; bank 0 is the resting state the firmware relies on.
//
// Item code talks to a controller through an EcSession: it takes the ACPI
// global lock (or runs under one the caller holds), selects the bank, and on
// every exit puts the controller back in bank 0 before the lock is released.
// The bare EcRead/EcWrite operations take no lock and select no bank.
#pragma once

#include "hw/acpi.h"
#include "seam/platform.h"

namespace tweaklink {

constexpr u16 EC1_DATA_PORT = 0x62;
constexpr u16 EC1_COMMAND_PORT = 0x66;
constexpr u16 EC2_DATA_PORT = 0x68;
constexpr u16 EC2_COMMAND_PORT = 0x6C;

constexpr u8 EC_COMMAND_READ = 0x90;
constexpr u8 EC_COMMAND_WRITE = 0x91;
constexpr u8 EC_BANK_REGISTER = 0xFF;
constexpr u8 EC_BANK_RESTING = 0;

// Status byte of the command port.
constexpr u8 EC_STATUS_OBF = 0x01;   // a byte waits in the data port
constexpr u8 EC_STATUS_IBF = 0x02;   // the controller has not taken the last byte
constexpr u8 EC_STATUS_BUSY = 0x04;  // treated like IBF

constexpr u32 EC_TIMEOUT_MS = 4000;
// The write that returns a controller to bank 0 at the end of a session has
// this long for itself, also when the request's deadline for the controller
// has run out: a controller left in another bank misleads the firmware.
constexpr u32 EC_RESTORE_TIMEOUT_MS = 250;

// --- register map of the first controller ----------------------------------------

// Bank 0: thermal inputs and fan channels.
constexpr u8 EC_SENSOR_CONTROL = 0x41;      // or-ed with EC_SENSOR_ENABLE to keep the thermal inputs sampling
constexpr u8 EC_SENSOR_ENABLE = 0x8F;
constexpr u8 EC_FAN_CHANNEL = 0x43;         // selects the channel of the registers below
constexpr u8 EC_FAN_SOURCE1 = 0x44;
constexpr u8 EC_FAN_SOURCE2 = 0x45;
constexpr u8 EC_FAN_SOURCE3 = 0x46;
constexpr u8 EC_FAN_EC_MULTI = 0x47;        // 0: several sources the EC supplies
constexpr u8 EC_FAN_RESERVED1 = 0x48;
constexpr u8 EC_FAN_RESERVED2 = 0x49;
constexpr u8 EC_FAN_COUNT_HIGH = 0x57;      // the channel's speed count
constexpr u8 EC_FAN_COUNT_LOW = 0x58;
constexpr u8 EC_FAN_FOLLOW = 0x5A;          // bit 0: follows an EC-supplied source

// Bank 1: temperatures the host supplies (the item rows name the register).
constexpr u8 EC_BANK_HOST_TEMPERATURES = 1;

// Bank 2: rail interface and output bits.
constexpr u8 EC_RAIL_BANK = 2;
constexpr u8 EC_RAIL_SELECT = 0x50;
constexpr u8 EC_RAIL_VALUE_HIGH = 0x53;
constexpr u8 EC_RAIL_VALUE_LOW = 0x54;
constexpr u8 EC_OUTPUT_ENABLE = 0x58;       // + index
constexpr u8 EC_OUTPUT_LEVEL = 0x5C;        // + index

// Bank 4: voltage interface and VRM command block. Register 2 selects the
// rail of the registers after it.
constexpr u8 EC_VOLTAGE_BANK = 4;
constexpr u8 EC_VOLTAGE_RAIL = 0x02;        // 0 CPU core, 1 SOC, 3 misc
constexpr u8 EC_VOLTAGE_MODE_SET = 0x03;    // low nibble: mode to use; high nibble kept
constexpr u8 EC_VOLTAGE_MODE = 0x05;        // low nibble: the rail's current mode
constexpr u8 EC_VOLTAGE_FIXED_HIGH = 0x07;  // fixed voltage code, high byte
constexpr u8 EC_VOLTAGE_FIXED_LOW = 0x08;
constexpr u8 EC_VOLTAGE_OFFSET_HIGH = 0x09; // offset code (two's complement), high byte
constexpr u8 EC_VOLTAGE_OFFSET_LOW = 0x0A;
constexpr u8 EC_VRM_INPUT_CURRENT = 0x1A;   // with rail 0
constexpr u8 EC_VRM_TRIGGER = 0x25;         // written: pending bits plus the function's bit
constexpr u8 EC_VRM_PENDING = 0x27;         // read: functions still pending
constexpr u8 EC_VRM_FUNCTION = 0x29;
constexpr u8 EC_VRM_DATA_FIRST = 0x2A;      // function data 0x2A ... 0x50
constexpr u8 EC_VRM_DATA_LAST = 0x50;

constexpr u8 EC_MODE_FIXED = 1;
constexpr u8 EC_MODE_OFFSET = 2;

constexpr u8 EC_RAIL_CPU_CORE = 0;
constexpr u8 EC_RAIL_SOC = 1;
constexpr u8 EC_RAIL_MISC = 3;

// --- the mailbox ----------------------------------------------------------------------

// A wait that times out does not stop a transaction; a read always answers
// the byte the data port holds.
u8 EcRead(u8 reg);
void EcWrite(u8 reg, u8 value);
u8 Ec2Read(u8 reg);
void Ec2Write(u8 reg, u8 value);

enum EcController : u8 { EC_FIRST, EC_SECOND };

// One banked sequence on a controller. It selects `bank` when it opens and,
// when it ends, writes 0 to the bank register unless the controller already
// took a write of 0 after the last other bank it was asked for; that closing
// write has EC_RESTORE_TIMEOUT_MS of its own. The lock, when the session took
// it, is released right after.
//
// complete() tells whether every transaction of the session ran to its end:
// a wait that ran out (or a controller already absent in the request) leaves
// the session incomplete, its reads meaningless, and the request failed.
// Close() ends the session early (bank 0, lock released) and answers
// complete() with the closing write counted; the destructor closes a session
// still open.
class EcSession {
public:
    // Takes the global lock with `lockTries`; without it nothing is sent.
    EcSession(EcController controller, u8 bank, u32 lockTries);
    // Runs inside a lock the caller holds (nothing is sent when it does not).
    EcSession(const GlobalLockScope& lock, EcController controller, u8 bank);
    ~EcSession();
    EcSession(const EcSession&) = delete;
    EcSession& operator=(const EcSession&) = delete;

    bool held() const { return lockHeld; }
    bool complete() const { return lockHeld && !cutShort; }
    bool Close();

    u8 Read(u8 reg);
    void Write(u8 reg, u8 value);
    void SelectBank(u8 bank);

private:
    EcController controller;
    bool ownsLock;
    bool lockHeld;
    bool cutShort = false;
    bool restoreNeeded = false;   // a bank other than 0 may be selected
    bool open = true;
};

// --- rail interface of the first controller (bank 2) ------------------------------
// Each is one session inside the lock the caller holds; false when the lock
// is not held or the sequence was cut short.

// The rail's value: the low byte of its 16-bit register pair (the high byte
// is read first and dropped).
bool EcRailRead(const GlobalLockScope& lock, u8 rail, u8* value);
bool EcRailWrite(const GlobalLockScope& lock, u8 rail, u16 value);
// Enables output `index` for the bits of `mask` and drives them on (1) or
// off (0); any other `on` leaves their level.
bool EcOutputBit(const GlobalLockScope& lock, u8 index, u8 mask, u8 on);

}  // namespace tweaklink
