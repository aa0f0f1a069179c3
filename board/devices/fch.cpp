#include "devices/fch.h"

#include <cstdio>
#include <cstring>

#include "machine/hex_text.h"

namespace vboard {

namespace {

constexpr u64 FAN_MODE_SIZE = 0x1000;
constexpr size_t WRITE_LOG_LIMIT = 512;  // register writes kept with the state

// Power-on values of the registers the tool touches.
struct ResetValue {
    // Must be dword aligned: the constructor uses it as the map key without masking, and Reg looks
    // up aligned addresses only.
    u64 address;
    u32 value;
};
constexpr ResetValue RESET_VALUES[] = {
    {0xFED802A8, 0x04000000},  // controller-1 pins on their other function (bits 27-26 = 01)
    {0xFED80300, 0x00000000},
    {0xFED80E08, 0x00000001},  // clock generator control A
    {0xFED80E10, 0x00000003},  // 100.0000 MHz: code 0, fraction 0
    {0xFED80E40, 0x00000000},  // control B
};


}  // namespace

Fch::Fch(const json& profile) {
    for (const ResetValue& r : RESET_VALUES) regs_[r.address] = r.value;
    const json& p = profile.value("fch", json::object());
    // Profile registers replace the reset values. Keys may be hex or decimal text and are rounded
    // down to their dword, so 0xFED80E12 means 0xFED80E10.
    if (p.contains("registers"))
        for (auto it = p["registers"].begin(); it != p["registers"].end(); ++it)
            regs_[std::stoull(it.key(), nullptr, 0) & ~u64(3)] = it->get<u32>();
    // Applied after the registers, because SetGpioLevel changes only the level bit and keeps the
    // rest of the pin's word.
    if (p.contains("gpio"))
        for (auto it = p["gpio"].begin(); it != p["gpio"].end(); ++it)
            SetGpioLevel(static_cast<unsigned>(std::stoul(it.key(), nullptr, 0)), it->get<int>() != 0);
    fanMode_[0] = p.value("fanModeUnreadable", 0u);
    fanMode_[1] = p.value("fanModeLevels", 0u);
    // Taken after the profile overrides, so a frequency given there counts as already running
    // without a latch.
    bclkLatched_ = regs_[0xFED80E10];
}

void Fch::Attach(Machine& machine) {
    machine_ = &machine;
    machine.ClaimMmio(FCH_MMIO_BASE, FCH_MMIO_SIZE, this);
    machine.ClaimMmio(FAN_MODE_GPIO_BASE, FAN_MODE_SIZE, &fanModeWindow_);
}

u32 Fch::Reg(u64 address) const {
    auto it = regs_.find(address & ~u64(3));
    return it == regs_.end() ? 0 : it->second;
}

// Bypasses hooks and log, so a write hook can change its own register without being called again;
// the clock latch clears its bits this way.
void Fch::SetReg(u64 address, u32 value) { regs_[address & ~u64(3)] = value; }

void Fch::Hook(u64 address, RegisterRead read, RegisterWrite write) {
    hooks_[address & ~u64(3)] = {std::move(read), std::move(write)};
}

void Fch::MmioRead(u64 address, u8* out, u32 length) {
    for (u32 i = 0; i < length;) {
        // A 4-byte read at 0xFED80E12 takes bytes 2 and 3 of 0xFED80E10, then bytes 0 and 1 of
        // 0xFED80E14, with one hook call per dword.
        u64 a = (address + i) & ~u64(3);
        u32 word = Reg(a);
        auto h = hooks_.find(a);
        if (h != hooks_.end() && h->second.first) word = h->second.first(word);
        for (u32 b = static_cast<u32>((address + i) & 3); b < 4 && i < length; ++b, ++i)
            out[i] = static_cast<u8>(word >> (8 * b));
    }
}

void Fch::MmioWrite(u64 address, const u8* data, u32 length) {
    for (u32 i = 0; i < length;) {
        u64 a = (address + i) & ~u64(3);
        u32 word = Reg(a);
        // Bytes outside the access keep their stored value: writing the single byte 0x02 at
        // 0xFED80E43 changes bits 31-24 only and sets bit 25.
        for (u32 b = static_cast<u32>((address + i) & 3); b < 4 && i < length; ++b, ++i)
            word = (word & ~(0xFFu << (8 * b))) | u32(data[i]) << (8 * b);
        // Stored before the hook runs, since the hook may overwrite the register through SetReg
        // and that result has to last.
        regs_[a] = word;
        writes_.push_back({a, word});
        if (writes_.size() > WRITE_LOG_LIMIT) writes_.erase(writes_.begin());
        auto h = hooks_.find(a);
        if (h != hooks_.end() && h->second.second) h->second.second(word);
        if (machine_) machine_->Touch();
    }
}

u32 Fch::BclkFrequency() const {
    u32 f = bclkLatched_;
    u32 code = (f >> 4) & 0x1FF, fraction = (f >> 13) & 0xFFFF;
    // Bit 2 of the code counts as minus 4 and the other bits add to 100 MHz: code 3 gives 103 MHz
    // and code 5 gives 1 + 100 - 4 = 97 MHz. A fraction of 0x8000 adds 5000, which is 0.5 MHz.
    return ((code & ~4u) + 100 - (code & 4u)) * 10000 + fraction * 10000 / 65536;
}

void Fch::Save(json& state) const {
    json r = json::object();
    for (auto& [address, value] : regs_) r[HexText(address, 8)] = value;
    state["registers"] = r;
    state["bclkLatched"] = bclkLatched_;
    state["bclkLatches"] = bclkLatches_;
    state["fanMode"] = {fanMode_[0], fanMode_[1]};
    json log = json::array();
    for (auto& [address, value] : writes_) log.push_back({address, value});
    state["writes"] = log;
}

void Fch::Load(const json& state) {
    if (state.contains("registers"))
        for (auto it = state["registers"].begin(); it != state["registers"].end(); ++it)
            regs_[std::stoull(it.key(), nullptr, 0)] = it->get<u32>();
    bclkLatched_ = state.value("bclkLatched", bclkLatched_);
    bclkLatches_ = state.value("bclkLatches", bclkLatches_);
    if (state.contains("fanMode")) {
        fanMode_[0] = state["fanMode"][0].get<u32>();
        fanMode_[1] = state["fanMode"][1].get<u32>();
    }
    writes_ = LoadLog<std::pair<u64, u32>>(state, "writes", WRITE_LOG_LIMIT, [](const json& w) {
        return std::pair<u64, u32>{w.at(0).get<u64>(), w.at(1).get<u32>()};
    });
}

json Fch::Show() const {
    json r = json::object();
    for (auto& [address, value] : regs_) r[HexText(address, 8)] = HexText(value, 8);
    json writes = json::array();
    for (auto& [address, value] : writes_) writes.push_back({HexText(address, 8), HexText(value, 8)});
    char mhz[32];
    u32 f = BclkFrequency();
    std::snprintf(mhz, sizeof mhz, "%u.%04u MHz", f / 10000, f % 10000);
    return {{"registers", r},
            {"bclk", mhz},
            {"bclkLatches", bclkLatches_},
            {"fanModeUnreadable", HexText(fanMode_[0], 8)},
            {"fanModeLevels", HexText(fanMode_[1], 8)},
            {"writes", writes}};
}

namespace {
std::unique_ptr<Device> MakeFch(const json& profile) { return std::make_unique<Fch>(profile); }
}  // namespace
// Ordered ahead of fch_clock, which looks this device up when it attaches.
VBOARD_DEVICE_ORDERED("fch", MakeFch, -5);

}  // namespace vboard
