// tweakctl: the tuning host. Loads the plug-in over the virtual board and
// lists, describes, reads and changes its items.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include <fstream>
#include <iterator>
#include <sstream>

#include "common/descriptor_dump.h"
#include "common/plugin_host.h"
#include "machine/machine.h"

namespace {

using nlohmann::json;

void PrintDescribe(const host::HostedItem& item) {
    host::Descriptor d = item.Describe();
    std::printf("id          0x%08X\n", d.id);
    std::printf("name        %s\n", d.name ? item.Name().c_str() : "(none)");
    std::printf("kind        %s\n", host::KindName(d.id).c_str());
    std::printf("flags       0x%08X (%s)\n", d.flags, host::FlagNames(d.flags).c_str());
    std::printf("default     %d\n", static_cast<i32>(d.defaultValue));
    std::printf("minimum     0x%08X (%d, scale %d)\n", d.minimum, host::RangeBase(d.minimum), host::ScaleOf(d.minimum));
    std::printf("step        %d\n", static_cast<i32>(d.step));
    std::printf("count       %u\n", d.count);
    if (d.count && !d.options) {
        std::string lo = host::Quantity(d, 0), hi = host::Quantity(d, static_cast<i32>(d.count) - 1);
        if (!lo.empty()) std::printf("range       %s .. %s\n", lo.c_str(), hi.c_str());
    }
    auto options = item.Options();
    for (size_t i = 0; i < options.size(); ++i)
        std::printf("option %-4zu %s\n", i, options[i] ? options[i]->c_str() : "(none)");
    std::printf("limits      %d .. %d\n", static_cast<i32>(d.lowLimit), static_cast<i32>(d.highLimit));
}

std::string ValueText(const host::HostedItem& item, i32 value) {
    host::Descriptor d = item.Describe();
    auto options = item.Options();
    if (value >= 0 && static_cast<size_t>(value) < options.size() && options[value]) return *options[value];
    return host::Quantity(d, value);
}

void PrintList(bool asJson) {
    auto items = host::Items();
    if (asJson) {
        json out = json::array();
        for (auto& item : items) out.push_back(host::ItemJson(item));
        std::cout << out.dump(2) << "\n";
        return;
    }
    std::printf("%-10s  %-36s  %-11s  %-24s  %-11s  %s\n", "ID", "NAME", "KIND", "FLAGS", "VALUE", "MEANING");
    for (auto& item : items) {
        host::Descriptor d = item.Describe();
        host::Request r = item.Get();
        std::string value = r.status == 0 || r.status == 2 ? "-" : std::to_string(r.value);
        std::printf("0x%08X  %-36s  %-11s  %-24s  %-11s  %s\n", d.id, d.name ? item.Name().c_str() : "-",
                    host::KindName(d.id).c_str(), host::FlagNames(d.flags).c_str(), value.c_str(),
                    (r.status == 0 || r.status == 2) ? host::StatusName(r.status).c_str()
                                                     : ValueText(item, r.value).c_str());
    }
}

// The attached block of a token-guarded item: the token's length, the token
// (read from a file, never from the command line), the payload words, and the
// terminator 0xFFFFFFFF.
std::vector<u8> BuildBlock(const std::string& tokenFile, const std::string& payload, long blockSize) {
    std::vector<u8> block;
    auto put = [&block](u32 w) {
        for (int i = 0; i < 4; ++i) block.push_back(static_cast<u8>(w >> (8 * i)));
    };
    std::vector<u8> token;
    if (!tokenFile.empty()) {
        std::ifstream in(tokenFile, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read the token file " + tokenFile);
        token.assign(std::istreambuf_iterator<char>(in), {});
    }
    put(static_cast<u32>(token.size()));
    block.insert(block.end(), token.begin(), token.end());
    std::istringstream words(payload);
    for (std::string w; words >> w;) put(static_cast<u32>(std::stoul(w, nullptr, 0)));
    put(0xFFFFFFFFu);
    // Room for the item's answer words after what was sent.
    if (blockSize >= 0) block.resize(static_cast<size_t>(blockSize), 0);
    return block;
}

// The payload words the item left in the block (the token is not shown).
void PrintBlockAnswer(const std::vector<u8>& block, u32 blockSize) {
    if (block.size() < 4) return;
    u32 tokenLength = block[0] | block[1] << 8 | block[2] << 16 | u32(block[3]) << 24;
    size_t at = 4 + static_cast<size_t>(tokenLength);
    std::printf("block");
    for (; at + 4 <= block.size() && at + 4 <= blockSize; at += 4) {
        u32 w = block[at] | block[at + 1] << 8 | block[at + 2] << 16 | u32(block[at + 3]) << 24;
        std::printf(" 0x%08X", w);
        if (w == 0xFFFFFFFFu) break;
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"tweakctl: list, read and change the tuning plug-in's items on the virtual board"};
    app.require_subcommand(1);
    std::string board;
    app.add_option("--board", board, "board state directory (default: $VBOARD_DIR or ~/.vboard)");

    bool listJson = false, listDump = false;
    auto* list = app.add_subcommand("list", "list the registered items with their values");
    list->add_flag("--json", listJson, "print one JSON array in registration order");
    list->add_flag("--descriptors", listDump, "print every descriptor as one raw text line");

    std::string tokenFile, payload;
    long blockSize = -1;
    auto addBlockOptions = [&](CLI::App* cmd) {
        cmd->add_option("--token-file", tokenFile, "attach a token block: the token is read from this file");
        cmd->add_option("--payload", payload, "payload words of the token block (\"w1 w2 ...\")");
        cmd->add_option("--block-size", blockSize, "size of the attached block in bytes (default: what is sent)");
    };

    std::string key;
    bool describeJson = false;
    auto* describe = app.add_subcommand("describe", "show an item's descriptor");
    describe->add_option("item", key, "item id (0x00060001) or exact name")->required();
    describe->add_flag("--json", describeJson, "print JSON");

    bool getJson = false;
    auto* get = app.add_subcommand("get", "read an item");
    get->add_option("item", key, "item id or exact name")->required();
    get->add_flag("--json", getJson, "print JSON");
    addBlockOptions(get);

    std::string valueText;
    bool store = false, apply = false;
    auto* set = app.add_subcommand("set", "change an item");
    set->add_option("item", key, "item id or exact name")->required();
    set->add_option("value", valueText, "value (index or option number)")->required();
    set->add_flag("--store", store, "ACTION_STORE: stage or write the value");
    set->add_flag("--apply", apply, "ACTION_APPLY: make the value take effect now");
    addBlockOptions(set);

    auto* trace = app.add_subcommand("trace", "show the plug-in's trace lines of this run (the load)");

    CLI11_PARSE(app, argc, argv);

    try {
        vboard::Open(board.empty() ? vboard::DefaultStateDir() : board);
        host::LoadPlugin();

        bool withBlock = !tokenFile.empty() || !payload.empty() || blockSize >= 0;
        std::vector<u8> block;
        if (withBlock) block = BuildBlock(tokenFile, payload, blockSize);

        if (*list && listDump) {
            for (auto& item : host::Items()) {
                host::Descriptor d = item.Describe();
                host::Request r = item.Get();
                std::printf("%s\n", host::DescriptorLine(reinterpret_cast<const u32*>(&d), r.status, r.value).c_str());
            }
        } else if (*list) {
            PrintList(listJson);
        }
        if (*describe) {
            auto item = host::FindItem(key);
            if (describeJson)
                std::cout << host::ItemJson(item, false).dump(2) << "\n";
            else
                PrintDescribe(item);
        }
        if (*get) {
            auto item = host::FindItem(key);
            host::Request r = item.Get(withBlock ? &block : nullptr);
            if (getJson) {
                json j = host::ItemJson(item, false);
                j["status"] = static_cast<u32>(r.status);
                j["value"] = static_cast<u32>(r.value);
                std::cout << j.dump(2) << "\n";
            } else {
                std::printf("%d %s (%s)\n", r.value, ValueText(item, r.value).c_str(), host::StatusName(r.status).c_str());
            }
            if (withBlock) PrintBlockAnswer(block, r.blockSize);
            if (r.status == 0 || r.status == -1) return 1;
        }
        if (*set) {
            auto item = host::FindItem(key);
            i32 value = static_cast<i32>(std::stol(valueText, nullptr, 0));
            u32 action = (store ? 0x1u : 0u) | (apply ? 0x2u : 0u);
            host::Request r = item.Set(value, action, withBlock ? &block : nullptr);
            std::printf("%s\n", host::StatusName(r.status).c_str());
            if (withBlock) PrintBlockAnswer(block, r.blockSize);
            if ((r.status & 1) == 0) return 1;
        }
        if (*trace)
            for (auto& line : vboard::Current().DebugLines()) std::fputs(line.c_str(), stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tweakctl: %s\n", e.what());
        return 1;
    }
    return 0;
}
