// The machine behind the Linux hardware driver (the libPIOX.so of the
// tweakctl beside it, over the kernel's interfaces). There is no board state:
// the tool reaches the machine only through the driver, and before the
// plug-in is loaded it asks the driver whether this machine is the board,
// which it decides from the DMI identity without touching the hardware.
#include <dlfcn.h>

#include <cstdio>
#include <fstream>

#include "common/board_session.h"
#include "common/cli.h"
#include "common/processor_brand.h"
#include "common/system.h"

namespace session {

namespace {

sys::Module& Driver() {
    static sys::Module piox;
    if (!piox.Loaded()) piox.Load(sys::ExecutableDir() + "/libPIOX.so", "the hardware driver");
    return piox;
}

template <class Fn>
Fn DriverFunction(sys::Module& module, const char* name, const char* file) {
    auto fn = reinterpret_cast<Fn>(module.Symbol(name));
    if (!fn) throw cli::UserError(std::string(file) + " has no " + name + ": it is not the Linux hardware driver");
    return fn;
}

std::string DmiText(const char* name) {
    std::ifstream in(std::string("/sys/class/dmi/id/") + name);
    std::string text;
    std::getline(in, text);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

void Open(const std::string& dir) {
    if (!dir.empty())
        throw cli::UserError("--board names a state directory of the virtual board; this tweakctl talks to the "
                             "machine through the Linux hardware driver beside it");
    using CheckFn = int (*)(char*, unsigned);
    auto check = DriverFunction<CheckFn>(Driver(), "HostdrvBoardCheck", "libPIOX.so");
    char message[512] = {};
    if (!check(message, sizeof message)) throw cli::UserError(message);
}

std::vector<std::string> TraceLines() {
    static sys::Module kernel32;
    if (!kernel32.Loaded()) kernel32.Load(sys::ExecutableDir() + "/libkernel32.so", "the hardware driver's kernel32");
    using LineFn = const char* (*)(unsigned);
    auto line = DriverFunction<LineFn>(kernel32, "HostdrvDebugLine", "libkernel32.so");
    std::vector<std::string> lines;
    for (unsigned i = 0; const char* text = line(i); ++i) lines.emplace_back(text);
    return lines;
}

std::vector<std::uint8_t> InstalledFlash() {
    throw cli::UserError("the Linux hardware driver does not read the flash chip");
}

Machine Describe() {
    Machine m;
    m.driver = sys::ExecutableDir() + "/libPIOX.so (the Linux hardware driver)";
    m.processor = ProcessorBrand();
    // The firmware's identity header is in the flash, which this driver does
    // not read; the board is named by its DMI identity instead.
    m.model = DmiText("board_vendor") + " " + DmiText("board_name");
    m.firmware = DmiText("bios_version");
    m.isVirtual = false;
    return m;
}

void Announce() {
    if (cli::Global().json) return;
    std::fprintf(stderr, "%s: %s\n", cli::Tool().c_str(), MachineText(Describe()).c_str());
}

}  // namespace session
