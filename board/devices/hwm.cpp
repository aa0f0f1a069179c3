#include "devices/hwm.h"

#include <algorithm>
#include <cstdio>

#include "machine/hex_text.h"

namespace vboard {

namespace {

constexpr size_t WRITE_LOG_LIMIT = 512;  // register writes kept with the state

// Readings of the board as it stands on the desk (sensor window registers).
struct SensorDefault {
    // Window offset. A fan takes the next offset as well, so 0x3C also occupies 0x3D and no other
    // row may use it.
    u8 reg;
    const char* kind;  // "temperature" (degrees), "fan" (rpm), "voltage" (mV at the pin / mV per count)
    unsigned value;
    unsigned mvPerCount;
};
constexpr SensorDefault SENSOR_DEFAULTS[] = {
    {0x71, "temperature", 45, 0},  // CPU
    {0x52, "temperature", 48, 0},  // CPU package
    {0x10, "temperature", 35, 0},  // motherboard
    {0x15, "temperature", 30, 0},  // T sensor header
    {0x3C, "fan", 1200, 0},        // CPU fan
    {0x3A, "fan", 900, 0},         // chassis fan
    {0x44, "fan", 0, 0},           // extra-flow fan
    {0x46, "fan", 2400, 0},        // pump
    {0x00, "voltage", 1200, 8},    // CPU core
    {0x67, "voltage", 1048, 8},    // CPU SOC
    {0x04, "voltage", 1000, 8},    // +12V behind its divider
    {0x01, "voltage", 992, 8},     // +5V behind its divider
    {0x03, "voltage", 3296, 16},   // +3.3V
    {0x0A, "voltage", 1104, 16},   // VDDIO / MC
    {0x0B, "voltage", 992, 16},    // misc
};


}  // namespace

HardwareMonitor::HardwareMonitor(const json& profile) {
    for (const SensorDefault& s : SENSOR_DEFAULTS) {
        // Made a std::string so that the comparisons below match text and not pointers.
        std::string kind = s.kind;
        if (kind == "temperature") SetTemperature(s.reg, static_cast<int>(s.value));
        if (kind == "fan") SetFanCount(s.reg, static_cast<u16>(s.value));
        if (kind == "voltage") SetVoltage(s.reg, s.value, s.mvPerCount);
    }
    const json& p = profile.value("hwm", json::object());
    // Applied last, so the profile wins over the defaults. Values are raw register bytes: 1500 rpm
    // on fan 0x3C needs 5 at 0x3C and 220 at 0x3D.
    if (p.contains("window"))
        for (auto it = p["window"].begin(); it != p["window"].end(); ++it)
            window_[std::stoul(it.key(), nullptr, 0) & 0xFF] = it->get<u8>();
}

void HardwareMonitor::Attach(Machine& machine) {
    machine_ = &machine;
    machine.ClaimPorts(HWM_PORT_ADDRESS, 2, this);
    machine.ClaimPorts(HWM_WINDOW, 256, this);
}

u8 HardwareMonitor::Reg(u8 bank, u8 reg) const {
    // The bank register is one shared copy visible from all banks, which lets the host switch
    // banks whichever one is selected.
    if (reg == HWM_BANK_REGISTER) return bankRegister_;
    return banks_[bank & 0x0F][reg];
}

void HardwareMonitor::SetReg(u8 bank, u8 reg, u8 value) {
    if (reg == HWM_BANK_REGISTER)
        bankRegister_ = value;
    else
        banks_[bank & 0x0F][reg] = value;
}

void HardwareMonitor::AddHook(u8 bank, u8 reg, RegisterRead read, RegisterWrite write) {
    // A second call for the same bank and register replaces both earlier hooks. A hook on the bank
    // register itself is not run by the port handlers.
    hooks_[{u8(bank & 0x0F), reg}] = {std::move(read), std::move(write)};
}

void HardwareMonitor::SetTemperature(u8 reg, int celsius) {
    // Stored as a two's complement byte: -5 becomes 0xFB, and 200 is limited to 127 instead of
    // wrapping to a negative reading.
    window_[reg] = static_cast<u8>(static_cast<int8_t>(std::clamp(celsius, -128, 127)));
}

void HardwareMonitor::SetFanCount(u8 reg, u16 rpm) {
    // High byte first: 1200 rpm is 0x04B0, so reg holds 0x04 and reg + 1 holds 0xB0.
    window_[reg] = static_cast<u8>(rpm >> 8);
    window_[static_cast<u8>(reg + 1)] = static_cast<u8>(rpm);
}

void HardwareMonitor::SetVoltage(u8 reg, unsigned millivolts, unsigned mvPerCount) {
    // Keeps the division below from dividing by zero.
    if (mvPerCount == 0) mvPerCount = 8;
    // Rounds to the nearest count and stops at 255: 1100 mV at 8 mV per count is (1100 + 4) / 8 =
    // 138, and anything from 2040 mV up reads 255.
    window_[reg] = static_cast<u8>(std::min(255u, (millivolts + mvPerCount / 2) / mvPerCount));
}

u32 HardwareMonitor::PortRead(u16 port, u8) {
    if (port >= HWM_WINDOW && port < HWM_WINDOW + 256) return window_[port - HWM_WINDOW];
    if (port == HWM_PORT_ADDRESS) return index_;
    u8 value = Reg(Bank(), index_);
    auto h = hooks_.find({Bank(), index_});
    // The hook's result goes to the reader only; the stored register keeps its value.
    if (index_ != HWM_BANK_REGISTER && h != hooks_.end() && h->second.first) value = h->second.first(value);
    return value;
}

void HardwareMonitor::PortWrite(u16 port, u32 value, u8, const Registers&) {
    if (port >= HWM_WINDOW && port < HWM_WINDOW + 256) return;  // readings only
    u8 v = static_cast<u8>(value);
    if (port == HWM_PORT_ADDRESS) {
        index_ = v;
        return;
    }
    // Logged before SetReg, because a write to the bank register can change Bank(); the entry
    // names the bank that was selected when the write arrived.
    writes_.push_back({Bank(), index_, v});
    if (writes_.size() > WRITE_LOG_LIMIT) writes_.erase(writes_.begin());
    // The store is updated before the hook runs, so a hook that calls Reg sees the new value.
    SetReg(Bank(), index_, v);
    auto h = hooks_.find({Bank(), index_});
    if (index_ != HWM_BANK_REGISTER && h != hooks_.end() && h->second.second) h->second.second(v);
    if (machine_) machine_->Touch();
}

// The selected index is not stored, so after a load the host has to write the address port again
// before it uses the data port.
void HardwareMonitor::Save(json& state) const {
    state["bank"] = bankRegister_;
    json banks = json::object();
    for (unsigned b = 0; b < HWM_BANKS; ++b) {
        json r = json::object();
        // Zero registers are left out to keep the state small; Load relies on this and treats a
        // missing entry as zero.
        for (unsigned i = 0; i < 256; ++i)
            if (banks_[b][i]) r[HexText(i)] = banks_[b][i];
        if (!r.empty()) banks[std::to_string(b)] = r;
    }
    state["banks"] = banks;
    json w = json::object();
    for (unsigned i = 0; i < 256; ++i)
        if (window_[i]) w[HexText(i)] = window_[i];
    state["window"] = w;
    json log = json::array();
    for (auto& x : writes_) log.push_back({x.bank, x.reg, x.value});
    state["writes"] = log;
}

void HardwareMonitor::Load(const json& state) {
    bankRegister_ = state.value("bank", bankRegister_);
    if (state.contains("banks")) {
        banks_ = {};
        for (auto it = state["banks"].begin(); it != state["banks"].end(); ++it)
            for (auto r = it->begin(); r != it->end(); ++r)
                banks_[std::stoul(it.key()) & 0x0F][std::stoul(r.key(), nullptr, 0) & 0xFF] = r->get<u8>();
    }
    if (state.contains("window")) {
        window_ = {};
        for (auto it = state["window"].begin(); it != state["window"].end(); ++it)
            window_[std::stoul(it.key(), nullptr, 0) & 0xFF] = it->get<u8>();
    }
    writes_ = LoadLog<Write>(state, "writes", WRITE_LOG_LIMIT, [](const json& x) {
        return Write{x.at(0).get<u8>(), x.at(1).get<u8>(), x.at(2).get<u8>()};
    });
}

json HardwareMonitor::Show() const {
    json out;
    out["bankRegister"] = HexText(bankRegister_);
    json banks = json::object();
    for (unsigned b = 0; b < HWM_BANKS; ++b) {
        json r = json::object();
        for (unsigned i = 0; i < 256; ++i)
            if (banks_[b][i]) r[HexText(i)] = HexText(banks_[b][i]);
        if (!r.empty()) banks[std::to_string(b)] = r;
    }
    out["banks"] = banks;
    json w = json::object();
    for (unsigned i = 0; i < 256; ++i)
        if (window_[i]) {
            // Holds the six characters of a label such as 0x0A71, for offset 0x71, and the
            // terminating zero.
            char port[8];
            std::snprintf(port, sizeof port, "0x%04X", 0x0A00 + i);
            w[port] = HexText(window_[i]);
        }
    out["window"] = w;
    json writes = json::array();
    for (auto& x : writes_) writes.push_back({x.bank, HexText(x.reg), HexText(x.value)});
    out["writes"] = writes;
    return out;
}

namespace {
std::unique_ptr<Device> MakeHwm(const json& profile) { return std::make_unique<HardwareMonitor>(profile); }
}  // namespace
VBOARD_DEVICE("hwm", MakeHwm);

}  // namespace vboard
