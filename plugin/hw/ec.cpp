#include "hw/ec.h"

#include "core/request_scope.h"
#include "hw/driver.h"

namespace {

struct EcPorts {
    u16 data;
    u16 command;
    u32 device;   // its bit in the request's record of absent devices
};
constexpr EcPorts EC1 = {EC1_DATA_PORT, EC1_COMMAND_PORT, DEVICE_EC1};
constexpr EcPorts EC2 = {EC2_DATA_PORT, EC2_COMMAND_PORT, DEVICE_EC2};

// Polls the status port until (status & mask) == wanted or the timeout ends.
// The deadline is compared unsigned, as the tick count is. The waits on one
// controller share one deadline per request; a controller that let it run
// out is absent for the rest of the request: its later waits end at once, as
// a timed-out wait does, and no byte is written to it.
void WaitStatus(const EcPorts& ec, u8 mask, u8 wanted) {
    if (DeviceAbsent(ec.device)) return;
    const u32 start = GetTickCount();
    const u32 deadline = start + WaitAllowanceMs(ec.device, EC_TIMEOUT_MS);
    for (;;) {
        if ((PortRead8(ec.command) & mask) == wanted) break;
        if (static_cast<u32>(GetTickCount()) >= deadline) {
            MarkDeviceAbsent(ec.device);
            break;
        }
    }
    ChargeWait(ec.device, GetTickCount() - start);
}

void Put(const EcPorts& ec, u16 port, u8 byte) {
    if (!DeviceAbsent(ec.device)) PortWrite8(port, byte);
}

void WaitInputFree(const EcPorts& ec) { WaitStatus(ec, EC_STATUS_IBF | EC_STATUS_BUSY, 0); }
void WaitOutputFull(const EcPorts& ec) { WaitStatus(ec, EC_STATUS_OBF, EC_STATUS_OBF); }

void SendCommand(const EcPorts& ec, u8 command) {
    WaitInputFree(ec);
    Put(ec, ec.command, command);
    WaitInputFree(ec);
}

void SendData(const EcPorts& ec, u8 data) {
    WaitInputFree(ec);
    Put(ec, ec.data, data);
    WaitInputFree(ec);
}

u8 Read(const EcPorts& ec, u8 reg) {
    SendCommand(ec, EC_COMMAND_READ);
    SendData(ec, reg);
    WaitOutputFull(ec);
    // After a timeout the answer is whatever the data port holds.
    return PortRead8(ec.data);
}

void Write(const EcPorts& ec, u8 reg, u8 value) {
    SendCommand(ec, EC_COMMAND_WRITE);
    SendData(ec, reg);
    SendData(ec, value);
}

}  // namespace

u8 EcRead(u8 reg) { return Read(EC1, reg); }
void EcWrite(u8 reg, u8 value) { Write(EC1, reg, value); }
u8 Ec2Read(u8 reg) { return Read(EC2, reg); }
void Ec2Write(u8 reg, u8 value) { Write(EC2, reg, value); }
