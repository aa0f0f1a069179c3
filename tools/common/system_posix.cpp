/*
 * Answers the tools' system questions on Linux through /proc, the dynamic loader, terminal ioctls
 * and the reentrant time calls; the one state kept is a Module's handle, without which Symbol
 * returns null.
 */
#include "common/system.h"

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace sys {

std::string ExecutableDir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

void Module::Load(const std::string& path, const std::string& what) {
    // RTLD_NOW makes an unresolved function fail here, with a reason to report, instead of at its
    // first call; RTLD_LOCAL keeps the library's exports out of later libraries' symbol
    // resolution.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error("cannot load " + what + ": " + dlerror());
}

void* Module::Symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

std::string PluginFile() { return "libtweaklink32.so"; }
std::string UpdateLibraryFile(int bits) { return "libflashpilot" + std::to_string(bits) + ".so"; }

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

int TerminalColumns(std::FILE* stream) {
    winsize ws{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 0;
}

std::tm UtcTime(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

std::tm LocalTime(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

void WriteRaw(int fd, const char* text, std::size_t length) {
    // Plain write is async-signal-safe, which buffered stdio is not.
    ssize_t ignored = ::write(fd, text, length);
    (void)ignored;
}

}  // namespace sys
