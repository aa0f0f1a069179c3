// Windows test host for flashpilot32.dll / flashpilot64.dll: binds every
// exported variable and function by name, as the maker's update host does,
// then validates and writes a capsule on the virtual board behind PIOX.dll.
//
//   flash_host_test CAPSULE [READBACK]
// prints one line per check and closes with "N passed, N failed". READBACK
// (x64 only) receives the installed image that UPDX_get_bios_image returns.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "flashpilot/interface.h"

namespace {

// Check adds to these two counters, and the closing tally and exit status come from them.
int passed = 0, failed = 0;
int progressReports = 0;
u32 lastCommand = 0;

// The conditional yields the counter itself, so one increment serves both outcomes. A failed check
// doesn't end the run; callers that can't continue must test the condition again and return.
void Check(bool ok, const std::string& what) {
    (ok ? passed : failed)++;
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
}

// Bind looks names up in this module, so main sets it before the first Bind.
HMODULE library;

// T may be a variable's type or a function type. For a variable the result is the address inside
// the DLL, so a write through it changes the DLL's own copy.
template <class T>
T* Bind(const char* name) {
    auto* p = reinterpret_cast<T*>(reinterpret_cast<void*>(GetProcAddress(library, name)));
    // Only a missing export is reported here; the caller still receives null and must test it.
    if (!p) Check(false, std::string("export ") + name);
    return p;
}

void Progress(FlashProgress* record) {
    ++progressReports;
    lastCommand = record->command;
}

struct Text {
    const char* name;
    // Bytes compared, padding included; the value must not be longer than this.
    u32 width;
    const char* value;
};
struct Word {
    const char* name;
    u32 value;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("usage: flash_host_test CAPSULE [READBACK]\n0 passed, 1 failed\n");
        return 2;
    }
#if defined(_WIN64)
    const char* file = "flashpilot64.dll";
#else
    const char* file = "flashpilot32.dll";
#endif
    library = LoadLibraryA(file);
    Check(library != nullptr, std::string(file) + " loads with PIOX.dll");
    if (!library) {
        std::printf("%d passed, %d failed\n", passed, failed);
        return 1;
    }

    // The configuration block, bound by name: widths and values.
    const Text texts[] = {{"UPDX_mb", 32, "TALON-Z9-MINI-PLAY-WIFI"}, {"UPDX_customer", 8, "VORN"},
                          {"UPDX_major_version", 4, "10"},           {"UPDX_minor_version", 4, "67"},
                          {"UPDX_date", 12, "06/19/2025"},           {"UPDX_Model_String", 32, "TALON Z9 MINI PLAY WIFI"}};
    for (const Text& t : texts) {
        const char* p = Bind<const char>(t.name);
        if (!p) continue;
        // The zero fill supplies the expected padding: "VORN" in a width of 8 must be followed by
        // four zero bytes.
        std::vector<char> expected(t.width, 0);
        std::memcpy(expected.data(), t.value, std::strlen(t.value));
        Check(std::memcmp(p, expected.data(), t.width) == 0, std::string(t.name) + " = \"" + t.value + "\", NUL-padded");
    }
    // These are the values right after loading, so they are compared before any call and before
    // UPDX_caller_id is overwritten below.
    const Word words[] = {{"UPDX_hardware_compatible_version", 8}, {"UPDX_flash_size", 0x2000000},
                          {"UPDX_caller_id", 0xFFFFFFFF},          {"UPDX_systemflag", 6},
                          {"UPDX_pmbase", 0x800},                  {"UPDX_A_S5_Pkg", 5},
                          {"UPDX_logo", 1},                        {"UPDX_product", 0},
                          {"UPDX_boot_block_version", 0},          {"UPDX_block_count", 0},
                          {"UPDX_pe_major", 0},                    {"UPDX_pe_minor", 0}};
    for (const Word& w : words) {
        const u32* p = Bind<const u32>(w.name);
        if (p) Check(*p == w.value, std::string(w.name) + " = " + std::to_string(w.value));
    }
    char* message = Bind<char>("UPDX_message");
    u32* callerId = Bind<u32>("UPDX_caller_id");
    u32* blockCount = Bind<u32>("UPDX_block_count");
    using ImageFn = u32 (*)(u8*, HostCallback, u32);
    using GetFn = u32 (*)(u8*, u32*);
    using VersionFn = u32 (*)();
    using ToolFn = u32 (*)(u32, u32, uintptr_t, uintptr_t);
    // Bind adds the pointer itself, so the pointer is stripped from each function type first.
    auto check = Bind<std::remove_pointer_t<ImageFn>>("UPDX_check_bios_image");
    auto update = Bind<std::remove_pointer_t<ImageFn>>("UPDX_update_bios_firmware");
    auto getImage = Bind<std::remove_pointer_t<GetFn>>("UPDX_get_bios_image");
    auto version = Bind<std::remove_pointer_t<VersionFn>>("UPDX_check_bios_sw_version");
    auto tool = Bind<std::remove_pointer_t<ToolFn>>("UPDX_tool_support");
    // Bind has already counted each missing export as a failure, so the tally printed here is
    // never clean.
    if (!message || !callerId || !blockCount || !check || !update || !getImage || !version || !tool) {
        std::printf("%d passed, %d failed\n", passed, failed);
        return 1;
    }
    Check(version() == 4, "UPDX_check_bios_sw_version answers 4");
    Check(tool(0, 0, 1, 0) == UPDX_E_DRIVER && tool(0, 0, 1, 1) == UPDX_E_UNSUPPORTED, "UPDX_tool_support never succeeds");

