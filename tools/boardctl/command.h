// boardctl's subcommands are contributed by the units of this folder, one unit
// per part of the board: each registers a function that adds its subcommands
// (with callbacks) to the application.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

#include "machine/machine.h"

namespace boardctl {

using Setup = void (*)(CLI::App& app);

struct Command {
    Command(Setup setup);
};
#define BOARDCTL_COMMANDS(FN) static ::boardctl::Command boardctlCommand_##FN(FN)

// The state directory named by --board (or the default one).
const std::string& BoardDir();
// Opens the board of that directory; changes are saved when the tool ends.
vboard::Machine& OpenBoard();

// A built-in profile by name, or a JSON file; an unknown name is refused with
// the closest built-in one and the list.
nlohmann::json LoadProfile(const std::string& nameOrPath);

// Parses a number written in C notation (0x1F, 31).
unsigned long long ParseNumber(const std::string& text);

}  // namespace boardctl
