#include "common/system.h"

#include <windows.h>
#include <io.h>

#include <stdexcept>

namespace sys {

std::string ExecutableDir() {
    char path[MAX_PATH * 2];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path) return ".";
    std::string full(path, n);
    size_t slash = full.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : full.substr(0, slash);
}

namespace {
std::string LastError() {
    DWORD code = GetLastError();
    char text[512] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                             sizeof text, nullptr);
    while (n && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) text[--n] = 0;
    return (n ? std::string(text) : std::string("error")) + " (" + std::to_string(code) + ")";
}
}  // namespace

void Module::Load(const std::string& path, const std::string& what) {
    // A full path only: the library comes from where the tool says, and the
    // libraries it imports (PIOX.dll, dialhub.dll) from its own folder first,
    // never from the current directory.
    // (LOAD_WITH_ALTERED_SEARCH_PATH is only defined for a full path.)
    SetDllDirectoryA("");
    char full[MAX_PATH * 2];
    DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    if (n == 0 || n >= sizeof full) throw std::runtime_error("cannot load " + what + " " + path + ": " + LastError());
    handle_ = LoadLibraryExA(full, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (handle_) return;
    DWORD code = GetLastError();
    std::string error = LastError();
    // "Module not found" names no module: it is the file itself, or a DLL it
    // imports from its folder. The products import the board maker's driver
    // library, which the kit leaves out.
    std::string file = full, folder = file.substr(0, file.find_last_of("\\/") + 1);
    auto exists = [](const std::string& p) { return GetFileAttributesA(p.c_str()) != INVALID_FILE_ATTRIBUTES; };
    bool isDriver = _stricmp(file.substr(folder.size()).c_str(), "PIOX.dll") == 0;
    if (code == ERROR_MOD_NOT_FOUND && !exists(file) && !isDriver)
        throw std::runtime_error("cannot load " + what + ": there is no " + file);
    if (code == ERROR_MOD_NOT_FOUND && !exists(folder + "PIOX.dll"))
        throw std::runtime_error("PIOX.dll, the board maker's driver library, is missing from " + folder +
                                 " (needed by " + what + "): copy it there from the driver's installation");
    throw std::runtime_error("cannot load " + what + " " + path + ": " + error);
}

void* Module::Symbol(const char* name) const {
    return handle_ ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name)) : nullptr;
}

std::string PluginFile() { return "tweaklink32.dll"; }
std::string UpdateLibraryFile(int bits) { return "flashpilot" + std::to_string(bits) + ".dll"; }

namespace {
HANDLE HandleOf(std::FILE* stream) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))); }
}  // namespace

// A console, not merely a character device: _isatty also says yes for NUL.
bool IsTerminal(std::FILE* stream) {
    DWORD mode = 0;
    HANDLE h = HandleOf(stream);
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

int TerminalColumns(std::FILE* stream) {
    HANDLE h = HandleOf(stream);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(h, &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

std::tm UtcTime(std::time_t t) {
    std::tm tm{};
    gmtime_s(&tm, &t);
    return tm;
}

std::tm LocalTime(std::time_t t) {
    std::tm tm{};
    localtime_s(&tm, &t);
    return tm;
}

void WriteRaw(int fd, const char* text, std::size_t length) { _write(fd, text, static_cast<unsigned>(length)); }

}  // namespace sys
