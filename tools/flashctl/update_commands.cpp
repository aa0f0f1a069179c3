// flashctl check, update and read: a capsule validated against the installed
// firmware, written into the flash with a progress bar, or the installed
// firmware read back, each reporting the library's result code, its name, the
// message text and the block counter.
#include <algorithm>
#include <cctype>
#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/board_session.h"
#include "common/system.h"
#include "firmware/capsule_image.h"
#include "flashctl/command.h"
#include "machine/file_read.h"
#include "flashctl/plan.h"
#include "flashpilot/interface.h"
#include "seam/platform.h"

namespace {

using flashctl::u32;
using flashctl::u8;

// The library reads a whole capsule: its 4096-byte header and the 32 MB image.
constexpr size_t CAPSULE_BYTES = vboard::capsule::CAPSULE_SIZE;
constexpr u32 FLASH_BYTES = vboard::capsule::FLASH_SIZE;
// A family-0x01 caller that may write.
constexpr u32 DEFAULT_CALLER = 0x0100;

// A flag's name on the command line: its constant's without "UPDX_F_", in
// lower case with dashes ("partial", "clear-nvram"). Validate mode is the
// check command, not a flag.
std::string FlagName(const char* constant) {
    std::string name = constant + std::strlen("UPDX_F_");
    for (char& c : name) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}
bool OfferedFlag(const UpdxName& f) { return f.value != UPDX_F_VALIDATE_ONLY; }

std::string FlagList() {
    std::string list;
    for (const auto& f : UPDX_FLAG_NAMES)
        if (OfferedFlag(f)) list += (list.empty() ? "" : ", ") + FlagName(f.name);
    return list;
}

// "0x1100", or names joined by commas ("partial,clear-nvram").
u32 ParseFlags(const std::string& text) {
    if (text.empty()) return 0;
    if (std::isdigit(static_cast<unsigned char>(text[0]))) return static_cast<u32>(flashctl::ParseNumber(text));
    u32 flags = 0;
    std::stringstream in(text);
    for (std::string name; std::getline(in, name, ',');) {
        bool known = false;
        for (const auto& f : UPDX_FLAG_NAMES)
            if (OfferedFlag(f) && name == FlagName(f.name)) flags |= f.value, known = true;
        if (!known) throw std::runtime_error("unknown flag: " + name);
    }
    return flags;
}

std::vector<u8> ReadCapsule(const std::string& path) {
    // A larger file is no capsule: refused before it is read.
    std::vector<u8> data = vboard::ReadRegularFile(path, CAPSULE_BYTES, "a capsule", vboard::FileOrigin::USER);
    // The library takes the buffer's size on trust; a short file never reaches it.
    if (data.size() < CAPSULE_BYTES)
        throw std::runtime_error(path + " is too short for a capsule: " + std::to_string(data.size()) +
                                 " bytes, at least " + std::to_string(CAPSULE_BYTES) + " needed");
    return data;
}

// --- progress -----------------------------------------------------------------------

// The bar on a terminal is redrawn in place and fits its width; elsewhere
// (a log, a pipe) each phase and every tenth of the work is one plain line.
// It counts the blocks written, the figure the plan gave and the report after
// the update repeats.
struct Bar {
    bool on = false;
    bool tty = false;
    u32 total = 0;       // blocks the plan writes
    u32 written = 0;     // blocks the write commands touched so far
    std::string phase;
    int shown = -1;
    std::string shownPhase;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    // The last report: the library reports again, with the same record,
    // for every block it passes over.
    u8 lastCommand = 0;
    u32 lastOffset = 0;
};
Bar bar;

int Columns() {
    int columns = sys::TerminalColumns(stderr);
    return columns > 0 ? columns : 80;
}

void Draw(bool force = false) {
    const u32 done = std::min(bar.written, bar.total);
    const int percent = bar.total ? static_cast<int>(std::uint64_t(done) * 100 / bar.total) : 100;
    if (!force && percent == bar.shown && bar.phase == bar.shownPhase) return;
    if (!bar.tty && !force && bar.phase == bar.shownPhase && percent / 10 == bar.shown / 10) return;
    bar.shown = percent;
    bar.shownPhase = bar.phase;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - bar.start).count();
    const double rate = seconds > 0 ? done / seconds : 0;
    const double remaining = rate > 0 ? (bar.total - done) / rate : 0;
    char tail[128];
    // Fixed widths keep the bar the same length all the way.
    const int digits = int(std::to_string(bar.total).size());
    std::snprintf(tail, sizeof tail, " %3d%%  %*u/%u blocks written  %4.0f s left", percent, digits, done, bar.total,
                  remaining);
    char head[32];
    std::snprintf(head, sizeof head, "%-8s ", bar.phase.c_str());
    if (!bar.tty) {
        std::fprintf(stderr, "%s%s\n", head, tail + 1);
        return;
    }
    int width = Columns() - int(std::strlen(head)) - int(std::strlen(tail)) - 3;
    std::string line = head;
    if (width >= 10) {
        width = std::min(width, 50);
        int filled = percent * width / 100;
        line += "[" + std::string(size_t(filled), '#') + std::string(size_t(width - filled), ' ') + "]";
    }
    line += tail;
    std::fprintf(stderr, "\r%s\x1b[K", line.substr(0, size_t(Columns() - 1)).c_str());
    std::fflush(stderr);
}

