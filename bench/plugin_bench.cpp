// What the plug-in costs on the virtual board: its load, one get and one set of
// every item, and a full list, each against the floor of the same platform
// calls replayed straight into a second, identical board without the plug-in.
//
// The product keeps process-wide state (its arena, the item objects and their
// caches), so every run starts in a process of its own: the parent forks one
// child that records the calls of every step at the seam, then one child per
// timed sample, which does each step on its board and replays the recorded
// step into the floor board (the order alternates between samples, so neither
// side always runs with warm caches). Wall times are the best of the samples;
// under callgrind each step and each replay is dumped as its own profile.
#include <CLI/CLI.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/item.h"
#include "core/registration.h"
#include "dialhub/dialhub.h"
#include "machine/machine.h"
#include "support/callgrind_report.h"
#include "support/seam_recorder.h"
#include "support/table.h"
#include "support/timing.h"

#if __has_include("firmware/exchange_services.h")
#include "firmware/exchange_services.h"
#define BENCH_ACCESS_TOKEN 1
#endif

namespace {

using namespace bench;
using namespace tweaklink;
namespace fs = std::filesystem;

// --- the host's view of the items ---------------------------------------------------

struct HostItem {
    DescribeFn describe;
    RequestFn get;
    RequestFn set;
    u32 id;
    std::string name;
    u32 flags;
};

std::vector<HostItem> HostItems() {
    std::vector<HostItem> out;
    for (u32 i = 0; i < DialhubItemCount(); ++i) {
        HostItem item{};
        DialhubItem(i, &item.describe, &item.get, &item.set);
        u32 words[10] = {};
        item.describe(words);
        item.id = words[0];
        if (words[1]) item.name = reinterpret_cast<const char*>(static_cast<uintptr_t>(words[1]));
        item.flags = words[2];
        out.push_back(item);
    }
    return out;
}

// The access token of the benchmark's boards: made at random by the parent
// process for this run (the children inherit it), set as the accepted token of
// every board, and never printed.
std::vector<u8> accessToken;

void MakeAccessToken() {
    std::random_device random;
    accessToken.resize(260);
    for (auto& b : accessToken) b = static_cast<u8>(random());
}

void UseAccessToken(vboard::Machine& board) {
#if defined(BENCH_ACCESS_TOKEN)
    if (auto* exchange = vboard::ExchangeOf(board)) exchange->SetAccessToken(accessToken);
#else
    (void)board;
#endif
}

// The attached block of a token-guarded item: u32 token length, the token, no
// payload words, the end mark.
std::vector<u8> TokenBlock() {
#if defined(BENCH_ACCESS_TOKEN)
    const std::vector<u8>& token = accessToken;
#else
    const std::vector<u8> token;
#endif
    const u32 length = static_cast<u32>(token.size()), end = 0xFFFFFFFF;
    std::vector<u8> block(4 + token.size() + 4);
    std::memcpy(block.data(), &length, 4);
    if (!token.empty()) std::memcpy(block.data() + 4, token.data(), token.size());
    std::memcpy(block.data() + 4 + token.size(), &end, 4);
    return block;
}

// --- one step and what was measured of it ---------------------------------------------

struct StepResult {
    std::string label;
    u64 wallNs = 0, floorNs = 0;
    u64 virtualUs = 0, floorVirtualUs = 0;
    i32 status = 0, value = 0;
    u64 fingerprint = 0, floorFingerprint = 0;
    std::map<std::string, u64> calls;     // board call log by kind, plus seam-only kinds
    std::string name;                     // the item's name
};

std::string CallsText(const std::map<std::string, u64>& calls) {
    static const char* const order[] = {"in", "out", "smi", "map", "unmap", "alloc", "free", "msr",
                                        "wrmsr", "sleep", "fwtable", "cpuid", "tick", "affinity", "trace"};
    std::string out;
    for (const char* kind : order) {
        auto it = calls.find(kind);
        if (it == calls.end() || !it->second) continue;
        out += (out.empty() ? "" : " ") + std::string(kind) + " " + std::to_string(it->second);
    }
    return out.empty() ? "none" : out;
}

u64 DriverCalls(const std::map<std::string, u64>& calls) {
    u64 n = 0;
    for (const char* kind : {"in", "out", "smi", "map", "unmap", "alloc", "free", "msr", "wrmsr", "sleep", "fwtable"}) {
        auto it = calls.find(kind);
        if (it != calls.end()) n += it->second;
    }
    return n;
}

void WriteResults(const std::string& path, const std::vector<StepResult>& results) {
    std::ofstream out(path);
    for (const auto& r : results) {
        out << r.label << ' ' << r.wallNs << ' ' << r.floorNs << ' ' << r.virtualUs << ' ' << r.floorVirtualUs << ' '
            << r.status << ' ' << r.value << ' ' << r.fingerprint << ' ' << r.floorFingerprint << ' ' << r.calls.size();
        for (const auto& [kind, n] : r.calls) out << ' ' << kind << ' ' << n;
        out << '\t' << r.name << '\n';
    }
}

std::vector<StepResult> ReadResults(const std::string& path) {
    std::vector<StepResult> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        StepResult r;
        size_t tab = line.find('\t');
        if (tab != std::string::npos) {
            r.name = line.substr(tab + 1);
            line.resize(tab);
        }
        std::istringstream s(line);
        size_t kinds = 0;
        s >> r.label >> r.wallNs >> r.floorNs >> r.virtualUs >> r.floorVirtualUs >> r.status >> r.value >>
            r.fingerprint >> r.floorFingerprint >> kinds;
        for (size_t i = 0; i < kinds; ++i) {
            std::string kind;
            u64 n = 0;
            s >> kind >> n;
            r.calls[kind] = n;
        }
        if (s) out.push_back(r);
    }
    return out;
}

