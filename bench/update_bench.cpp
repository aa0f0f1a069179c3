// What the update library costs: a full validation and update of a 32 MB
// capsule on the virtual board, for an image that differs from the installed
// one in every 4 KB block, in every second block, and in none. Wall time is
// measured against the floor of comparing and copying the same bytes with
// memcmp and memcpy in the same run; the erase and write commands the flash
// received are counted against the blocks that actually differ, and converted
// into the time a real SPI NOR flash would take for them.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "devices/spi_flash.h"
#include "flashpilot/flash_layout.h"
#include "flashpilot/sha256.h"
#include "flashpilot/writing_stage.h"
#include "machine/machine.h"
#include "support/callgrind_report.h"
#include "support/table.h"
#include "support/timing.h"
#include "testdata/capsule_builder.h"

namespace {

using namespace bench;
namespace cap = vboard::capsule;
using vboard::u32;
using vboard::u8;
using vboard::flashmap::NOR_TIMINGS;

namespace fp = flashpilot;

constexpr u32 BLOCK = cap::BLOCK_SIZE;
constexpr u32 CALLER = 0x0102;            // a family-0x01 caller that may write
static_assert(BLOCK == fp::FLASH_BLOCK && cap::FLASH_SIZE == fp::FLASH_SIZE, "the library's flash is the board's");

// Counting and reporting take two runs: one with `callgrind` set only produces sections, and a
// later one reads them through `callgrindDir` and prints the tables.
struct Options {
    std::string profile = "default";
    int samples = 5;
    std::string work;
    std::string callgrindDir;
    bool callgrind = false;
};

// What a full update should send, worked out from the images by running the
// library's writing stage (no flags) over a copy of the flash: per block-write
// call, every block that differs from the flash at that moment and the call's
// last block; per area erase one command; one write for the signature.
struct Expected {
    u32 blocksDiffering = 0;     // blocks whose new content differs from the flash
    u32 calls = 0;               // block-write calls
    u32 lastBlocksEqual = 0;     // last blocks written although equal
    u32 erases = 0, writes = 0;
    std::vector<std::pair<u32, u32>> comparedRanges;   // what the sequence compares (offset, size)
    std::vector<u32> writtenBlocks;                    // offsets of the blocks it writes
};

// `finalImage` is the image as the update left it in its buffer (the
// installed "BSA_" data carried, the configuration store merged when
// `sicfMerged`).
Expected Expect(const std::vector<u8>& installed, const u8* finalImage, bool sicfMerged) {
    Expected e;
    std::vector<u8> flash = installed;
    std::vector<u8> image(finalImage, finalImage + cap::FLASH_SIZE);
    auto equal = [&](u32 offset, u32 size) {
        return fp::InView(offset, size) && std::memcmp(image.data() + offset, flash.data() + offset, size) == 0;
    };
    auto blockWrite = [&](u32 offset, u32 size) {
        ++e.calls;
        for (u32 done = 0; done < size;) {
            const u32 n = fp::BlockLength(size - done), at = offset + done;
            const bool differs = !equal(at, n);
            e.blocksDiffering += differs;
            if (differs || !fp::ComparedBeforeWriting(size - done)) {
                e.lastBlocksEqual += !differs;
                ++e.erases;
                ++e.writes;
                e.writtenBlocks.push_back(at);
                std::memcpy(flash.data() + at, image.data() + at, n);
            }
            done += n;
        }
    };
    auto setSignature = [&](const cap::FlashArea& a, u32 value) {
        std::memcpy(image.data() + a.offset + fp::FV_SIGNATURE_OFFSET, &value, 4);
    };
    for (const fp::Step& step : fp::WRITING_STAGE) {
        if (!fp::Applies(step.when, 0, false)) continue;
        const cap::FlashArea* a = step.area ? cap::FindArea(step.area) : nullptr;
        if (step.area && !a) continue;   // the board does not carry this area
        switch (step.action) {
            case fp::Do::CARRY_BSA:
                fp::ApplyBsaCarry(fp::PlanBsaCarry(flash.data() + a->offset, image.data() + a->offset, a->size),
                                  flash.data() + a->offset, image.data() + a->offset);
                break;
            case fp::Do::UNSIGN: setSignature(*a, 0xFFFFFFFF); break;
            case fp::Do::RESIGN: setSignature(*a, fp::FV_SIGNATURE); break;
            case fp::Do::AREA:
                e.comparedRanges.push_back({a->offset, a->size});
                if (!equal(a->offset, a->size)) blockWrite(a->offset, a->size);
                break;
            case fp::Do::ERASE_AREA:
                std::memset(flash.data() + a->offset, 0xFF, a->size);
                ++e.erases;
                break;
            case fp::Do::MERGE_SICF:
                if (sicfMerged) {
                    e.comparedRanges.push_back({fp::SICF_STORE_OFFSET, fp::SICF_STORE_SIZE});
                    blockWrite(fp::SICF_STORE_OFFSET, fp::SICF_STORE_SIZE);
                }
                break;
            case fp::Do::COMMIT: ++e.writes; break;   // the signature on its own, without an erase
            default: break;   // messages, POST codes, begin and end, CMOS marks: no flash cells
        }
    }
    return e;
}

// The new image of a scenario: the installed one with the last byte of every
// `stride`-th 4 KB block changed (0: unchanged).
std::vector<u8> Changed(const std::vector<u8>& installed, u32 stride) {
    std::vector<u8> image = installed;
    // XOR with a nonzero value guarantees a difference, and placing it in the last byte means a
    // front-to-back comparison must go through the whole block to find it. A stride of 2 changes
    // bytes 0xFFF, 0x2FFF, 0x4FFF and so on. Stride 0 has to be kept out, as the loop would never
    // advance.
    if (stride)
        for (u32 at = 0; at < cap::FLASH_SIZE; at += BLOCK * stride) image[at + BLOCK - 1] ^= 0x5A;
    return image;
}

struct Scenario {
    const char* name;
    const char* description;
    u32 stride;
};
// Report pairs results with these entries by index, and the names become part of the callgrind
// labels.
constexpr Scenario SCENARIOS[] = {
    {"all", "every 4 KB block differs", 1},
    {"half", "every second 4 KB block differs", 2},
    {"none", "same as installed", 0},
};

// Times start at the largest value so that the first sample replaces them, and each keeps its own
// minimum, possibly from different samples. The counters, statuses and virtual times are
// overwritten by each sample and end up describing the last one.
struct Result {
    u64 validateNs = ~u64(0), validateFloorNs = ~u64(0);
    u64 updateNs = ~u64(0), updateFloorNs = ~u64(0);
    u32 validateStatus = 0, updateStatus = 0, blockCount = 0;
    u64 validateVirtualUs = 0, updateVirtualUs = 0;
    std::map<std::string, u64> validateCalls, updateCalls;
    u32 erases = 0, writes = 0, otherCommands = 0;
    u64 programmedBytes = 0;
    u64 erasedSectors = 0;       // 4 KB sectors the erase commands cover
    std::vector<u32> writeLengths;
    Expected expected;
};

// Counts whatever is in the log, so the log has to be cleared before the phase being measured.
std::map<std::string, u64> ByKind(const vboard::Machine& board) {
    std::map<std::string, u64> out;
    for (const auto& c : board.CallLog()) ++out[c.kind];
    return out;
}

std::string CallsText(const std::map<std::string, u64>& calls) {
    std::string out;
    for (const auto& [kind, n] : calls) out += (out.empty() ? "" : " ") + kind + " " + std::to_string(n);
    return out.empty() ? "none" : out;
}

// Each sample restores the flash and the capsule, times validation and then the update on the same
// buffer, and finally times the two floors. The call log is on only for the two library calls.
Result Run(const Options& o, vboard::Machine& board, vboard::SpiFlash& flash, const std::vector<u8>& installed,
           const Scenario& scenario) {
    Result r;
    const std::vector<u8> capsule = cap::BuildCapsule({}, Changed(installed, scenario.stride));
    std::vector<u8> work(capsule.size());
    std::vector<u8> scratch(capsule.size());
    // Every timed section dumps a profile under its label, so a second sample would produce
    // further dumps with the same labels.
    const int samples = o.callgrind ? 1 : o.samples;
    const std::string tag = scenario.name;
    for (int s = 0; s < samples; ++s) {
        // The previous sample's update rewrote the flash; without this, later samples would find
        // their blocks already in place and have less to write.
        flash.Install(installed);
        // The library works on a scratch copy it is free to change, while `capsule` stays as built
        // for the next sample and for the floors.
        std::memcpy(work.data(), capsule.data(), capsule.size());
        board.ClearCallLog();
        board.SetCallLog(true);
        flash.ClearCommandLog();
        u64 v0 = board.NowUs();
        // "P " marks the library's work and "F " its floor. Report looks sections up by these
        // exact labels, so both places must change together.
        u64 t = TimeOnce("P validate:" + tag, [&] { r.validateStatus = UPDX_check_bios_image(work.data(), 0, 0); });
        r.validateNs = std::min(r.validateNs, t);
        r.validateVirtualUs = board.NowUs() - v0;
        r.validateCalls = ByKind(board);
        r.blockCount = UPDX_block_count;

        // Clearing both logs here keeps the validation's calls and commands out of the update's
        // counts. The work buffer is not restored: the update gets it as the validation left it.
        board.ClearCallLog();
        flash.ClearCommandLog();
        v0 = board.NowUs();
        t = TimeOnce("P update:" + tag, [&] { r.updateStatus = UPDX_update_bios_firmware(work.data(), 0, 0); });
        r.updateNs = std::min(r.updateNs, t);
        r.updateVirtualUs = board.NowUs() - v0;
        r.updateCalls = ByKind(board);
        // Reset for each sample, or the counts would add up over all samples and no longer match
        // the expectation for a single update.
        r.erases = r.writes = r.otherCommands = 0;
        r.programmedBytes = r.erasedSectors = 0;
        r.writeLengths.clear();
        for (const auto& c : flash.CommandLog()) {
            if (!c.executed) continue;
            if (c.command == 0x22) {
                ++r.erases;
                // Rounds up to whole 4 KB sectors: a length of 0x1000 counts as 1 and 0x20000 as
                // 32. One area erase is thus one command but many sectors.
                r.erasedSectors += (c.length + BLOCK - 1) / BLOCK;
            }
            else if (c.command == 0x23) {
                ++r.writes;
                r.programmedBytes += c.length;
                r.writeLengths.push_back(c.length);
            } else ++r.otherCommands;
        }
        board.SetCallLog(false);
        board.ClearCallLog();

        // One calculation is enough, since every sample starts from the same flash and capsule. It
        // has to precede the update floor, which walks the ranges and blocks found here.
        if (s == 0) {
            bool merged = false;
            for (const auto& rec : cap::ReadSicfStore(cap::ImageOfCapsule(capsule))) merged |= rec.tag == cap::SICF_TAG;
            // Takes the image from the work buffer after the update, not from `capsule`, so that
            // changes made to it in place are part of the expectation.
            r.expected = Expect(installed, work.data() + cap::CAPSULE_HEADER_SIZE, merged);
        }

        // Floors: the secure load copies the capsule once; the update compares
        // every block of the areas it writes with the installed flash and
        // copies each block it writes.
        const u8* image = capsule.data() + cap::CAPSULE_HEADER_SIZE;
        const u8* cells = flash.Data();
        t = TimeOnce("F validate:" + tag, [&] {
            for (u32 at = 0; at < capsule.size(); at += 0x10000)
                std::memcpy(scratch.data() + at, capsule.data() + at, std::min<size_t>(0x10000, capsule.size() - at));
            KeepAlive(scratch.data());
        });
        r.validateFloorNs = std::min(r.validateFloorNs, t);
        // The update has just changed the cells; restoring them makes the floor compare the new
        // image with the installed content.
        flash.Install(installed);
        t = TimeOnce("F update:" + tag, [&] {
            int differing = 0;
            for (const auto& [offset, size] : r.expected.comparedRanges)
                for (u32 at = offset; at < offset + size; at += BLOCK)
                    differing += std::memcmp(image + at, cells + at, std::min(BLOCK, offset + size - at)) != 0;
            for (u32 at : r.expected.writtenBlocks) std::memcpy(scratch.data() + at, image + at, BLOCK);
            KeepAlive(differing);
            KeepAlive(scratch.data());
        });
        r.updateFloorNs = std::min(r.updateFloorNs, t);
    }
    return r;
}

// The digest the library takes of the whole capsule: once when a validation
// accepts it, once when the update checks it is the same capsule.
struct DigestCost {
    u64 ns = ~u64(0);
    u64 copyNs = ~u64(0);   // memcpy of the same bytes, as a yardstick
};

DigestCost MeasureDigest(const Options& o) {
    DigestCost d;
    const std::vector<u8> capsule = cap::BuildCapsule({});
    std::vector<u8> scratch(capsule.size());
    for (int s = 0; s < (o.callgrind ? 1 : o.samples); ++s) {
        flashpilot::Sha256Digest digest;
        d.ns = std::min(d.ns, TimeOnce("P digest", [&] {
            digest = flashpilot::Sha256Of(capsule.data(), u32(capsule.size()));
        }));
        KeepAlive(digest.bytes);
        d.copyNs = std::min(d.copyNs, TimeOnce("F digest", [&] {
            std::memcpy(scratch.data(), capsule.data(), capsule.size());
            KeepAlive(scratch.data());
        }));
    }
    return d;
}

void Report(const Options& o, const std::vector<Result>& results, const DigestCost& digest) {
    std::map<std::string, u64> ir;
    std::map<std::string, u64> own;
    for (const auto& [label, count] :
         ReadCallgrindSections(o.callgrindDir, {std::string(BENCH_SOURCE_DIR) + "/flashpilot/"})) {
        ir[label] = count.total;
        own[label] = count.own;
    }
    auto irOf = [&](const std::string& key) { return ir.count(key) ? Num(ir[key]) : std::string("-"); };
    auto irRatio = [&](const std::string& label) {
        if (!ir.count("P " + label) || !ir.count("F " + label)) return std::string("-");
        return Ratio(static_cast<double>(ir["P " + label]), static_cast<double>(ir["F " + label]));
    };

    std::printf("## Update of a 32 MB capsule\n\n");
    std::printf("Validation then update by caller %s, no flags, no host callback; times in ms, best of %d.\n"
                "Floor of the validation: memcpy of the whole capsule in 64 KB pieces. Floor of the update:\n"
                "memcmp of every 4 KB block of the areas the sequence compares, and memcpy of every block it\n"
                "writes.\n\n",
                Hex(CALLER, 4).c_str(), o.samples);
    Table t({"capsule", "result", "validate ms>", "floor ms>", "ratio>", "Ir ratio>", "update ms>", "floor ms>",
             "ratio>", "Ir ratio>", "virtual s>"});
    for (size_t i = 0; i < results.size(); ++i) {
        const Result& r = results[i];
        const std::string tag = SCENARIOS[i].name;
        t.Add({std::string(SCENARIOS[i].name) + " (" + SCENARIOS[i].description + ")",
               Hex(r.validateStatus, 1) + " / " + Hex(r.updateStatus, 1), Millis(r.validateNs),
               Millis(r.validateFloorNs), Ratio(double(r.validateNs), double(r.validateFloorNs)),
               irRatio("validate:" + tag), Millis(r.updateNs), Millis(r.updateFloorNs),
               Ratio(double(r.updateNs), double(r.updateFloorNs)), irRatio("update:" + tag),
               Fixed(double(r.updateVirtualUs) / 1e6, 3)});
    }
    t.Print();

    std::printf("Instructions (callgrind):\n\n");
    Table it({"capsule", "validate>", "floor>", "update>", "floor>", "update in the library's code>"});
    for (size_t i = 0; i < results.size(); ++i) {
        const std::string tag = SCENARIOS[i].name;
        it.Add({tag, irOf("P validate:" + tag), irOf("F validate:" + tag), irOf("P update:" + tag),
                irOf("F update:" + tag), own.count("P update:" + tag) ? Num(own["P update:" + tag]) : "-"});
    }
    it.Print();

    std::printf("## Digest of the validated capsule\n\n");
    std::printf("SHA-256 of the whole capsule (0x2001000 bytes), taken once when a validation accepts it and\n"
                "once when the update checks that it writes that capsule; included in the times above. Best\n"
                "of %d; the yardstick is memcpy of the same bytes.\n\n",
                o.samples);
    Table g({"measure", "SHA-256>", "memcpy>", "ratio>"});
    const double mib = double(cap::CAPSULE_SIZE) / (1024.0 * 1024.0);
    g.Add({"ms", Millis(digest.ns), Millis(digest.copyNs), Ratio(double(digest.ns), double(digest.copyNs))});
    g.Add({"MiB/s", Fixed(mib / (double(digest.ns) / 1e9), 0), Fixed(mib / (double(digest.copyNs) / 1e9), 0), ""});
    g.Add({"Ir", irOf("P digest"), irOf("F digest"), ""});
    g.Print();

    std::printf("## Flash commands of the update\n\n");
    std::printf("Expected: every block that differs from the flash when it is compared, plus the last block of\n"
                "each block-write call, plus the two whole-area erases of NVRAM and NVRAM_BACKUP and the\n"
                "signature write of FV_US_MAIN.\n\n");
    Table c({"capsule", "blocks differing>", "block-write calls>", "equal last blocks>", "erase expected>",
             "erase seen>", "write expected>", "write seen>", "surplus>", "other commands>", "block count>"});
    for (size_t i = 0; i < results.size(); ++i) {
        const Result& r = results[i];
        long surplus = long(r.erases) + long(r.writes) - long(r.expected.erases) - long(r.expected.writes);
        c.Add({SCENARIOS[i].name, Num(r.expected.blocksDiffering), Num(r.expected.calls),
               Num(r.expected.lastBlocksEqual), Num(r.expected.erases), Num(r.erases), Num(r.expected.writes),
               Num(r.writes), std::to_string(surplus), Num(r.otherCommands), Num(r.blockCount)});
    }
    c.Print();

    std::printf("Driver calls (board call log):\n\n");
    Table d({"capsule", "validation", "update"});
    for (size_t i = 0; i < results.size(); ++i)
        d.Add({SCENARIOS[i].name, CallsText(results[i].validateCalls), CallsText(results[i].updateCalls)});
    d.Print();

    std::printf("## What a real SPI NOR flash would take for these commands\n\n");
    Table n({"capsule", "part", "sectors erased>", "bytes programmed>", "erase typ s>", "program typ s>", "total typ s>", "total max s>"});
    for (size_t i = 0; i < results.size(); ++i) {
        const Result& r = results[i];
        for (const auto& part : NOR_TIMINGS) {
            // Every write programs whole pages from the start of its block.
            double pages = 0;
            for (u32 length : r.writeLengths) pages += (length + part.pageSize - 1) / part.pageSize;
            double sectors = static_cast<double>(r.erasedSectors);
            double eraseTyp = sectors * part.sectorEraseTypMs / 1e3, eraseMax = sectors * part.sectorEraseMaxMs / 1e3;
            double progTyp = pages * part.pageProgramTypMs / 1e3, progMax = pages * part.pageProgramMaxMs / 1e3;
            n.Add({SCENARIOS[i].name, part.part, Num(r.erasedSectors), Num(r.programmedBytes), Fixed(eraseTyp, 1), Fixed(progTyp, 1), Fixed(eraseTyp + progTyp, 1),
                   Fixed(eraseMax + progMax, 1)});
        }
    }
    n.Print();
    std::printf("Timings used (4 KB sector erase tSE, 256-byte page program tPP):\n\n");
    Table m({"part", "tSE typ ms>", "tSE max ms>", "tPP typ ms>", "tPP max ms>", "source"});
    for (const auto& part : NOR_TIMINGS)
        m.Add({part.part, Fixed(part.sectorEraseTypMs, 0), Fixed(part.sectorEraseMaxMs, 0),
               Fixed(part.pageProgramTypMs, 1), Fixed(part.pageProgramMaxMs, 1), part.source});
    m.Print();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"Cost of a full validation and update on the virtual board, against memcmp and memcpy"};
    app.add_option("--profile", o.profile, "board profile")->capture_default_str();
    app.add_option("--samples", o.samples, "runs per capsule (best of)")->capture_default_str();
    app.add_option("--work", o.work, "folder for intermediate files (unused)");
    app.add_option("--callgrind-dir", o.callgrindDir, "add instruction counts from this callgrind run");
    app.add_flag("--callgrind", o.callgrind, "run once for callgrind (sections only, no report)");
    CLI11_PARSE(app, argc, argv);
    o.samples = std::max(1, o.samples);
    try {
        vboard::Machine& board = vboard::Install(vboard::LoadProfile(o.profile));
        auto* flash = board.Get<vboard::SpiFlash>("spi_flash");
        if (!flash) throw std::runtime_error("the board has no flash chip");
        const std::vector<u8> installed = cap::BuildImage({});
        UPDX_caller_id = CALLER;
        std::vector<Result> results;
        for (const auto& scenario : SCENARIOS) results.push_back(Run(o, board, *flash, installed, scenario));
        const DigestCost digest = MeasureDigest(o);
        if (!o.callgrind) Report(o, results, digest);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_update: %s\n", e.what());
        return 1;
    }
    return 0;
}
