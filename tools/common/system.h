// What the tools need of the operating system, for Linux and Windows alike:
// their own folder, libraries loaded by full path from it, and the terminal.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

namespace sys {

// The folder of the running executable (never the current directory).
std::string ExecutableDir();

// A library loaded by its full path: on Windows from the tool's own folder,
// never through the DLL search path, with the libraries it imports found
// beside it first.
class Module {
public:
    Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    // Throws with the system's reason when the library cannot be loaded.
    void Load(const std::string& path, const std::string& what);
    bool Loaded() const { return handle_ != nullptr; }
    void* Symbol(const char* name) const;

private:
    void* handle_ = nullptr;
};

// The file names of the products' libraries on this system.
std::string PluginFile();                 // libtweaklink32.so / tweaklink32.dll
std::string UpdateLibraryFile(int bits);  // libflashpilot64.so / flashpilot64.dll

bool IsTerminal(std::FILE* stream);
// Columns of the terminal behind `stream`, 0 when it is none.
int TerminalColumns(std::FILE* stream);
// Calendar time, UTC and local.
std::tm UtcTime(std::time_t t);
std::tm LocalTime(std::time_t t);
// Writes bytes to a file descriptor from a signal handler.
void WriteRaw(int fd, const char* text, std::size_t length);

}  // namespace sys