// --- a scenario: the steps one process runs ---------------------------------------------

enum class Scenario { Items, List };
enum class Mode { Record, Time };

struct Options {
    std::string profile = "default";
    int samples = 15;
    std::string work;            // folder for the children's files
    std::string callgrindDir;    // profiles of an earlier callgrind run
    bool callgrind = false;      // this run is the callgrind run
    std::string tweakctl;        // a tweakctl to time as a process
    std::string dist;            // the dist folder it runs from
};

class Runner {
public:
    Runner(const Options& options, Mode mode, bool replayFirst, std::vector<SeamSequence>* sequences)
        : mode_(mode), replayFirst_(replayFirst), sequences_(sequences) {
        vboard::json profile = vboard::LoadProfile(options.profile);
        board_ = &vboard::Install(profile);
        UseAccessToken(*board_);
        board_->SetCallLog(true);
        if (mode_ == Mode::Time) {
            floor_ = std::make_unique<vboard::Machine>(profile);
            vboard::BuildDevices(*floor_);
            UseAccessToken(*floor_);
            floor_->SetCallLog(true);
            replayer_ = std::make_unique<Replayer>(*floor_);
        }
    }

    vboard::Machine& board() { return *board_; }

    // Runs one step of the product (and, when timing, its replay).
    StepResult& Step(const std::string& label, const std::function<void()>& product) {
        StepResult r;
        r.label = label;
        const size_t index = results_.size();
        const size_t from = board_->CallLog().size();
        const u64 v0 = board_->NowUs();
        if (mode_ == Mode::Record) {
            sequences_->emplace_back();
            StartRecording(&sequences_->back());
            product();
            StopRecording();
            r.calls = CountSeamOnly(sequences_->back());
        } else {
            const SeamSequence& sequence = sequences_->at(index);
            const size_t floorFrom = floor_->CallLog().size();
            const u64 f0 = floor_->NowUs();
            auto replay = [&] { r.floorNs = TimeOnce("F " + label, [&] { replayer_->Run(sequence); }); };
            if (replayFirst_) replay();
            r.wallNs = TimeOnce("P " + label, product);
            if (!replayFirst_) replay();
            r.floorVirtualUs = floor_->NowUs() - f0;
            r.floorFingerprint = Fingerprint(floor_->CallLog(), floorFrom);
            r.calls = CountSeamOnly(sequence);
        }
        r.virtualUs = board_->NowUs() - v0;
        r.fingerprint = Fingerprint(board_->CallLog(), from);
        for (const auto& [kind, n] : CountByKind(board_->CallLog(), from)) r.calls[kind] = n;
        results_.push_back(r);
        return results_.back();
    }

    const std::vector<StepResult>& results() const { return results_; }

private:
    Mode mode_;
    bool replayFirst_;
    std::vector<SeamSequence>* sequences_;
    vboard::Machine* board_ = nullptr;
    std::unique_ptr<vboard::Machine> floor_;
    std::unique_ptr<Replayer> replayer_;
    std::vector<StepResult> results_;
};

