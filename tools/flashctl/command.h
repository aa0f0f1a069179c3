// flashctl, the update host: its subcommands are contributed by the units of
// this folder (each registers a function that adds its subcommands to the
// application), and all of them reach the update library loaded here.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "common/cli.h"
#include "common/firmware_identity.h"
#include "flashpilot/interface.h"

namespace flashctl {

using u8 = std::uint8_t;
using u32 = std::uint32_t;

// The update library's exports (flashpilot/interface.h), bound by name.
struct Library {
    decltype(&UPDX_update_bios_firmware) update = nullptr;
    decltype(&UPDX_check_bios_image) check = nullptr;
    decltype(&UPDX_get_bios_image) get = nullptr;
    decltype(&UPDX_check_bios_sw_version) swVersion = nullptr;
    decltype(&UPDX_platform_specific_update_pre_check) preCheck = nullptr;
    decltype(&UPDX_tool_support) toolSupport = nullptr;
    u32* callerId = nullptr;
    u32* blockCount = nullptr;
    char* message = nullptr;
    // Any other export (the configuration variables), or nullptr.
    void* Symbol(const char* name) const;
};

using Setup = void (*)(CLI::App& app);
struct Command {
    Command(Setup setup);
};
#define FLASHCTL_COMMANDS(FN) static ::flashctl::Command flashctlCommand_##FN(FN)

// "0x0000ABCD" and a NUL-terminated text of at most `width` bytes.
using cli::HexWord;
using firmware::Text;

// The board state directory (--board; empty: the default one), and opening it.
const std::string& BoardDir();
void OpenBoard();
// Opens the board, then loads the library (--library, else the one next to
// this program); throws when a name is missing.
Library& Lib();
// --json: print one JSON object instead of text.
bool Json();

// Thrown by a command whose library call failed once it has printed the
// result: the board state is still saved and flashctl exits with `status`.
using Failed = cli::Reported;

// "UPDX_OK", "UPDX_E_DRIVER", ... or "unknown".
const char* ResultName(u32 code);
// A number in C notation (0x1F, 31).
unsigned long long ParseNumber(const std::string& text);

}  // namespace flashctl
