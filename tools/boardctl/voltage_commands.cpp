// The voltage interfaces of the first EC: the regulation mode and codes of a
// bank-4 rail, and the value of a bank-2 rail.
#include <cstdio>

#include "boardctl/command.h"
#include "devices/ec_voltage.h"

namespace {

// Gives the callbacks a reference that is known to exist; a board without the interface ends the
// command with this error.
vboard::EcVoltage& Voltage() {
    auto* v = vboard::EcVoltageOf(boardctl::OpenBoard());
    if (!v) throw std::runtime_error("this board has no EC voltage interface");
    return *v;
}

void Setup(CLI::App& app) {
    auto* voltage = app.add_subcommand("voltage", "the EC's voltage interface (bank 4) and rail interface (bank 2)");
    voltage->require_subcommand(1);

    static unsigned rail = 0;
    // Empty means the option was not given, and that part of the rail is left as it is.
    static std::string mode, fixed, offset;
    auto* set = voltage->add_subcommand("rail", "change a bank-4 rail (0 CPU core, 1 SOC, 3 misc)");
    // Rails count from 0, so the highest accepted number is RAILS - 1.
    set->add_option("rail", rail, "rail number")->required()->check(CLI::Range(0u, vboard::EcVoltage::RAILS - 1));
    set->add_option("--mode", mode, "fixed or offset")->check(CLI::IsMember({"fixed", "offset"}));
    set->add_option("--fixed", fixed, "fixed voltage code (registers 7/8)");
    set->add_option("--offset", offset, "offset code, 16-bit two's complement (registers 9/10)");
    set->callback([] {
        // Works on a copy that is written back whole below. Fields without an option keep their
        // values, and a bad code throws before the board's rail has changed.
        vboard::EcVoltage::Rail r = Voltage().VoltageRail(rail);
        if (!mode.empty()) {
            vboard::u8 m = mode == "fixed" ? vboard::EcVoltage::MODE_FIXED : vboard::EcVoltage::MODE_OFFSET;
            // The mode sits in the low four bits and the upper four are kept: 0xA5 becomes 0xA0
            // with the new mode in its low digit. modeSet gets the same treatment, so both agree
            // on the mode.
            r.mode = static_cast<vboard::u8>((r.mode & 0xF0) | m);
            r.modeSet = static_cast<vboard::u8>((r.modeSet & 0xF0) | m);
        }
        // Checks the range before narrowing, as 0x10001 would otherwise turn into 1. A negative
        // offset is given as its 16-bit pattern: -16 is 0xFFF0.
        auto code = [](const std::string& text) {
            unsigned long long v = boardctl::ParseNumber(text);
            if (v > 0xFFFF) throw std::runtime_error("a code is 16 bits");
            return static_cast<vboard::u16>(v);
        };
        if (!fixed.empty()) r.fixed = code(fixed);
        if (!offset.empty()) r.offset = code(offset);
        Voltage().SetVoltageRail(rail, r);
        // Reports the copy just written; any mode other than fixed is printed as offset.
        std::printf("rail %u: %s, fixed code 0x%04X, offset code 0x%04X\n", rail,
                    (r.mode & 0x0F) == vboard::EcVoltage::MODE_FIXED ? "fixed" : "offset", r.fixed, r.offset);
    });

    static unsigned railNumber = 0;
    static std::string value;
    auto* ecrail = voltage->add_subcommand("ecrail", "set a bank-2 rail value (2 chipset 1.05V, 9 misc)");
    ecrail->add_option("rail", railNumber, "rail number")->required()->check(CLI::Range(0u, vboard::EcVoltage::RAILS - 1));
    ecrail->add_option("value", value, "16-bit value (sign-magnitude offset byte in the low byte)")->required();
    ecrail->callback([] {
        unsigned long long v = boardctl::ParseNumber(value);
        // Same limit as for the codes above, again tested before the cast drops the upper bits.
        if (v > 0xFFFF) throw std::runtime_error("a rail value is 16 bits");
        Voltage().SetRailValue(railNumber, static_cast<vboard::u16>(v));
        std::printf("rail %u = 0x%04llX\n", railNumber, v);
    });
}

}  // namespace

BOARDCTL_COMMANDS(Setup);
