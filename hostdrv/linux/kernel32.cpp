// kernel32 of the Linux driver: debug output kept for the tools (and on
// stderr with TWEAKLINK_DEBUG_OUTPUT=1), the monotonic clock, real sleeps,
// thread affinity over the machine's processors, the firmware tables from
// sysfs, and the processor's own CPUID.
#include <cpuid.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cctype>
#include <cstring>
#include <string>

#include "host_access.h"
#include "seam/platform.h"

#define K32_EXPORT __attribute__((visibility("default")))

namespace {
char kernel32Module;  // LoadLibraryA("kernel32.dll") hands out its address
char currentThread;   // the pseudo handle of GetCurrentThread
}  // namespace

extern "C" {

K32_EXPORT void OutputDebugStringA(const char* text) { hostdrv::DebugOutput(text); }

K32_EXPORT u32 GetTickCount(void) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<u32>(static_cast<u64>(now.tv_sec) * 1000u + static_cast<u64>(now.tv_nsec) / 1000000u);
}

namespace {
u64 MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<u64>(now.tv_sec) * 1000000000u + static_cast<u64>(now.tv_nsec);
}
// Where the thread's last Sleep was due to end.
thread_local u64 sleepDeadline = 0;
}  // namespace

// Sleeps that follow each other are laid end to end (host_access.h says why).
K32_EXPORT void Sleep(u32 ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    sleepDeadline = hostdrv::NextSleepDeadline(MonotonicNs(), sleepDeadline, ms);
    timespec until{static_cast<time_t>(sleepDeadline / 1000000000u), static_cast<long>(sleepDeadline % 1000000000u)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
    }
}

K32_EXPORT Handle GetCurrentThread(void) { return &currentThread; }

// The previous mask, 0 on failure, as Windows answers; processors beyond the
// mask's width cannot be named.
K32_EXPORT uintptr_t SetThreadAffinityMask(Handle thread, uintptr_t mask) {
    if (thread != &currentThread || mask == 0) return 0;
    cpu_set_t before, after;
    CPU_ZERO(&before);
    if (sched_getaffinity(0, sizeof before, &before) != 0) return 0;
    uintptr_t previous = 0;
    CPU_ZERO(&after);
    for (unsigned i = 0; i < sizeof(uintptr_t) * 8; ++i) {
        if (CPU_ISSET(i, &before)) previous |= uintptr_t(1) << i;
        if (mask & (uintptr_t(1) << i)) CPU_SET(i, &after);
    }
    if (sched_setaffinity(0, sizeof after, &after) != 0) return 0;
    return previous;
}

K32_EXPORT Handle LoadLibraryA(const char* name) {
    if (!name) return nullptr;
    std::string n(name);
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return (n == "kernel32.dll" || n == "kernel32") ? &kernel32Module : nullptr;
}

K32_EXPORT u32 GetSystemFirmwareTable(u32 provider, u32 id, void* buffer, u32 size) {
    return hostdrv::FirmwareTable(provider, id, buffer, size);
}

K32_EXPORT void* GetProcAddress(Handle module, const char* name) {
    if (module != &kernel32Module || !name) return nullptr;
    if (std::strcmp(name, "GetSystemFirmwareTable") == 0) return reinterpret_cast<void*>(&GetSystemFirmwareTable);
    return nullptr;
}

K32_EXPORT void Cpuid(u32 function, u32 subfunction, u32 registers[4]) {
    __cpuid_count(function, subfunction, registers[0], registers[1], registers[2], registers[3]);
}

// The driver's trace lines of this process, one at a time (null past the end).
K32_EXPORT const char* HostdrvDebugLine(u32 index) {
    static thread_local std::string line;
    auto lines = hostdrv::DebugLines();
    if (index >= lines.size()) return nullptr;
    line = lines[index];
    return line.c_str();
}

}  // extern "C"
