// The chipset and processor side of the board: which processor sits in the
// socket, the GPIO levels the board applies, the registers of the SMBus
// devices, and every register the product wrote to the Super I/O, the
// hardware monitor, the FCH, the SMBus devices and the SMU. (What the sensors
// read is set with "sensor".)
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "boardctl/command.h"
#include "devices/fch.h"
#include "devices/hwm.h"
#include "devices/processor.h"
#include "devices/pt21.h"
#include "devices/smbus.h"
#include "devices/smu.h"
#include "devices/superio.h"

namespace {

using nlohmann::json;

// The board of this run. boardctl::OpenBoard builds the board anew on every
// call, so each command opens it once and works on that one.
vboard::Machine& Board() {
    // The static pointer is set on the first call. Setup itself never calls this, only the
    // callbacks do, so the board is opened after the command line, with its --board option, has
    // been parsed.
    static vboard::Machine* board = &boardctl::OpenBoard();
    return *board;
}

// Looks a device up by type and name and turns a null answer into an error. Callbacks can
// therefore use the reference without a check of their own. The device belongs to the board, so
// the reference must not be kept beyond it.
template <class T>
T& Part(const char* name) {
    auto* part = Board().Get<T>(name);
    if (!part) throw std::runtime_error(std::string("this board has no ") + name);
    return *part;
}

void Setup(CLI::App& app) {
    // --- processor ---------------------------------------------------------------
    auto* cpu = app.add_subcommand("cpu", "the processor in the socket");
    // Exactly one subcommand has to follow. That is also why subcommands can share static option
    // variables further down: only one of them is used in a run.
    cpu->require_subcommand(1);
    auto* models = cpu->add_subcommand("models", "list the processor models");
    models->callback([] {
        for (const vboard::ProcessorModel& m : vboard::ProcessorModels())
            std::printf("%-12s type %-2u  %s\n", m.name, m.cpuType, m.description);
    });
    static std::string modelName;
    auto* use = cpu->add_subcommand("use", "put another processor model into the socket");
    use->add_option("model", modelName, "name from 'cpu models'")->required();
    use->callback([] {
        // The model is looked up before the board is opened, so a mistyped name ends the command
        // without touching the board.
        const vboard::ProcessorModel* m = vboard::FindProcessorModel(modelName);
        if (!m) throw std::runtime_error("unknown processor model " + modelName + " (see 'cpu models')");
        Part<vboard::Processor>(vboard::Processor::NAME).SetModel(*m);
        std::printf("processor %s (type %u)\n", m->name, m->cpuType);
    });
    // An empty string means the option was not given. They are static because the parser writes to
    // them after Setup has returned, and because the callbacks, which capture nothing, can still
    // name them.
    static std::string signature, pstate0, tdp, caps;
    auto* tune = cpu->add_subcommand("tune", "change single facts of the processor in the socket");
    tune->add_option("--signature", signature, "CPUID 0x80000001 EAX");
    tune->add_option("--pstate0", pstate0, "MSR 0xC0010064");
    tune->add_option("--tdp", tdp, "rated TDP in W (the SMU's answer)");
    tune->add_option("--overclock-cap", caps, "the SMU's capability answer");
    tune->callback([] {
        vboard::Machine& m = Board();
        // The processor is fetched only for the error that Part throws when the socket is missing
        // from the board; the changes go into the profile, not into this object.
        auto& p = Part<vboard::Processor>(vboard::Processor::NAME);
        // Has to be a reference, since a copy would take the changes with it. If the profile has
        // no "processor" entry yet, the [] operator creates one.
        json& profile = m.MutableProfile()["processor"];
        if (!signature.empty()) profile["signature"] = static_cast<vboard::u32>(boardctl::ParseNumber(signature));
        // Only the facts that were given are written and the others keep their value. This one is
        // stored with 64 bits, as a model-specific register is that wide; the other three are
        // 32-bit values.
        if (!pstate0.empty()) profile["pstate0"] = static_cast<vboard::u64>(boardctl::ParseNumber(pstate0));
        if (!tdp.empty()) profile["tdp"] = static_cast<vboard::u32>(boardctl::ParseNumber(tdp));
        if (!caps.empty()) profile["overclockCap"] = static_cast<vboard::u32>(boardctl::ParseNumber(caps));
        (void)p;
        m.Touch();
        std::printf("processor facts changed; they apply from the next board start (the next tool run)\n");
    });
    auto* cpuShow = cpu->add_subcommand("show", "the processor and what the SMU holds");
    cpuShow->callback([] {
        json out = {{"processor", Part<vboard::Processor>(vboard::Processor::NAME).Show()},
                    {"smu", Part<vboard::Smu>(vboard::Smu::NAME).Show()}};
        std::cout << out.dump(2) << "\n";
    });
    static std::string metricOffset;
    static float metricValue = 0;
    auto* metric = cpu->add_subcommand("metric", "set a value of the SMU metrics table");
    metric->add_option("offset", metricOffset, "byte offset in the table")->required();
    metric->add_option("value", metricValue, "single-precision value")->required();
    metric->callback([] {
        auto& smu = Part<vboard::Smu>(vboard::Smu::NAME);
        unsigned long long offset = boardctl::ParseNumber(metricOffset);
        // The value is a four-byte float and has to start on a multiple of four: offset 8 is
        // accepted, 6 is refused because 6 % 4 is 2.
        if (offset + 4 > vboard::SMU_METRICS_TABLE_SIZE || offset % 4) throw std::runtime_error("offset is a word of the table");
        smu.SetMetric(static_cast<vboard::u32>(offset), metricValue);
        // Publishing has to follow SetMetric, so that the published table includes the new value.
        smu.PublishMetrics();
        Board().Touch();
        std::printf("metrics table +0x%llX = %g\n", offset, metricValue);
    });

    // --- GPIO ----------------------------------------------------------------------
    auto* gpio = app.add_subcommand("gpio", "levels the board applies to input pins");
    gpio->require_subcommand(1);
    // Shared by "gpio sio" and "gpio fch". The level is limited to 0 or 1 by the parser, so the
    // callbacks only compare it with zero.
    static unsigned pin = 0, level = 0;
    auto* sio = gpio->add_subcommand("sio", "level on a Super I/O pin (group * 10 + bit)");
    sio->add_option("pin", pin, "0 ... 97")->required();
    sio->add_option("level", level, "0 or 1")->required()->check(CLI::Range(0, 1));
    sio->callback([] {
        auto& chip = Part<vboard::SuperIo>(vboard::SuperIo::NAME);
        // Two decimal digits name group and bit, so the numbers have gaps: 37 is group 3, bit 7,
        // while 38 and 39 would need bits 8 and 9. A plain range check up to 97 would let those
        // through.
        if (!chip.ValidPin(pin)) throw std::runtime_error("pins are group * 10 + bit with bit 0 ... 7");
        chip.SetPinInput(pin, level != 0);
        // The level is stored even while the product drives the pin as an output. The message then
        // says that it shows only after the pin is switched to an input.
        std::printf("Super I/O pin %u at %u%s\n", pin, level, chip.PinIsInput(pin) ? "" : " (now an output: seen once it is an input)");
    });
    auto* fchPin = gpio->add_subcommand("fch", "input level of an FCH GPIO pin");
    fchPin->add_option("pin", pin, "pin number")->required()->check(CLI::Range(0, 511));
    fchPin->add_option("level", level, "0 or 1")->required()->check(CLI::Range(0, 1));
    fchPin->callback([] {
        Part<vboard::Fch>(vboard::Fch::NAME).SetGpioLevel(pin, level != 0);
        std::printf("FCH GPIO %u at %u\n", pin, level);
    });
    static std::string unreadable, levels;
    auto* fan = gpio->add_subcommand("fanmode", "the fan-mode GPIO words at 0xFEC40000");
    // Both words are required because they are set together in one call; there is no way here to
    // change one and keep the other.
    fan->add_option("unreadable", unreadable, "word 0: bit set = pin cannot be read")->required();
    fan->add_option("levels", levels, "word 4: pin levels")->required();
    fan->callback([] {
        Part<vboard::Fch>(vboard::Fch::NAME).SetFanModeWords(static_cast<vboard::u32>(boardctl::ParseNumber(unreadable)),
                                                             static_cast<vboard::u32>(boardctl::ParseNumber(levels)));
        Board().Touch();
        std::printf("fan-mode words set\n");
    });

    // --- SMBus devices -------------------------------------------------------------------
    static unsigned controller = 0;
    // Kept as text so that ParseNumber can accept C notation such as 0x92.
    static std::string address, reg, value;
    auto* smbus = app.add_subcommand("smbus", "registers of the devices behind the SMBus hosts");
    smbus->require_subcommand(1);
    auto* smbusSet = smbus->add_subcommand("set", "set a register of a PMIC or regulator");
    smbusSet->add_option("controller", controller, "0 or 1")->required()->check(CLI::Range(0, 1));
    smbusSet->add_option("address", address, "8-bit address (0x92, 0x26, ...)")->required();
    smbusSet->add_option("register", reg, "register")->required();
    smbusSet->add_option("value", value, "byte")->required();
    smbusSet->callback([] {
        auto& hosts = Part<vboard::SmbusHosts>(vboard::SmbusHosts::NAME);
        unsigned long long a = boardctl::ParseNumber(address), r = boardctl::ParseNumber(reg), v = boardctl::ParseNumber(value);
        // All three are checked before the casts below. Without this, address 0x192 would be cut
        // to 0x92 and the write would go to a different device.
        if (a > 0xFF || r > 0xFF || v > 0xFF) throw std::runtime_error("address, register and value are bytes");
        auto* target = hosts.TargetAs<vboard::SmbusRegisterFile>(controller, static_cast<vboard::u8>(a));
        // A null answer ends the command here, before any register is changed.
        if (!target) throw std::runtime_error("no device at that address");
        target->SetReg(static_cast<vboard::u8>(r), static_cast<vboard::u8>(v));
        Board().Touch();
        std::printf("SMBus %u device 0x%02llX register 0x%02llX = 0x%02llX\n", controller, a, r, v);
    });

    // --- what the product wrote -------------------------------------------------------------
    auto* chipset = app.add_subcommand("chipset", "registers the product wrote (Super I/O, monitor, FCH, SMBus, SMU)");
    static std::string part;
    static bool clearLogs = false;
    chipset->add_option("part", part, "superio, hwm, fch, smbus, smu, pci or pt21 (default: all)");
    chipset->add_flag("--clear", clearLogs, "forget the logged writes, transfers and requests");
    chipset->callback([] {
        vboard::Machine& m = Board();
        // Clearing covers the logs of all five devices whatever part was named, and returns
        // without printing any registers.
        if (clearLogs) {
            Part<vboard::SuperIo>(vboard::SuperIo::NAME).ClearWrites();
            Part<vboard::HardwareMonitor>(vboard::HardwareMonitor::NAME).ClearWrites();
            Part<vboard::Fch>(vboard::Fch::NAME).ClearWrites();
            Part<vboard::SmbusHosts>(vboard::SmbusHosts::NAME).ClearTransfers();
            Part<vboard::Smu>(vboard::Smu::NAME).ClearRequests();
            m.Touch();
            std::printf("logs cleared\n");
            return;
        }
        json out = json::object();
        // The names are compared exactly, and an empty part matches each of them. A device that
        // this board lacks is left out of the output silently, so the full listing also works on a
        // smaller board.
        for (const char* name : {"superio", "hwm", "fch", "smbus", "smu", "pci", "pt21", "processor"}) {
            if (!part.empty() && part != name) continue;
            if (auto* d = m.FindDevice(name)) out[name] = d->Show();
        }
        // Reached with nothing collected when the name is not in the list above, or when it is but
        // the board has no such device.
        if (out.empty()) throw std::runtime_error("no part " + part);
        std::cout << out.dump(2) << "\n";
    });
}

}  // namespace

// Setup is in an unnamed namespace and the object made here is static, so other units can use the
// same two names without a clash at link time.
BOARDCTL_COMMANDS(Setup);
