// The hardware monitor of the Super I/O chip: banked registers at
// 0x295/0x296 (register 0x4E selects the bank in its low nibble) holding the
// fan controllers, and the sensor window at I/O 0x0A00 + register with the
// readings (temperatures in signed degrees, fan counts as big-endian pairs,
// voltages in counts of 8 or 16 mV).
//
// Sensor values are settable (SetWindow and the helpers) by tests, by
// boardctl and by other units; registers of the banks can be hooked.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <vector>

#include "machine/machine.h"

namespace vboard {

constexpr u16 HWM_PORT_ADDRESS = 0x295;
constexpr u16 HWM_PORT_DATA = 0x296;
constexpr u16 HWM_WINDOW = 0x0A00;
constexpr u8 HWM_BANK_REGISTER = 0x4E;
constexpr unsigned HWM_BANKS = 16;

class HardwareMonitor : public Device, public PortDevice {
public:
    static constexpr const char* NAME = "hwm";
    using RegisterRead = std::function<u8(u8 stored)>;
    using RegisterWrite = std::function<void(u8 value)>;  // after the store is updated

    explicit HardwareMonitor(const json& profile);
    const char* Name() const override { return NAME; }
    VBOARD_DEVICE_STATE;
    u32 PortRead(u16 port, u8 size) override;
    void PortWrite(u16 port, u32 value, u8 size, const Registers& regs) override;

    // Banked registers (register 0x4E is common to all banks).
    u8 Bank() const { return bankRegister_ & 0x0F; }
    u8 BankRegister() const { return bankRegister_; }
    void SetBankRegister(u8 value) { bankRegister_ = value; }
    u8 Reg(u8 bank, u8 reg) const;
    void SetReg(u8 bank, u8 reg, u8 value);
    void AddHook(u8 bank, u8 reg, RegisterRead read, RegisterWrite write);

    // The sensor window.
    u8 Window(u8 reg) const { return window_[reg]; }
    void SetWindow(u8 reg, u8 value) { window_[reg] = value; }
    void SetTemperature(u8 reg, int celsius);
    void SetFanCount(u8 reg, u16 rpm);  // high byte at reg, low byte at reg + 1
    // Voltage at the pin in mV, stored as counts of `mvPerCount` (8 or 16).
    void SetVoltage(u8 reg, unsigned millivolts, unsigned mvPerCount);

    struct Write {
        u8 bank;
        u8 reg;
        u8 value;
    };
    const std::vector<Write>& Writes() const { return writes_; }
    void ClearWrites() { writes_.clear(); }

private:
    Machine* machine_ = nullptr;
    u8 bankRegister_ = 0x80;
    u8 index_ = 0;
    std::array<std::array<u8, 256>, HWM_BANKS> banks_{};
    std::map<std::pair<u8, u8>, std::pair<RegisterRead, RegisterWrite>> hooks_;
    std::array<u8, 256> window_{};
    std::vector<Write> writes_;
};

}  // namespace vboard
