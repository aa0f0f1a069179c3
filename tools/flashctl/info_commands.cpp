// flashctl info: what the installed firmware says of itself (its identity
// header in the flash chip) and what the loaded update library says of its
// own configuration and queries.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "common/board_session.h"
#include "flashctl/command.h"
#include "flashctl/plan.h"

namespace {

using flashctl::u32;
using flashctl::u8;
using nlohmann::json;

// The exported configuration block: text fields with their widths, then words.
struct TextExport {
    const char* name;
    // Upper bound in bytes handed to Text, so a field that fills its width without a NUL is not
    // read past its end.
    size_t width;
};
constexpr TextExport TEXT_EXPORTS[] = {
    {"UPDX_mb", 32},   {"UPDX_customer", 8},      {"UPDX_major_version", 4}, {"UPDX_minor_version", 4},
    {"UPDX_date", 12}, {"UPDX_Model_String", 32}, {"UPDX_message", 128},
};
// Each of these is read as one u32, so an export of another size does not belong in this list.
constexpr const char* WORD_EXPORTS[] = {
    "UPDX_hardware_compatible_version", "UPDX_flash_size", "UPDX_caller_id", "UPDX_systemflag",
    "UPDX_pmbase", "UPDX_A_S5_Pkg", "UPDX_logo", "UPDX_product", "UPDX_boot_block_version",
    "UPDX_block_count", "UPDX_pe_major", "UPDX_pe_minor",
};

using flashctl::HexWord;
using flashctl::Text;

// The identity header as the firmware lays it out (see plan.h).
json InstalledFirmware() {
    flashctl::OpenBoard();
    std::vector<u8> flash;
    try {
        // A failure here becomes a found=false object, so the library's half of the report is
        // still produced when the flash cannot be read.
        flash = session::InstalledFlash();
    } catch (const std::exception& e) {
        return {{"found", false}, {"error", e.what()}};
    }
    return flashctl::IdentityJson(flashctl::IdentityOf(flash.data()));
}

// Gathers the exports first and runs the queries afterwards, so the configuration shows the values
// from before those calls. An export the library lacks is left out of the object, whereas the
// names bound by Lib() are mandatory.
json LibraryInfo(flashctl::Library& lib) {
    json config = json::object();
    for (const TextExport& t : TEXT_EXPORTS)
        if (auto* p = static_cast<const u8*>(lib.Symbol(t.name))) config[t.name] = Text(p, t.width);
    for (const char* name : WORD_EXPORTS)
        if (auto* p = static_cast<const u32*>(lib.Symbol(name))) config[name] = *p;
    // Starts at zero so that the report has a defined value even if the pre-check leaves it
    // unwritten.
    u32 bits = 0;
    u32 pre = lib.preCheck(3, &bits);
    u32 support = lib.toolSupport(0, 0, 0, 0);
    return {
        {"configuration", config},
        {"swVersion", lib.swVersion()},
        // The query never succeeds by design: its answer only says which
        // kind of refusal this library gives, not that anything failed.
        {"toolSupport", {{"result", HexWord(support)}, {"name", flashctl::ResultName(support)},
                         {"note", "never succeeds by design; not an error"}}},
        {"preCheck", {{"result", HexWord(pre)}, {"bits", HexWord(bits)}}},
    };
}

void PrintText(const json& installed, const json& library) {
    std::printf("installed firmware\n");
    // Must be tested first: the failure object holds just found and error, and the identity keys
    // read below would be absent.
    if (!installed["found"].get<bool>()) {
        std::printf("  %s\n", installed.value("error", "not found").c_str());
    } else {
        for (const char* key : {"version", "model", "customer", "boardTag", "date", "offset"})
            std::printf("  %-17s %s\n", key, installed[key].get<std::string>().c_str());
        std::printf("  %-17s %u\n", "hardwareVersion", installed["hardwareVersion"].get<unsigned>());
    }
    std::printf("update library\n");
    std::printf("  %-17s %u\n", "swVersion", library["swVersion"].get<unsigned>());
    std::printf("  %-17s not offered (answers %s, as it always does)\n", "toolSupport",
                library["toolSupport"]["result"].get<std::string>().c_str());
    std::printf("  %-17s %s, bits %s\n", "preCheck", library["preCheck"]["result"].get<std::string>().c_str(),
                library["preCheck"]["bits"].get<std::string>().c_str());
    std::printf("configuration\n");
    // The JSON object iterates in byte order of its keys, not in table order, so UPDX_Model_String
    // is listed before UPDX_boot_block_version.
    for (auto it = library["configuration"].begin(); it != library["configuration"].end(); ++it) {
        // The JSON type tells the two tables apart: text exports were stored as strings, word
        // exports as numbers, which are shown in hex.
        if (it->is_string())
            std::printf("  %-33s \"%s\"\n", it.key().c_str(), it->get<std::string>().c_str());
        else
            std::printf("  %-33s %s\n", it.key().c_str(), HexWord(it->get<u32>()).c_str());
    }
}

void SetupInfo(CLI::App& app) {
    auto* info = app.add_subcommand("info", "show the installed firmware and the update library's configuration");
    info->callback([] {
        // Lib() comes first because it opens the board and loads the library; if it throws,
        // nothing has been printed yet. The machine description is gathered for JSON output only.
        flashctl::Library& lib = flashctl::Lib();
        json installed = InstalledFirmware();
        json library = LibraryInfo(lib);
        if (flashctl::Json())
            std::cout << json{{"installed", installed}, {"library", library},
                              {"machine", session::MachineJson(session::Describe())}}.dump(2)
                      << "\n";
        else
            PrintText(installed, library);
    });
}

}  // namespace

// Defines a static object whose constructor registers SetupInfo before main walks the list, so a
// new unit needs no change in main.
FLASHCTL_COMMANDS(SetupInfo);
