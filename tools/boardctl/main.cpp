// boardctl: the virtual board's own console: create and reset board states,
// show the board, inject faults.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "machine/machine.h"

int main(int argc, char** argv) {
    CLI::App app{"boardctl: the virtual board's console"};
    app.require_subcommand(1);
    std::string board;
    app.add_option("--board", board, "board state directory (default: $VBOARD_DIR or ~/.vboard)");

    std::string profile = "default";
    auto* init = app.add_subcommand("init", "create (or recreate) a board state from a profile");
    init->add_option("--profile", profile, "built-in profile name or JSON file");
    auto* reset = app.add_subcommand("reset", "reset the board state to its profile's defaults");
    auto* profiles = app.add_subcommand("profiles", "list the built-in profiles");

    std::string device;
    auto* show = app.add_subcommand("show", "show the board's devices and state as JSON");
    show->add_option("device", device, "one device");

    std::string faultName, faultValue;
    bool clear = false;
    auto* fault = app.add_subcommand("fault", "set, clear or list faults");
    fault->add_option("name", faultName, "fault name (for example ec1.dead)");
    fault->add_option("value", faultValue, "JSON value (default true)");
    fault->add_flag("--clear", clear, "clear the fault (all faults without a name)");

    CLI11_PARSE(app, argc, argv);
    try {
        std::string dir = board.empty() ? vboard::DefaultStateDir() : board;
        if (*init) {
            vboard::InitStateDir(dir, vboard::LoadProfile(profile));
            std::printf("board state %s created from profile %s\n", dir.c_str(), profile.c_str());
            return 0;
        }
        if (*profiles) {
            for (auto& n : vboard::ProfileNames()) std::printf("%s\n", n.c_str());
            return 0;
        }
        vboard::Machine& m = vboard::Open(dir);
        if (*reset) {
            nlohmann::json p = m.Profile();
            vboard::InitStateDir(dir, p);
            vboard::Open(dir);
            std::printf("board state %s reset\n", dir.c_str());
            return 0;
        }
        if (*show) {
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
            return 0;
        }
        if (*fault) {
            if (faultName.empty()) {
                if (clear) m.MutableFaults() = nlohmann::json::object();
                std::cout << m.Faults().dump(2) << "\n";
            } else if (clear) {
                m.MutableFaults().erase(faultName);
            } else {
                m.MutableFaults()[faultName] = faultValue.empty() ? nlohmann::json(true) : nlohmann::json::parse(faultValue);
            }
            m.Touch();
            vboard::Save();
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "boardctl: %s\n", e.what());
        return 1;
    }
    return 0;
}
