// Board states, profiles, faults and the generic device view.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <iostream>

#include "boardctl/command.h"
#include "common/cli.h"
#include "machine/board_access.h"

namespace {

// The faults the board's devices and firmware services act on.
const char* const FAULTS[] = {
    "ec1.dead", "ec2.dead", "ec1.busy", "ec2.busy", "ec1.slow", "ec2.slow", "ecVrm.ignoreCommands",
    "lock.hold", "lock.holdForever", "lock.enableNever", "lock.contend", "smu.noAnswer",
    "smbus.0.nack", "smbus.1.nack", "smbus.0.hang", "smbus.1.hang", "smbus.0.semaphoreDenied",
    "smbus.1.semaphoreDenied", "pt21.busy", "pt21.emptyWindow", "pt21.wrongId", "token.unavailable",
    "variables.unavailable", "variables.unreadable", "variables.error", "secureFlash.unavailable",
    "secureFlash.refusePiece", "secureFlash.refuseMethod", "flashService.unavailable", "flash.badBlock",
    "flash.flipOnce", "flash.powerLossAfter", "memory.mapFails", "memory.allocFails", "memory.mapFailsAt",
    "memory.allocFailsSize", "memory.allocAbove4G", "variables.oversizeAnswer", "flash.dropWrite",
};

void CheckFault(const std::string& name) {
    std::vector<std::string> names(std::begin(FAULTS), std::end(FAULTS));
    if (std::find(names.begin(), names.end(), name) != names.end()) return;
    std::string close = cli::Closest(name, names), list;
    for (auto& n : names) list += (list.empty() ? "" : ", ") + n;
    throw cli::UserError("no fault \"" + name + "\"" + (close.empty() ? "" : " (did you mean " + close + "?)") +
                         "; the faults are: " + list);
}

// A fault's value: JSON (true, 3, "name", [1, 2]), or a number in C notation.
nlohmann::json FaultValue(const std::string& text) {
    if (text.empty()) return true;
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
    }
    try {
        return cli::ParseNumber(text);
    } catch (const cli::UserError&) {
        throw cli::UserError("fault value \"" + text + "\" is neither JSON (true, 3, \"name\") nor a number (0x1000)");
    }
}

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
            if (!m.Faults().contains(faultName)) CheckFault(faultName);
            m.MutableFaults().erase(faultName);
        } else {
            CheckFault(faultName);
            m.MutableFaults()[faultName] = FaultValue(faultValue);
        }
        m.Touch();
    });
}

}  // namespace

BOARDCTL_COMMANDS(Setup);
