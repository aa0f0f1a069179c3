// The flash chip and the firmware's flash services as the last tool left them:
// the flash commands carried out (or dropped), the POST codes and the port
// 0xE0 markers.
#include <cstdio>
#include <iostream>

#include "boardctl/command.h"
#include "devices/spi_flash.h"
#include "firmware/flash_services.h"

namespace {

// Names a logged command code for the text listing. The switch knows 0x20 to 0x24; any other code
// prints as "?", so an unexpected entry still gets its line.
const char* CommandName(unsigned command) {
    switch (command) {
        case 0x20: return "begin";
        case 0x21: return "clear-nv";
        case 0x22: return "erase";
        case 0x23: return "write";
        case 0x24: return "end";
        default: return "?";
    }
}

// Declares the subcommands and their callbacks. The callbacks run during parsing, after this
// function has returned, and capture nothing, so the option variables have to be static to outlive
// it.
void Setup(CLI::App& app) {
    auto* flash = app.add_subcommand("flash", "the flash chip's command log and the POST codes");
    flash->require_subcommand(1);

    static bool asJson = false;
    // 0, the default, means no limit.
    static size_t last = 0;
    auto* log = flash->add_subcommand("log", "show the flash commands, POST codes and port 0xE0 writes");
    log->add_flag("--json", asJson, "print one JSON object");
    log->add_option("--last", last, "only the last N entries of each log");
    log->callback([] {
        vboard::Machine& m = boardctl::OpenBoard();
        auto* chip = m.Get<vboard::SpiFlash>("spi_flash");
        auto* services = vboard::FlashServicesOf(m);
        // Both parts are needed because the listing covers both logs; with either one absent
        // nothing is printed.
        if (!chip || !services) throw std::runtime_error("this board has no flash chip or flash services");
        const auto& commands = chip->CommandLog();
        const auto& ports = services->PortLog();
        // Index of the first entry to show. With 10 entries, --last 3 starts at 7. The size
        // comparison keeps the unsigned subtraction from wrapping: with 2 entries and --last 3 the
        // start is 0.
        size_t firstCommand = last && commands.size() > last ? commands.size() - last : 0;
        size_t firstPort = last && ports.size() > last ? ports.size() - last : 0;
        // The JSON form returns before the text is printed, so stdout holds a single object. Its
        // arrays exist even when a log is empty.
        if (asJson) {
            nlohmann::json out = {{"commands", nlohmann::json::array()}, {"ports", nlohmann::json::array()}};
            for (size_t i = firstCommand; i < commands.size(); ++i)
                out["commands"].push_back(vboard::SpiFlash::CommandJson(commands[i]));
            for (size_t i = firstPort; i < ports.size(); ++i)
                out["ports"].push_back({{"port", ports[i].port}, {"value", ports[i].value}, {"us", ports[i].timeUs}});
            std::cout << out.dump(2) << "\n";
            return;
        }
        // The heading counts the whole log, also when --last shortens the lines below it.
        std::printf("flash commands (%zu)\n", commands.size());
        for (size_t i = firstCommand; i < commands.size(); ++i) {
            const auto& c = commands[i];
            std::printf("  %-8s 0x%07X  0x%06X%s\n", CommandName(c.command), c.offset, c.length,
                        c.executed ? "" : "  (dropped)");
        }
        std::printf("port writes (%zu)\n", ports.size());
        // Port 0x80 prints as POST and the remaining entries as 0xE0; the JSON form gives the port
        // number itself.
        for (size_t i = firstPort; i < ports.size(); ++i)
            std::printf("  %s 0x%02X  at %llu us\n", ports[i].port == 0x80 ? "POST" : "0xE0", ports[i].value,
                        static_cast<unsigned long long>(ports[i].timeUs));
    });

    auto* clear = flash->add_subcommand("clear-log", "forget the flash commands and port writes");
    clear->callback([] {
        vboard::Machine& m = boardctl::OpenBoard();
        // A part the board lacks is skipped here, where the log command throws.
        if (auto* chip = m.Get<vboard::SpiFlash>("spi_flash")) chip->ClearCommandLog();
        if (auto* services = vboard::FlashServicesOf(m)) services->ClearPortLog();
        m.Touch();
    });
}

}  // namespace

BOARDCTL_COMMANDS(Setup);
