// Fan and temperature registers of the first embedded controller.
//
// Bank 0: register 0x43 selects a fan channel by header number; with a
// channel selected, 0x44..0x49 (its temperature sources and mode bytes),
// 0x57/0x58 (its speed count, high byte first) and 0x5A (bit 0: it follows an
// EC-supplied temperature) are that channel's own. 0x41 enables the thermal
// inputs, 0x33 holds the VRM temperature. Bank 1: 0x07 the DIMM thermistor,
// 0x14..0x16 the temperatures the host supplies (GPU, DRAM, M.2).
//
// Temperatures are signed whole degrees; 0xD8 is what the controller reports
// for an input without a sensor.
#pragma once

#include <map>

#include "devices/ec.h"

namespace vboard {

constexpr u8 EC_FAN_CHANNEL_SELECT = 0x43;
constexpr u8 EC_FAN_CHANNEL_FIRST = 0x44;    // 0x44..0x49
constexpr u8 EC_FAN_CHANNEL_LAST = 0x49;
constexpr u8 EC_FAN_COUNT_HIGH = 0x57;
constexpr u8 EC_FAN_COUNT_LOW = 0x58;
constexpr u8 EC_FAN_FOLLOW = 0x5A;
constexpr u8 EC_THERMAL_ENABLE = 0x41;
constexpr u8 EC_VRM_TEMPERATURE = 0x33;      // bank 0
constexpr u8 EC_DIMM_TEMPERATURE = 0x07;     // bank 1
constexpr u8 EC_HOST_GPU = 0x14;             // bank 1
constexpr u8 EC_HOST_DRAM = 0x15;
constexpr u8 EC_HOST_M2 = 0x16;
constexpr u8 EC_VRM_FAN_CHANNEL = 16;        // the VRM heatsink fan

class EcFanChannels : public Device {
public:
    static constexpr const char* NAME = "ec_fan";
    explicit EcFanChannels(const json& profile);
    const char* Name() const override { return NAME; }
    VBOARD_DEVICE_STATE;

    // A channel's own registers (0x44..0x49, 0x57, 0x58, 0x5A).
    u8 Channel(u8 channel, u8 reg) const;
    void SetChannel(u8 channel, u8 reg, u8 value);
    void SetFanRpm(u8 channel, u16 rpm);
    u8 Selected() const;

private:
    static bool Banked(u8 reg);
    Machine* machine_ = nullptr;
    EmbeddedController* ec_ = nullptr;
    std::map<u8, std::map<u8, u8>> channels_;
};

EcFanChannels* EcFanOf(Machine& machine);

}  // namespace vboard
