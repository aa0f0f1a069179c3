// Board states, profiles, faults and the generic device view.
#include <cstdio>
#include <iostream>

#include "boardctl/command.h"
#include "machine/board_access.h"

namespace {

void Setup(CLI::App& app) {
    static std::string profile = "default";
    auto* init = app.add_subcommand("init", "create (or recreate) a board state from a profile");
    init->add_option("--profile", profile, "built-in profile name or JSON file");
    init->callback([] {
        vboard::InitStateDir(boardctl::BoardDir(), vboard::LoadProfile(profile));
        std::printf("board state %s created from profile %s\n", boardctl::BoardDir().c_str(), profile.c_str());
    });

    auto* reset = app.add_subcommand("reset", "reset the board state to its profile's defaults");
    reset->callback([] {
        // A damaged state cannot name its profile: the board starts over from
        // the default one, and says so.
        nlohmann::json p;
        std::string note;
        try {
            p = boardctl::OpenBoard().Profile();
        } catch (const vboard::StateError& e) {
            if (std::string(e.what()).find(" is in use by ") != std::string::npos) throw;
            p = vboard::LoadProfile("default");
            note = " from the default profile (the old state could not be read)";
        }
        vboard::InitStateDir(boardctl::BoardDir(), p);
        vboard::Open(boardctl::BoardDir());
        std::printf("board state %s reset%s\n", boardctl::BoardDir().c_str(), note.c_str());
    });

    auto* profiles = app.add_subcommand("profiles", "list the built-in profiles");
    profiles->callback([] {
        for (auto& n : vboard::ProfileNames()) std::printf("%s\n", n.c_str());
    });

    static std::string device;
    auto* show = app.add_subcommand("show", "show the board's devices and state as JSON");
    show->add_option("device", device, "one device");
    show->callback([] {
        vboard::Machine& m = boardctl::OpenBoard();
        nlohmann::json out = nlohmann::json::object();
        for (auto& d : m.Devices()) {
            if (!device.empty() && device != d->Name()) continue;
            out[d->Name()] = d->Show();
        }
        if (device.empty()) {
            out["faults"] = m.Faults();
            out["profile"] = m.Profile().value("name", "");
        } else if (out.empty()) {
            throw std::runtime_error("no device " + device);
        }
        std::cout << out.dump(2) << "\n";
    });

    static std::string faultName, faultValue;
    static bool clear = false;
    auto* fault = app.add_subcommand("fault", "set, clear or list faults (names: see the README)");
    fault->add_option("name", faultName, "fault name (for example ec1.dead)");
    fault->add_option("value", faultValue, "JSON value (default true)");
    fault->add_flag("--clear", clear, "clear the fault (all faults without a name)");
    fault->callback([] {
        vboard::Machine& m = boardctl::OpenBoard();
        if (faultName.empty()) {
            if (clear) m.MutableFaults() = nlohmann::json::object();
            std::cout << m.Faults().dump(2) << "\n";
        } else if (clear) {
            m.MutableFaults().erase(faultName);
        } else {
            m.MutableFaults()[faultName] =
                faultValue.empty() ? nlohmann::json(true) : nlohmann::json::parse(faultValue);
        }
        m.Touch();
    });
}

}  // namespace

BOARDCTL_COMMANDS(Setup);
