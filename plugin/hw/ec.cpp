#include "hw/ec.h"

#include "hw/driver.h"

namespace {

struct EcPorts {
    u16 data;
    u16 command;
};
constexpr EcPorts EC1 = {EC1_DATA_PORT, EC1_COMMAND_PORT};
constexpr EcPorts EC2 = {EC2_DATA_PORT, EC2_COMMAND_PORT};

// Polls the status port until (status & mask) == wanted or the timeout ends.
// The deadline is compared unsigned, as the tick count is.
void WaitStatus(const EcPorts& ec, u8 mask, u8 wanted) {
    const u32 deadline = GetTickCount() + EC_TIMEOUT_MS;
    for (;;) {
        if ((PortRead8(ec.command) & mask) == wanted) return;
        if (static_cast<u32>(GetTickCount()) >= deadline) return;
    }
}

void WaitInputFree(const EcPorts& ec) { WaitStatus(ec, EC_STATUS_IBF | EC_STATUS_BUSY, 0); }
void WaitOutputFull(const EcPorts& ec) { WaitStatus(ec, EC_STATUS_OBF, EC_STATUS_OBF); }

void SendCommand(const EcPorts& ec, u8 command) {
    WaitInputFree(ec);
    PortWrite8(ec.command, command);
    WaitInputFree(ec);
}

void SendData(const EcPorts& ec, u8 data) {
    WaitInputFree(ec);
    PortWrite8(ec.data, data);
    WaitInputFree(ec);
}

u8 Read(const EcPorts& ec, u8 reg) {
    SendCommand(ec, EC_COMMAND_READ);
    SendData(ec, reg);
    WaitOutputFull(ec);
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
