// tweakctl: the tuning host. Loads the plug-in over the virtual board and
// lists, describes, reads and changes its items, watches the sensors, and
// saves and restores the settings.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <ctime>

#include "common/board_session.h"
#include "common/cli.h"
#include "common/descriptor_dump.h"
#include "common/plugin_host.h"
#include "common/sensors.h"
#include "common/system.h"
#include "common/token_file.h"
#include "machine/file_read.h"
#include "plugin/items/item_ids.h"
#include "tweakctl/serve.h"
#include "tweakctl/serve_model.h"

namespace {

using nlohmann::json;

using host::Answered;

// The JSON of a value: "quantity" is the number in the unit people use
// (MHz, V, °C, rpm) or null for option-like items, as the service gives it;
// "text" is how the tools print it.
void PutQuantity(nlohmann::json& j, const host::HostedItem& item, i32 value);

// Gives the option's own text when the value is the index of a named option, and otherwise the
// quantity that host::Quantity makes of it. The sign is tested before the cast to size_t, so a
// negative value never indexes the list. An option slot without text falls through to the
// quantity. The result may be empty, and the printing callers then leave out the " = " part.
std::string ValueText(const host::HostedItem& item, i32 value) {
    host::Descriptor d = item.Describe();
    auto options = item.Options();
    if (value >= 0 && static_cast<size_t>(value) < options.size() && options[value]) return *options[value];
    return host::Quantity(d, value);
}

void PutQuantity(nlohmann::json& j, const host::HostedItem& item, i32 value) {
    std::optional<double> units = serve::Units(item.Describe(), value);
    j["quantity"] = units ? nlohmann::json(*units) : nlohmann::json();
    j["text"] = ValueText(item, value);
}

std::string RangeText(const host::HostedItem& item) {
    host::Descriptor d = item.Describe();
    auto options = item.Options();
    if (!options.empty()) {
        std::string out;
        for (size_t i = 0; i < options.size(); ++i)
            if (options[i]) out += (out.empty() ? "" : " | ") + std::to_string(i) + "=" + *options[i];
        return out;
    }
    if (!d.count) return "";
    std::string lo = host::Quantity(d, 0), hi = host::Quantity(d, static_cast<i32>(d.count) - 1);
    if (d.flags & ITEM_SENSOR) {
        lo = host::Quantity(d, static_cast<i32>(d.lowLimit));
        hi = host::Quantity(d, static_cast<i32>(d.highLimit));
    }
    if (lo.empty()) return "0.." + std::to_string(d.count - 1);
    return lo + " .. " + hi;
}

struct Filter {
    std::string group, kind, flag;
    u32 groupNumber = 0;
    bool all = false;   // the table shows hidden and nameless items too
    // Refuses a filter no item could pass, naming what there is.
    void Check(const std::vector<host::HostedItem>& items) {
        if (!group.empty()) {
            // An optional 0x prefix is dropped and one or two hex digits must remain: "6", "06"
            // and "0x06" all mean group 6, while "006" is refused for its length.
            std::string digits = group.rfind("0x", 0) == 0 || group.rfind("0X", 0) == 0 ? group.substr(2) : group;
            bool hex = !digits.empty() && digits.size() <= 2 &&
                       std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
            // The set sorts the groups and drops duplicates, so the error text below names each
            // group once, in rising order.
            std::set<u32> present;
            for (auto& item : items) present.insert(host::GroupOf(item.Describe().id));
            if (hex) groupNumber = static_cast<u32>(std::strtoul(digits.c_str(), nullptr, 16));
            // A well-formed number is not enough: the group must also hold at least one item, or
            // the list would come out empty without a reason.
            bool found = hex && present.count(groupNumber);
            std::string groups;
            for (u32 g : present) {
                // One entry of the list in the error text; snprintf cuts a very long group name to
                // the buffer instead of overrunning it.
                char text[64];
                std::snprintf(text, sizeof text, "%s%02X %s", groups.empty() ? "" : ", ", g, host::GroupName(g).c_str());
                groups += text;
            }
            if (!found)
                throw cli::UserError("no item group \"" + group + "\" (hex); the groups are: " + groups);
        }
        // The match is exact, including case and the space in "fan speed", because Accepts
        // compares the same text with host::KindName.
        static const char* kinds[] = {"frequency", "voltage", "temperature", "fan speed", "option"};
        if (!kind.empty() && std::find(std::begin(kinds), std::end(kinds), kind) == std::end(kinds))
            throw cli::UserError("no kind \"" + kind + "\"; the kinds are: frequency, voltage, temperature, \"fan speed\", option");
        static const char* flags[] = {"hidden", "sensor", "setting", "internal", "token-block"};
        if (!flag.empty() && std::find(std::begin(flags), std::end(flags), flag) == std::end(flags))
            throw cli::UserError("no flag \"" + flag + "\"; the flags are: hidden, sensor, setting, internal, token-block");
    }
    bool Accepts(const host::Descriptor& d) const {
        if (!group.empty() && host::GroupOf(d.id) != groupNumber) return false;
        if (!kind.empty() && host::KindName(d.id) != kind) return false;
        if (!flag.empty()) {
            // Commas around both texts make the search match whole names only: in
            // ",hidden,setting," the search for ",setting," succeeds, but a mere part of a longer
            // name would not. This relies on FlagNames joining the names with commas and no
            // spaces.
            std::string names = "," + host::FlagNames(d.flags) + ",";
            if (names.find("," + flag + ",") == std::string::npos) return false;
        }
        return true;
    }
};

// The JSON list holds every item (other programs read it whole); the table
// leaves out what is not for display (hidden items, group headers and other
// nameless rows) unless --all or --flag hidden asks for them.
void PrintList(Filter& filter, bool asJson) {
    auto items = host::Items();
    filter.Check(items);
    if (asJson) {
        json out = json::array();
        for (auto& item : items)
            if (filter.Accepts(item.Describe())) out.push_back(host::ItemJson(item));
        std::cout << out.dump(2) << "\n";
        return;
    }
    u32 lastGroup = 0xFFFFFFFF;
    for (auto& item : items) {
        host::Descriptor d = item.Describe();
        if (!filter.Accepts(d)) continue;
        if (!filter.all && filter.flag != "hidden" && ((d.flags & ITEM_HIDDEN) || !d.name)) continue;
        if (host::GroupOf(d.id) != lastGroup) {
            lastGroup = host::GroupOf(d.id);
            std::printf("\n== %02X %s\n", lastGroup, host::GroupName(lastGroup).c_str());
            std::printf("%-10s  %-34s  %-11s  %-20s  %-22s  %s\n", "ID", "NAME", "KIND", "FLAGS", "VALUE", "RANGE");
        }
        std::string value;
        if (d.flags & ITEM_TOKEN_BLOCK) {
            value = "(token block)";
        } else {
            host::Request r = item.Get();
            value = Answered(r.status) ? std::to_string(r.value) : host::StatusName(r.status);
            std::string meaning = Answered(r.status) ? ValueText(item, r.value) : "";
            if (!meaning.empty()) value += " = " + meaning;
        }
        // Columns by display width: "°C" is two bytes but one column.
        std::printf("0x%08X  %s  %-11s  %-20s  %s  %s\n", d.id, sensors::Pad(d.name ? item.Name() : "-", 34).c_str(),
                    host::KindName(d.id).c_str(), host::FlagNames(d.flags).c_str(), sensors::Pad(value, 22).c_str(),
                    RangeText(item).c_str());
    }
}

// Prints the raw descriptor fields next to their decoded meaning. The default, step and limits are
// cast to i32 so that negative values show with their sign.
void PrintDescribe(const host::HostedItem& item) {
    host::Descriptor d = item.Describe();
    std::printf("id          0x%08X (group %02X %s)\n", d.id, host::GroupOf(d.id), host::GroupName(host::GroupOf(d.id)).c_str());
    std::printf("name        %s\n", d.name ? item.Name().c_str() : "(none)");
    std::printf("kind        %s\n", host::KindName(d.id).c_str());
    std::printf("flags       0x%08X (%s)\n", d.flags, host::FlagNames(d.flags).c_str());
    std::printf("default     %d\n", static_cast<i32>(d.defaultValue));
    // One word holds both the base of the range and its scale, so it is shown raw and then taken
    // apart by RangeBase and ScaleOf.
    std::printf("minimum     0x%08X (%d, scale %d)\n", d.minimum, host::RangeBase(d.minimum), host::ScaleOf(d.minimum));
    std::printf("step        %d\n", static_cast<i32>(d.step));
    std::printf("count       %u\n", d.count);
    std::string range = RangeText(item);
    // For an item with options, RangeText would return the same option list that the loop below
    // prints line by line, so the range line is left out.
    if (!range.empty() && !d.options) std::printf("range       %s\n", range.c_str());
    auto options = item.Options();
    for (size_t i = 0; i < options.size(); ++i)
        std::printf("option %-4zu %s\n", i, options[i] ? options[i]->c_str() : "(none)");
    std::printf("limits      %d .. %d\n", static_cast<i32>(d.lowLimit), static_cast<i32>(d.highLimit));
}

// The attached block of a request. For a token-guarded item (or whenever a
// token file is given): the token's length, the token (read from a file, never
// from the command line), the payload words and the terminator 0xFFFFFFFF,
// followed by room for the item's answer words. For other items that take a
// block: the payload words exactly as given.
constexpr size_t ANSWER_ROOM = 256;

std::vector<u8> BuildBlock(const std::string& tokenFile, const std::string& payload, long blockSize, bool framed) {
    std::vector<u8> block;
    auto put = [&block](u32 w) {
        for (int i = 0; i < 4; ++i) block.push_back(static_cast<u8>(w >> (8 * i)));
    };
    if (framed) {
        std::vector<u8> token;
        if (!tokenFile.empty()) {
            token = cli::ReadTokenFile(tokenFile);
        }
        put(static_cast<u32>(token.size()));
        block.insert(block.end(), token.begin(), token.end());
    }
    std::istringstream words(payload);
    for (std::string w; words >> w;) {
        char* end = nullptr;
        errno = 0;
        unsigned long long v = std::strtoull(w.c_str(), &end, 0);
        if (w[0] == '-' || !end || *end || errno || v > 0xFFFFFFFFull)
            throw cli::UserError("payload word \"" + w + "\" is not a 32-bit number (0x1F or 31)");
        put(static_cast<u32>(v));
    }
    if (framed) {
        put(0xFFFFFFFFu);
        if (blockSize < 0) block.resize(block.size() + ANSWER_ROOM, 0);
    }
    if (blockSize >= 0) block.resize(static_cast<size_t>(blockSize), 0);
    return block;
}

// The words the item left in the block (after the token, which is not shown).
std::vector<u32> BlockAnswer(const std::vector<u8>& block, u32 blockSize, bool framed) {
    std::vector<u32> words;
    size_t at = 0;
    // The token's length is read back from the first word of the block itself, so the answer
    // starts where BuildBlock began the payload: a 5-byte token puts it at offset 9.
    if (framed) {
        if (block.size() < 4) return words;
        // The top byte is widened to u32 first, because shifting an int by 24 could run into its
        // sign bit.
        u32 tokenLength = block[0] | block[1] << 8 | block[2] << 16 | u32(block[3]) << 24;
        at = 4 + static_cast<size_t>(tokenLength);
    }
    // Only whole words that lie inside both the buffer and the size passed in are read, so a short
    // block, or a token length beyond its end, yields fewer words or none. One to three bytes left
    // at the end are dropped.
    for (; at + 4 <= block.size() && at + 4 <= blockSize; at += 4) {
        u32 w = block[at] | block[at + 1] << 8 | block[at + 2] << 16 | u32(block[at + 3]) << 24;
        words.push_back(w);
        // The terminator is pushed before the loop ends, so a framed answer shows it as its last
        // word. Unframed blocks have no terminator, and there the value counts as an ordinary
        // word.
        if (framed && w == 0xFFFFFFFFu) break;
    }
    return words;
}

void PrintBlockAnswer(const std::vector<u8>& block, u32 blockSize, bool framed) {
    std::printf("block");
    for (u32 w : BlockAnswer(block, blockSize, framed)) std::printf(" 0x%08X", w);
    std::printf("\n");
}

// The same words as PrintBlockAnswer prints, as hex texts in an array; an answer without words
// gives an empty array, not null.
json BlockJson(const std::vector<u8>& block, u32 blockSize, bool framed) {
    json words = json::array();
    for (u32 w : BlockAnswer(block, blockSize, framed)) words.push_back(cli::HexWord(w));
    return words;
}

// "2026-12-24T13:30:00.123Z" and the local "13:30:00".
std::string UtcStamp(std::chrono::system_clock::time_point t) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    // The remainder keeps only the part within the second, and %03d below pads it: 7 ms becomes
    // ".007". strftime has no field for milliseconds, hence the second formatting step.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    std::tm tm = sys::UtcTime(seconds);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(ms));
    return out;
}

