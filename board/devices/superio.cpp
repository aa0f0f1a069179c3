#include "devices/superio.h"

#include <cstdio>

#include "machine/hex_text.h"

namespace vboard {

namespace {

constexpr u16 INDEX_PORT = 0x2E;
constexpr u16 DATA_PORT = 0x2F;
constexpr u8 ENTRY_KEY = 0x87;
constexpr u8 EXIT_KEY = 0xAA;
constexpr u8 LDN_REGISTER = 0x07;
constexpr u8 GLOBAL_REGISTERS = 0x30;
constexpr size_t WRITE_LOG_LIMIT = 512;  // register writes kept with the state

// The chip's GPIO groups: logical device, activation bits of register 0x30,
// direction register (bit set: input), data register.
struct GpioGroup {
    u8 ldn, activationMask, direction, data;
};
// The row is the tens digit of a pin number and the bit its last digit: pin 23 is row 2, bit 3, so
// device 0x09, data register 0xE1.
constexpr GpioGroup GPIO_GROUPS[10] = {
    {0x08, 0x02, 0xE0, 0xE1}, {0x08, 0x80, 0xF0, 0xF1}, {0x09, 0x01, 0xE0, 0xE1}, {0x09, 0x02, 0xE4, 0xE5},
    {0x09, 0x04, 0xF0, 0xF1}, {0x09, 0x08, 0xF4, 0xF5}, {0x07, 0x01, 0xF4, 0xF5}, {0x07, 0x02, 0xE0, 0xE1},
    {0x07, 0x04, 0xE4, 0xE5}, {0x07, 0x08, 0xE8, 0xE9},
};

// Power-on values of registers the tool relies on.
struct ResetValue {
    u8 ldn, reg, value;
};
constexpr ResetValue RESET_VALUES[] = {
    {0x07, 0x28, 0x10},  // bit 4 set: fan outputs follow the monitor
    {0x0B, 0x30, 0x01},  // hardware monitor active
    {0x0B, 0x60, 0x02},  // at I/O 0x0290
    {0x0B, 0x61, 0x90},
    {0x0D, 0xE1, 0x00},  // fan drive switches
};


}  // namespace

SuperIo::SuperIo(const json& profile) {
    global_[0x20] = 0xD8;  // chip id
    global_[0x21] = 0x02;
    for (const GpioGroup& g : GPIO_GROUPS) devices_[g.ldn][g.direction] = 0xFF;  // all pins inputs
    for (const ResetValue& r : RESET_VALUES) devices_[r.ldn][r.reg] = r.value;
    const json& p = profile.value("superio", json::object());
    if (p.contains("gpioInputs"))
        for (auto it = p["gpioInputs"].begin(); it != p["gpioInputs"].end(); ++it)
            inputLevels_[static_cast<unsigned>(std::stoul(it.key()))] = it->get<int>() != 0;
}

void SuperIo::Attach(Machine& machine) {
    machine_ = &machine;
    machine.ClaimPorts(INDEX_PORT, 2, this);
}

// The device-select register answers the ldn that was asked for, not the selected one. A device
// that has no registers yet reads 0 and is not created by the read.
u8 SuperIo::Reg(u8 ldn, u8 reg) const {
    if (reg < GLOBAL_REGISTERS) return reg == LDN_REGISTER ? ldn : global_[reg];
    auto it = devices_.find(ldn);
    return it == devices_.end() ? 0 : it->second[reg];
}

// Below 0x30 the ldn is ignored. A write to a device not seen before creates its registers.
void SuperIo::SetReg(u8 ldn, u8 reg, u8 value) {
    if (reg < GLOBAL_REGISTERS)
        global_[reg] = value;
    else
        devices_[ldn][reg] = value;
}

// Hooks match the selected device even for the common registers, so one on register 0x20 fires
// only while its ldn is selected. Either function may be empty; a second call replaces both.
void SuperIo::AddHook(u8 ldn, u8 reg, RegisterRead read, RegisterWrite write) {
    hooks_[{ldn, reg}] = {std::move(read), std::move(write)};
}

bool SuperIo::Locate(unsigned pin, PinLocation& out) const {
    if (!ValidPin(pin)) return false;
    const GpioGroup& g = GPIO_GROUPS[pin / 10];
    out = {g.ldn, g.activationMask, g.direction, g.data, static_cast<u8>(pin % 10)};
    return true;
}

// Last digits 8 and 9 name no pin: 77 is valid, 78 and 100 are not.
bool SuperIo::ValidPin(unsigned pin) const { return pin < 100 && pin % 10 < 8; }

bool SuperIo::GroupActive(unsigned pin) const {
    PinLocation l;
    return Locate(pin, l) && (Reg(l.ldn, 0x30) & l.activationMask) == l.activationMask;
}

// An invalid pin counts as an input, though PinLevel reports it low.
bool SuperIo::PinIsInput(unsigned pin) const {
    PinLocation l;
    return !Locate(pin, l) || ((Reg(l.ldn, l.direction) >> l.bit) & 1);
}

bool SuperIo::PinLevel(unsigned pin) const {
    PinLocation l;
    if (!Locate(pin, l)) return false;
    if (PinIsInput(pin)) {
        auto it = inputLevels_.find(pin);
        return it == inputLevels_.end() ? true : it->second;  // pulled up
    }
    return (Reg(l.ldn, l.data) >> l.bit) & 1;
}

// The level is kept for output pins too, and takes effect once the direction bit makes the pin an
// input.
void SuperIo::SetPinInput(unsigned pin, bool level) {
    inputLevels_[pin] = level;
    if (machine_) machine_->Touch();
}

u8 SuperIo::ReadRegister(u8 reg) {
    u8 ldn = global_[LDN_REGISTER];
    u8 value = Reg(ldn, reg);
    // A GPIO data register shows the pin levels: driven bits for outputs,
    // the outside level for inputs.
    for (unsigned group = 0; group < 10; ++group) {
        const GpioGroup& g = GPIO_GROUPS[group];
        if (g.ldn != ldn || g.data != reg) continue;
        u8 direction = Reg(ldn, g.direction);
        for (unsigned bit = 0; bit < 8; ++bit) {
            // Output bits keep the stored value. With 0x0F stored, direction 0xF0 and no outside
            // levels set, the four inputs read high and the result is 0xFF.
            if (!((direction >> bit) & 1)) continue;
            value = static_cast<u8>((value & ~(1u << bit)) | (PinLevel(group * 10 + bit) ? 1u : 0u) << bit);
        }
    }
    // The hook gets the value with the pin levels in it, and its answer goes to the reader without
    // being stored.
    auto h = hooks_.find({ldn, reg});
    if (h != hooks_.end() && h->second.first) value = h->second.first(value);
    return value;
}

void SuperIo::WriteRegister(u8 reg, u8 value) {
    u8 ldn = global_[LDN_REGISTER];
    writes_.push_back({ldn, reg, value});
    if (writes_.size() > WRITE_LOG_LIMIT) writes_.erase(writes_.begin());
    // Stored before the hook runs, so a hook that calls Reg sees the new value.
    SetReg(ldn, reg, value);
    auto h = hooks_.find({ldn, reg});
    if (h != hooks_.end() && h->second.second) h->second.second(value);
    if (machine_) machine_->Touch();
}

u32 SuperIo::PortRead(u16 port, u8) {
    if (!configMode_) return 0xFF;
    return port == INDEX_PORT ? index_ : ReadRegister(index_);
}

void SuperIo::PortWrite(u16 port, u32 value, u8, const Registers&) {
    u8 v = static_cast<u8>(value);
    if (!configMode_) {
        // Two entry keys in a row on the index port open the configuration.
        if (port == INDEX_PORT && v == ENTRY_KEY) {
            // First key: configMode_ stays false and keyPending_ turns true. Second key:
            // configMode_ turns true and keyPending_ false, ready for the next entry. Any other
            // write in between, on either port, starts the count again.
            configMode_ = keyPending_;
            keyPending_ = !keyPending_;
        } else {
            keyPending_ = false;
        }
        return;
    }
    if (port == INDEX_PORT) {
        // This value on the index port leaves the mode, so register 0xAA cannot be selected.
        // index_ and the selected device survive the exit.
        if (v == EXIT_KEY) {
            configMode_ = false;
            return;
        }
        index_ = v;
        return;
    }
    // Selecting a device is not logged, runs no hook and does not touch the machine.
    if (index_ == LDN_REGISTER) {
        global_[LDN_REGISTER] = v;
        return;
    }
    WriteRegister(index_, v);
}

// Only non-zero registers from 0x30 up are kept; the common registers, the selected device and the
// configuration mode are not part of the state.
void SuperIo::Save(json& state) const {
    json devices = json::object();
    for (auto& [ldn, regs] : devices_) {
        json r = json::object();
        for (unsigned i = GLOBAL_REGISTERS; i < 256; ++i)
            if (regs[i]) r[HexText(i)] = regs[i];
        devices[HexText(ldn)] = r;
    }
    state["devices"] = devices;
    json inputs = json::object();
    for (auto& [pin, level] : inputLevels_) inputs[std::to_string(pin)] = level;
    state["gpioInputs"] = inputs;
    json log = json::array();
    for (auto& w : writes_) log.push_back({w.ldn, w.reg, w.value});
    state["writes"] = log;
}

void SuperIo::Load(const json& state) {
    if (state.contains("devices")) {
        devices_.clear();
        for (auto it = state["devices"].begin(); it != state["devices"].end(); ++it) {
            auto& regs = devices_[static_cast<u8>(std::stoul(it.key(), nullptr, 0))];
            for (auto r = it->begin(); r != it->end(); ++r)
                regs[std::stoul(r.key(), nullptr, 0) & 0xFF] = r->get<u8>();
        }
    }
    if (state.contains("gpioInputs"))
        for (auto it = state["gpioInputs"].begin(); it != state["gpioInputs"].end(); ++it)
            inputLevels_[static_cast<unsigned>(std::stoul(it.key()))] = it->get<bool>();
    writes_ = LoadLog<Write>(state, "writes", WRITE_LOG_LIMIT, [](const json& w) {
        return Write{w.at(0).get<u8>(), w.at(1).get<u8>(), w.at(2).get<u8>()};
    });
}

json SuperIo::Show() const {
    json out;
    json devices = json::object();
    for (auto& [ldn, regs] : devices_) {
        json r = json::object();
        for (unsigned i = GLOBAL_REGISTERS; i < 256; ++i)
            if (regs[i]) r[HexText(i)] = HexText(regs[i]);
        devices[HexText(ldn)] = r;
    }
    out["logicalDevices"] = devices;
    json pins = json::object();
    for (unsigned pin = 0; pin < 100; ++pin) {
        if (!ValidPin(pin)) continue;
        if (PinIsInput(pin) && !inputLevels_.count(pin)) continue;  // untouched input
        pins[std::to_string(pin)] = {{"input", PinIsInput(pin)}, {"level", PinLevel(pin) ? 1 : 0},
                                     {"active", GroupActive(pin)}};
    }
    out["gpio"] = pins;
    json writes = json::array();
    for (auto& w : writes_) writes.push_back({HexText(w.ldn), HexText(w.reg), HexText(w.value)});
    out["writes"] = writes;
    return out;
}

namespace {
std::unique_ptr<Device> MakeSuperIo(const json& profile) { return std::make_unique<SuperIo>(profile); }
}  // namespace
VBOARD_DEVICE("superio", MakeSuperIo);

}  // namespace vboard
