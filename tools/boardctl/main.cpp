// boardctl: the virtual board's own console.
#include <cstdio>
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