std::string LocalTime(std::chrono::system_clock::time_point t) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm = sys::LocalTime(seconds);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// The sensors as `sensors` prints them, or as its JSON.
void PrintSensors() {
    auto rows = sensors::ReadAll(sensors::Items());
    // The `-j` option of `sensors` ends up here too: main sets the global flag before it calls
    // this function.
    if (cli::Global().json) {
        std::cout << sensors::ChipJson(rows).dump(2) << "\n";
        return;
    }
    std::printf("%s\nAdapter: hardware monitor items of the tuning plug-in\n", sensors::CHIP);
    for (auto& line : sensors::TableLines(rows)) std::printf("%s\n", line.c_str());
}

// A line cut to `columns` display columns (a wrapped line would break the
// redraw in place).
std::string Fit(const std::string& line, size_t columns) {
    // A width of zero means no limit; Watch passes it when the output is not a terminal.
    if (!columns || sensors::DisplayWidth(line) <= columns) return line;
    std::string out;
    size_t width = 0;
    for (unsigned char c : line) {
        // UTF-8 continuation bytes (10xxxxxx) take no column of their own, and the cut happens
        // only at the first byte of a character, so none is split. "45°C" is five bytes and four
        // columns; cut to three it gives "45°" with both bytes of the degree sign.
        if ((c & 0xC0) != 0x80 && ++width > columns) break;
        out += static_cast<char>(c);
    }
    return out;
}

