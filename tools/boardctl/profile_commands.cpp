// The board's profile: which processor sits in the socket and which variant of
// the board this is.
#include <cstdio>
#include <iostream>

#include "boardctl/command.h"

namespace {

void Setup(CLI::App& app) {
    // The callback captures nothing and runs while the arguments are parsed, after Setup has
    // returned, so the variables the options fill must be static.
    static std::string name;
    static bool keep = false;
    auto* profile = app.add_subcommand("profile", "show the board's profile, or rebuild the board from another one");
    profile->add_option("name", name, "built-in profile (see 'boardctl profiles') or JSON file");
    profile->add_flag("--merge", keep, "merge the profile over the current one instead of over the default");
    profile->callback([] {
        vboard::Machine& m = boardctl::OpenBoard();
        if (name.empty()) {
            std::cout << m.Profile().dump(2) << "\n";
            return;
        }
        // Without --merge, the result of LoadProfile is used as it is. The current profile is read
        // here, before InitStateDir rebuilds the directory it came from.
        nlohmann::json next = keep ? vboard::MergeProfile(m.Profile(), boardctl::LoadProfile(name)) : boardctl::LoadProfile(name);
        vboard::InitStateDir(boardctl::BoardDir(), next);
        vboard::Open(boardctl::BoardDir());
        std::printf("board state %s rebuilt from profile %s\n", boardctl::BoardDir().c_str(), name.c_str());
    });
}

}  // namespace

BOARDCTL_COMMANDS(Setup);
