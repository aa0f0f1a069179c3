// The readings and fan-control registers a board on the desk shows at rest:
// sensor window bytes of the hardware monitor for every published input, the
// fan controllers' temperature sources, the Super I/O fan switches, the
// fan-mode inputs and the chipset's own sensor. Other parts only store what
// they are given; this unit gives them plausible contents when a board is
// built (a saved state then replaces them).
#include "devices/fch.h"
#include "devices/hwm.h"
#include "devices/pt21.h"
#include "devices/superio.h"

namespace vboard {

namespace {

// Sensor window (I/O 0x0A00 + register).
struct WindowTemperature {
    u8 reg;
    int celsius;
};
constexpr WindowTemperature WINDOW_TEMPERATURES[] = {
    {0x71, 45},   // CPU
    {0x52, 47},   // CPU package
    {0x10, 37},   // motherboard
    {0x15, 36},   // T sensor header
};
struct WindowFan {
    u8 reg;       // high byte; the low byte follows
    u16 rpm;
};
constexpr WindowFan WINDOW_FANS[] = {
    {0x3C, 1210},   // CPU fan
    {0x3A, 1180},   // chassis fan
    {0x44, 1150},   // extra-flow fan
    {0x46, 2450},   // AIO pump
};
// Raw counts of the voltage inputs (8 or 16 mV per count at the pin).
struct WindowVoltage {
    u8 reg;
    u8 counts;
};
constexpr WindowVoltage WINDOW_VOLTAGES[] = {
    {0x00, 138},   // CPU core: 1104 mV
    {0x67, 131},   // CPU SOC: 1048 mV
    {0x04, 127},   // +12V through 10980/1000: 12172 mV
    {0x01, 125},   // +5V through 40200/10000: 5020 mV
    {0x03, 206},   // +3.3V: 3296 mV
    {0x0A, 69},    // CPU VDDIO / memory controller: 1104 mV
    {0x0B, 56},    // misc: 896 mV
};

// Fan controllers in their hardware-monitor banks: register 0x00 holds the
// first temperature source in bits 4-0 (bit 7: automatic control), 0x1D and
// 0x1E the second and third (0x1F: none), bit 0 of 0x1F the multi-source mode.
struct FanController {
    u8 bank;
    u8 source1;
};
constexpr FanController FAN_CONTROLLERS[] = {
    {2, 0x80 | 0x10},    // CPU fan follows the package temperature
    {1, 0x80 | 0x01},    // chassis fan follows the motherboard
    {10, 0x80 | 0x01},   // extra-flow fan likewise
    {11, 0x80 | 0x10},   // AIO pump follows the package
};
constexpr u8 HWM_SOURCE2 = 0x1D, HWM_SOURCE3 = 0x1E, HWM_MULTI = 0x1F, NO_SOURCE = 0x1F;

// Super I/O: logical device 0x0D register 0xE1 holds the low-speed switches
// (all off); logical device 7 register 0x28 bit 4 latches the fan sources.
constexpr u8 LDN_FAN_SWITCH = 0x0D, REG_FAN_SWITCH = 0xE1;
constexpr u8 LDN_FAN_SOURCES = 0x07, REG_FAN_SOURCES = 0x28, FAN_SOURCES_LATCH = 0x10;

// Fan-mode inputs: every pin readable; the CPU (12), chassis (8), extra-flow
// (16) and pump (17) headers see a four-pin PWM fan.
constexpr u32 FAN_MODE_UNREADABLE = 0;
constexpr u32 FAN_MODE_LEVELS = 1u << 12 | 1u << 8 | 1u << 16 | 1u << 17;

constexpr int CHIPSET_CELSIUS = 46;

class SensorDefaults : public Device {
public:
    const char* Name() const override { return "sensor_defaults"; }
    void Attach(Machine& machine) override {
        if (auto* hwm = machine.Get<HardwareMonitor>(HardwareMonitor::NAME)) {
            for (auto& t : WINDOW_TEMPERATURES) hwm->SetTemperature(t.reg, t.celsius);
            for (auto& f : WINDOW_FANS) hwm->SetFanCount(f.reg, f.rpm);
            for (auto& v : WINDOW_VOLTAGES) hwm->SetWindow(v.reg, v.counts);
            for (auto& c : FAN_CONTROLLERS) {
                hwm->SetReg(c.bank, 0x00, c.source1);
                hwm->SetReg(c.bank, HWM_SOURCE2, NO_SOURCE);
                hwm->SetReg(c.bank, HWM_SOURCE3, NO_SOURCE);
                hwm->SetReg(c.bank, HWM_MULTI, 0x00);
            }
        }
        if (auto* sio = machine.Get<SuperIo>(SuperIo::NAME)) {
            sio->SetReg(LDN_FAN_SWITCH, REG_FAN_SWITCH, 0x00);
            sio->SetReg(LDN_FAN_SOURCES, REG_FAN_SOURCES, FAN_SOURCES_LATCH);
        }
        if (auto* fch = machine.Get<Fch>(Fch::NAME)) fch->SetFanModeWords(FAN_MODE_UNREADABLE, FAN_MODE_LEVELS);
        if (auto* pt21 = machine.Get<Pt21>(Pt21::NAME)) pt21->SetCelsius(CHIPSET_CELSIUS);
    }
};

std::unique_ptr<Device> MakeSensorDefaults(const json&) { return std::make_unique<SensorDefaults>(); }

}  // namespace

// Built after the parts it fills.
VBOARD_DEVICE_ORDERED("sensor_defaults", MakeSensorDefaults, 50);

}  // namespace vboard