// Samples the sensors: on a terminal the table is redrawn in place, otherwise
// each sample is printed after the last one; --json writes one JSON line per
// sample. The board is taken only while a sample is read, so other tools may
// change it meanwhile (and the next sample shows their change).
void Watch(std::chrono::milliseconds interval, unsigned count) {
    auto items = sensors::Items();
    bool asJson = cli::Global().json;
    bool tty = !asJson && sys::IsTerminal(stdout);
    session::Release();
    size_t drawn = 0;
    for (unsigned round = 0; count == 0 || round < count; ++round) {
        if (round) std::this_thread::sleep_for(interval);
        std::vector<sensors::Row> rows;
        {
            session::Access access;
            rows = sensors::ReadAll(items);
            access.Commit();
        }
        auto now = std::chrono::system_clock::now();
        if (asJson) {
            json sample = {{"timestamp", UtcStamp(now)},
                           {"time", std::chrono::duration<double>(now.time_since_epoch()).count()}};
            json list = json::array();
            for (auto& r : rows) list.push_back(sensors::RowJson(r));
            sample["sensors"] = list;
            std::printf("%s\n", sample.dump().c_str());
            std::fflush(stdout);
            continue;
        }
        std::vector<std::string> lines;
        char every[64];
        std::snprintf(every, sizeof every, "  every %.1f s", interval.count() / 1000.0);
        lines.push_back(LocalTime(now) + every);
        for (auto& line : sensors::TableLines(rows)) lines.push_back(line);
        size_t columns = tty ? static_cast<size_t>(sys::TerminalColumns(stdout)) : 0;
        if (tty && drawn) std::printf("\x1b[%zuA\r", drawn);
        for (auto& line : lines) std::printf("%s%s\n", Fit(line, columns).c_str(), tty ? "\x1b[K" : "");
        if (tty) std::printf("\x1b[J");
        else std::printf("\n");
        drawn = lines.size();
        std::fflush(stdout);
    }
}

