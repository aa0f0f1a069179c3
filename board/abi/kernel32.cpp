// The kernel32 stand-in of the Linux builds: debug output, the tick count and
// Sleep on the board's virtual clock, thread affinity over the board's logical
// processors, the firmware-table service, and CPUID.
#include <cstring>

#include "machine/machine.h"
#include "seam/platform.h"

#define K32_EXPORT __attribute__((visibility("default")))

using vboard::Current;

namespace {
char kernel32Module;   // LoadLibraryA("kernel32.dll") hands out its address
char currentThread;    // the pseudo handle of GetCurrentThread
}

extern "C" {

K32_EXPORT void OutputDebugStringA(const char* text) { Current().DebugOutput(text); }

K32_EXPORT u32 GetTickCount(void) { return static_cast<u32>(Current().NowUs() / 1000); }

K32_EXPORT void Sleep(u32 ms) { Current().Sleep(ms); }

K32_EXPORT Handle GetCurrentThread(void) { return &currentThread; }

K32_EXPORT uintptr_t SetThreadAffinityMask(Handle thread, uintptr_t mask) {
    if (thread != &currentThread) return 0;
    return Current().SetAffinity(mask);
}

K32_EXPORT Handle LoadLibraryA(const char* name) {
    if (!name) return nullptr;
    std::string n(name);
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == "kernel32.dll" || n == "kernel32") return &kernel32Module;
    return nullptr;
}

K32_EXPORT u32 GetSystemFirmwareTable(u32 provider, u32 id, void* buffer, u32 size) {
    return Current().GetSystemFirmwareTable(provider, id, buffer, size);
}

K32_EXPORT void* GetProcAddress(Handle module, const char* name) {
    if (module != &kernel32Module || !name) return nullptr;
    if (std::strcmp(name, "GetSystemFirmwareTable") == 0 && Current().HasFirmwareTableService())
        return reinterpret_cast<void*>(&GetSystemFirmwareTable);
    return nullptr;
}

K32_EXPORT void Cpuid(u32 function, u32 subfunction, u32 registers[4]) {
    Current().Cpuid(function, subfunction, registers);
}

}  // extern "C"
