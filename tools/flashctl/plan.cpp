#include "flashctl/plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "firmware/capsule_image.h"
#include "flashpilot/writing_stage.h"

namespace flashctl {

namespace {

namespace cap = vboard::capsule;
namespace fp = flashpilot;

constexpr u32 FLASH = cap::FLASH_SIZE;
constexpr u32 BLOCK = cap::BLOCK_SIZE;
static_assert(FLASH == fp::FLASH_SIZE && BLOCK == fp::FLASH_BLOCK, "the library's flash is the board's");

// What the update leaves in a block, from what happened to it.
struct BlockState {
    bool compared = false, erased = false, written = false, carried = false;
};

// The writing stage over a copy of the flash, as the library runs it when
// every block verifies: each step of the library's table in turn, with the
// library's own rules for which blocks it compares, erases and writes. The
// library's view decides what it can compare: the ia32 build sees only the
// upper 16 MB and writes every block below it without a compare.
struct Simulation {
    std::vector<u8> flash;     // what the chip holds as the update goes on
    std::vector<u8> image;     // the new image (with what is carried over)
    UpdatePlan& plan;
    std::vector<BlockState> state = std::vector<BlockState>(FLASH / BLOCK);

    AreaPlan* Area(const char* name) {
        for (auto& a : plan.areas)
            if (a.name == name) return &a;
        return nullptr;
    }
    template <class Fn>
    void EachBlock(u32 offset, u32 length, Fn fn) {
        if (!length) return;
        for (u32 b = offset / BLOCK; b <= (offset + length - 1) / BLOCK && b < state.size(); ++b) fn(state[b]);
    }

    // The chip's two commands; each counts the 4 KB units it touches.
    void Erase(u32 offset, u32 length) {
        std::memset(flash.data() + offset, 0xFF, length);
        EachBlock(offset, length, [&](BlockState& b) {
            b.erased = true;
            ++plan.erased;
        });
    }
    void Write(u32 offset, u32 length) {
        for (u32 i = 0; i < length; ++i) flash[offset + i] &= image[offset + i];
        EachBlock(offset, length, [&](BlockState& b) {
            b.written = true;
            ++plan.written;
        });
        plan.pages += (length + cap::NOR_TIMINGS[0].pageSize - 1) / cap::NOR_TIMINGS[0].pageSize;
    }
    bool Equal(u32 offset, u32 length) const {
        return fp::InView(offset, length) && std::memcmp(flash.data() + offset, image.data() + offset, length) == 0;
    }

    void BlockWrite(u32 offset, u32 length) {
        for (u32 done = 0; done < length;) {
            const u32 n = fp::BlockLength(length - done);
            const u32 at = offset + done;
            if (fp::ComparedBeforeWriting(length - done) && Equal(at, n)) {
                state[at / BLOCK].compared = true;
            } else {
                Erase(at, n);
                Write(at, n);
            }
            done += n;
        }
    }

    void AreaWrite(const AreaPlan& a) {
        if (Equal(a.offset, a.size))
            EachBlock(a.offset, a.size, [](BlockState& b) { b.compared = true; });
        else
            BlockWrite(a.offset, a.size);
    }

    void CarryBsa(const AreaPlan& a) {
        if (!fp::InView(a.offset, a.size)) return;
        const u8* installed = flash.data() + a.offset;
        u8* fresh = image.data() + a.offset;
        const fp::BsaCarry c = fp::PlanBsaCarry(installed, fresh, a.size);
        fp::ApplyBsaCarry(c, installed, fresh);
        if (c.carry) EachBlock(a.offset + c.to + fp::BSA_HEAD_SIZE, c.length, [](BlockState& b) { b.carried = true; });
    }

    void MergeSicf() {
        u8* fresh = image.data() + fp::SICF_STORE_OFFSET;
        const u8* installed = fp::InView(fp::SICF_STORE_OFFSET, fp::SICF_STORE_SIZE) ? flash.data() + fp::SICF_STORE_OFFSET
                                                                                     : nullptr;
        const fp::SicfMerge m = fp::PlanSicf(fresh, installed);
        if (m.plan != fp::SicfPlan::MERGE) return;
        std::vector<u8> merged(fp::SICF_STORE_SIZE);
        fp::BuildMergedSicf(m, fresh, installed, merged.data());
        std::memcpy(fresh, merged.data(), merged.size());
        EachBlock(fp::SICF_STORE_OFFSET, fp::SICF_STORE_SIZE, [](BlockState& b) { b.carried = true; });
        if (AreaPlan* backup = Area("FV_BACKUP")) backup->visited = true;
        BlockWrite(fp::SICF_STORE_OFFSET, fp::SICF_STORE_SIZE);
    }