// The items a person tunes: visible, neither sensors nor token-guarded.
bool IsCandidate(const host::Descriptor& d) { return !(d.flags & (ITEM_HIDDEN | ITEM_SENSOR | ITEM_TOKEN_BLOCK)); }

// The action is a bit set: 1 is store, 2 is apply, 3 is both. These texts are what Export writes
// and what Import reads through ActionOf, so changing one makes saved files unreadable.
const char* ActionName(u32 action) {
    switch (action) {
        case 1: return "store";
        case 2: return "apply";
        case 3: return "store+apply";
        default: return "none";
    }
}

// Inverts ActionName by trying each value, so the two cannot drift apart. On an unknown name it
// returns false and leaves `action` as it was.
bool ActionOf(const std::string& name, u32& action) {
    for (u32 a : {0u, 1u, 2u, 3u})
        if (name == ActionName(a)) return action = a, true;
    return false;
}

// Items a person tunes whose descriptor does not say that a restore would be
// wrong: readings published without the sensor flag, commands, and records
// that another item's set writes. Export leaves them out with this reason.
struct NotRestored {
    u32 id;
    const char* why;
};
constexpr NotRestored NOT_RESTORED[] = {
    {tweaklink::ID_OC_RATIO_RECORD_HIGH, "a record APU Multiplier writes when it is applied"},
    {tweaklink::ID_OC_RATIO_RECORD_LOW, "a record APU Multiplier writes when it is applied"},
    {tweaklink::ID_PWR_PPT_VALUE, "a reading: the power the processor draws"},
    {tweaklink::ID_PWR_PPT_PS_FLAG, "a reading: whether PPT Limit[W] is the power-saving limit"},
    {tweaklink::ID_PWR_SET_KAVI_OPTIMIZED, "a command, not a setting"},
};

