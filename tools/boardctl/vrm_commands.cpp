// The VRM command block of the first EC: what the regulator controller holds
// per rail and function, and the CPU rail's input current.
#include <cstdio>

#include "boardctl/command.h"
#include "devices/ec_vrm.h"

namespace {

// Looks the controller up by type and name for both callbacks and throws if the board has none, so
// they need no null check.
vboard::EcVrm& Vrm() {
    auto* vrm = boardctl::OpenBoard().Get<vboard::EcVrm>(vboard::EcVrm::NAME);
    if (!vrm) throw std::runtime_error("this board has no VRM controller");
    return *vrm;
}

void Setup(CLI::App& app) {
    auto* vrm = app.add_subcommand("vrm", "the regulator controller behind EC bank 4");
    vrm->require_subcommand(1);

    static unsigned amperes = 0;
    auto* current = vrm->add_subcommand("current", "set the CPU rail's input current (register 0x1A)");
    // The limit of 255 is what makes the cast to a byte in the callback lossless.
    current->add_option("amperes", amperes, "0 ... 255")->required()->check(CLI::Range(0, 255));
    current->callback([] {
        Vrm().SetInputCurrent(static_cast<vboard::u8>(amperes));
        std::printf("input current %u A\n", amperes);
    });

    static unsigned rail = 0, function = 0;
    // Kept as text so that ParseNumber() can take hexadecimal notation; the range is therefore
    // checked in the callback, not by the option parser.
    static std::string reg, value;
    auto* set = vrm->add_subcommand("set", "change one register of what the controller holds");
    set->add_option("rail", rail, "0 CPU core, 1 SOC")->required()->check(CLI::Range(0, 1));
    set->add_option("function", function, "0 load line, 2 frequency, 3 duty, 4 phase")->required()->check(CLI::Range(0, 4));
    set->add_option("register", reg, "0x2A ... 0x50")->required();
    set->add_option("value", value, "byte")->required();
    set->callback([] {
        unsigned long long r = boardctl::ParseNumber(reg), v = boardctl::ParseNumber(value);
        // Tested at full width, before the casts below: register 0x12A would otherwise shrink to
        // 0x2A and pass. Both ends of the register range are allowed.
        if (r < vboard::EcVrm::DATA_FIRST || r > vboard::EcVrm::DATA_LAST || v > 0xFF)
            throw std::runtime_error("register must be 0x2A ... 0x50 and value a byte");
        // Rail and function were already limited by the option checks, so only register and value
        // needed testing here.
        Vrm().SetSettingRegister(rail, function, static_cast<vboard::u8>(r), static_cast<vboard::u8>(v));
        std::printf("rail %u function %u register 0x%02llX = 0x%02llX\n", rail, function, r, v);
    });
}

}  // namespace

BOARDCTL_COMMANDS(Setup);
