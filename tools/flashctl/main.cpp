// flashctl: the update host. Loads the update library over the virtual board
// and runs the subcommands its units contribute.
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "common/board_session.h"
#include "common/cli.h"
#include "common/system.h"
#include "flashctl/command.h"
#include "flashpilot/interface.h"

namespace flashctl {

namespace {

// A function-local static is built on first use. The Command objects of other units call this
// during static initialization, whose order across units is unspecified, so a plain global might
// not exist yet.
std::vector<Setup>& Setups() {
    static std::vector<Setup> setups;
    return setups;
}
std::string boardDir;
std::string libraryPath;
Library library;

sys::Module module;

std::string DefaultLibrary() { return sys::ExecutableDir() + "/" + sys::UpdateLibraryFile(sizeof(void*) == 8 ? 64 : 32); }

// Serves functions and variables alike: for a variable such as UPDX_caller_id the slot receives
// its address, so reads and writes through it reach the library's own copy.
template <class T>
void Bind(T& slot, const char* name) {
    slot = reinterpret_cast<T>(module.Symbol(name));
    if (!slot) throw std::runtime_error(std::string("the update library has no ") + name);
}

}  // namespace

Command::Command(Setup setup) { Setups().push_back(setup); }

void* Library::Symbol(const char* name) const { return module.Symbol(name); }

const std::string& BoardDir() { return boardDir; }

void OpenBoard() { session::Open(boardDir); }

Library& Lib() {
    // The loaded module marks the work as done, so later calls neither reopen the board nor bind
    // again.
    if (module.Loaded()) return library;
    OpenBoard();
    module.Load(libraryPath.empty() ? DefaultLibrary() : libraryPath, "the update library");
    Bind(library.update, "UPDX_update_bios_firmware");
    Bind(library.check, "UPDX_check_bios_image");
    Bind(library.get, "UPDX_get_bios_image");
    Bind(library.swVersion, "UPDX_check_bios_sw_version");
    Bind(library.preCheck, "UPDX_platform_specific_update_pre_check");
    Bind(library.toolSupport, "UPDX_tool_support");
    Bind(library.callerId, "UPDX_caller_id");
    Bind(library.blockCount, "UPDX_block_count");
    Bind(library.message, "UPDX_message");
    // Reached only when every name above was found, since Bind throws on the first one missing.
    session::Announce();
    return library;
}

bool Json() { return cli::Global().json; }

const char* ResultName(u32 code) {
    for (const auto& row : UPDX_RESULT_NAMES)
        if (row.value == code) return row.name;
    return "unknown";
}

unsigned long long ParseNumber(const std::string& text) { return cli::ParseNumber(text); }

}  // namespace flashctl

int main(int argc, char** argv) {
    CLI::App app{"flashctl: validates, writes and reads the board's firmware through the update library"};
    app.require_subcommand(1);
    cli::Setup(app, "flashctl");
    std::string board;
    app.add_option("--board", board, "board state directory (default: $VBOARD_DIR or ~/.vboard)");
    app.add_option("--library", flashctl::libraryPath, "update library to load (default: the one next to flashctl)");
    // Runs after parsing but ahead of the chosen subcommand's callback, so OpenBoard sees the
    // directory. Without --board the string stays empty, which selects the default.
    app.parse_complete_callback([&] { flashctl::boardDir = board; });
    // Static initialization has already filled the list; its order, and so that of the
    // subcommands, can change with link order.
    for (auto setup : flashctl::Setups()) setup(app);
    return cli::Run(app, argc, argv, nullptr);
}