    FILE* f = std::fopen(argv[1], "rb");
    std::vector<u8> capsule;
    if (f) {
        u8 chunk[65536];
        // A file that didn't open leaves the capsule empty, which the size check below catches.
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) capsule.insert(capsule.end(), chunk, chunk + n);
        std::fclose(f);
    }
    // The minimum is the 0x2000000 bytes of UPDX_flash_size plus 0x1000. The DLL's functions get a
    // pointer without a length, so the size has to be settled before they are called.
    Check(capsule.size() >= 0x2001000, "capsule read: " + std::to_string(capsule.size()) + " bytes");
    if (capsule.size() < 0x2001000) {
        std::printf("%d passed, %d failed\n", passed, failed);
        return 1;
    }

    *callerId = 0x0100;
    auto callback = reinterpret_cast<HostCallback>(&Progress);
    u32 result = check(capsule.data(), callback, 0);
    Check(result == UPDX_OK, "validation answers 0 (got 0x" + std::to_string(result) + ")");
    // The comparison is exact, so the spelling and the trailing space belong to the expected text.
    Check(std::strcmp(message, "Image validation sucessfully completed. ") == 0, std::string("message: ") + message);
    // Copied now because the update is expected to bring the exported counter down to 0.
    u32 blocks = *blockCount;
    Check(blocks > 0, "validation counts the blocks to write: " + std::to_string(blocks));

    // Validation was given the same callback, so the count restarts to cover the update alone.
    progressReports = 0;
    result = update(capsule.data(), callback, 0);
    Check(result == UPDX_OK, "update answers 0");
    Check(std::strcmp(message, "BIOS update successfully completed. ") == 0, std::string("message: ") + message);
    Check(*blockCount == 0, "the block counter ends at 0");
    // Strictly more reports than blocks are required: 10 blocks need at least 11.
    Check(progressReports > static_cast<int>(blocks), "progress reached the host's callback " + std::to_string(progressReports) +
                                                           " times through SEG32_CALLBACK");
    Check(lastCommand == 0x24, "the last progress report is the end command");

    std::vector<u8> image(0x2000000);
    // Passed by address; both builds expect it to hold 0x2000000 afterwards.
    u32 size = static_cast<u32>(image.size());
    result = getImage(image.data(), &size);
#if defined(_WIN64)
    Check(result == UPDX_OK && size == 0x2000000, "UPDX_get_bios_image reads the whole flash");
    if (argc > 2 && result == UPDX_OK) {
        FILE* out = std::fopen(argv[2], "wb");
        // A failed open short-circuits to a failed check, so fwrite never receives a null stream.
        Check(out && std::fwrite(image.data(), 1, size, out) == size, std::string("image written to ") + argv[2]);
        if (out) std::fclose(out);
    }
#else
    Check(result == UPDX_E_DRIVER && size == 0x2000000, "UPDX_get_bios_image of the ia32 build answers UPDX_E_DRIVER");
#endif
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
