#include "common/plugin_host.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/cli.h"
#include "common/system.h"
#include "dialhub/dialhub.h"

namespace host {

namespace {

// Held at file scope because the function pointers in each HostedItem lead into this module.
sys::Module plugin;

}  // namespace

void LoadPlugin(const std::string& path) {
    // A later call keeps the plug-in already loaded, even when it names another path.
    if (plugin.Loaded()) return;
    // Loading it registers every item with the host library (dialhub).
    plugin.Load(path.empty() ? sys::ExecutableDir() + "/" + sys::PluginFile() : path, "the plug-in");
}

Descriptor HostedItem::Describe() const {
    Descriptor d{};
    // The cast relies on Descriptor being exactly ten 32-bit words. It starts zeroed, so a word
    // the item leaves alone reads as 0.
    describe(reinterpret_cast<u32*>(&d));
    return d;
}

std::string HostedItem::Name() const {
    Descriptor d = Describe();
    return d.name ? d.name : "";
}

std::vector<std::optional<std::string>> HostedItem::Options() const {
    Descriptor d = Describe();
    std::vector<std::optional<std::string>> out;
    if (!d.options) return out;
    for (u32 i = 0; i < d.count; ++i)
        out.push_back(d.options[i] ? std::optional<std::string>(d.options[i]) : std::nullopt);
    return out;
}

Request HostedItem::Get(std::vector<u8>* block) const {
    Request r;
    if (block) {
        r.blockSize = static_cast<u32>(block->size());
        r.block = block->data();
    }
    get(&r);
    return r;
}

Request HostedItem::Set(i32 value, u32 action, std::vector<u8>* block) const {
    Request r;
    r.value = value;
    r.action = action;
    if (block) {
        r.blockSize = static_cast<u32>(block->size());
        r.block = block->data();
    }
    set(&r);
    return r;
}

std::vector<HostedItem> Items() {
    std::vector<HostedItem> items;
    u32 n = DialhubItemCount();
    for (u32 i = 0; i < n; ++i) {
        HostedItem item{i, nullptr, nullptr, nullptr};
        DialhubItem(i, &item.describe, &item.get, &item.set);
        items.push_back(item);
    }
    return items;
}

namespace {
std::string Lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// An item id in every form the tools print: "0x06020011", "06020011" (as
// trace lines show it), "0X6020011"; decimal only when it is not eight digits.
bool ParseId(const std::string& key, u32& id) {
    std::string digits = key;
    // The length decides the base when there is no prefix: "06020011" has eight digits and is hex,
    // while "100794385" has nine, is decimal and gives the same id.
    int base = 16;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits = digits.substr(2);
    else if (digits.size() != 8)
        base = 10;
    // Eight hex digits fill 32 bits. Ten decimal digits can exceed them, which the comparison with
    // 0xFFFFFFFF catches.
    if (digits.empty() || digits.size() > (base == 16 ? 8u : 10u)) return false;
    for (char c : digits)
        if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
            return false;
    unsigned long long v = std::strtoull(digits.c_str(), nullptr, base);
    if (v > 0xFFFFFFFFull) return false;
    id = static_cast<u32>(v);
    return true;
}
}  // namespace

HostedItem FindItem(const std::string& key, bool forSet) {
    auto items = Items();
    u32 id = 0;
    if (ParseId(key, id))
        for (auto& item : items)
            if (item.Describe().id == id) return item;
    // By name: exactly, else ignoring case; a name several items share is
    // refused with their ids, so that nothing is changed by a guess.
    for (bool exact : {true, false}) {
        std::vector<HostedItem> found;
        for (auto& item : items)
            if (exact ? item.Name() == key : Lower(item.Name()) == Lower(key)) found.push_back(item);
        if (found.size() == 1) return found.front();
        if (found.size() > 1) {
            // A name a visible item shares only with hidden ones (or, for a
            // set, a setting shares only with sensors and hidden items) means
            // that item; the others are named on stderr.
            std::vector<HostedItem> meant;
            for (auto& f : found) {
                u32 flags = f.Describe().flags;
                if (!(flags & ITEM_HIDDEN) && (!forSet || (flags & ITEM_SETTING))) meant.push_back(f);
            }
            if (meant.size() == 1) {
                std::string others;
                for (auto& f : found)
                    if (f.index != meant.front().index) others += (others.empty() ? "" : ", ") + cli::HexWord(f.Describe().id);
                std::fprintf(stderr, "note: \"%s\" is %s (also the name of %s)\n", key.c_str(),
                             cli::HexWord(meant.front().Describe().id).c_str(), others.c_str());
                return meant.front();
            }
            std::string list;
            for (auto& f : found) {
                Descriptor d = f.Describe();
                list += "\n  " + cli::HexWord(d.id) + "  " + KindName(d.id) + ", " + GroupName(GroupOf(d.id)) + " (" +
                        FlagNames(d.flags) + ")";
            }
            throw std::runtime_error(std::to_string(found.size()) + " items are named \"" + found.front().Name() +
                                     "\"; name one by its id:" + list);
        }
    }
    std::vector<std::string> names;
    for (auto& item : items) names.push_back(item.Name());
    // The closest name, case ignored.
    std::vector<std::string> lowered;
    for (auto& n : names) lowered.push_back(Lower(n));
    std::string hit = cli::Closest(Lower(key), lowered), close;
    if (!hit.empty()) close = names[std::find(lowered.begin(), lowered.end(), hit) - lowered.begin()];
    throw std::runtime_error("no item \"" + key + "\"" + (close.empty() ? "" : " (did you mean \"" + close + "\"?)") +
                             "; `tweakctl list` shows the ids and names");
}

std::string KindName(u32 id) {
    const ItemKind* k = FindItemKind(id);
    return k ? k->name : "option";
}

std::string UnitName(u32 id) {
    const ItemKind* k = FindItemKind(id);
    return k ? k->unit : "";
}

// The top byte of the minimum word is a signed power of ten: 0xFF gives -1, so raw numbers count
// tenths.
int ScaleOf(u32 minimum) { return static_cast<i8>(minimum >> 24); }

// The low 24 bits are a signed number. Shifting left drops the scale byte and shifting back as
// signed copies bit 23 down, so 0x00FFFFFE gives -2.
i32 RangeBase(u32 minimum) { return static_cast<i32>(minimum << 8) >> 8; }

std::string FlagNames(u32 flags) {
    static const std::pair<u32, const char*> names[] = {
        {ITEM_HIDDEN, "hidden"}, {ITEM_SENSOR, "sensor"}, {ITEM_SETTING, "setting"},
        {ITEM_INTERNAL, "internal"}, {ITEM_TOKEN_BLOCK, "token-block"}};
    std::string out;
    for (auto& [bit, name] : names)
        if (flags & bit) out += (out.empty() ? "" : ",") + std::string(name);
    return out.empty() ? "-" : out;
}

std::string StatusName(i32 status) {
    for (const ItemStatusName& s : ITEM_STATUS_NAMES)
        if (s.status == status) return s.name;
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%X", static_cast<u32>(status));
    return buf;
}

std::string Quantity(const Descriptor& d, i32 value) {
    const ItemKind* kind = FindItemKind(d.id);
    double scale = std::pow(10.0, ScaleOf(d.minimum));
    if (!kind) {
        // An option-like item with a scale (a multiplier in quarters, a power
        // in tenths of a watt) stands for a number without a unit: index i is
        // minimum + i x step at that scale, shown to the places the scale has.
        if (ScaleOf(d.minimum) == 0 || (d.flags & ITEM_SENSOR)) return "";
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*f", ScaleOf(d.minimum) < 0 ? -ScaleOf(d.minimum) : 0,
                      (RangeBase(d.minimum) + double(value) * i32(d.step)) * scale);
        return buf;
    }
    // Range items exchange an index; sensors report the quantity itself.
    double units = (d.flags & ITEM_SENSOR) ? value * scale
                                           : (RangeBase(d.minimum) + double(value) * i32(d.step)) * scale;
    // Clocks and voltages are shown to four places, as the tools always
    // showed them; temperatures and fan speeds to the digits they resolve.
    const int digits = kind->decimals > 1 ? 4 : kind->decimals;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f %s", digits, units / kind->perUnit, kind->unit);
    return buf;
}