// The host's callback: every progress report of the library lands here, with
// the command it is about to raise. A write command is counted by the 4 KB
// units it touches; a report that repeats the last write's record is the
// library passing over an unchanged block.
void OnProgress(FlashProgress* progress) {
    if (!progress || bar.phase == "validate") return;
    const bool newWrite = progress->command == 0x23 &&
                          (bar.lastCommand != 0x23 || progress->offset != bar.lastOffset);
    if (newWrite && progress->length)
        bar.written += (progress->offset + progress->length - 1) / 0x1000 - progress->offset / 0x1000 + 1;
    bar.lastCommand = progress->command;
    bar.lastOffset = progress->offset;
    if (!bar.on) return;
    // Each block is erased, programmed and read back in turn ("write"); an
    // erase of a whole area on its own is "erase".
    if (progress->command == 0x22) bar.phase = progress->length > 0x1000 ? "erase" : "write";
    else if (progress->command == 0x23) bar.phase = "write";
    else if (progress->command == 0x24 && *flashctl::Lib().blockCount == 0) bar.phase = "finish";
    Draw();
}

// ^C while the flash is written: the first one only warns, the second stops.
volatile std::sig_atomic_t interrupts = 0;
void OnInterrupt(int) {
    interrupts = interrupts + 1;
    if (interrupts >= 2) {
        std::signal(SIGINT, SIG_DFL);
        std::raise(SIGINT);
        return;
    }
    static const char warning[] =
        "\nflashctl: the flash is being written. Stopping now leaves it half-written and the board may not start "
        "again until it is flashed by a programmer. Press ^C again to stop anyway.\n";
    sys::WriteRaw(2, warning, sizeof warning - 1);
}

// --- result -----------------------------------------------------------------------

// What a call answered. `signature` (check) is the board firmware's verdict
// on the capsule; `written` (update) the blocks the write commands touched.
struct Outcome {
    const session::SignatureNote* signature = nullptr;
    long written = -1;
    bool planWritesNothing = false;
};

void Report(const char* call, u32 code, nlohmann::json plan = nullptr, const Outcome& outcome = {}) {
    flashctl::Library& lib = flashctl::Lib();
    const bool refusedByFirmware = code == 0 && outcome.signature && outcome.signature->refused;
    if (flashctl::Json()) {
        nlohmann::json out = {{"call", call},
                              {"code", code},
                              {"name", flashctl::ResultName(code)},
                              {"UPDX_message", std::string(lib.message)},
                              {"UPDX_block_count", *lib.blockCount}};
        if (outcome.signature) {
            out["signature"] = outcome.signature->text;
            out["signatureRefused"] = outcome.signature->refused;
        }
        if (outcome.written >= 0) out["blocksWritten"] = outcome.written;
        if (!plan.is_null()) out["plan"] = plan;
        std::cout << out.dump(2) << "\n";
    } else {
        std::printf("%s: 0x%08X %s\n", call, code, flashctl::ResultName(code));
        // The library says it completed whatever it wrote; an update that
        // wrote nothing says so.
        if (code == 0 && outcome.written == 0 && outcome.planWritesNothing)
            std::printf("nothing was written: with these flags the update writes no block\n");
        else
            std::printf("%s\n", lib.message);
        if (outcome.signature) std::printf("signature: %s\n", outcome.signature->text.c_str());
        if (outcome.written >= 0) {
            std::printf("blocks written: %ld\n", outcome.written);
            if (code == 0 && outcome.written > 0) std::printf("The new firmware runs after the board restarts.\n");
        } else {
            std::printf("blocks: %u\n", *lib.blockCount);
        }
    }
    // The library compares the capsule with the installed firmware's
    // identity: after another board's capsule was written, the board's own
    // ones differ from it.
    if ((code == UPDX_E_BOARD_TAG || code == UPDX_E_MODEL || code == UPDX_E_CUSTOMER) && !flashctl::Json())
        std::fprintf(stderr,
                     "flashctl: the installed firmware's identity (flashctl info) differs from the capsule's; if "
                     "another board's capsule was written here, --flags no-identity-check writes this one\n");
    if (code != 0) throw flashctl::Failed{cli::EXIT_LIBRARY};
    // The library validates what it can; the signature is the board
    // firmware's to judge, and it will refuse this capsule.
    if (refusedByFirmware) {
        if (!flashctl::Json())
            std::fprintf(stderr, "flashctl: the library accepts the capsule, but it is %s\n",
                         outcome.signature->text.c_str());
        throw flashctl::Failed{cli::EXIT_FAILED};
    }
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
    cmd->add_option("--flags", o.flags, "update flags: a number, or names joined by commas (" + FlagList() + ")");
}

