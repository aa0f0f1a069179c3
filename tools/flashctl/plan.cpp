#include "flashctl/plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "firmware/capsule_image.h"

namespace flashctl {

namespace {

namespace cap = vboard::capsule;

constexpr u32 FLASH = cap::FLASH_SIZE;
constexpr u32 BLOCK = cap::BLOCK_SIZE;
constexpr u32 F_PARTIAL = 0x100, F_WRITE_BACKUP = 0x400, F_CLEAR_NVRAM = 0x800, F_WRITE_US_MAIN = 0x1000;
// The ia32 library's view shows only the upper 16 MB: below it every block is
// written without a compare.
constexpr u32 VIEW_FIRST = sizeof(void*) == 8 ? 0 : cap::FLASH_LOW_VIEW_FIRST;

u32 ReadU32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

struct Simulation {
    std::vector<u8> flash;     // what the chip holds as the update goes on
    std::vector<u8> image;     // the new image (with what is carried over)
    UpdatePlan& plan;

    AreaPlan& Area(const char* name) {
        for (auto& a : plan.areas)
            if (a.name == name) return a;
        throw std::runtime_error(std::string("no flash area ") + name);
    }

    // An area write: passed over when it is all unchanged; else each block
    // that differs is erased and programmed (the last one always).
    void Write(const char* name) {
        AreaPlan& a = Area(name);
        a.visited = true;
        bool visible = a.offset >= VIEW_FIRST;
        bool same = visible && std::memcmp(flash.data() + a.offset, image.data() + a.offset, a.size) == 0;
        for (u32 at = a.offset; at < a.offset + a.size; at += BLOCK) {
            Block& b = plan.blocks[at / BLOCK];
            bool last = at + BLOCK >= a.offset + a.size;
            bool equal = visible && std::memcmp(flash.data() + at, image.data() + at, BLOCK) == 0;
            if (same || (equal && !last)) {
                if (b == Block::Untouched) b = Block::Unchanged;
                continue;
            }
            b = Block::Written;
            std::memcpy(flash.data() + at, image.data() + at, BLOCK);
        }
    }

    void Erase(const char* name) {
        AreaPlan& a = Area(name);
        a.visited = true;
        std::memset(flash.data() + a.offset, 0xFF, a.size);
        for (u32 at = a.offset; at < a.offset + a.size; at += BLOCK) plan.blocks[at / BLOCK] = Block::Erased;
        plan.erased += a.size / BLOCK;
    }

    // The board's "BSA_" data survives when the new image has a block of the same length.
    void CarryBsa() {
        AreaPlan& a = Area("FV_US_MAIN");
        auto find = [&](const u8* p) {
            for (u32 i = 0; i + 4 <= a.size; ++i)
                if (std::memcmp(p + i, "BSA_", 4) == 0) return i;
            return a.size;
        };
        const u8* installed = flash.data() + a.offset;
        u8* fresh = image.data() + a.offset;
        u32 from = find(installed), to = find(fresh);
        if (from + 8 > a.size || to + 8 > a.size) return;
        u32 length = ReadU32(installed + from + 4);
        if (length != ReadU32(fresh + to + 4) || length > a.size - from - 8 || length > a.size - to - 8) return;
        std::memmove(fresh + to + 8, installed + from + 8, length);
        for (u32 at = (a.offset + to + 8) & ~(BLOCK - 1); at < a.offset + to + 8 + length; at += BLOCK)
            plan.blocks[at / BLOCK] = Block::Carried;
    }