nlohmann::json ItemJson(const HostedItem& item, bool withValue) {
    Descriptor d = item.Describe();
    nlohmann::json j;
    j["id"] = cli::HexWord(d.id);
    j["name"] = d.name ? nlohmann::json(d.name) : nlohmann::json();
    // Every word as the 32-bit word it is, the signed ones too.
    j["flags"] = d.flags;
    j["defaultValue"] = static_cast<u32>(d.defaultValue);
    j["minimum"] = d.minimum;
    j["step"] = static_cast<u32>(d.step);
    j["count"] = d.count;
    j["lowLimit"] = static_cast<u32>(d.lowLimit);
    j["highLimit"] = static_cast<u32>(d.highLimit);
    if (d.options) {
        nlohmann::json options = nlohmann::json::array();
        for (auto& o : item.Options()) options.push_back(o ? nlohmann::json(*o) : nlohmann::json());
        j["options"] = options;
    } else {
        j["options"] = nullptr;
    }
    if (withValue) {
        Request r = item.Get();
        j["status"] = static_cast<u32>(r.status);
        j["value"] = static_cast<u32>(r.value);
    }
    return j;
}

u32 GroupOf(u32 id) { return id >> 24; }

std::string GroupName(u32 group) {
    switch (group) {
        case 0x00: return "general";
        case 0x03: return "overclocking";
        case 0x04: return "fan control";
        case 0x06: return "hardware monitor";
        case 0x09: return "automatic overclocking";
        case 0x0B: return "power";
        case 0x0E: return "VRM";
        case 0x13: return "lighting";
        default: return "group " + std::to_string(group);
    }
}