// The plan of an update of this capsule on the open board, with how the
// board's firmware will judge its signature.
flashctl::UpdatePlan PlanFor(const std::vector<u8>& capsule, u32 flags) {
    flashctl::OpenBoard();
    std::vector<u8> installed = session::InstalledFlash();
    return flashctl::MakePlan(capsule, installed.data(), flags, session::JudgeSignature(capsule));
}

bool Ask(const std::string& question) {
    if (!sys::IsTerminal(stdin))
        throw cli::UserError("not asking: standard input is not a terminal; add --yes to write without asking",
                             cli::EXIT_DECLINED);
    std::fprintf(stderr, "%s [y/N] ", question.c_str());
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes";
}

// On a real machine (a driver other than the virtual board's) a failed write
// can leave the board unable to start: the tool asks a second time, naming the
// board, and --yes does not answer this question.
void ConfirmRealMachine() {
    session::Machine machine = session::Describe();
    if (machine.isVirtual) return;
    std::string board = machine.boardTag.empty() ? std::string("with no firmware identity") : machine.boardTag;
    if (!machine.model.empty()) board += " (" + machine.model + ", firmware " + machine.firmware + ")";
    if (!sys::IsTerminal(stdin))
        throw cli::UserError("this is a real machine, board " + board +
                                 ": writing its firmware needs a second yes at a terminal, which --yes does not give",
                             cli::EXIT_DECLINED);
    if (!Ask("This is a real machine: board " + board + ", driver " + machine.driver +
             ". A failed write can leave it unable to start. Write its firmware now?"))
        throw cli::UserError("not written", cli::EXIT_DECLINED);
}

