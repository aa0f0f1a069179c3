/*
 * Puts a set of voltage rails behind a few registers of the first embedded controller. The host
 * selects a rail in an ordinary controller register and then reads or writes mode, fixed code and
 * offset through windows that hooks redirect to rails_. A second pair of registers, with its own
 * selector, does the same for the 16-bit numbers in railValues_. Attach has to find the controller
 * before either window works, while the setters can change values without it. Changes by the host
 * or the setters mark the board state changed.
 */
#include "devices/ec_voltage.h"

#include <memory>
#include <string>

namespace vboard {

namespace {

// Built after the controllers, before the parts that share bank 4 with us.
constexpr int EC_VOLTAGE_ORDER = 5;

// What the controller regulates after power-on, per rail: the fixed code of
// the CPU rails counts 5 mV above 245 mV (171: 1100 mV, 161: 1050 mV); the misc
// rail's fixed code is in millivolts.
struct RailDefault {
    unsigned rail;
    u16 fixed;
};
constexpr RailDefault RAIL_DEFAULTS[] = {{0, 171}, {1, 161}, {3, 1100}};

u8 ModeOf(const json& value, u8 fallback) {
    // Any string other than "fixed" means offset mode. A number is taken as the raw register
    // value, and a missing setting, which arrives as null, gives the fallback.
    if (value.is_string()) return value.get<std::string>() == "fixed" ? EcVoltage::MODE_FIXED : EcVoltage::MODE_OFFSET;
    if (value.is_number()) return value.get<u8>();
    return fallback;
}

}  // namespace

EcVoltage::EcVoltage(const json& profile) {
    const json p = profile.value(NAME, json::object());
    const u8 mode = ModeOf(p.value("mode", json()), MODE_OFFSET);
    // The profile's general mode goes to all rails first, so that a rail's own settings below can
    // replace it.
    for (Rail& r : rails_) r.modeSet = r.mode = mode;
    for (const RailDefault& d : RAIL_DEFAULTS) rails_[d.rail].fixed = d.fixed;
    const json rails = p.value("rails", json::object());
    for (auto it = rails.begin(); it != rails.end(); ++it) {
        const json& settings = *it;
        // Rail keys are decimal, and at() throws for a number outside the table, so a mistyped
        // profile stops construction.
        Rail& r = rails_.at(std::stoul(it.key()));
        r.mode = ModeOf(settings.value("mode", json()), r.mode);
        // modeHigh fills the upper nibble of the requested-mode register only. With modeHigh 3 and
        // a mode of 4 that register reads 0x34 while the active mode stays 4.
        r.modeSet = static_cast<u8>(settings.value("modeHigh", 0) << 4 | r.mode);
        // The present value is the fallback, so a rail that gives no fixed code keeps the power-on
        // default set above.
        r.fixed = settings.value("fixed", r.fixed);
        r.offset = settings.value("offset", r.offset);
    }
}

// The remainder keeps the index inside the tables whatever byte the host wrote to the selector. It
// needs ec_, which holds for the hooks because Attach installs them only after finding the
// controller.
unsigned EcVoltage::SelectedRail(u8 bank, u8 reg) const { return ec_->Read(bank, reg) % RAILS; }

u8 EcVoltage::ReadVoltage(u8 reg) {
    const Rail& r = rails_[SelectedRail(VOLTAGE_BANK, RAIL_SELECT)];
    // Codes are 16 bits wide and read as two bytes. The misc rail's default of 1100 is 0x044C, so
    // the high register gives 0x04 and the low one 0x4C.
    switch (reg) {
    case MODE_SET: return r.modeSet;
    case MODE: return r.mode;
    case FIXED_HIGH: return static_cast<u8>(r.fixed >> 8);
    case FIXED_LOW: return static_cast<u8>(r.fixed);
    case OFFSET_HIGH: return static_cast<u8>(r.offset >> 8);
    case OFFSET_LOW: return static_cast<u8>(r.offset);
    default: return ec_->Read(VOLTAGE_BANK, reg);
    }
}

void EcVoltage::WriteVoltage(u8 reg, u8 value) {
    Rail& r = rails_[SelectedRail(VOLTAGE_BANK, RAIL_SELECT)];
    switch (reg) {
    case MODE_SET:
        // The byte is kept whole for reading back, even when its low nibble does not change the
        // active mode.
        r.modeSet = value;
        // The controller switches the rail to the mode asked for; other
        // nibbles leave the regulation as it is.
        if ((value & 0x0F) == MODE_FIXED || (value & 0x0F) == MODE_OFFSET)
            r.mode = static_cast<u8>((r.mode & 0xF0) | (value & 0x0F));
        break;
    // Each write replaces one half, so the rail holds a mixed code between the two. Going from
    // 1100 (0x044C) to 1300 (0x0514), high byte first, passes through 0x054C, which is 1356.
    case FIXED_HIGH: r.fixed = static_cast<u16>((r.fixed & 0x00FF) | value << 8); break;
    case FIXED_LOW: r.fixed = static_cast<u16>((r.fixed & 0xFF00) | value); break;
    case OFFSET_HIGH: r.offset = static_cast<u16>((r.offset & 0x00FF) | value << 8); break;
    case OFFSET_LOW: r.offset = static_cast<u16>((r.offset & 0xFF00) | value); break;
    default: return;   // register 5 is read only
    }
    machine_->Touch();
}

void EcVoltage::SetVoltageRail(unsigned rail, const Rail& value) {
    // Replaces mode, codes and offset together, without the mixed state that byte-wise host writes
    // pass through. An invalid rail number throws.
    rails_.at(rail) = value;
    if (machine_) machine_->Touch();
}

void EcVoltage::SetRailValue(unsigned rail, u16 value) {
    railValues_.at(rail) = value;
    if (machine_) machine_->Touch();
}

void EcVoltage::Attach(Machine& machine) {
    machine_ = &machine;
    ec_ = Ec1(machine);
    if (!ec_) return;
    const u8 regs[] = {MODE_SET, MODE, FIXED_HIGH, FIXED_LOW, OFFSET_HIGH, OFFSET_LOW};
    for (u8 reg : regs) {
        // The stored byte is ignored because the rail table holds the real value. The controller's
        // own file keeps only the last byte written to the register, whichever rail was selected.
        ec_->OnRead(VOLTAGE_BANK, reg, reg, [this](u8, u8 r, u8) { return ReadVoltage(r); });
        ec_->OnWrite(VOLTAGE_BANK, reg, reg, [this](u8, u8 r, u8 value) { WriteVoltage(r, value); });
    }
    // This window takes its rail from RAIL_BANK_SELECT in RAIL_BANK, not from the selector used
    // above. Any hooked register other than RAIL_VALUE_HIGH is treated as the low byte, so the
    // range must hold just these two.
    ec_->OnRead(RAIL_BANK, RAIL_VALUE_HIGH, RAIL_VALUE_LOW, [this](u8, u8 r, u8) {
        u16 v = railValues_[SelectedRail(RAIL_BANK, RAIL_BANK_SELECT)];
        return static_cast<u8>(r == RAIL_VALUE_HIGH ? v >> 8 : v);
    });
    ec_->OnWrite(RAIL_BANK, RAIL_VALUE_HIGH, RAIL_VALUE_LOW, [this](u8, u8 r, u8 value) {
        u16& v = railValues_[SelectedRail(RAIL_BANK, RAIL_BANK_SELECT)];
        // The half not being written is masked and kept, so the two bytes may arrive in either
        // order.
        v = r == RAIL_VALUE_HIGH ? static_cast<u16>((v & 0x00FF) | value << 8) : static_cast<u16>((v & 0xFF00) | value);
        machine_->Touch();
    });
}

void EcVoltage::Save(json& state) const {
    json rails = json::array();
    for (const Rail& r : rails_)
        rails.push_back({{"modeSet", r.modeSet}, {"mode", r.mode}, {"fixed", r.fixed}, {"offset", r.offset}});
    state["rails"] = rails;
    state["railValues"] = railValues_;
}

void EcVoltage::Load(const json& state) {
    // Loading is lenient: a missing field keeps its current value, a short list leaves the later
    // rails alone, and entries beyond RAILS are ignored.
    if (state.contains("rails"))
        for (unsigned i = 0; i < RAILS && i < state["rails"].size(); ++i) {
            const json& s = state["rails"][i];
            Rail& r = rails_[i];
            r.modeSet = s.value("modeSet", r.modeSet);
            r.mode = s.value("mode", r.mode);
            r.fixed = s.value("fixed", r.fixed);
            r.offset = s.value("offset", r.offset);
        }
    if (state.contains("railValues"))
        for (unsigned i = 0; i < RAILS && i < state["railValues"].size(); ++i)
            railValues_[i] = state["railValues"][i].get<u16>();
}

json EcVoltage::Show() const {
    json out;
    static const char* const NAMES[] = {"cpuCore", "soc", "rail2", "misc"};
    for (unsigned i = 0; i < RAILS; ++i) {
        const Rail& r = rails_[i];
        // The first four rails are shown even when their codes are zero; the others appear once a
        // fixed or offset code is set.
        if (i >= 4 && r.fixed == 0 && r.offset == 0) continue;   // rails nobody uses
        std::string name = i < 4 ? NAMES[i] : "rail" + std::to_string(i);
        // The name comes from the low nibble of the active mode, and any value that is not fixed
        // is shown as offset. modeRegister shows the requested byte, which can differ.
        out["voltage"][name] = {{"mode", (r.mode & 0x0F) == MODE_FIXED ? "fixed" : "offset"},
                                {"modeRegister", r.modeSet},
                                {"fixedCode", r.fixed},
                                {"offsetCode", r.offset}};
    }
    out["railValues"] = json::object();
    for (unsigned i = 0; i < RAILS; ++i)
        if (railValues_[i] || i == 2 || i == 9) out["railValues"][std::to_string(i)] = railValues_[i];
    return out;
}

EcVoltage* EcVoltageOf(Machine& machine) { return machine.Get<EcVoltage>(EcVoltage::NAME); }

namespace {
std::unique_ptr<Device> MakeEcVoltage(const json& profile) { return std::make_unique<EcVoltage>(profile); }
}  // namespace
VBOARD_DEVICE_ORDERED(EcVoltage::NAME, MakeEcVoltage, EC_VOLTAGE_ORDER);

}  // namespace vboard