std::string Label(const char* what, u32 id) { return std::string(what) + ":" + Hex(id); }

// The steps of a scenario; record and time runs make the same ones.
void RunScenario(Runner& runner, Scenario scenario) {
    runner.Step("load", [] { RunRegistrationChains(); });
    std::vector<HostItem> items = HostItems();
    const std::vector<u8> tokenBlock = TokenBlock();
    auto request = [&](const HostItem& item, std::vector<u8>& block) {
        ItemRequest r{};
        if (item.flags & ITEM_TOKEN_BLOCK) {
            block = tokenBlock;
            r.blockSize = static_cast<u32>(block.size());
            r.block = block.data();
        }
        return r;
    };
    if (scenario == Scenario::List) {
        // What a host's full list does: every item described and read.
        runner.Step("list", [&] {
            for (const auto& item : items) {
                u32 words[10];
                item.describe(words);
                std::vector<u8> block;
                ItemRequest r = request(item, block);
                item.get(&r);
                KeepAlive(r);
            }
        });
        return;
    }
    for (const auto& item : items) {
        std::vector<u8> block;
        ItemRequest got = request(item, block);
        StepResult& g = runner.Step(Label("get", item.id), [&] { item.get(&got); });
        g.status = got.status;
        g.value = got.value;
        g.name = item.name;
        // One set of the value just read, stored and applied: the item's own
        // set sequence, with the board left as it was.
        ItemRequest put = request(item, block);
        put.value = got.value;
        put.action = ACTION_STORE | ACTION_APPLY;
        StepResult& s = runner.Step(Label("set", item.id), [&] { item.set(&put); });
        s.status = put.status;
        s.value = put.value;
    }
}

// --- processes -------------------------------------------------------------------------------

void Child(const std::function<void()>& body) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int code = 0;
        try {
            body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench: %s\n", e.what());
            code = 1;
        }
        std::fflush(nullptr);
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("a benchmark process failed");
}

struct Measured {
    std::vector<StepResult> reference;   // the recording run (calls, fingerprints)
    std::vector<StepResult> best;        // best wall time of every step over the samples
    size_t diverged = 0;                 // steps whose calls differed from the recording
    size_t floorDiverged = 0;            // replays whose board calls differed
};

Measured Measure(const Options& o, Scenario scenario) {
    const std::string name = scenario == Scenario::Items ? "items" : "list";
    const std::string sequenceFile = o.work + "/" + name + ".seq";
    const std::string referenceFile = o.work + "/" + name + ".ref";
    Child([&] {
        std::vector<SeamSequence> sequences;
        Runner runner(o, Mode::Record, false, &sequences);
        RunScenario(runner, scenario);
        WriteSequences(sequenceFile, sequences);
        WriteResults(referenceFile, runner.results());
    });
    Measured m;
    m.reference = ReadResults(referenceFile);
    const int samples = o.callgrind ? 1 : o.samples;
    for (int s = 0; s < samples; ++s) {
        const std::string out = o.work + "/" + name + "." + std::to_string(s);
        Child([&] {
            std::vector<SeamSequence> sequences = ReadSequences(sequenceFile);
            Runner runner(o, Mode::Time, s % 2 == 1, &sequences);
            RunScenario(runner, scenario);
            WriteResults(out, runner.results());
        });
        std::vector<StepResult> run = ReadResults(out);
        if (run.size() != m.reference.size()) throw std::runtime_error("a sample made other steps than the recording");
        if (m.best.empty()) m.best = run;
        for (size_t i = 0; i < run.size(); ++i) {
            StepResult& b = m.best[i];
            b.wallNs = std::min(b.wallNs, run[i].wallNs);
            b.floorNs = std::min(b.floorNs, run[i].floorNs);
            if (s == 0) {
                m.diverged += run[i].fingerprint != m.reference[i].fingerprint;
                m.floorDiverged += run[i].floorFingerprint != m.reference[i].fingerprint;
            }
        }
    }
    return m;
}

// Wall time of a whole `tweakctl list` in a process of its own, on a board
// state made for it (best of the samples, after one run that creates it).
u64 TimeTweakctlList(const Options& o) {
    if (o.tweakctl.empty() || !fs::exists(o.tweakctl)) return 0;
    const std::string state = o.work + "/tweakctl-board";
    const std::string command = "VBOARD_DIR='" + state + "' '" + o.tweakctl + "' list > /dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return 0;
    return BestOf(std::max(3, o.samples / 3), [&] { KeepAlive(std::system(command.c_str())); });
}

