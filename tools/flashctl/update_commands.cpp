// flashctl check, update and read: a capsule validated against the installed
// firmware, written into the flash with a progress bar, or the installed
// firmware read back, each reporting the library's result code, its name, the
// message text and the block counter.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "flashctl/command.h"
#include "seam/platform.h"

namespace {

using flashctl::u32;
using flashctl::u8;

// The library reads a whole capsule: its 4096-byte header and the 32 MB image.
constexpr size_t CAPSULE_BYTES = 0x2001000;
constexpr u32 FLASH_BYTES = 0x2000000;
// A family-0x01 caller that may write.
constexpr u32 DEFAULT_CALLER = 0x0100;

struct FlagName {
    const char* name;
    u32 bit;
};
const FlagName FLAG_NAMES[] = {
    {"no-identity-check", 0x00000008}, {"method4", 0x00000010},         {"partial", 0x00000100},
    {"write-backup", 0x00000400},      {"clear-nvram", 0x00000800},     {"write-us-main", 0x00001000},
    {"no-volume-check", 0x00002000},   {"mark-swvar", 0x00008000},      {"no-hwver-check", 0x00010000},
};

// "0x1100", or names joined by commas ("partial,clear-nvram").
u32 ParseFlags(const std::string& text) {
    if (text.empty()) return 0;
    if (std::isdigit(static_cast<unsigned char>(text[0]))) return static_cast<u32>(flashctl::ParseNumber(text));
    u32 flags = 0;
    std::stringstream in(text);
    for (std::string name; std::getline(in, name, ',');) {
        bool known = false;
        for (const auto& f : FLAG_NAMES)
            if (name == f.name) flags |= f.bit, known = true;
        if (!known) throw std::runtime_error("unknown flag: " + name);
    }
    return flags;
}

std::vector<u8> ReadCapsule(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<u8> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The library takes the buffer's size on trust; a short file never reaches it.
    if (data.size() < CAPSULE_BYTES)
        throw std::runtime_error(path + " is too short for a capsule: " + std::to_string(data.size()) +
                                 " bytes, at least " + std::to_string(CAPSULE_BYTES) + " needed");
    return data;
}

// --- progress bar -----------------------------------------------------------------

struct Bar {
    bool on = false;
    u32 total = 0;
    int shown = -1;
    u32 reports = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};
Bar bar;

// The bar, the blocks done, the rate and the time left at that rate.
void Draw(u32 left) {
    const u32 done = bar.total > left ? bar.total - left : 0;
    const int percent = bar.total ? static_cast<int>(std::uint64_t(done) * 100 / bar.total) : 100;
    if (percent == bar.shown) return;
    bar.shown = percent;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - bar.start).count();
    const double rate = seconds > 0 ? done / seconds : 0;
    const double remaining = rate > 0 ? (bar.total - done) / rate : 0;
    const int width = 40, filled = percent * width / 100;
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%  %u/%u blocks  %.0f blocks/s  %.1f s left ", filled,
                 "########################################", width - filled, "", percent, done, bar.total, rate,
                 remaining);
    std::fflush(stderr);
}

// The host's callback: every progress report of the library lands here, and
// the library's block counter says how far it is.
void OnProgress(FlashProgress*) {
    ++bar.reports;
    if (bar.on) Draw(*flashctl::Lib().blockCount);
}

// --- result -----------------------------------------------------------------------

void Report(const char* call, u32 code) {
    flashctl::Library& lib = flashctl::Lib();
    if (flashctl::Json()) {
        nlohmann::json out = {{"call", call},
                              {"code", code},
                              {"name", flashctl::ResultName(code)},
                              {"UPDX_message", std::string(lib.message)},
                              {"UPDX_block_count", *lib.blockCount}};
        std::cout << out.dump(2) << "\n";
    } else {
        std::printf("%s: 0x%08X %s\n%s\nblocks: %u\n", call, code, flashctl::ResultName(code), lib.message,
                    *lib.blockCount);
    }
    if (code != 0) throw flashctl::Failed{2};
}

struct CallOptions {
    std::string file;
    std::string caller;
    std::string flags;
};

void Prepare(const CallOptions& o) {
    flashctl::Library& lib = flashctl::Lib();
    *lib.callerId = o.caller.empty() ? DEFAULT_CALLER : static_cast<u32>(flashctl::ParseNumber(o.caller));
}

void AddCallOptions(CLI::App* cmd, CallOptions& o, const char* what) {
    cmd->add_option("capsule", o.file, what)->required();
    cmd->add_option("--caller", o.caller, "caller identifier written to UPDX_caller_id (default 0x0100)");
    cmd->add_option("--flags", o.flags,
                    "update flags: a number, or names joined by commas (no-identity-check, method4, partial, "
                    "write-backup, clear-nvram, write-us-main, no-volume-check, mark-swvar, no-hwver-check)");
}

void Setup(CLI::App& app) {
    static CallOptions checkOptions;
    auto* check = app.add_subcommand("check", "validate a capsule against the installed firmware");
    AddCallOptions(check, checkOptions, "capsule file");
    check->callback([] {
        u32 flags = ParseFlags(checkOptions.flags);
        Prepare(checkOptions);
        std::vector<u8> capsule = ReadCapsule(checkOptions.file);
        flashctl::Library& lib = flashctl::Lib();
        Report("check", lib.check(capsule.data(), 0, flags));
    });

    static CallOptions updateOptions;
    static bool quiet = false;
    auto* update = app.add_subcommand("update", "validate a capsule, then write it into the flash");
    AddCallOptions(update, updateOptions, "capsule file");
    update->add_flag("--no-progress", quiet, "no progress bar");
    static bool yes = false;
    update->add_flag("--yes,-y", yes, "write without asking");
    update->callback([] {
        u32 flags = ParseFlags(updateOptions.flags);
        Prepare(updateOptions);
        std::vector<u8> capsule = ReadCapsule(updateOptions.file);
        flashctl::Library& lib = flashctl::Lib();
        // The firmware takes the capsule into its secure store only when it is
        // validated, so the same buffer is validated first, in this process.
        const uintptr_t callback = reinterpret_cast<uintptr_t>(&OnProgress);
        u32 code = lib.check(capsule.data(), callback, flags);
        if (code != 0) Report("check", code);
        bar.total = *lib.blockCount;
        bar.start = std::chrono::steady_clock::now();
        bar.on = !quiet && !flashctl::Json();
        code = lib.update(capsule.data(), callback, flags);
        if (bar.on) {
            if (code == 0) Draw(0);
            std::fprintf(stderr, "\n");
        }
        Report("update", code);
    });

    static std::string readFile;
    auto* read = app.add_subcommand("read", "read the installed firmware (32 MB) into a file");
    read->add_option("out", readFile, "output file")->required();
    read->callback([] {
        flashctl::Library& lib = flashctl::Lib();
        std::vector<u8> buffer(FLASH_BYTES);
        u32 size = FLASH_BYTES;
        u32 code = lib.get(buffer.data(), &size);
        if (code == 0) {
            std::ofstream out(readFile, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(buffer.data()), std::streamsize(size));
            if (!out) throw std::runtime_error("cannot write " + readFile);
        }
        Report("read", code);
    });
}

}  // namespace

FLASHCTL_COMMANDS(Setup);
