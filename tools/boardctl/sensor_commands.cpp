// The board's sensor readings as the monitor items see them: where each
// input lives (hardware-monitor window, EC register, EC fan channel, chipset
// sensor) and its value in whole units, to list and to change.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>

#include "boardctl/command.h"
#include "common/cli.h"
#include "devices/ec.h"
#include "devices/ec_fan.h"
#include "devices/hwm.h"
#include "devices/pt21.h"

namespace {

using vboard::u8;

enum class Where { Window, Ec, EcFan, Chipset };
enum class Unit { Celsius, Rpm, Millivolt };

// How bank and reg are read depends on where: a Window input uses reg alone, an Ec input uses
// both, an EcFan input takes reg as the channel number, and a Chipset input uses neither.
struct Input {
    const char* name;
    Unit unit;
    Where where;
    u8 bank;
    u8 reg;
    unsigned mvPerCount;   // voltages: counts at the pin
    unsigned r1, r2;       // divider in front of the pin (0, 0: none)
};

// Lookup takes the first row whose name matches, so names must be unique. The row order is also
// the order of `sensor list`. A voltage row needs a nonzero mvPerCount, because Write divides by
// it.
const Input INPUTS[] = {
    {"cpu", Unit::Celsius, Where::Window, 0, 0x71, 0, 0, 0},
    {"package", Unit::Celsius, Where::Window, 0, 0x52, 0, 0, 0},
    {"motherboard", Unit::Celsius, Where::Window, 0, 0x10, 0, 0, 0},
    {"vrm", Unit::Celsius, Where::Ec, 0, vboard::EC_VRM_TEMPERATURE, 0, 0, 0},
    {"chipset", Unit::Celsius, Where::Chipset, 0, 0, 0, 0, 0},
    {"tsensor", Unit::Celsius, Where::Window, 0, 0x15, 0, 0, 0},
    {"dimm", Unit::Celsius, Where::Ec, 1, vboard::EC_DIMM_TEMPERATURE, 0, 0, 0},
    {"cpu-fan", Unit::Rpm, Where::Window, 0, 0x3C, 0, 0, 0},
    {"chassis-fan", Unit::Rpm, Where::Window, 0, 0x3A, 0, 0, 0},
    {"extra-fan", Unit::Rpm, Where::Window, 0, 0x44, 0, 0, 0},
    {"pump", Unit::Rpm, Where::Window, 0, 0x46, 0, 0, 0},
    {"vrm-fan", Unit::Rpm, Where::EcFan, 0, vboard::EC_VRM_FAN_CHANNEL, 0, 0, 0},
    {"vcore", Unit::Millivolt, Where::Window, 0, 0x00, 8, 0, 0},
    {"vsoc", Unit::Millivolt, Where::Window, 0, 0x67, 8, 0, 0},
    {"12v", Unit::Millivolt, Where::Window, 0, 0x04, 8, 10980, 1000},
    {"5v", Unit::Millivolt, Where::Window, 0, 0x01, 8, 40200, 10000},
    {"3v3", Unit::Millivolt, Where::Window, 0, 0x03, 16, 0, 0},
    {"vddio", Unit::Millivolt, Where::Window, 0, 0x0A, 16, 0, 0},
    {"misc", Unit::Millivolt, Where::Window, 0, 0x0B, 16, 0, 0},
};

// The chipset sensor's raw readings at 0, 5, ... 100 °C.
const u8 CHIPSET_RAW[] = {86, 93, 99, 104, 110, 116, 121, 127, 132, 138, 143, 149, 154, 160, 165, 171, 176, 182, 187, 192, 197};

// Finds the table step that holds the raw value and interpolates inside its 5 °C. Raw 102 stops at
// k = 3, between 99 (10 °C) and 104 (15 °C), and gives 10 + 5 * 3 / 5 = 13. Above the last entry
// the final step is extended: 202 gives 95 + 5 * 10 / 5 = 105.
double ChipsetCelsius(u8 raw) {
    if (raw < CHIPSET_RAW[0]) return 0;
    // Starting at 1 keeps k - 1 a valid index, and the loop's bound keeps k on the last entry at
    // most. The table must rise strictly, or the division could be by zero.
    unsigned k = 1;
    while (k < std::size(CHIPSET_RAW) - 1 && CHIPSET_RAW[k] < raw) ++k;
    return 5.0 * (k - 1) + 5.0 * (raw - CHIPSET_RAW[k - 1]) / (CHIPSET_RAW[k] - CHIPSET_RAW[k - 1]);
}

const char* UnitText(Unit u) { return u == Unit::Celsius ? "°C" : u == Unit::Rpm ? "rpm" : "mV"; }

// The match is exact and case-sensitive. The reference points into the constant table, so it stays
// valid for the whole run.
const Input& Lookup(const std::string& name) {
    for (const Input& in : INPUTS)
        if (name == in.name) return in;
    std::string names;
    std::vector<std::string> all;
    for (const Input& in : INPUTS) {
        names += std::string(names.empty() ? "" : ", ") + in.name;
        all.push_back(in.name);
    }
    std::string close = cli::Closest(name, all);
    throw cli::UserError("no sensor \"" + name + "\"" + (close.empty() ? "" : " (did you mean " + close + "?)") +
                         "; the sensors are: " + names);
}

template <class T>
T& Part(vboard::Machine& m, const char* name) {
    // Get gives null when the board lacks the device; turning that into an error here lets Read
    // and Write use the reference without a check.
    T* part = m.Get<T>(name);
    if (!part) throw std::runtime_error(std::string("this board has no ") + name);
    return *part;
}

double Read(vboard::Machine& m, const Input& in) {
    switch (in.where) {
        case Where::Window: {
            auto& hwm = Part<vboard::HardwareMonitor>(m, vboard::HardwareMonitor::NAME);
            // The byte is a signed temperature: 0xF6 reads as -10, not 246.
            if (in.unit == Unit::Celsius) return static_cast<std::int8_t>(hwm.Window(in.reg));
            // A fan count is two registers, the high byte at reg and the low byte after it: 0x04
            // and 0xB0 give 4 * 256 + 176 = 1200 rpm.
            if (in.unit == Unit::Rpm) return hwm.Window(in.reg) * 256 + hwm.Window(static_cast<u8>(in.reg + 1));
            double pin = hwm.Window(in.reg) * double(in.mvPerCount);
            // Scales the pin voltage back up to the rail. For 12v, 125 counts are 1000 mV at the
            // pin, and 1000 * 11980 / 1000 gives 11980 mV. The test on r2 also keeps inputs
            // without a divider from dividing by zero.
            return in.r2 ? pin * (in.r1 + in.r2) / in.r2 : pin;
        }
        case Where::Ec:
            return static_cast<std::int8_t>(vboard::Ec1(m)->Read(in.bank, in.reg));
        case Where::EcFan: {
            auto* fan = vboard::EcFanOf(m);
            return fan->Channel(in.reg, vboard::EC_FAN_COUNT_HIGH) * 256 + fan->Channel(in.reg, vboard::EC_FAN_COUNT_LOW);
        }
        case Where::Chipset:
            return ChipsetCelsius(Part<vboard::Pt21>(m, vboard::Pt21::NAME).Raw());
    }
    return 0;
}

// The inverse of Read: takes the value in the units Read returns and rounds it to what the device
// can hold, so reading back may give a slightly different number.
void Write(vboard::Machine& m, const Input& in, double value) {
    switch (in.where) {
        case Where::Window: {
            auto& hwm = Part<vboard::HardwareMonitor>(m, vboard::HardwareMonitor::NAME);
            if (in.unit == Unit::Celsius) {
                hwm.SetTemperature(in.reg, static_cast<int>(std::lround(value)));
            } else if (in.unit == Unit::Rpm) {
                hwm.SetFanCount(in.reg, static_cast<vboard::u16>(std::lround(value)));
            } else {
                // For 12v, 12000 mV at the rail is about 1001.7 mV at the pin, which rounds to 125
                // counts and reads back as 11980 mV.
                double pin = in.r2 ? value * in.r2 / (in.r1 + in.r2) : value;
                long counts = std::lround(pin / in.mvPerCount);
                // The register holds one byte, so 3v3 at 16 mV per count ends at 4080 mV. The
                // check comes before the cast, which would otherwise wrap the count silently.
                if (counts < 0 || counts > 255) throw std::runtime_error("value outside what the input can show");
                hwm.SetWindow(in.reg, static_cast<u8>(counts));
            }
            break;
        }
        case Where::Ec:
            // A negative temperature is stored as its two's complement byte: -5 becomes 251, which
            // Read turns back into -5.
            vboard::Ec1(m)->Write(in.bank, in.reg, static_cast<u8>(std::lround(value)));
            break;
        case Where::EcFan:
            vboard::EcFanOf(m)->SetFanRpm(in.reg, static_cast<vboard::u16>(std::lround(value)));
            break;
        case Where::Chipset:
            Part<vboard::Pt21>(m, vboard::Pt21::NAME).SetCelsius(static_cast<int>(std::lround(value)));
            break;
    }
    m.Touch();
}

void Setup(CLI::App& app) {
    auto* sensor = app.add_subcommand("sensor", "the readings behind the hardware-monitor items");
    sensor->require_subcommand(1);

    auto* list = sensor->add_subcommand("list", "every input with its value");
    list->callback([] {
        auto& m = boardctl::OpenBoard();
        for (const Input& in : INPUTS) std::printf("%-12s %8.0f %s\n", in.name, Read(m, in), UnitText(in.unit));
    });

    static std::string name;
    static double value = 0;
    auto* set = sensor->add_subcommand("set", "change an input (°C, rpm, or mV of the rail)");
    set->add_option("sensor", name, "cpu, package, ..., 12v (see sensor list)")->required();
    set->add_option("value", value, "whole units")->required();
    set->callback([] {
        auto& m = boardctl::OpenBoard();
        // The name is resolved before anything is written, so an unknown sensor leaves the board
        // unchanged.
        const Input& in = Lookup(name);
        Write(m, in, value);
        // Prints what now reads back, not what was asked for, so the rounding to whole counts is
        // visible to the user.
        std::printf("%s %.0f %s\n", in.name, Read(m, in), UnitText(in.unit));
    });
}

}  // namespace

BOARDCTL_COMMANDS(Setup);