// --- report ------------------------------------------------------------------------------------

struct Counts {
    std::map<std::string, SectionCount> ir;
    std::string Ratio(const std::string& label) const {
        auto p = ir.find("P " + label), f = ir.find("F " + label);
        if (p == ir.end() || f == ir.end()) return "-";
        return bench::Ratio(static_cast<double>(p->second.total), static_cast<double>(f->second.total));
    }
    std::string Of(const std::string& key) const {
        auto it = ir.find(key);
        return it == ir.end() ? "-" : Num(it->second.total);
    }
    // The plug-in's own instructions as a share of the step's.
    std::string Own(const std::string& label) const {
        auto p = ir.find("P " + label);
        if (p == ir.end() || !p->second.total) return "-";
        return Fixed(100.0 * static_cast<double>(p->second.own) / static_cast<double>(p->second.total), 1) + "%";
    }
    std::string OwnCount(const std::string& label) const {
        auto p = ir.find("P " + label);
        return p == ir.end() ? "-" : Num(p->second.own);
    }
};

bool AnyCalls(const std::map<std::string, u64>& calls) {
    for (const auto& [kind, n] : calls)
        if (n) return true;
    return false;
}

// A ratio only where there is a floor to compare with: an answer from the
// item's own state makes no platform call.
std::string StepRatio(const StepResult& r) {
    return AnyCalls(r.calls) ? Ratio(static_cast<double>(r.wallNs), static_cast<double>(r.floorNs)) : "-";
}
std::string StepIrRatio(const Counts& cg, const StepResult& r) { return AnyCalls(r.calls) ? cg.Ratio(r.label) : "-"; }

std::string Status(i32 status) {
    switch (status) {
        case STS_UNSET: return "unset";
        case STS_FAILED: return "failed";
        case STS_OK: return "ok";
        case STS_OK | STS_AT_DEFAULT: return "ok,default";
        case STS_UNSUPPORTED: return "unsupported";
        case STS_BAD_INPUT: return "bad input";
        case STS_INVALID_API_TOKEN: return "bad token";
        default: return Hex(static_cast<u32>(status), 1);
    }
}