// The two VRM controls that share the regulator's phase registers: the phase
// control reads 3 while a "Manual Adjustment" row is in them, and "Manual
// Adjustment" reads 1 when none is. Only the one in effect is saved, so that
// restoring it leaves the registers as they were.
struct SharedRows {
    u32 phase, manual;
};
constexpr SharedRows SHARED_ROWS[] = {
    {tweaklink::ID_VRM_CPU_PHASE_CONTROL, tweaklink::ID_VRM_CPU_MANUAL_ADJUSTMENT},
    {tweaklink::ID_VRM_SOC_PHASE_CONTROL, tweaklink::ID_VRM_SOC_MANUAL_ADJUSTMENT},
};
constexpr i32 PHASE_READS_MANUAL = 3;

// What export saves of one item, decided from its descriptor and what its get
// answered; nothing is set. The reason it is left out, or "" when it is saved.
std::string LeftOutBecause(const host::Descriptor& d, const host::Request& r, const std::map<u32, i32>& read) {
    // An item without a reading has no value to save (one the device never
    // gave would set the item to it on import).
    if (!Answered(r.status)) return "no reading: " + host::StatusName(r.status);
    for (auto& n : NOT_RESTORED)
        if (n.id == d.id) return n.why;
    if (!d.count) return "no range of values to restore into";
    if (r.value < 0 || static_cast<u32>(r.value) >= d.count)
        return "reads " + std::to_string(r.value) + ", outside its range 0.." + std::to_string(d.count - 1);
    for (auto& s : SHARED_ROWS) {
        auto phase = read.find(s.phase);
        if (d.id == s.manual && phase != read.end() && phase->second != PHASE_READS_MANUAL)
            return "not in effect: its phase control holds the registers";
    }
    return "";
}

// Every setting a person tunes, with its value, as a file `import` takes
// back. Export only reads: which items are saved follows from their
// descriptors (flags, range) and their gets. Each is saved with the action
// "store+apply": the import sends the value with ACTION_APPLY and then with
// ACTION_STORE, and each item does what it takes of the two (takes effect now,
// is staged for the next boot, or both).
int Export(const std::string& file) {
    json settings = json::array();
    std::vector<std::string> skipped;
    std::vector<std::pair<host::HostedItem, host::Request>> candidates;
    std::map<u32, i32> read;
    for (auto& item : host::Items()) {
        host::Descriptor d = item.Describe();
        if (!IsCandidate(d)) continue;
        host::Request r = item.Get();
        if (Answered(r.status)) read[d.id] = r.value;
        candidates.emplace_back(item, r);
    }
    for (auto& [item, r] : candidates) {
        host::Descriptor d = item.Describe();
        if (r.status == 2) continue;  // nothing to read, nothing to say
        std::string why = LeftOutBecause(d, r, read);
        if (!why.empty()) {
            skipped.push_back(item.Name() + " (" + cli::HexWord(d.id) + ", " + why + ")");
            continue;
        }
        settings.push_back({{"id", cli::HexWord(d.id)}, {"name", item.Name()}, {"value", r.value},
                            {"quantity", ValueText(item, r.value)}, {"action", ActionName(3)}});
    }
    json out = {{"settings", settings}};
    bool toStdout = file == "-";
    if (toStdout) {
        std::cout << out.dump(2) << "\n";
        std::cout.flush();
    } else {
        std::ofstream f(file);
        if (!f) throw cli::UserError("cannot write " + file + ": " + std::strerror(errno));
        f << out.dump(2) << "\n";
        f.close();
        if (!f) throw cli::UserError("cannot write " + file);
    }
    // With the file on standard output, the summary goes to stderr.
    if (cli::Global().json) {
        if (!toStdout)
            std::cout << json{{"file", file}, {"saved", settings.size()}, {"left out", skipped}}.dump(2) << "\n";
    } else {
        std::FILE* to = toStdout ? stderr : stdout;
        std::fprintf(to, "%zu settings saved to %s\n", settings.size(), toStdout ? "standard output" : file.c_str());
        for (auto& s : skipped) std::fprintf(to, "  left out: %s\n", s.c_str());
    }
    return 0;
}

// One checked line of the settings file, ready to be set. The id keeps the file's own spelling so
// that a failure can be found there again.
struct Entry {
    host::HostedItem item;
    std::string id;
    i32 value;
    u32 action;
    bool twoRequests;   // the file's "store+apply": apply, then store
};

