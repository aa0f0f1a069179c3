// Windows test host for tweaklink32.dll: loads the plug-in next to the
// stand-in dialhub.dll and PIOX.dll, as the maker's host does, and checks the
// registrations and calls each item's three callbacks.
//
//   plugin_host_test [--dump FILE] [--redirect-firmware-table]
//                    [--set ID VALUE ACTION]... [--token-get ID TOKEN-FILE EXPECTED-STATUS]...
// prints one line per check and closes with "N passed, N failed"; --dump writes
// every registered descriptor (and one get) as text lines for comparison with
// the Linux build.
//
// Wine's GetSystemFirmwareTable answers 0 for the 'ACPI' provider, so the
// plug-in cannot find the FADT and never takes the ACPI global lock. With
// --redirect-firmware-table the host first loads PIOX.dll and overwrites the
// entry of kernel32's GetSystemFirmwareTable in this process with a jump to a
// function of its own that asks the virtual board (PIOX.dll's test-only export
// VBoardGetSystemFirmwareTable) for its tables; the plug-in, which finds the
// function through GetProcAddress, then reads the board's FADT as it would on
// the real board.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/descriptor_dump.h"
#include "seam/platform.h"

namespace {

using host::Request;

using CountFn = u32(__cdecl*)();
using ItemFn = i32(__cdecl*)(u32, DescribeFn*, RequestFn*, RequestFn*);

int passed = 0, failed = 0;

using FirmwareTableFn = UINT(WINAPI*)(DWORD, DWORD, PVOID, DWORD);
FirmwareTableFn boardTables = nullptr;

UINT WINAPI RedirectedFirmwareTable(DWORD provider, DWORD id, PVOID buffer, DWORD size) {
    return boardTables(provider, id, buffer, size);
}

bool RedirectFirmwareTable() {
    HMODULE piox = LoadLibraryA("PIOX.dll");
    if (!piox) return false;
    boardTables = reinterpret_cast<FirmwareTableFn>(
        reinterpret_cast<void*>(GetProcAddress(piox, "VBoardGetSystemFirmwareTable")));
    auto* target = reinterpret_cast<u8*>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetSystemFirmwareTable")));
    if (!boardTables || !target) return false;
    DWORD old = 0;
    if (!VirtualProtect(target, 16, PAGE_EXECUTE_READWRITE, &old)) return false;
    auto destination = reinterpret_cast<uintptr_t>(&RedirectedFirmwareTable);
#if defined(_WIN64)
    target[0] = 0x48;   // mov rax, imm64
    target[1] = 0xB8;
    std::memcpy(target + 2, &destination, 8);
    target[10] = 0xFF;  // jmp rax
    target[11] = 0xE0;
#else
    target[0] = 0xE9;   // jmp rel32
    i32 relative = static_cast<i32>(destination - (reinterpret_cast<uintptr_t>(target) + 5));
    std::memcpy(target + 1, &relative, 4);
#endif
    VirtualProtect(target, 16, old, &old);
    FlushInstructionCache(GetCurrentProcess(), target, 16);
    return true;
}

DWORD WINAPI QuietThread(LPVOID) { return 0; }

void Check(bool ok, const std::string& what) {
    (ok ? passed : failed)++;
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
}


}  // namespace

struct HostItem {
    DescribeFn describe = nullptr;
    RequestFn get = nullptr, set = nullptr;
};

HostItem FindItem(ItemFn item, u32 count, u32 id) {
    for (u32 i = 0; i < count; ++i) {
        HostItem h;
        item(i, &h.describe, &h.get, &h.set);
        host::Descriptor d{};
        h.describe(reinterpret_cast<u32*>(&d));
        if (d.id == id) return h;
    }
    return {};
}

// A token-guarded get: the token's length, the token, one payload word, the
// terminator, and room for the answer words.
i32 TokenGet(const HostItem& h, const char* tokenFile) {
    std::vector<u8> token;
    if (FILE* f = std::fopen(tokenFile, "rb")) {
        u8 buf[512];
        size_t n = std::fread(buf, 1, sizeof buf, f);
        token.assign(buf, buf + n);
        std::fclose(f);
    }
    std::vector<u8> block(4 + token.size() + 8 + 64, 0);
    u32 length = static_cast<u32>(token.size());
    std::memcpy(block.data(), &length, 4);
    std::memcpy(block.data() + 4, token.data(), token.size());
    u32 end = 0xFFFFFFFF;
    std::memcpy(block.data() + 4 + token.size() + 4, &end, 4);
    Request r;
    r.block = block.data();
    r.blockSize = static_cast<u32>(block.size());
    h.get(reinterpret_cast<ItemRequest*>(&r));
    return r.status;
}