void SetupUpdate(CLI::App& app) {
    static CallOptions checkOptions;
    auto* check = app.add_subcommand("check", "validate a capsule against the installed firmware");
    AddCallOptions(check, checkOptions, "capsule file");
    check->callback([] {
        u32 flags = ParseFlags(checkOptions.flags);
        Prepare(checkOptions);
        std::vector<u8> capsule = ReadCapsule(checkOptions.file);
        flashctl::Library& lib = flashctl::Lib();
        const session::SignatureNote signature = session::JudgeSignature(capsule);
        Outcome outcome;
        outcome.signature = &signature;
        Report("check", lib.check(capsule.data(), 0, flags), nullptr, outcome);
    });

    static CallOptions updateOptions;
    static bool quiet = false, yes = false, allowOther = false, allowOlder = false, allowReinstall = false;
    auto* update = app.add_subcommand("update", "show what a capsule will write, ask, then validate and write it");
    AddCallOptions(update, updateOptions, "capsule file");
    update->add_flag("--no-progress", quiet, "no progress bar");
    update->add_flag("--yes,-y", yes, "write without asking");
    update->add_flag("--allow-other-board", allowOther, "write a capsule whose tag, model or customer is not this board's");
    update->add_flag("--allow-older", allowOlder, "write an older version than the installed one");
    update->add_flag("--allow-reinstall", allowReinstall, "write the version that is installed again");
    update->callback([] {
        u32 flags = ParseFlags(updateOptions.flags);
        Prepare(updateOptions);
        std::vector<u8> capsule = ReadCapsule(updateOptions.file);
        flashctl::Library& lib = flashctl::Lib();
        flashctl::UpdatePlan plan = PlanFor(capsule, flags);
        // What the plan knows will be refused is refused here, in a line,
        // before the library validates anything and before any write.
        if (plan.Final())
            throw cli::UserError(plan.refusalText + "; nothing was written", cli::EXIT_DECLINED);
        bool allowed = plan.refusal.empty() || (plan.refusal == "other-board" && allowOther) ||
                       (plan.refusal == "older" && allowOlder) || (plan.refusal == "reinstall" && allowReinstall);
        if (!allowed)
            throw cli::UserError(plan.refusalText + "; nothing was written (--allow-" + plan.refusal + " writes it" +
                                     (plan.refusal == "other-board"
                                          ? "; the library may refuse it too, and then the board refuses its own "
                                            "capsules until one is written with --flags no-identity-check"
                                          : "") +
                                     ")",
                                 cli::EXIT_DECLINED);
        if (!flashctl::Json())
            for (auto& line : flashctl::PlanText(plan)) std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        const bool nothing = plan.written == 0 && plan.erased == 0;
        const std::string question = nothing ? "With these flags the update writes no block. Run it anyway?"
                                             : "Write " + std::to_string(plan.written) + " blocks into the flash now?";
        if (!yes && !Ask(question)) throw cli::UserError("not written", cli::EXIT_DECLINED);
        ConfirmRealMachine();
        // The firmware takes the capsule into its secure store only when it is
        // validated, so the same buffer is validated first, in this process.
        const uintptr_t callback = reinterpret_cast<uintptr_t>(&OnProgress);
        bar.on = !quiet && !flashctl::Json();
        bar.tty = sys::IsTerminal(stderr);
        bar.phase = "validate";
        bar.start = std::chrono::steady_clock::now();
        if (bar.on) std::fprintf(stderr, bar.tty ? "validate ..." : "validate\n");
        u32 code = lib.check(capsule.data(), callback, flags);
        if (bar.on && bar.tty) std::fprintf(stderr, " done\n");
        if (code != 0) Report("check", code, flashctl::Json() ? flashctl::PlanJson(plan) : nlohmann::json());
        bar.total = plan.written;
        bar.written = 0;
        bar.shown = -1;
        bar.start = std::chrono::steady_clock::now();
        bar.phase = "write";
        if (bar.on) Draw();
        auto previous = std::signal(SIGINT, OnInterrupt);
        code = lib.update(capsule.data(), callback, flags);
        std::signal(SIGINT, previous);
        if (bar.on) {
            if (code == 0 && !(bar.shownPhase == "finish" && bar.shown == 100)) {
                bar.phase = "finish";
                Draw(true);
            }
            if (bar.tty) std::fprintf(stderr, "\n");
        }
        Outcome outcome;
        outcome.written = bar.written;
        outcome.planWritesNothing = nothing;
        Report("update", code, flashctl::Json() ? flashctl::PlanJson(plan) : nlohmann::json(), outcome);
    });

    static CallOptions planOptions;
    static std::string svgFile;
    auto* planCmd = app.add_subcommand("plan", "show what an update with a capsule would write, without writing");
    AddCallOptions(planCmd, planOptions, "capsule file");
    planCmd->add_option("--svg", svgFile, "also draw the flash map (areas; blocks unchanged, written, carried over) into FILE");
    planCmd->callback([] {
        u32 flags = ParseFlags(planOptions.flags);
        std::vector<u8> capsule = ReadCapsule(planOptions.file);
        flashctl::UpdatePlan plan = PlanFor(capsule, flags);
        if (flashctl::Json())
            std::cout << flashctl::PlanJson(plan).dump(2) << "\n";
        else
            for (auto& line : flashctl::PlanText(plan)) std::printf("%s\n", line.c_str());
        if (plan.Final() && !flashctl::Json())
            std::printf("flashctl update refuses it: %s\n", plan.refusalText.c_str());
        else if (!plan.refusal.empty() && !flashctl::Json())
            std::printf("flashctl update refuses it without --allow-%s: %s\n", plan.refusal.c_str(), plan.refusalText.c_str());
        if (!svgFile.empty()) {
            std::ofstream out(svgFile, std::ios::trunc);
            out << flashctl::PlanSvg(plan);
            out.close();
            if (!out) throw cli::UserError("cannot write " + svgFile);
        }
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

FLASHCTL_COMMANDS(SetupUpdate);