// The whole file is checked before anything is set: a file with any entry
// that is not understood changes nothing.
int Import(const std::string& file, u32 forced) {
    std::string text;
    try {
        std::vector<unsigned char> bytes =
            vboard::ReadRegularFile(file, 64ull << 20, "an import file", vboard::FileOrigin::USER);
        text.assign(bytes.begin(), bytes.end());
    } catch (const std::runtime_error& e) {
        throw cli::UserError(std::string(e.what()) + "; nothing was set");
    }
    json in;
    try {
        in = vboard::ParseJsonOf(file, text);
    } catch (const std::runtime_error& e) {
        throw cli::UserError(std::string(e.what()) + "; nothing was set");
    } catch (const json::exception& e) {
        std::string what = e.what();
        auto close = what.find("] ");
        throw cli::UserError(file + " is not JSON (" + (close == std::string::npos ? what : what.substr(close + 2)) +
                             "); nothing was set");
    }
    if (!in.is_object() || !in.contains("settings") || !in["settings"].is_array())
        throw cli::UserError(file + " holds no \"settings\" list (as tweakctl export writes it); nothing was set");
    std::vector<Entry> entries;
    std::vector<std::string> problems;
    size_t n = 0;
    for (const json& s : in["settings"]) {
        ++n;
        std::string where = "entry " + std::to_string(n);
        if (!s.is_object() || !s.contains("id") || !s["id"].is_string()) {
            problems.push_back(where + ": no \"id\" text");
            continue;
        }
        std::string id = s["id"].get<std::string>();
        where += " (" + id + ")";
        if (!s.contains("value") || !s["value"].is_number_integer()) {
            problems.push_back(where + ": no whole-number \"value\"");
            continue;
        }
        long long v = s["value"].get<long long>();
        if (v < INT32_MIN || v > static_cast<long long>(UINT32_MAX)) {
            problems.push_back(where + ": value " + std::to_string(v) + " is not a 32-bit item value");
            continue;
        }
        u32 action = 1;
        if (s.contains("action") && (!s["action"].is_string() || !ActionOf(s["action"].get<std::string>(), action))) {
            problems.push_back(where + ": \"action\" is store, apply or store+apply");
            continue;
        }
        try {
            Entry e{host::FindItem(id, true), id, static_cast<i32>(v), forced ? forced : action, !forced && action == 3};
            host::Descriptor d = e.item.Describe();
            if (d.count && !(d.flags & ITEM_SENSOR) && (v < 0 || v >= static_cast<long long>(d.count))) {
                problems.push_back(where + ": value " + std::to_string(v) + " is outside the range 0.." +
                                   std::to_string(d.count - 1) + " of " + e.item.Name());
                continue;
            }
            entries.push_back(e);
        } catch (const std::exception& ex) {
            problems.push_back(where + ": " + ex.what());
        }
    }
    if (!problems.empty()) {
        std::string text = file + " has " + std::to_string(problems.size()) + " bad " +
                           (problems.size() == 1 ? "entry" : "entries") + "; nothing was set:";
        for (auto& p : problems) text += "\n  " + p;
        throw cli::UserError(text);
    }
    session::ConfirmRealMachineWrite("Set " + std::to_string(entries.size()) + " settings from " + file);
    int failures = 0, applied = 0;
    json failed = json::array();
    for (auto& e : entries) {
        // "store+apply" is two requests: take effect now, then stage it.
        host::Request r = e.item.Set(e.value, e.twoRequests ? 2u : e.action);
        if (e.twoRequests && Answered(r.status)) r = e.item.Set(e.value, 1u);
        if (Answered(r.status)) {
            ++applied;
            continue;
        }
        ++failures;
        failed.push_back({{"id", e.id}, {"name", e.item.Name()}, {"status", host::StatusName(r.status)}});
        if (!cli::Global().json)
            std::fprintf(stderr, "tweakctl: %s (%s): %s\n", e.item.Name().c_str(), e.id.c_str(), host::StatusName(r.status).c_str());
    }
    if (cli::Global().json)
        std::cout << json{{"set", applied}, {"failed", failed}}.dump(2) << "\n";
    else
        std::printf("%d settings set, %d failed\n", applied, failures);
    return failures ? 1 : 0;
}


// A value as a person reads it: its quantity or option text, else the number.
std::string Shown(const host::HostedItem& item, i32 value) {
    std::string text = ValueText(item, value);
    return text.empty() ? std::to_string(value) : text;
}