int main(int argc, char** argv) {
    const char* dumpPath = nullptr;
    bool redirect = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dump") == 0 && i + 1 < argc) dumpPath = argv[i + 1];
        if (std::strcmp(argv[i], "--redirect-firmware-table") == 0) redirect = true;
    }
    if (redirect) Check(RedirectFirmwareTable(), "GetSystemFirmwareTable redirected to the virtual board");

    HMODULE plugin = LoadLibraryA("tweaklink32.dll");
    Check(plugin != nullptr, "tweaklink32.dll loads with dialhub.dll and PIOX.dll");
    if (!plugin) {
        std::printf("%d passed, %d failed\n", passed, failed + 1);
        return 1;
    }
    Check(GetProcAddress(plugin, "main") && GetProcAddress(plugin, "mainA") && GetProcAddress(plugin, "mainW"),
          "main, mainA and mainW are exported");
    using MainFn = void(__cdecl*)(u32, u32, u32, u32);
    reinterpret_cast<MainFn>(reinterpret_cast<void*>(GetProcAddress(plugin, "mainA")))(1, 2, 3, 4);

    HMODULE hub = GetModuleHandleA("dialhub.dll");
    auto count = reinterpret_cast<CountFn>(reinterpret_cast<void*>(GetProcAddress(hub, "DialhubItemCount")));
    auto item = reinterpret_cast<ItemFn>(reinterpret_cast<void*>(GetProcAddress(hub, "DialhubItem")));
    Check(count && item, "dialhub read-back interface");
    if (!count || !item) {
        std::printf("%d passed, %d failed\n", passed, failed);
        return 1;
    }
    u32 n = count();
    Check(n == 105, "items registered at load: " + std::to_string(n) + " of 105");

    // A thread started and ended in the process brings the plug-in's entry
    // point the thread attach and detach reasons: they build and register
    // nothing.
    HANDLE thread = CreateThread(nullptr, 0, QuietThread, nullptr, 0, nullptr);
    Check(thread && WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0, "a thread starts and ends");
    if (thread) CloseHandle(thread);
    Check(count() == n, "items registered after a thread's attach and detach: " + std::to_string(count()));

    std::set<void*> callbacks;
    std::vector<RequestFn> sets(n);
    std::vector<i32> values(n);
    FILE* dump = dumpPath ? std::fopen(dumpPath, "w") : nullptr;
    bool allAnswered = true;
    for (u32 i = 0; i < n; ++i) {
        DescribeFn describe = nullptr;
        RequestFn get = nullptr, set = nullptr;
        item(i, &describe, &get, &set);
        callbacks.insert(reinterpret_cast<void*>(describe));
        callbacks.insert(reinterpret_cast<void*>(get));
        callbacks.insert(reinterpret_cast<void*>(set));
        host::Descriptor d{};
        describe(reinterpret_cast<u32*>(&d));
        Request r;
        get(reinterpret_cast<ItemRequest*>(&r));
        allAnswered = allAnswered && r.status != -1;
        sets[i] = set;
        values[i] = r.value;
        if (dump) std::fprintf(dump, "%s\n", host::DescriptorLine(d, r.status, r.value).c_str());
    }
    if (dump) std::fclose(dump);
    Check(callbacks.size() == 3 * n, "every item has three distinct callbacks");
    Check(allAnswered, "every get stores a status");

    // Every item's set, with the value its get read and no action: the third
    // callback of each item runs and stores a status. (After the dump, so that
    // the descriptors and gets compared with the Linux build come first.)
    bool allSet = true;
    for (u32 i = 0; i < n; ++i) {
        Request r;
        r.value = values[i];
        r.action = 0;
        sets[i](reinterpret_cast<ItemRequest*>(&r));
        allSet = allSet && r.status != -1;
    }
    Check(allSet, "every set stores a status");

    // Sets whose results the script then reads at the board's registers, and
    // token-guarded gets with a good and a bad token.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--set") == 0 && i + 3 < argc) {
            u32 id = std::strtoul(argv[i + 1], nullptr, 0);
            HostItem h = FindItem(item, n, id);
            Request r;
            r.value = static_cast<i32>(std::strtol(argv[i + 2], nullptr, 0));
            r.action = std::strtoul(argv[i + 3], nullptr, 0);
            if (h.set) h.set(reinterpret_cast<ItemRequest*>(&r));
            Check(h.set && r.status == 1, std::string("set of ") + argv[i + 1] + " to " + argv[i + 2] + " answers STS_OK");
            i += 3;
        } else if (std::strcmp(argv[i], "--token-get") == 0 && i + 3 < argc) {
            u32 id = std::strtoul(argv[i + 1], nullptr, 0);
            HostItem h = FindItem(item, n, id);
            i32 expected = static_cast<i32>(std::strtol(argv[i + 3], nullptr, 0));
            i32 status = h.get ? TokenGet(h, argv[i + 2]) : -1;
            Check(status == expected, std::string("token-guarded get of ") + argv[i + 1] + " answers " + argv[i + 3] +
                                          " (got " + std::to_string(status) + ")");
            i += 3;
        }
    }

    std::printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
