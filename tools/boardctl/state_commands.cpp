// Board states, profiles, faults and the generic device view.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <iostream>

#include "boardctl/command.h"
#include "common/cli.h"
#include "machine/board_access.h"

namespace {

// The catalogue row of a fault the user named, or a UserError with the names
// there are and the closest one.
const vboard::FaultInfo& CheckFault(const std::string& name) {
    // The reference is to the catalogue's own entry, which lets callers keep it while they parse
    // and check the value.
    if (const vboard::FaultInfo* fault = vboard::FindFault(name)) return *fault;
    std::vector<std::string> names;
    for (const auto& f : vboard::FAULT_CATALOGUE) names.emplace_back(f.name);
    std::string close = cli::Closest(name, names), list;
    for (auto& n : names) list += (list.empty() ? "" : ", ") + n;
    throw cli::UserError("no fault \"" + name + "\"" + (close.empty() ? "" : " (did you mean " + close + "?)") +
                         "; the faults are: " + list);
}

// Characters of a UTF-8 text, for lining up columns ("µs" is two bytes).
size_t Columns(std::string_view text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so each character counts
    // once, at its first byte: "µs" is the bytes C2 B5 73 and counts as 2.
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The catalogue as `fault --help` and `fault --list` show it: name, value, effect.
std::string CatalogueText() {
    // The first pass finds the widest name and value form, the second pads each row to them.
    size_t width = 0, formWidth = 0;
    for (const auto& f : vboard::FAULT_CATALOGUE) {
        width = std::max(width, Columns(f.name));
        formWidth = std::max(formWidth, Columns(vboard::FaultValueForm(f.kind)));
    }
    std::string text;
    for (const auto& f : vboard::FAULT_CATALOGUE) {
        std::string name(f.name), form(vboard::FaultValueForm(f.kind));
        // The widths come from the same rows, so the subtraction cannot go below zero and wrap.
        // With a width of 10, a name of 8 characters gets 4 spaces, and the widest name still gets
        // 2.
        text += "  " + name + std::string(width - Columns(name) + 2, ' ') + form +
                std::string(formWidth - Columns(form) + 2, ' ') + std::string(f.effect) + "\n";
    }
    return text;
}

nlohmann::json CatalogueJson() {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& f : vboard::FAULT_CATALOGUE)
        out.push_back({{"name", f.name},
                       {"value", vboard::FaultValueForm(f.kind)},
                       {"example", vboard::FaultValueExample(f.kind)},
                       {"effect", f.effect}});
    return out;
}

// A fault's value: JSON (true, 3, "name", [1, 2]), a number in C notation, or
// for a fault that takes a name, the name as it stands.
nlohmann::json FaultValue(const std::string& text, const vboard::FaultInfo& fault) {
    // No value on the command line means the fault is simply switched on.
    if (text.empty()) return true;
    try {
        // JSON is tried first, so 3 and true keep their JSON types. 0x1000 is not valid JSON and
        // falls through to ParseNumber; a bare word fails both and reaches the last test.
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
    }
    try {
        return cli::ParseNumber(text);
    } catch (const cli::UserError&) {
    }
    // An unquoted word is accepted only if the fault itself would take it as a string, so a
    // mistyped number does not slip in as a name.
    if (vboard::FaultValueProblem(fault, nlohmann::json(text)).empty()) return text;
    throw cli::UserError("fault value \"" + text + "\" is neither JSON (true, 3, \"name\") nor a number (0x1000)");
}

void Setup(CLI::App& app) {
    static std::string profile = "default";
    auto* init = app.add_subcommand("init", "create (or recreate) a board state from a profile");
    init->add_option("--profile", profile, "built-in profile name or JSON file");
    init->callback([] {
        // The old board is not opened first, so init also works where there is no state or a
        // damaged one. The profile is loaded before InitStateDir is entered, so a profile that
        // fails to load leaves the existing state alone.
        vboard::InitStateDir(boardctl::BoardDir(), boardctl::LoadProfile(profile));
        std::printf("board state %s created from profile %s\n", boardctl::BoardDir().c_str(), profile.c_str());
    });

    auto* reset = app.add_subcommand("reset", "reset the board state to its profile's defaults");
    reset->callback([] {
        // A damaged state cannot name its profile: the board starts over from
        // the default one, and says so.
        nlohmann::json p;
        std::string note;
        try {
            // The profile is copied into p, because the directory it was read from is rebuilt
            // below.
            p = boardctl::OpenBoard().Profile();
        } catch (const vboard::StateError& e) {
            // A board held by another process also arrives as a StateError, but its state is not
            // damaged, and resetting it would pull it from under that process. The two cases are
            // told apart by this message text alone, so its wording must stay in step with the
            // code that throws it.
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
            // No device had the given name. Without a name, out is never empty here, because the
            // faults and the profile name have been added.
            throw std::runtime_error("no device " + device);
        }
        std::cout << out.dump(2) << "\n";
    });

    static std::string faultName, faultValue;
    static bool clear = false, list = false;
    auto* fault = app.add_subcommand("fault", "set, clear or list faults");
    fault->add_option("name", faultName, "fault name (for example ec1.dead)");
    fault->add_option("value", faultValue, "JSON value (default true)");
    fault->add_flag("--clear", clear, "clear the fault (all faults without a name)");
    fault->add_flag("--list", list, "list the faults the board knows (name, value, effect)");
    // The text is built when the commands are registered, from the catalogue alone, so the help
    // needs no board.
    fault->footer("Faults (name, value, effect):\n" + CatalogueText());
    fault->callback([] {
        // Listing is handled before OpenBoard, so it neither needs a board nor creates one.
        if (list) {
            if (!faultName.empty() || clear) throw cli::UserError("--list takes no fault name and no --clear");
            if (cli::Global().json)
                std::cout << CatalogueJson().dump(2) << "\n";
            else
                std::cout << CatalogueText();
            return;
        }
        vboard::Machine& m = boardctl::OpenBoard();
        // Without a name the command prints the faults that are set; with --clear it empties them
        // first and so prints {}.
        if (faultName.empty()) {
            if (clear) m.MutableFaults() = nlohmann::json::object();
            std::cout << m.Faults().dump(2) << "\n";
        } else if (clear) {
            // A fault that is set can be cleared even if the catalogue does not know its name.
            // CheckFault is called only for its error: a known fault that is not set passes, and
            // erase then does nothing.
            if (!m.Faults().contains(faultName)) CheckFault(faultName);
            m.MutableFaults().erase(faultName);
        } else {
            const vboard::FaultInfo& info = CheckFault(faultName);
            nlohmann::json value = FaultValue(faultValue, info);
            // The value is checked before it is stored, so a rejected one leaves the faults as
            // they were.
            if (std::string wrong = vboard::FaultValueProblem(info, value); !wrong.empty())
                throw cli::UserError(wrong + " (for example: boardctl fault " + faultName + " " +
                                     std::string(vboard::FaultValueExample(info.kind)) + ")");
            m.MutableFaults()[faultName] = value;
        }
        m.Touch();
    });
}

}  // namespace

BOARDCTL_COMMANDS(Setup);
