// Fan and temperature registers of the first embedded controller (see ec_fan.h).
#include "devices/ec_fan.h"

#include <cstdio>
#include <string>

namespace vboard {

namespace {

// Resting values of a channel's registers: no source, not EC-supplied.
u8 ChannelDefault(u8 reg) {
    // These values apply until a register is written. Registers 0x48 and 0x49, the speed count and
    // the follow byte rest at zero.
    switch (reg) {
        case 0x44: case 0x45: case 0x46: case 0x47: return 0xFF;
        default: return 0x00;
    }
}

// Readings of a board on the desk: warm VRM, cool memory, a VRM heatsink fan
// turning at a typical speed for its size.
constexpr u8 DEFAULT_VRM_CELSIUS = 48;
constexpr u8 DEFAULT_DIMM_CELSIUS = 38;
constexpr u16 DEFAULT_VRM_FAN_RPM = 3100;

}  // namespace

EcFanChannels::EcFanChannels(const json&) {}

// The hooks cover the whole range 0x44 to 0x5A, which also contains registers that are not per
// channel, such as 0x50. This test separates them, so those keep their ordinary stored byte.
bool EcFanChannels::Banked(u8 reg) {
    return (reg >= EC_FAN_CHANNEL_FIRST && reg <= EC_FAN_CHANNEL_LAST) || reg == EC_FAN_COUNT_HIGH ||
           reg == EC_FAN_COUNT_LOW || reg == EC_FAN_FOLLOW;
}

// Looks up without inserting, so asking for an unwritten register does not add it to Save or Show.
u8 EcFanChannels::Channel(u8 channel, u8 reg) const {
    auto c = channels_.find(channel);
    if (c != channels_.end()) {
        auto r = c->second.find(reg);
        if (r != c->second.end()) return r->second;
    }
    return ChannelDefault(reg);
}

void EcFanChannels::SetChannel(u8 channel, u8 reg, u8 value) {
    channels_[channel][reg] = value;
    if (machine_) machine_->Touch();
}

void EcFanChannels::SetFanRpm(u8 channel, u16 rpm) {
    // A speed of 3100 is 0x0C1C, stored as 0x0C in the high register and 0x1C in the low one.
    SetChannel(channel, EC_FAN_COUNT_HIGH, static_cast<u8>(rpm >> 8));
    SetChannel(channel, EC_FAN_COUNT_LOW, static_cast<u8>(rpm));
}

// The selection lives in the controller's bank 0 file, not here, so it is saved and restored with
// the controller.
u8 EcFanChannels::Selected() const { return ec_ ? ec_->Read(0, EC_FAN_CHANNEL_SELECT) : 0; }

void EcFanChannels::Attach(Machine& machine) {
    machine_ = &machine;
    ec_ = Ec1(machine);
    // Without the first controller there are no windows to install; the channel store still works
    // through Channel and SetChannel.
    if (!ec_) return;
    ec_->Write(0, EC_VRM_TEMPERATURE, DEFAULT_VRM_CELSIUS);
    ec_->Write(1, EC_DIMM_TEMPERATURE, DEFAULT_DIMM_CELSIUS);
    channels_[EC_VRM_FAN_CHANNEL][EC_FAN_COUNT_HIGH] = DEFAULT_VRM_FAN_RPM >> 8;
    channels_[EC_VRM_FAN_CHANNEL][EC_FAN_COUNT_LOW] = DEFAULT_VRM_FAN_RPM & 0xFF;

    // The channel registers of bank 0 are windows onto the selected channel.
    ec_->OnRead(0, EC_FAN_CHANNEL_FIRST, EC_FAN_FOLLOW, [this](u8, u8 reg, u8 stored) {
        // The channel is looked up at each access. After the host writes 16 to register 0x43,
        // register 0x57 reads 0x0C and 0x58 reads 0x1C by default.
        return Banked(reg) ? Channel(Selected(), reg) : stored;
    });
    ec_->OnWrite(0, EC_FAN_CHANNEL_FIRST, EC_FAN_FOLLOW, [this](u8, u8 reg, u8 value) {
        // The controller has already put the byte in its own file. For a per-channel register that
        // copy is not what the host reads back; the channel's value is.
        if (Banked(reg)) SetChannel(Selected(), reg, value);
    });
}

void EcFanChannels::Save(json& state) const {
    json channels = json::object();
    for (auto& [channel, regs] : channels_)
        for (auto& [reg, value] : regs) channels[std::to_string(channel)][std::to_string(reg)] = value;
    // Keys are decimal: register 0x57 of channel 16 is saved under "16", "87". Load parses them as
    // decimal, so the two must change together.
    state["channels"] = channels;
}

void EcFanChannels::Load(const json& state) {
    if (!state.contains("channels")) return;
    // Clearing first makes registers absent from the state fall back to ChannelDefault. A state
    // without channels returns above and leaves the current values alone.
    channels_.clear();
    for (auto& [channel, regs] : state["channels"].items())
        for (auto& [reg, value] : regs.items())
            channels_[static_cast<u8>(std::stoul(channel))][static_cast<u8>(std::stoul(reg))] = value.get<u8>();
}

json EcFanChannels::Show() const {
    json out = json::object();
    char name[8];
    for (auto& [channel, regs] : channels_) {
        json c = json::object();
        for (auto& [reg, value] : regs) {
            std::snprintf(name, sizeof name, "0x%02X", reg);
            c[name] = value;
        }
        out["channel " + std::to_string(channel)] = c;
    }
    out["selected"] = Selected();
    return out;
}

EcFanChannels* EcFanOf(Machine& machine) { return machine.Get<EcFanChannels>(EcFanChannels::NAME); }

namespace {
std::unique_ptr<Device> MakeEcFanChannels(const json& profile) { return std::make_unique<EcFanChannels>(profile); }
}  // namespace

// The order places this part after the controllers, because Attach needs Ec1 to find one.
VBOARD_DEVICE_ORDERED(EcFanChannels::NAME, MakeEcFanChannels, EC_DEVICE_ORDER + 10);

}  // namespace vboard
