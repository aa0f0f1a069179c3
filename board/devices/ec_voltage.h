// The voltage interfaces of the first embedded controller.
//
// Bank 4, voltage interface: register 2 selects a rail; registers 3, 5 and
// 7-10 then show that rail. Register 3 holds the mode to use in its low
// nibble (1 fixed, 2 offset) and keeps its high nibble; writing a mode there
// switches the rail's regulation, which register 5 reports (low nibble).
// Registers 7/8 hold the fixed voltage code and 9/10 the offset code, high
// byte first; each rail keeps both, whichever mode it runs in.
//
// Bank 2, rail interface: register 0x50 selects a rail, 0x53/0x54 hold its
// 16-bit value (the chipset and misc rails take a sign-magnitude offset byte
// in 0x54). The output-bit registers 0x58... and 0x5C... of the same bank are
// plain registers of the controller.
//
// Profile: "ecVoltage": {"mode": "fixed"|"offset" (all rails),
//   "rails": {"0": {"mode": "fixed", "fixed": 171, "offset": 0, "modeHigh": 16}}}.
// The rail registers of bank 4 (2) and the VRM block beside it belong to
// ecVrm; this part only reads register 2.
#pragma once

#include <array>

#include "devices/ec.h"
#include "machine/machine.h"

namespace vboard {

class EcVoltage : public Device {
public:
    static constexpr const char* NAME = "ecVoltage";
    static constexpr u8 VOLTAGE_BANK = 4;
    static constexpr u8 RAIL_SELECT = 2;
    static constexpr u8 MODE_SET = 3;
    static constexpr u8 MODE = 5;
    static constexpr u8 FIXED_HIGH = 7, FIXED_LOW = 8, OFFSET_HIGH = 9, OFFSET_LOW = 10;
    static constexpr u8 RAIL_BANK = 2;
    static constexpr u8 RAIL_BANK_SELECT = 0x50;
    static constexpr u8 RAIL_VALUE_HIGH = 0x53, RAIL_VALUE_LOW = 0x54;
    static constexpr u8 MODE_FIXED = 1, MODE_OFFSET = 2;
    static constexpr unsigned RAILS = 16;

    // One rail of the bank-4 interface.
    struct Rail {
        u8 modeSet = MODE_OFFSET;   // register 3
        u8 mode = MODE_OFFSET;      // register 5
        u16 fixed = 0;              // registers 7/8
        u16 offset = 0;             // registers 9/10
    };

    explicit EcVoltage(const json& profile);
    const char* Name() const override { return NAME; }
    VBOARD_DEVICE_STATE;

    // A rail's registers; tools change them with SetVoltageRail so that the
    // board state is written back.
    Rail& VoltageRail(unsigned rail) { return rails_.at(rail); }
    void SetVoltageRail(unsigned rail, const Rail& value);
    // Bank-2 rail value.
    u16 RailValue(unsigned rail) const { return railValues_.at(rail); }
    void SetRailValue(unsigned rail, u16 value);

private:
    u8 ReadVoltage(u8 reg);
    void WriteVoltage(u8 reg, u8 value);
    unsigned SelectedRail(u8 bank, u8 reg) const;

    Machine* machine_ = nullptr;
    EmbeddedController* ec_ = nullptr;
    std::array<Rail, RAILS> rails_{};
    std::array<u16, RAILS> railValues_{};
};

EcVoltage* EcVoltageOf(Machine& machine);

}  // namespace vboard