    void SetSignature(const AreaPlan& a, u32 value) {
        std::memcpy(image.data() + a.offset + fp::FV_SIGNATURE_OFFSET, &value, 4);
    }

    void Run(const fp::Step& step) {
        AreaPlan* a = step.area ? Area(step.area) : nullptr;
        if (step.area && !a) return;   // the board does not carry this area
        if (a) a->visited = true;
        switch (step.action) {
            case fp::Do::CARRY_BSA: CarryBsa(*a); break;
            case fp::Do::UNSIGN: SetSignature(*a, 0xFFFFFFFF); break;
            case fp::Do::RESIGN: SetSignature(*a, fp::FV_SIGNATURE); break;
            case fp::Do::AREA: AreaWrite(*a); break;
            case fp::Do::ERASE_AREA: Erase(a->offset, a->size); break;
            case fp::Do::MERGE_SICF: MergeSicf(); break;
            case fp::Do::COMMIT: Write(a->offset + fp::FV_SIGNATURE_OFFSET, 4); break;
            default: break;   // messages, POST codes, begin and end, CMOS marks: no flash cells
        }
    }
};

Block Final(const BlockState& b) {
    if (b.carried) return Block::Carried;
    if (b.written) return Block::Written;
    if (b.erased) return Block::Erased;
    if (b.compared) return Block::Unchanged;
    return Block::Untouched;
}

// What stands in the way of the update, the firmware's and the library's
// refusals first: no flag of the tool's changes those.
void Judge(UpdatePlan& plan, fp::SicfPlan store) {
    const Identity& c = plan.capsule;
    const Identity& i = plan.installed;
    if (plan.signature.refused) {
        plan.refusal = "signature";
        plan.refusalText = "the capsule is " + plan.signature.text;
    } else if (store == fp::SicfPlan::NO_ROOM || store == fp::SicfPlan::OVERRUN) {
        plan.refusal = "store-full";
        plan.refusalText = store == fp::SicfPlan::NO_ROOM
                               ? "the capsule's \"SICF\" record does not fit behind the board's configuration records: "
                                 "the update library refuses it"
                               : "the capsule's \"SICF\" record runs past its configuration store: the update library "
                                 "refuses it";
    } else if (c.found && i.found) {
        if (c.boardTag != i.boardTag || c.model != i.model || c.customer != i.customer) {
            plan.refusal = "other-board";
            plan.refusalText = "the capsule is for another board (" + c.boardTag + " " + c.model + " " + c.customer +
                               "; this board is " + i.boardTag + " " + i.model + " " + i.customer + ")";
        } else if (std::make_pair(c.major, c.minor) < std::make_pair(i.major, i.minor)) {
            plan.refusal = "older";
            plan.refusalText = "the capsule holds version " + c.Version() + ", older than the installed " + i.Version();
        } else if (c.major == i.major && c.minor == i.minor) {
            plan.refusal = "reinstall";
            plan.refusalText = "the capsule holds version " + c.Version() + ", the version already installed";
        }
    }
}

}  // namespace

UpdatePlan MakePlan(const std::vector<u8>& capsule, const u8* installed, u32 flags, const session::SignatureNote& signature) {
    UpdatePlan plan;
    plan.flags = flags;
    plan.signature = signature;
    for (const auto& a : cap::FLASH_AREAS) plan.areas.push_back({a.name, a.offset, a.size});
    Simulation sim{std::vector<u8>(installed, installed + FLASH), cap::ImageOfCapsule(capsule), plan};
    plan.capsule = IdentityOf(sim.image.data());
    plan.installed = IdentityOf(installed);

    // The library refuses, before it writes anything, a new "SICF" record
    // that the installed store has no room for or that runs past its store.
    const u8* store = fp::InView(fp::SICF_STORE_OFFSET, fp::SICF_STORE_SIZE) ? installed + fp::SICF_STORE_OFFSET : nullptr;
    const fp::SicfMerge merge = fp::Applies(fp::When::FULL, flags, false)
                                    ? fp::PlanSicf(sim.image.data() + fp::SICF_STORE_OFFSET, store)
                                    : fp::SicfMerge{};
    if (!merge.Refused())
        for (const fp::Step& step : fp::WRITING_STAGE)
            if (fp::Applies(step.when, flags, false)) sim.Run(step);

    plan.blocks.resize(sim.state.size());
    for (size_t b = 0; b < sim.state.size(); ++b) plan.blocks[b] = Final(sim.state[b]);
    for (auto& a : plan.areas)
        for (u32 at = a.offset; at < a.offset + a.size; at += BLOCK) {
            const BlockState& s = sim.state[at / BLOCK];
            a.written += s.written;
            a.carried += s.carried;
            a.erased += s.erased && !s.written;
            a.unchanged += s.compared && !s.written && !s.erased;
        }

    const cap::NorTiming& part = cap::NOR_TIMINGS[0];
    plan.part = part.part;
    plan.typicalSeconds = (plan.erased * part.sectorEraseTypMs + plan.pages * part.pageProgramTypMs) / 1e3;
    plan.worstSeconds = (plan.erased * part.sectorEraseMaxMs + plan.pages * part.pageProgramMaxMs) / 1e3;
    Judge(plan, merge.plan);
    return plan;
}

nlohmann::json PlanJson(const UpdatePlan& plan) {
    nlohmann::json areas = nlohmann::json::array();
    for (auto& a : plan.areas) {
        if (!a.visited) continue;
        areas.push_back({{"name", a.name}, {"offset", HexWord(a.offset)}, {"size", HexWord(a.size)}, {"blocks", a.size / BLOCK},
                         {"written", a.written}, {"unchanged", a.unchanged}, {"carriedOver", a.carried},
                         {"erasedOnly", a.erased}});
    }
    return {{"capsule", IdentityJson(plan.capsule)},
            {"installed", IdentityJson(plan.installed)},
            {"flags", HexWord(plan.flags)},
            {"signature", plan.signature.text},
            {"signatureRefused", plan.signature.refused},
            {"areas", areas},
            {"blocksWritten", plan.written},
            {"sectorsErased", plan.erased},
            {"estimate", {{"part", plan.part}, {"typicalSeconds", std::round(plan.typicalSeconds * 10) / 10},
                          {"worstSeconds", std::round(plan.worstSeconds * 10) / 10}}},
            {"refusal", plan.refusal.empty() ? nlohmann::json() : nlohmann::json(plan.refusal)},
            {"refusalText", plan.refusalText},
            {"refusalFinal", plan.Final()}};
}

std::vector<std::string> PlanText(const UpdatePlan& plan) {
    std::vector<std::string> out;
    char line[256];
    auto identity = [](const Identity& id) {
        if (!id.found) return "(" + id.error + ")";
        return id.Version() + "  " + id.boardTag + "  " + id.model + "  " + id.customer + "  hw " +
               std::to_string(id.hardwareVersion) + "  " + id.date;
    };
    out.push_back("capsule    " + identity(plan.capsule));
    out.push_back("installed  " + identity(plan.installed));
    if (!plan.signature.text.empty()) out.push_back("signature  " + plan.signature.text);
    out.push_back("");
    std::snprintf(line, sizeof line, "%-28s %-10s %8s %8s %9s %8s", "AREA", "OFFSET", "BLOCKS", "WRITTEN", "UNCHANGED",
                  "CARRIED");
    out.push_back(line);
    for (auto& a : plan.areas) {
        if (!a.visited) continue;
        std::snprintf(line, sizeof line, "%-28s 0x%07X  %8u %8u %9u %8u", a.name.c_str(), a.offset, a.size / BLOCK,
                      a.written, a.unchanged, a.carried);
        out.push_back(line);
        if (a.erased) out.back() += "  (" + std::to_string(a.erased) + " erased, not rewritten)";
    }
    out.push_back("");
    std::snprintf(line, sizeof line, "%u blocks written, %u sectors erased; on a %s: about %.0f s typical, %.0f s at worst",
                  plan.written, plan.erased, plan.part.c_str(), plan.typicalSeconds, plan.worstSeconds);
    out.push_back(line);
    return out;
}

std::string PlanSvg(const UpdatePlan& plan) {
    auto escape = [](std::string t) {
        std::string out;
        for (char c : t) out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
        return out;
    };
    // The areas that start in each row, named at the right of it.
    const int cell = 3, perRow = 256, rows = int(FLASH / BLOCK / perRow);
    std::vector<std::string> rowNames(static_cast<size_t>(rows));
    for (auto& a : plan.areas) {
        std::string& names = rowNames[a.offset / BLOCK / perRow];
        names += (names.empty() ? "" : ", ") + a.name;
    }
    // Text is measured at 7 px a character of the 11 px sans-serif face (its
    // widest average), so that every label fits inside the picture.
    const int charWidth = 7, rowHeight = cell * 4;
    size_t longest = 0;
    for (auto& names : rowNames) longest = std::max(longest, names.size());
    const int left = 8 + 9 * charWidth, top = 40, legend = 30, grid = perRow * cell;
    const int width = left + grid + 8 + int(longest) * charWidth + 8, height = top + rows * rowHeight + legend + 20;
    std::string svg;
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" font-family=\"sans-serif\" "
                  "font-size=\"11\">\n<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
                  width, height);
    svg += buf;
    std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"20\" font-size=\"14\">Flash update: %s over %s, %u blocks written</text>\n",
                  left, escape(plan.capsule.found ? plan.capsule.Version() : "?").c_str(),
                  escape(plan.installed.found ? plan.installed.Version() : "?").c_str(), plan.written);
    svg += buf;
    // Okabe and Ito's palette, told apart with every kind of colour blindness.
    auto colour = [](Block b) {
        switch (b) {
            case Block::Written: return "#0072B2";     // blue
            case Block::Unchanged: return "#56B4E9";   // sky blue
            case Block::Carried: return "#E69F00";     // orange
            case Block::Erased: return "#CC79A7";      // reddish purple
            default: return "#DDDDDD";
        }
    };
    for (int r = 0; r < rows; ++r) {
        int y = top + r * rowHeight;
        std::snprintf(buf, sizeof buf, "<text x=\"4\" y=\"%d\">0x%07X</text>\n", y + cell * 3, r * perRow * BLOCK);
        svg += buf;
        // Runs of one state become one rectangle.
        for (int c = 0; c < perRow;) {
            Block b = plan.blocks[size_t(r * perRow + c)];
            int run = 1;
            while (c + run < perRow && plan.blocks[size_t(r * perRow + c + run)] == b) ++run;
            std::snprintf(buf, sizeof buf, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"/>\n",
                          left + c * cell, y, run * cell, cell * 3, colour(b));
            svg += buf;
            c += run;
        }
        if (!rowNames[size_t(r)].empty()) {
            std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\">%s</text>\n", left + grid + 8, y + cell * 3,
                          escape(rowNames[size_t(r)]).c_str());
            svg += buf;
        }
    }
    // Each area's start, a mark that names it when pointed at.
    for (auto& a : plan.areas) {
        int block = int(a.offset / BLOCK), r = block / perRow, c = block % perRow;
        int y = top + r * rowHeight;
        std::snprintf(buf, sizeof buf,
                      "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"black\"><title>%s</title></line>\n",
                      left + c * cell, y - 1, left + c * cell, y + cell * 3 + 1, escape(a.name).c_str());
        svg += buf;
    }
    const std::pair<Block, const char*> keys[] = {{Block::Written, "written"}, {Block::Unchanged, "unchanged"},
                                                  {Block::Carried, "carried over"}, {Block::Erased, "erased only"},
                                                  {Block::Untouched, "not visited"}};
    int x = left, y = top + rows * rowHeight + 16;
    for (auto& [b, name] : keys) {
        std::snprintf(buf, sizeof buf, "<rect x=\"%d\" y=\"%d\" width=\"10\" height=\"10\" fill=\"%s\"/><text x=\"%d\" y=\"%d\">%s</text>\n",
                      x, y, colour(b), x + 14, y + 9, name);
        svg += buf;
        x += 14 + int(std::strlen(name)) * charWidth + 16;
    }
    svg += "</svg>\n";
    return svg;
}

}  // namespace flashctl