    // The configuration records merge into the new store; the store's blocks
    // keep the board's records.
    void CarrySicf() {
        for (u32 at = cap::SICF_STORE_OFFSET; at < cap::SICF_STORE_OFFSET + cap::SICF_STORE_SIZE; at += BLOCK)
            plan.blocks[at / BLOCK] = Block::Carried;
        Area("FV_BACKUP").visited = true;
    }
};

}  // namespace

UpdatePlan MakePlan(const std::vector<u8>& capsule, const u8* installed, u32 flags) {
    UpdatePlan plan;
    plan.flags = flags;
    for (const auto& a : cap::FLASH_AREAS) plan.areas.push_back({a.name, a.offset, a.size});
    plan.blocks.assign(FLASH / BLOCK, Block::Untouched);
    Simulation sim{std::vector<u8>(installed, installed + FLASH), cap::ImageOfCapsule(capsule), plan};
    plan.capsule = IdentityOf(sim.image.data());
    plan.installed = IdentityOf(installed);

    const bool full = !(flags & F_PARTIAL);
    const bool usMain = full || (flags & F_WRITE_US_MAIN);
    const bool clearNv = full || (flags & F_CLEAR_NVRAM);
    if (!(flags & F_WRITE_US_MAIN)) sim.CarryBsa();
    if (usMain) sim.Write("FV_US_MAIN");
    if (full) {
        sim.Erase("NVRAM");
        sim.Erase("NVRAM_BACKUP");
        sim.Write("SECOND_FV_BB_AMD_FEATURE_FV");
        sim.Write("FV_BB_AMD_FEATURE_FV");
    }
    if (clearNv) {
        sim.Write("NVRAM_BACKUP");
        sim.Write("NVRAM");
    }
    if (full) {
        sim.Write("FV_MAIN");
        sim.Write("FchFirmwareHeader");
        sim.Write("AmiPspData");
        sim.Write("VornRomReserved");
        sim.CarrySicf();
    }
    if (flags & F_WRITE_BACKUP) sim.Write("FV_BACKUP");

    for (auto& a : plan.areas)
        for (u32 at = a.offset; at < a.offset + a.size; at += BLOCK) {
            Block b = plan.blocks[at / BLOCK];
            if (b == Block::Written) ++a.written;
            if (b == Block::Unchanged) ++a.unchanged;
            if (b == Block::Carried) ++a.carried;
            if (b == Block::Erased) ++a.erased;
        }
    for (auto& a : plan.areas) plan.written += a.written;
    // The volume signature of FV_US_MAIN is programmed once more at the end.
    if (usMain) ++plan.written;

    const cap::NorTiming& part = cap::NOR_TIMINGS[0];
    plan.part = part.part;
    double pages = double(plan.written) * (BLOCK / part.pageSize);
    double sectors = double(plan.written) + plan.erased;
    plan.typicalSeconds = (sectors * part.sectorEraseTypMs + pages * part.pageProgramTypMs) / 1e3;
    plan.worstSeconds = (sectors * part.sectorEraseMaxMs + pages * part.pageProgramMaxMs) / 1e3;

    const Identity& c = plan.capsule;
    const Identity& i = plan.installed;
    if (c.found && i.found) {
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
            {"signature", plan.signature},
            {"areas", areas},
            {"blocksWritten", plan.written},
            {"sectorsErased", plan.erased + plan.written},
            {"estimate", {{"part", plan.part}, {"typicalSeconds", std::round(plan.typicalSeconds * 10) / 10},
                          {"worstSeconds", std::round(plan.worstSeconds * 10) / 10}}},
            {"refusal", plan.refusal.empty() ? nlohmann::json() : nlohmann::json(plan.refusal)},
            {"refusalText", plan.refusalText}};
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
    if (!plan.signature.empty()) out.push_back("signature  " + plan.signature);
    out.push_back("");
    std::snprintf(line, sizeof line, "%-28s %-10s %8s %8s %9s %8s", "AREA", "OFFSET", "BLOCKS", "WRITTEN", "UNCHANGED",
                  "CARRIED");
    out.push_back(line);
    for (auto& a : plan.areas) {
        if (!a.visited) continue;
        std::snprintf(line, sizeof line, "%-28s 0x%07X  %8u %8u %9u %8u%s", a.name.c_str(), a.offset, a.size / BLOCK,
                      a.written, a.unchanged, a.carried, a.erased ? "  (erased, not rewritten)" : "");
        out.push_back(line);
    }
    out.push_back("");
    std::snprintf(line, sizeof line, "%u blocks written, %u sectors erased; on a %s: about %.0f s typical, %.0f s at worst",
                  plan.written, plan.erased + plan.written, plan.part.c_str(), plan.typicalSeconds, plan.worstSeconds);
    out.push_back(line);
    return out;
}

std::string PlanSvg(const UpdatePlan& plan) {
    // One row per 1 MB (256 blocks of 3 px), the areas named at their start.
    const int cell = 3, perRow = 256, rows = int(FLASH / BLOCK / perRow), left = 70, top = 40, legend = 30;
    const int width = left + perRow * cell + 240, height = top + rows * (cell * 4) + legend + 20;
    std::string svg;
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" font-family=\"sans-serif\" "
                  "font-size=\"11\">\n<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
                  width, height);
    svg += buf;
    auto escape = [](std::string t) {
        std::string out;
        for (char c : t) out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
        return out;
    };
    std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"20\" font-size=\"14\">Flash update: %s over %s, %u blocks written</text>\n",
                  left, escape(plan.capsule.found ? plan.capsule.Version() : "?").c_str(),
                  escape(plan.installed.found ? plan.installed.Version() : "?").c_str(), plan.written);
    svg += buf;
    auto colour = [](Block b) {
        switch (b) {
            case Block::Written: return "#d62728";
            case Block::Unchanged: return "#2ca02c";
            case Block::Carried: return "#1f77b4";
            case Block::Erased: return "#ff7f0e";
            default: return "#dddddd";
        }
    };
    for (int r = 0; r < rows; ++r) {
        int y = top + r * cell * 4;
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
    }
    for (auto& a : plan.areas) {
        int block = int(a.offset / BLOCK), r = block / perRow, c = block % perRow;
        int y = top + r * cell * 4;
        std::snprintf(buf, sizeof buf,
                      "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"black\"/>\n<title>%s</title>\n",
                      left + c * cell, y - 1, left + c * cell, y + cell * 3 + 1, escape(a.name).c_str());
        svg += buf;
    }
    // The areas named by row, at the right.
    int lastRow = -1;
    std::string names;
    for (auto& a : plan.areas) {
        int r = int(a.offset / BLOCK) / perRow;
        if (r != lastRow && !names.empty()) {
            std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\">%s</text>\n", left + perRow * cell + 8,
                          top + lastRow * cell * 4 + cell * 3, escape(names).c_str());
            svg += buf;
            names.clear();
        }
        lastRow = r;
        names += (names.empty() ? "" : ", ") + a.name;
    }
    std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\">%s</text>\n", left + perRow * cell + 8,
                  top + lastRow * cell * 4 + cell * 3, escape(names).c_str());
    svg += buf;
    const std::pair<Block, const char*> keys[] = {{Block::Written, "written"}, {Block::Unchanged, "unchanged"},
                                                  {Block::Carried, "carried over"}, {Block::Erased, "erased only"},
                                                  {Block::Untouched, "not visited"}};
    int x = left, y = top + rows * cell * 4 + 16;
    for (auto& [b, name] : keys) {
        std::snprintf(buf, sizeof buf, "<rect x=\"%d\" y=\"%d\" width=\"10\" height=\"10\" fill=\"%s\"/><text x=\"%d\" y=\"%d\">%s</text>\n",
                      x, y, colour(b), x + 14, y + 9, name);
        svg += buf;
        x += 110;
    }
    svg += "</svg>\n";
    return svg;
}

}  // namespace flashctl
