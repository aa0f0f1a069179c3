#include "hw/ec.h"

#include "base/request_scope.h"
#include "hw/driver.h"

namespace tweaklink {

namespace {

struct EcPorts {
    u16 data;
    u16 command;
    u32 device;   // its bit in the request's record of absent devices
};
constexpr EcPorts EC1 = {EC1_DATA_PORT, EC1_COMMAND_PORT, DEVICE_EC1};
constexpr EcPorts EC2 = {EC2_DATA_PORT, EC2_COMMAND_PORT, DEVICE_EC2};

const EcPorts& PortsOf(EcController controller) { return controller == EC_SECOND ? EC2 : EC1; }

// The closing bank write of a session: its waits may use what is left of its
// own allowance, counted from its first wait, and go ahead on a controller
// the request already holds absent. Once one of its waits has run out, no
// more of its bytes are sent: a byte put while the controller has not taken
// the last one would be lost or garble it.
struct RestoreAllowance {
    bool started = false;
    bool failed = false;
    u32 deadline = 0;
};

// Polls the status port until (status & mask) == wanted or the timeout ends;
// false when the wait did not succeed. The time is measured from the wait's
// start (the tick count less the start, unsigned), so a wait keeps its
// timeout when the tick count wraps to 0 on its way. The waits on one
// controller share one deadline per request; a controller that let it run
// out is absent for the rest of the request: its later waits end at once, as
// a timed-out wait does, and no byte is written to it.
bool WaitStatus(const EcPorts& ec, u8 mask, u8 wanted, RestoreAllowance* restore) {
    if (restore ? restore->failed : DeviceAbsent(ec.device)) return false;
    const u32 start = GetTickCount();
    u32 allowance = WaitAllowanceMs(ec.device, EC_TIMEOUT_MS);
    if (restore) {
        if (!restore->started) restore->deadline = start + EC_RESTORE_TIMEOUT_MS;
        restore->started = true;
        const u32 left = restore->deadline - start;
        if (left <= EC_RESTORE_TIMEOUT_MS && left > allowance) allowance = left;
    }
    bool met = false;
    for (;;) {
        if ((PortRead8(ec.command) & mask) == wanted) {
            met = true;
            break;
        }
        if (static_cast<u32>(GetTickCount() - start) >= allowance) {
            MarkDeviceAbsent(ec.device);
            if (restore) restore->failed = true;
            break;
        }
    }
    ChargeWait(ec.device, GetTickCount() - start);
    return met;
}

// Puts a byte on a port; false when the controller is absent in the request,
// or the closing write's allowance ran out (the byte is then not sent).
bool Put(const EcPorts& ec, u16 port, u8 byte, RestoreAllowance* restore) {
    if (restore ? restore->failed : DeviceAbsent(ec.device)) return false;
    PortWrite8(port, byte);
    return true;
}

bool WaitInputFree(const EcPorts& ec, RestoreAllowance* restore) {
    return WaitStatus(ec, EC_STATUS_IBF | EC_STATUS_BUSY, 0, restore);
}
bool WaitOutputFull(const EcPorts& ec) { return WaitStatus(ec, EC_STATUS_OBF, EC_STATUS_OBF, nullptr); }

// Every step runs, also after one failed: a timed-out wait does not stop the
// transaction (the absence record keeps a controller that let its deadline
// run out from being sent anything more).
bool SendByte(const EcPorts& ec, u16 port, u8 byte, RestoreAllowance* restore = nullptr) {
    bool ok = WaitInputFree(ec, restore);
    ok = Put(ec, port, byte, restore) && ok;
    return WaitInputFree(ec, restore) && ok;
}

bool Read(const EcPorts& ec, u8 reg, u8* value) {
    bool ok = SendByte(ec, ec.command, EC_COMMAND_READ);
    ok = SendByte(ec, ec.data, reg) && ok;
    ok = WaitOutputFull(ec) && ok;
    // After a timeout the answer is whatever the data port holds.
    *value = PortRead8(ec.data);
    return ok;
}

// `valueSent` tells whether the value byte reached the data port (the
// controller may take it even when the wait after it runs out).
bool Write(const EcPorts& ec, u8 reg, u8 value, RestoreAllowance* restore = nullptr, bool* valueSent = nullptr) {
    bool ok = SendByte(ec, ec.command, EC_COMMAND_WRITE, restore);
    ok = SendByte(ec, ec.data, reg, restore) && ok;
    ok = WaitInputFree(ec, restore) && ok;
    const bool sent = Put(ec, ec.data, value, restore);
    if (valueSent) *valueSent = sent;
    return WaitInputFree(ec, restore) && sent && ok;
}

}  // namespace

u8 EcRead(u8 reg) {
    u8 value = 0;
    Read(EC1, reg, &value);
    return value;
}
void EcWrite(u8 reg, u8 value) { Write(EC1, reg, value); }
u8 Ec2Read(u8 reg) {
    u8 value = 0;
    Read(EC2, reg, &value);
    return value;
}
void Ec2Write(u8 reg, u8 value) { Write(EC2, reg, value); }

// --- EcSession ----------------------------------------------------------------------

EcSession::EcSession(EcController which, u8 bank, u32 lockTries)
    : controller(which), ownsLock(true), lockHeld(AcquireGlobalLock(lockTries)) {
    SelectBank(bank);
}

EcSession::EcSession(const GlobalLockScope& lock, EcController which, u8 bank)
    : controller(which), ownsLock(false), lockHeld(lock.held()) {
    SelectBank(bank);
}

EcSession::~EcSession() { Close(); }

bool EcSession::Close() {
    if (!open || !lockHeld) return complete();
    open = false;
    if (restoreNeeded) {
        RestoreAllowance restore;
        if (!tweaklink::Write(PortsOf(controller), EC_BANK_REGISTER, EC_BANK_RESTING, &restore)) cutShort = true;
        restoreNeeded = false;
    }
    if (ownsLock) ReleaseGlobalLock();
    return complete();
}

u8 EcSession::Read(u8 reg) {
    u8 value = 0;
    if (!open || !lockHeld) return value;
    if (!tweaklink::Read(PortsOf(controller), reg, &value)) cutShort = true;
    return value;
}

void EcSession::Write(u8 reg, u8 value) {
    if (!open || !lockHeld) return;
    const EcPorts& ec = PortsOf(controller);
    bool sent = false;
    const bool done = tweaklink::Write(ec, reg, value, nullptr, &sent);
    if (!done) cutShort = true;
    if (reg != EC_BANK_REGISTER) return;
    // A bank the controller may have taken has to be undone; a write of 0
    // it took completely leaves nothing to undo.
    if (value != EC_BANK_RESTING && sent)
        restoreNeeded = true;
    else if (value == EC_BANK_RESTING && done)
        restoreNeeded = false;
}

void EcSession::SelectBank(u8 bank) { Write(EC_BANK_REGISTER, bank); }

// --- rail interface -------------------------------------------------------------------

bool EcRailRead(const GlobalLockScope& lock, u8 rail, u8* value) {
    EcSession ec(lock, EC_FIRST, EC_RAIL_BANK);
    ec.Write(EC_RAIL_SELECT, rail);
    (void)ec.Read(EC_RAIL_VALUE_HIGH);
    *value = ec.Read(EC_RAIL_VALUE_LOW);
    return ec.Close();
}

bool EcRailWrite(const GlobalLockScope& lock, u8 rail, u16 value) {
    EcSession ec(lock, EC_FIRST, EC_RAIL_BANK);
    ec.Write(EC_RAIL_SELECT, rail);
    ec.Write(EC_RAIL_VALUE_HIGH, static_cast<u8>(value >> 8));
    ec.Write(EC_RAIL_VALUE_LOW, static_cast<u8>(value));
    return ec.Close();
}

bool EcOutputBit(const GlobalLockScope& lock, u8 index, u8 mask, u8 on) {
    EcSession ec(lock, EC_FIRST, EC_RAIL_BANK);
    u8 enable = ec.Read(static_cast<u8>(EC_OUTPUT_ENABLE + index));
    u8 level = ec.Read(static_cast<u8>(EC_OUTPUT_LEVEL + index));
    enable |= mask;
    if (on == 1) level |= mask;
    if (on == 0) level &= static_cast<u8>(~mask);
    ec.Write(static_cast<u8>(EC_OUTPUT_ENABLE + index), enable);
    ec.Write(static_cast<u8>(EC_OUTPUT_LEVEL + index), level);
    return ec.Close();
}

}  // namespace tweaklink
