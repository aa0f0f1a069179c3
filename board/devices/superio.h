// The Super I/O chip's configuration interface at 0x2E/0x2F: the entry key
// (0x87 twice), logical-device select (register 7), per-device register files
// and the exit key 0xAA. The GPIO groups live in logical devices 7, 8 and 9;
// a data register reads the driven level for output pins and the level
// applied from outside (SetPinInput) for input pins.
//
// Other units hook registers of a logical device (AddHook) for behaviour of
// their own (fan switches, straps).
#pragma once

#include <array>
#include <functional>
#include <map>
#include <vector>

#include "machine/machine.h"

namespace vboard {

class SuperIo : public Device, public PortDevice {
public:
    static constexpr const char* NAME = "superio";
    using RegisterRead = std::function<u8(u8 stored)>;
    using RegisterWrite = std::function<void(u8 value)>;  // after the store is updated

    explicit SuperIo(const json& profile);
    const char* Name() const override { return NAME; }
    VBOARD_DEVICE_STATE;
    u32 PortRead(u16 port, u8 size) override;
    void PortWrite(u16 port, u32 value, u8 size, const Registers& regs) override;

    u8 Reg(u8 ldn, u8 reg) const;
    void SetReg(u8 ldn, u8 reg, u8 value);
    void AddHook(u8 ldn, u8 reg, RegisterRead read, RegisterWrite write);

    // GPIO pins numbered group * 10 + bit.
    bool ValidPin(unsigned pin) const;
    bool GroupActive(unsigned pin) const;
    bool PinIsInput(unsigned pin) const;
    // Level seen on the pin: the external level when it is an input, the
    // driven level when it is an output.
    bool PinLevel(unsigned pin) const;
    void SetPinInput(unsigned pin, bool level);

    bool InConfigMode() const { return configMode_; }
    // Register writes made through the ports, in order.
    struct Write {
        u8 ldn;
        u8 reg;
        u8 value;
    };
    const std::vector<Write>& Writes() const { return writes_; }
    void ClearWrites() { writes_.clear(); }

private:
    struct PinLocation {
        u8 ldn, activationMask, direction, data, bit;
    };
    bool Locate(unsigned pin, PinLocation& out) const;
    u8 ReadRegister(u8 reg);
    void WriteRegister(u8 reg, u8 value);

    Machine* machine_ = nullptr;
    // Global registers (0x00-0x2F) are shared by all logical devices.
    std::array<u8, 0x30> global_{};
    std::map<u8, std::array<u8, 256>> devices_;
    std::map<std::pair<u8, u8>, std::pair<RegisterRead, RegisterWrite>> hooks_;
    std::map<unsigned, bool> inputLevels_;
    bool configMode_ = false;
    bool keyPending_ = false;
    u8 index_ = 0;
    std::vector<Write> writes_;
};

}  // namespace vboard