// `set`: the value from its text (or the raw index), sent with the action
// asked for; then one line "name: old → new (applied)". The old value is read
// first (not for token-guarded items, whose get needs a block of its own).
int SetItem(const host::HostedItem& item, const std::string& valueText, const std::string& indexText, u32 action,
            std::vector<u8>* block, bool framed) {
    host::Descriptor d = item.Describe();
    if (d.flags & ITEM_SENSOR) throw cli::UserError(item.Name() + " is a reading and takes no value");
    if (valueText.empty() == indexText.empty())
        throw cli::UserError("set takes a value or --index N, not " + std::string(valueText.empty() ? "neither" : "both"),
                             cli::EXIT_USAGE);
    i32 value = indexText.empty() ? host::ParseValue(item, valueText, false) : host::ParseIndex(item, indexText);
    bool readable = !(d.flags & ITEM_TOKEN_BLOCK);
    host::Request before = readable ? item.Get() : host::Request{};
    session::ConfirmRealMachineWrite("Set \"" + item.Name() + "\" to " + Shown(item, value));
    host::Request r = item.Set(value, action, block);
    std::string done = action == ACTION_APPLY   ? "applied"
                       : action == ACTION_STORE ? "stored for the next boot"
                                                      : "applied and stored for the next boot";
    std::string old = readable && Answered(before.status) ? Shown(item, before.value) : "";
    if (cli::Global().json) {
        json j = {{"id", cli::HexWord(d.id)}, {"name", item.Name()}, {"value", value}, {"action", action},
                  {"status", static_cast<u32>(r.status)}, {"statusName", host::StatusName(r.status)}};
        PutQuantity(j, item, value);
        if (!old.empty()) j["old"] = {{"value", before.value}, {"text", old}};
        if (block) j["block"] = BlockJson(*block, r.blockSize, framed);
        std::cout << j.dump(2) << "\n";
    } else if (Answered(r.status)) {
        std::printf("%s: %s%s (%s)\n", item.Name().c_str(), old.empty() ? "" : (old + " \u2192 ").c_str(),
                    Shown(item, value).c_str(), done.c_str());
        if (block) PrintBlockAnswer(*block, r.blockSize, framed);
    } else {
        if (block) PrintBlockAnswer(*block, r.blockSize, framed);
        throw cli::UserError(item.Name() + " refused " + Shown(item, value) + ": " + host::StatusName(r.status) +
                             " (nothing was " + (action == ACTION_STORE ? "stored" : "applied") + ")");
    }
    return Answered(r.status) ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"tweakctl: list, read and change the tuning plug-in's items on the virtual board"};
    app.require_subcommand(1);
    cli::Setup(app, "tweakctl");
    std::string board;
    app.add_option("--board", board, "board state directory (default: $VBOARD_DIR or ~/.vboard)");

    Filter filter;
    bool listDump = false;
    auto* list = app.add_subcommand("list", "list the registered items with their values");
    list->add_flag("--descriptors", listDump, "print every descriptor as one raw text line");
    list->add_flag("--all,-a", filter.all, "also hidden items and rows without a name (--json always has them)");
    list->add_option("--group", filter.group, "only this item group (hex: 03, 06, ...)");
    list->add_option("--kind", filter.kind, "only this kind (frequency, voltage, temperature, \"fan speed\", option)");
    list->add_option("--flag", filter.flag, "only items with this flag (hidden, sensor, setting, internal, token-block)");

    std::string tokenFile, payload;
    long blockSize = -1;
    auto addBlockOptions = [&](CLI::App* cmd) {
        cmd->add_option("--token-file", tokenFile, "attach a token block: the token is read from this file");
        cmd->add_option("--payload", payload, "payload words of the attached block (\"w1 w2 ...\")");
        cmd->add_option("--block-size", blockSize, "size of the attached block in bytes (default: what is sent)");
    };

    std::string key;
    auto* describe = app.add_subcommand("describe", "show an item's descriptor");
    describe->add_option("item", key, "item id (0x00060001) or exact name")->required();

    auto* get = app.add_subcommand("get", "read an item");
    get->add_option("item", key, "item id or exact name")->required();
    addBlockOptions(get);

    std::string valueText, indexText;
    bool store = false, apply = false;
    auto* set = app.add_subcommand("set", "change an item: --apply, --store or both say how");
    set->add_option("item", key, "item id or exact name")->required();
    set->add_option("value", valueText, "an option text (case ignored) or a quantity with its unit (1.1V, 100MHz)");
    set->add_option("--index", indexText, "send the raw index or option number N instead of a value");
    set->add_flag("--store", store, "ACTION_STORE: stage or write the value");
    set->add_flag("--apply", apply, "ACTION_APPLY: make the value take effect now");
    addBlockOptions(set);

    auto* sensorsCmd = app.add_subcommand("sensors", "the sensor readings with their limits and ALARM marks (-j: JSON)");

    std::string interval = "1s";
    unsigned rounds = 0;
    auto* watch = app.add_subcommand("watch", "sample the sensors: redrawn in place, or one JSON line each (--json)");
    watch->add_option("--interval,-n", interval, "time between refreshes (500ms, 2s, or seconds; default 1s)");
    watch->add_option("--count", rounds, "stop after this many refreshes (0: until interrupted)");

    std::string file;
    auto* exportCmd = app.add_subcommand("export", "save every setting with its value to a JSON file, reading only");
    exportCmd->add_option("file", file, "JSON file (- for standard output)")->required();
    auto* importCmd = app.add_subcommand("import", "check a JSON file of settings whole, then set each again");
    importCmd->add_option("file", file, "JSON file")->required();
    importCmd->add_flag("--store", store, "ACTION_STORE for every entry (default: each entry's own action)");
    importCmd->add_flag("--apply", apply, "ACTION_APPLY for every entry (with --store: both)");

    auto* trace = app.add_subcommand("trace", "show the plug-in's trace lines of this run (the load)");
    serve::AddCommand(app, board);

    return cli::Run(app, argc, argv, [&]() -> int {
        cli::MutableGlobal().readOnly = !*set && !*importCmd;
        // A set without an action changes nothing (the items answer STS_OK
        // all the same): the person says which one is meant.
        if (*set && !store && !apply)
            throw cli::UserError("set needs --apply (take effect now), --store (stage for the next boot) or both",
                                 cli::EXIT_USAGE);
        session::Open(board);
        host::LoadPlugin();
        session::Announce();
        bool withBlock = !tokenFile.empty() || !payload.empty() || blockSize >= 0;
        std::vector<u8> block;
        bool framed = false;
        auto prepareBlock = [&](const host::HostedItem& item) {
            framed = !tokenFile.empty() || (item.Describe().flags & ITEM_TOKEN_BLOCK);
            if (withBlock) block = BuildBlock(tokenFile, payload, blockSize, framed);
        };

        if (*list && listDump) {
            for (auto& item : host::Items()) {
                host::Descriptor d = item.Describe();
                host::Request r = item.Get();
                std::printf("%s\n", host::DescriptorLine(d, r.status, r.value).c_str());
            }
        } else if (*list) {
            PrintList(filter, cli::Global().json);
        }
        if (*describe) {
            auto item = host::FindItem(key);
            if (cli::Global().json)
                std::cout << host::ItemJson(item, false).dump(2) << "\n";
            else
                PrintDescribe(item);
        }
        if (*get) {
            auto item = host::FindItem(key);
            prepareBlock(item);
            host::Request r = item.Get(withBlock ? &block : nullptr);
            if (cli::Global().json) {
                json j = host::ItemJson(item, false);
                j["status"] = static_cast<u32>(r.status);
                j["statusName"] = host::StatusName(r.status);
                j["value"] = static_cast<u32>(r.value);
                // The value word of a get that did not answer is the request's
                // own, no quantity of the item's.
                PutQuantity(j, item, r.value);
                if (!Answered(r.status)) j["quantity"] = nullptr, j["text"] = nullptr;
                if (withBlock) j["block"] = BlockJson(block, r.blockSize, framed);
                std::cout << j.dump(2) << "\n";
            } else if (!Answered(r.status)) {
                std::printf("%s (%s)\n", sensors::NO_READING, host::StatusName(r.status).c_str());
            } else {
                std::string meaning = ValueText(item, r.value);
                std::printf("%d%s%s (%s)\n", r.value, meaning.empty() ? "" : " = ", meaning.c_str(),
                            host::StatusName(r.status).c_str());
            }
            if (withBlock && !cli::Global().json) PrintBlockAnswer(block, r.blockSize, framed);
            if (!Answered(r.status)) return 1;
        }
        if (*set) {
            auto item = host::FindItem(key, true);
            prepareBlock(item);
            int status = SetItem(item, valueText, indexText, (store ? ACTION_STORE : 0u) | (apply ? ACTION_APPLY : 0u),
                                 withBlock ? &block : nullptr, framed);
            if (status) return status;
        }
        if (*sensorsCmd) PrintSensors();
        if (*watch) Watch(cli::ParseInterval(interval), rounds);
        if (*exportCmd) return Export(file);
        if (*importCmd) return Import(file, (store ? 0x1u : 0u) | (apply ? 0x2u : 0u));
        if (*trace) {
            auto lines = session::TraceLines();
            if (cli::Global().json) {
                std::cout << json{{"trace", lines}}.dump(2) << "\n";
            } else {
                for (auto& line : lines) std::fputs(line.c_str(), stdout);
            }
        }
        return 0;
    });
}
