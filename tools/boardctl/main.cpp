// boardctl: the virtual board's own console.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "boardctl/command.h"
#include "common/board_session.h"
#include "common/cli.h"

namespace boardctl {

namespace {
std::vector<Setup>& Setups() {
    static std::vector<Setup> setups;
    return setups;
}
std::string boardDir, namedDir;
}  // namespace

Command::Command(Setup setup) { Setups().push_back(setup); }

const std::string& BoardDir() { return boardDir; }

// One board per run: every command of the run works on the same one.
vboard::Machine& OpenBoard() {
    static vboard::Machine* board = nullptr;
    if (!board) board = &vboard::Open(session::BoardFolder(namedDir));
    return *board;
}

unsigned long long ParseNumber(const std::string& text) { return cli::ParseNumber(text); }

nlohmann::json LoadProfile(const std::string& nameOrPath) {
    auto names = vboard::ProfileNames();
    std::error_code ec;
    if (nameOrPath.empty() || std::find(names.begin(), names.end(), nameOrPath) != names.end() ||
        std::filesystem::exists(nameOrPath, ec))
        return vboard::LoadProfile(nameOrPath);
    std::string close = cli::Closest(nameOrPath, names), list;
    for (auto& n : names) list += (list.empty() ? "" : ", ") + n;
    throw cli::UserError("no profile \"" + nameOrPath + "\"" + (close.empty() ? "" : " (did you mean " + close + "?)") +
                         "; the built-in profiles are: " + list + " (or name a JSON file)");
}

}  // namespace boardctl

int main(int argc, char** argv) {
    CLI::App app{"boardctl: the virtual board's console"};
    app.require_subcommand(1);
    cli::Setup(app, "boardctl").wrapText = true;
    std::string board;
    app.add_option("--board", board, "board state directory (default: $VBOARD_DIR or ~/.vboard)");
    app.parse_complete_callback([&] {
        boardctl::namedDir = board;
        boardctl::boardDir = board.empty() ? vboard::DefaultStateDir() : board;
    });
    for (auto setup : boardctl::Setups()) setup(app);
    return cli::Run(app, argc, argv, nullptr);
}