namespace {
// "AUTO, Level 1, Level 2" (the option numbers without a text left out).
std::string OptionList(const std::vector<std::optional<std::string>>& options) {
    std::string out;
    for (auto& o : options)
        if (o) out += (out.empty() ? "" : ", ") + *o;
    return out;
}

// A whole number in decimal or 0x hex, with an optional sign, that fits an
// item value; nullopt when `text` is not written as a whole number.
std::optional<long long> WholeNumber(const std::string& text) {
    std::string digits = text;
    bool negative = !digits.empty() && digits[0] == '-';
    if (negative || (!digits.empty() && digits[0] == '+')) digits.erase(0, 1);
    bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    std::string body = hex ? digits.substr(2) : digits;
    bool whole = !body.empty() && std::all_of(body.begin(), body.end(), [hex](char c) {
        return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
    if (!whole) return std::nullopt;
    if (body.size() > 10) throw std::runtime_error("value " + text + " is too large for an item value");
    long long v = static_cast<long long>(std::strtoull(body.c_str(), nullptr, hex ? 16 : 10));
    if (negative) v = -v;
    if (v < INT32_MIN || v > static_cast<long long>(UINT32_MAX))
        throw std::runtime_error("value " + text + " is too large for an item value (32 bits)");
    return v;
}

bool IsQuantityKind(u32 id) { return FindItemKind(id) != nullptr; }

i32 InRange(const HostedItem& item, const Descriptor& d, long long v, const std::string& text) {
    if (d.count && !(d.flags & ITEM_SENSOR) && (v < 0 || v >= static_cast<long long>(d.count)))
        throw std::runtime_error("value " + text + " is outside the range 0.." + std::to_string(d.count - 1) + " of " +
                                 item.Name());
    return static_cast<i32>(v);
}
}  // namespace

i32 ParseIndex(const HostedItem& item, const std::string& text) {
    Descriptor d = item.Describe();
    if (d.flags & ITEM_SENSOR) throw std::runtime_error(item.Name() + " is a reading and takes no value");
    auto v = WholeNumber(text);
    if (!v) throw std::runtime_error("index \"" + text + "\" is not a whole number (64 or 0x40)");
    return InRange(item, d, *v, text);
}

i32 ParseValue(const HostedItem& item, const std::string& text, bool bareNumberIsIndex) {
    Descriptor d = item.Describe();
    if (d.flags & ITEM_SENSOR) throw std::runtime_error(item.Name() + " is a reading and takes no value");
    auto options = item.Options();
    for (bool exact : {true, false})
        for (size_t i = 0; i < options.size(); ++i)
            if (options[i] && (exact ? *options[i] == text : Lower(*options[i]) == Lower(text))) return static_cast<i32>(i);

    if (auto v = WholeNumber(text)) {
        // A plain number is an index only where it cannot stand for anything
        // else: an option number, a quantity or a scaled value is never
        // taken from a bare number on the command line.
        bool plainValue = RangeBase(d.minimum) == 0 && ScaleOf(d.minimum) == 0 && i32(d.step) <= 1;
        if (bareNumberIsIndex || (!d.options && !IsQuantityKind(d.id) && plainValue)) return InRange(item, d, *v, text);
        std::string last = d.count ? std::to_string(d.count - 1) : "0";
        if (d.options)
            throw std::runtime_error("no option \"" + text + "\" of " + item.Name() + "; the options are: " +
                                     OptionList(options) + " (--index N sends option number N)");
        if (IsQuantityKind(d.id)) {
            std::string example = Quantity(d, 0);
            example.erase(std::remove(example.begin(), example.end(), ' '), example.end());
            throw std::runtime_error(item.Name() + " takes a quantity with its unit (" + Quantity(d, 0) + " .. " +
                                     Quantity(d, static_cast<i32>(d.count) - 1) + ", written as " + example +
                                     "), or --index N for the raw index 0.." + last);
        }
        char scaled[96];
        double scale = std::pow(10.0, ScaleOf(d.minimum));
        std::snprintf(scaled, sizeof scaled, "%g + i × %g", RangeBase(d.minimum) * scale, i32(d.step) * scale);
        throw std::runtime_error(item.Name() + " takes --index N: index i stands for " + scaled + " (i = 0.." + last +
                                 ")");
    }

    // A quantity: a decimal number and a unit, converted to the kind's unit.
    size_t used = 0;
    {
        size_t at = 0;
        if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
        size_t digits = 0, points = 0;
        while (at < text.size() && (std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '.')) {
            if (text[at] == '.') ++points; else ++digits;
            ++at;
        }
        if (!digits || points > 1) {
            if (d.options) {
                std::vector<std::string> lowered;
                for (auto& o : options)
                    if (o) lowered.push_back(Lower(*o));
                std::string close = cli::Closest(Lower(text), lowered);
                std::string meant;
                for (auto& o : options)
                    if (o && Lower(*o) == close) meant = *o;
                throw std::runtime_error("no option \"" + text + "\" of " + item.Name() +
                                         (meant.empty() ? "" : " (did you mean \"" + meant + "\"?)") +
                                         "; the options are: " + OptionList(options));
            }
            throw std::runtime_error("\"" + text + "\" is neither a number, an option of " + item.Name() +
                                     " nor a quantity such as 1.250V, 100MHz, 45C or 1200rpm");
        }
        used = at;
    }
    double number = std::strtod(text.substr(0, used).c_str(), nullptr);
    std::string typed = text.substr(used);
    while (!typed.empty() && typed.front() == ' ') typed.erase(0, 1);
    std::string unit = Lower(typed);
    u32 kind = (d.id >> 16) & 0xFF;
    struct Unit {
        u32 kind;
        const char* name;
        double toKindUnits;   // kind units per unit named
    };
    static const Unit units[] = {
        {1, "ghz", 100000.0}, {1, "mhz", 100.0}, {1, "khz", 0.1}, {2, "v", 1000.0}, {2, "mv", 1.0}, {3, "c", 10.0},
        {3, "\xc2\xb0" "c", 10.0}, {4, "rpm", 1.0},
    };
    const Unit* match = nullptr;
    for (auto& u : units)
        if (u.kind == kind && unit == u.name) match = &u;
    if (!match) {
        std::string fits;
        for (auto& u : units)
            if (u.kind == kind) fits += std::string(fits.empty() ? "" : ", ") + u.name;
        if (fits.empty())
            throw std::runtime_error(item.Name() + " takes an index or an option, not a quantity (\"" + text + "\")");
        throw std::runtime_error("\"" + typed + "\" is not a unit of " + item.Name() + " (" + KindName(d.id) + ": " +
                                 fits + ")");
    }
    double scaled = number * match->toKindUnits / std::pow(10.0, ScaleOf(d.minimum));
    if (d.step == 0 || d.count == 0) throw std::runtime_error(item.Name() + " has no selectable range");
    double index = (scaled - RangeBase(d.minimum)) / i32(d.step);
    long long rounded = std::llround(index);
    if (std::fabs(index - rounded) > 1e-6)
        throw std::runtime_error(text + " is not a selectable value of " + item.Name() + " (" + Quantity(d, 0) +
                                 ", " + Quantity(d, 1) + ", ...)");
    if (rounded < 0 || rounded >= static_cast<long long>(d.count))
        throw std::runtime_error(text + " is outside the range of " + item.Name() + ": " + Quantity(d, 0) + " .. " +
                                 Quantity(d, static_cast<i32>(d.count) - 1));
    return static_cast<i32>(rounded);
}

}  // namespace host
