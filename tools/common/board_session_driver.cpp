/*
 * Reaches the machine through PIOX.dll, looking up its functions by name at run time. Driver finds
 * or loads the library, DriverFunction takes entry points from it, and InstalledFlash uses two of
 * them to copy the flash chip out of its memory window. Describe combines the library's file
 * details, the processor and the identity found in that copy. No board is held open between calls;
 * Open only rejects a directory.
 */
#include "common/board_session.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "common/cli.h"
#include "common/firmware_identity.h"
#include "common/processor_brand.h"
#include "common/system.h"
#include "layout/flash_map.h"
#include "seam/platform.h"

namespace session {

namespace {

namespace fm = vboard::flashmap;
constexpr u32 FLASH_SIZE = fm::FLASH_SIZE;
// The chip's memory windows: the whole chip high above 4 GB for a 64-bit
// process, the upper 16 MB just below 4 GB for a 32-bit one.
#if defined(_WIN64)
constexpr PhysAddr FLASH_WINDOW = fm::FLASH_FULL_VIEW_BASE;
constexpr u32 WINDOW_FIRST = 0, WINDOW_SIZE = FLASH_SIZE;
#else
// A 32-bit process sees only part of the chip. WINDOW_FIRST is where that part belongs in the full
// image, and InstalledFlash uses it as the offset to copy to.
constexpr PhysAddr FLASH_WINDOW = fm::FLASH_LOW_VIEW_BASE;
constexpr u32 WINDOW_FIRST = fm::FLASH_LOW_VIEW_FIRST, WINDOW_SIZE = fm::FLASH_LOW_VIEW_SIZE;
#endif

// The driver library beside the tool: the one the products imported, or,
// before they are loaded, the same file by its full path.
HMODULE Driver() {
    // Static, so a library loaded here stays loaded for later calls. GetModuleHandleA adds no
    // reference of its own, so the returned handle relies on this object or on whoever loaded the
    // library earlier.
    static sys::Module own;
    if (HMODULE piox = GetModuleHandleA("PIOX.dll")) return piox;
    if (!own.Loaded()) own.Load(sys::ExecutableDir() + "\\PIOX.dll", "the driver library");
    return static_cast<HMODULE>(GetModuleHandleA("PIOX.dll"));
}

template <class Fn>
Fn DriverFunction(const char* name) {
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(Driver(), name)));
    if (!fn) throw cli::UserError(std::string("PIOX.dll has no ") + name);
    return fn;
}

// Looks in one string block only. A key that is absent there gives an empty string, which Describe
// leaves out of the driver's text.
std::string VersionString(const std::vector<char>& info, const char* key) {
    char* text = nullptr;
    UINT length = 0;
    std::string path = std::string("\\StringFileInfo\\040904B0\\") + key;
    if (!VerQueryValueA(info.data(), path.c_str(), reinterpret_cast<void**>(&text), &length) || !text) return "";
    // The text is cut at its first NUL but never read past the reported length.
    return std::string(text, strnlen(text, length));
}

}  // namespace

void Open(const std::string& dir) {
    if (!dir.empty())
        throw cli::UserError("--board names a state directory of the virtual board; on Windows the tool talks to "
                             "the machine through the PIOX.dll beside it (the test stand-in takes its board from "
                             "VBOARD_DIR)");
}

std::vector<std::string> TraceLines() {
    throw cli::UserError("the plug-in's trace goes to OutputDebugStringA on Windows; a debugger or a debug-output "
                         "viewer shows it");
}

std::vector<std::uint8_t> InstalledFlash() {
    using MapFn = void*(PLATFORM_API*)(PhysAddr, u32, Handle*);
    using UnmapFn = i32(PLATFORM_API*)(Handle, void*);
    auto map = DriverFunction<MapFn>("MapPhysToLin");
    auto unmap = DriverFunction<UnmapFn>("UnmapPhysicalMemory");
    Handle mapping = nullptr;
    auto* view = static_cast<const std::uint8_t*>(map(FLASH_WINDOW, WINDOW_SIZE, &mapping));
    if (!view) throw cli::UserError("the driver cannot map the flash chip's memory window");
    // The image is always full size and starts as erased bytes. In a 32-bit process the copy fills
    // it from WINDOW_FIRST on, and the part below keeps 0xFF.
    std::vector<std::uint8_t> flash(FLASH_SIZE, 0xFF);
    std::memcpy(flash.data() + WINDOW_FIRST, view, WINDOW_SIZE);
    // The view is released only after the copy, so the returned vector does not depend on the
    // mapping.
    unmap(mapping, const_cast<std::uint8_t*>(view));
    return flash;
}

SignatureNote JudgeSignature(const std::vector<std::uint8_t>&) {
    return {"checked by the board's firmware when the capsule is validated", false};
}

Machine Describe() {
    Machine m;
    HMODULE piox = Driver();
    char path[MAX_PATH * 2] = {};
    DWORD n = GetModuleFileNameA(piox, path, sizeof path);
    // When the path does not fit, GetModuleFileNameA returns the buffer size. The driver's name is
    // then left empty instead of showing a cut-off path.
    m.driver = std::string(path, n < sizeof path ? n : 0);
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    std::vector<char> info(size ? size : 1);
    if (size && GetFileVersionInfoA(path, 0, size, info.data())) {
        std::string description = VersionString(info, "FileDescription");
        std::string version = VersionString(info, "FileVersion");
        if (!description.empty() || !version.empty()) m.driver += " (" + description + (version.empty() ? "" : " " + version) + ")";
    }
    // Only the test stand-in serves the virtual board's own firmware tables.
    m.isVirtual = GetProcAddress(piox, "VBoardGetSystemFirmwareTable") != nullptr;
    m.processor = ProcessorBrand();
    // A driver that cannot show the flash still names itself and the
    // processor; the board then goes unnamed.
    firmware::Identity id;
    try {
        std::vector<std::uint8_t> flash = InstalledFlash();
        id = firmware::IdentityOf(flash.data());
    } catch (const std::exception&) {
    }
    // Without an identity the tag stays empty, which MachineText reports as "no firmware identity
    // found".
    m.boardTag = id.found ? id.boardTag : "";
    m.model = id.model;
    m.firmware = id.found ? id.Version() : "";
    return m;
}

void Announce() {
    // Returns before Describe, so JSON output does not load the driver or read the flash just for
    // this message.
    if (cli::Global().json) return;
    Machine m = Describe();
    std::fprintf(stderr, "%s: %s\n", cli::Tool().c_str(), MachineText(m).c_str());
}

}  // namespace session
