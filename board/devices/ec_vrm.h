// The VRM command block of the first embedded controller (bank 4), beside
// the voltage interface of the same bank: the regulator controller of the CPU
// core and VDDSOC rails.
//
// The host selects a rail (register 2) and a function (0x29); the function
// data window 0x2A ... 0x50 then shows what the controller holds for that
// rail and function. Writes to the window are staged; a write to the trigger
// register 0x25 with the function's bit hands the window to the controller,
// which takes it as its new setting. 0x27 shows the functions whose commands
// the controller has not finished yet; they clear after a short while on the
// virtual clock. Register 0x1A, read with rail 0, is the rail's input current.
//
// The rail register is the voltage interface's; this part only reads it.
//
// Profile: "ecVrm": {"inputCurrent": A}. Fault "ecVrm.ignoreCommands": the
// controller drops every command (a setting it does not take shows only as a
// different read-back).
#pragma once

#include <array>

#include "devices/ec.h"
#include "machine/machine.h"

namespace vboard {

class EcVrm : public Device {
public:
    static constexpr const char* NAME = "ecVrm";
    static constexpr u8 BANK = 4;
    static constexpr u8 RAIL = 0x02;
    static constexpr u8 INPUT_CURRENT = 0x1A;
    static constexpr u8 TRIGGER = 0x25;
    static constexpr u8 PENDING = 0x27;
    static constexpr u8 FUNCTION = 0x29;
    static constexpr u8 DATA_FIRST = 0x2A;
    static constexpr u8 DATA_LAST = 0x50;
    static constexpr unsigned DATA_SIZE = DATA_LAST - DATA_FIRST + 1;
    static constexpr unsigned RAILS = 2;
    static constexpr unsigned FUNCTIONS = 5;
    static constexpr u64 COMMAND_TIME_US = 200;  // until a pending bit clears

    using Data = std::array<u8, DATA_SIZE>;

    explicit EcVrm(const json& profile);
    const char* Name() const override { return NAME; }
    void Attach(Machine& machine) override;
    void Save(json& state) const override;
    void Load(const json& state) override;
    void Tick(u64 nowUs) override;
    json Show() const override;

    // What the controller holds for a rail and function (register order from 0x2A).
    const Data& Setting(unsigned rail, unsigned function) const { return settings_[rail][function]; }
    void SetSetting(unsigned rail, unsigned function, const Data& data);
    // One register of a setting, by register number.
    u8 SettingRegister(unsigned rail, unsigned function, u8 reg) const {
        return settings_[rail][function][reg - DATA_FIRST];
    }
    void SetSettingRegister(unsigned rail, unsigned function, u8 reg, u8 value);
    void SetInputCurrent(u8 amperes) {
        inputCurrent_ = amperes;
        if (machine_) machine_->Touch();
    }
    // Functions the controller reports pending until released with 0 (a
    // command it is stuck on), besides those of commands still running.
    void HoldPending(u8 bits) { heldPending_ = bits; }
    // Every value written to the trigger register, in order.
    const std::vector<u8>& Triggers() const { return triggers_; }

private:
    void LoadWindow();
    void Trigger(u8 value);
    u8 SelectedRail() const;

    Machine* machine_ = nullptr;
    EmbeddedController* ec_ = nullptr;
    std::array<std::array<Data, FUNCTIONS>, RAILS> settings_{};
    Data window_{};
    u8 windowRail_ = 0;       // rail and function the window was loaded for
    u8 windowFunction_ = 0;
    u8 pending_ = 0;
    u8 heldPending_ = 0;
    u64 pendingSinceUs_ = 0;
    u8 inputCurrent_ = 0;
    std::vector<u8> triggers_;
};

}  // namespace vboard