void Report(const Options& o, const Measured& items, const Measured& list, u64 tweakctlNs) {
    Counts cg{ReadCallgrindSections(o.callgrindDir, {std::string(BENCH_SOURCE_DIR) + "/plugin/"})};
    const StepResult& load = items.best.front();

    std::printf("## Plug-in load on the %s board\n\n", o.profile.c_str());
    Table loadTable({"measure", "plug-in>", "replay floor>", "ratio>"});
    loadTable.Add({"driver calls", Num(DriverCalls(load.calls)), Num(DriverCalls(load.calls)), ""});
    for (const char* kind : {"in", "out", "smi", "map", "unmap", "alloc", "free", "msr", "sleep", "fwtable", "cpuid",
                             "trace"}) {
        auto it = load.calls.find(kind);
        if (it == load.calls.end()) continue;
        loadTable.Add({std::string("  ") + kind, Num(it->second), Num(it->second), ""});
    }
    loadTable.Add({"virtual clock (us)", Num(load.virtualUs), Num(load.floorVirtualUs),
                   Ratio(static_cast<double>(load.virtualUs), static_cast<double>(load.floorVirtualUs))});
    loadTable.Add({"wall time (us, best of " + std::to_string(o.samples) + ")", Micros(load.wallNs),
                   Micros(load.floorNs), Ratio(static_cast<double>(load.wallNs), static_cast<double>(load.floorNs))});
    loadTable.Add({"instructions (callgrind)", cg.Of("P load"), cg.Of("F load"), cg.Ratio("load")});
    loadTable.Add({"  in the plug-in's own code", cg.OwnCount("load"), "", cg.Own("load")});
    loadTable.Add({"items registered", Num((items.best.size() - 1) / 2), "", ""});
    loadTable.Print();

    std::printf("## One get and one set of every item\n\n");
    std::printf("Set: the value the get answered, with store and apply. Times in microseconds, best of %d;\n"
                "ratio = plug-in / replay floor (wall, and instructions under callgrind; none where the item\n"
                "answers from its own state); own Ir = share of the step's instructions in the plug-in's code.\n\n",
                o.samples);
    Table t({"item", "name", "get calls", "get status", "get vus>", "get us>", "floor us>", "ratio>", "Ir ratio>",
             "own Ir>", "set calls", "set status", "set us>", "floor us>", "ratio>", "Ir ratio>", "own Ir>"});
    u64 getWall = 0, getFloor = 0, setWall = 0, setFloor = 0;
    for (size_t i = 1; i + 1 < items.best.size(); i += 2) {
        const StepResult& g = items.best[i];
        const StepResult& s = items.best[i + 1];
        std::string id = g.label.substr(4);
        getWall += g.wallNs;
        getFloor += g.floorNs;
        setWall += s.wallNs;
        setFloor += s.floorNs;
        t.Add({id, items.reference[i].name, CallsText(g.calls), Status(g.status), Num(g.virtualUs), Micros(g.wallNs),
               Micros(g.floorNs), StepRatio(g), StepIrRatio(cg, g), cg.Own(g.label), CallsText(s.calls),
               Status(s.status), Micros(s.wallNs), Micros(s.floorNs), StepRatio(s), StepIrRatio(cg, s),
               cg.Own(s.label)});
    }
    t.Print();

    std::printf("## Full list of every item\n\n");
    const StepResult& l = list.best.back();
    Table lt({"measure", "plug-in>", "replay floor>", "ratio>"});
    lt.Add({"driver calls", Num(DriverCalls(l.calls)), Num(DriverCalls(l.calls)), ""});
    lt.Add({"calls by kind", CallsText(l.calls), "", ""});
    lt.Add({"virtual clock (us)", Num(l.virtualUs), Num(l.floorVirtualUs), ""});
    lt.Add({"wall time (us)", Micros(l.wallNs), Micros(l.floorNs),
            Ratio(static_cast<double>(l.wallNs), static_cast<double>(l.floorNs))});
    lt.Add({"instructions (callgrind)", cg.Of("P list"), cg.Of("F list"), cg.Ratio("list")});
    lt.Add({"  in the plug-in's own code", cg.OwnCount("list"), "", cg.Own("list")});
    lt.Add({"sum of single gets (us)", Micros(getWall), Micros(getFloor),
            Ratio(static_cast<double>(getWall), static_cast<double>(getFloor))});
    lt.Add({"sum of single sets (us)", Micros(setWall), Micros(setFloor),
            Ratio(static_cast<double>(setWall), static_cast<double>(setFloor))});
    if (tweakctlNs) lt.Add({"`tweakctl list` process (ms)", Millis(tweakctlNs), "", ""});
    lt.Print();

    std::printf("Checks: %zu of %zu steps made other board calls than the recording, %zu replays differed.\n",
                items.diverged + list.diverged, items.best.size() + list.best.size(),
                items.floorDiverged + list.floorDiverged);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"Cost of the plug-in on the virtual board, against the replay floor"};
    app.add_option("--profile", o.profile, "board profile")->capture_default_str();
    app.add_option("--samples", o.samples, "timed processes per scenario (best of)")->capture_default_str();
    app.add_option("--work", o.work, "folder for intermediate files (default: a temporary one)");
    app.add_option("--callgrind-dir", o.callgrindDir, "add instruction counts from this callgrind run");
    app.add_flag("--callgrind", o.callgrind, "run once for callgrind (sections only, no report)");
    app.add_option("--tweakctl", o.tweakctl, "also time this tweakctl's full list as a process");
    CLI11_PARSE(app, argc, argv);
    o.samples = std::max(1, o.samples);
    bool ownWork = o.work.empty();
    if (ownWork) {
        char pattern[] = "/tmp/bench-plugin-XXXXXX";
        if (!mkdtemp(pattern)) return 1;
        o.work = pattern;
    }
    fs::create_directories(o.work);
    fs::permissions(o.work, fs::perms::owner_all, fs::perm_options::replace);
    MakeAccessToken();
    try {
        Measured items = Measure(o, Scenario::Items);
        Measured list = Measure(o, Scenario::List);
        if (!o.callgrind) Report(o, items, list, TimeTweakctlList(o));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_plugin: %s\n", e.what());
        return 1;
    }
    if (ownWork) fs::remove_all(o.work);
    return 0;
}
