#include "common/plugin_host.h"

#include <dlfcn.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "dialhub/dialhub.h"

namespace host {

namespace {

void* plugin = nullptr;

std::string ExecutableDir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

const char* Text(u32 pointer) { return reinterpret_cast<const char*>(static_cast<uintptr_t>(pointer)); }

}  // namespace

void LoadPlugin(const std::string& path) {
    if (plugin) return;
    std::string file = path.empty() ? ExecutableDir() + "/libtweaklink32.so" : path;
    plugin = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!plugin) throw std::runtime_error(std::string("cannot load the plug-in: ") + dlerror());
}

Descriptor HostedItem::Describe() const {
    Descriptor d{};
    describe(reinterpret_cast<u32*>(&d));
    return d;
}

std::string HostedItem::Name() const {
    Descriptor d = Describe();
    return d.name ? Text(d.name) : "";
}

std::vector<std::optional<std::string>> HostedItem::Options() const {
    Descriptor d = Describe();
    std::vector<std::optional<std::string>> out;
    if (!d.options) return out;
    auto* table = reinterpret_cast<const u32*>(static_cast<uintptr_t>(d.options));
    for (u32 i = 0; i < d.count; ++i)
        out.push_back(table[i] ? std::optional<std::string>(Text(table[i])) : std::nullopt);
    return out;
}

Request HostedItem::Get(std::vector<u8>* block) const {
    Request r;
    if (block) {
        r.blockSize = static_cast<u32>(block->size());
        r.block = block->data();
    }
    get(reinterpret_cast<ItemRequest*>(&r));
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
    set(reinterpret_cast<ItemRequest*>(&r));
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

HostedItem FindItem(const std::string& key) {
    auto items = Items();
    for (auto& item : items)
        if (item.Name() == key) return item;
    char* end = nullptr;
    unsigned long id = std::strtoul(key.c_str(), &end, 0);
    if (end && *end == '\0' && !key.empty())
        for (auto& item : items)
            if (item.Describe().id == id) return item;
    throw std::runtime_error("no item \"" + key + "\"");
}

std::string KindName(u32 id) {
    switch ((id >> 16) & 0xFF) {
        case 0x01: return "frequency";
        case 0x02: return "voltage";
        case 0x03: return "temperature";
        case 0x04: return "fan speed";
        default: return "option";
    }
}

std::string UnitName(u32 id) {
    switch ((id >> 16) & 0xFF) {
        case 0x01: return "MHz";
        case 0x02: return "V";
        case 0x03: return "\xC2\xB0" "C";
        case 0x04: return "rpm";
        default: return "";
    }
}

int ScaleOf(u32 minimum) { return static_cast<i8>(minimum >> 24); }

i32 RangeBase(u32 minimum) { return static_cast<i32>(minimum << 8) >> 8; }

std::string FlagNames(u32 flags) {
    static const std::pair<u32, const char*> names[] = {
        {0x40000000, "hidden"}, {0x20000000, "sensor"}, {0x08000000, "setting"},
        {0x04000000, "internal"}, {0x01000000, "token-block"}};
    std::string out;
    for (auto& [bit, name] : names)
        if (flags & bit) out += (out.empty() ? "" : ",") + std::string(name);
    return out.empty() ? "-" : out;
}

std::string StatusName(i32 status) {
    switch (status) {
        case -1: return "STS_UNSET";
        case 0: return "STS_FAILED";
        case 1: return "STS_OK";
        case 0x21: return "STS_OK|STS_AT_DEFAULT";
        case 2: return "STS_UNSUPPORTED";
        case 4: return "STS_BAD_INPUT";
        case 0x200: return "STS_INVALID_API_TOKEN";
        default: {
            char buf[32];
            std::snprintf(buf, sizeof buf, "0x%X", static_cast<u32>(status));
            return buf;
        }
    }
}

std::string Quantity(const Descriptor& d, i32 value) {
    u32 kind = (d.id >> 16) & 0xFF;
    if (kind < 1 || kind > 4) return "";
    double scale = std::pow(10.0, ScaleOf(d.minimum));
    // Range items exchange an index; sensors report the quantity itself.
    double units = (d.flags & 0x20000000) ? value * scale
                                          : (RangeBase(d.minimum) + double(value) * i32(d.step)) * scale;
    char buf[64];
    switch (kind) {
        case 1: std::snprintf(buf, sizeof buf, "%.4f MHz", units / 100.0); break;
        case 2: std::snprintf(buf, sizeof buf, "%.4f V", units / 1000.0); break;
        case 3: std::snprintf(buf, sizeof buf, "%.1f \xC2\xB0" "C", units / 10.0); break;
        default: std::snprintf(buf, sizeof buf, "%.0f rpm", units); break;
    }
    return buf;
}

nlohmann::json ItemJson(const HostedItem& item, bool withValue) {
    Descriptor d = item.Describe();
    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", d.id);
    nlohmann::json j;
    j["id"] = id;
    j["name"] = d.name ? nlohmann::json(Text(d.name)) : nlohmann::json();
    j["flags"] = d.flags;
    j["defaultValue"] = d.defaultValue;
    j["minimum"] = d.minimum;
    j["step"] = d.step;
    j["count"] = d.count;
    j["lowLimit"] = d.lowLimit;
    j["highLimit"] = d.highLimit;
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

i32 ParseValue(const HostedItem& item, const std::string& text) {
    Descriptor d = item.Describe();
    auto options = item.Options();
    for (size_t i = 0; i < options.size(); ++i)
        if (options[i] && *options[i] == text) return static_cast<i32>(i);

    // A plain number is the index (or option number) itself.
    size_t used = 0;
    try {
        long long v = std::stoll(text, &used, 0);
        if (used == text.size()) {
            if (v < INT32_MIN || v > UINT32_MAX) throw std::out_of_range(text);
            if (d.count && !(d.flags & 0x20000000) && (v < 0 || v >= static_cast<long long>(d.count)))
                throw std::runtime_error("value " + text + " is outside the item's range 0.." +
                                         std::to_string(d.count - 1));
            return static_cast<i32>(v);
        }
    } catch (const std::invalid_argument&) {
    }

    // A quantity: number and unit, converted to the kind's unit.
    double number = 0;
    try {
        number = std::stod(text, &used);
    } catch (const std::exception&) {
        throw std::runtime_error("\"" + text + "\" is neither a number, an option nor a quantity");
    }
    std::string unit = text.substr(used);
    while (!unit.empty() && unit.front() == ' ') unit.erase(0, 1);
    for (auto& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    u32 kind = (d.id >> 16) & 0xFF;
    struct Unit {
        u32 kind;
        const char* name;
        double toKindUnits;   // kind units per unit named
    };
    static const Unit units[] = {
        {1, "mhz", 100.0}, {1, "khz", 0.1}, {2, "v", 1000.0}, {2, "mv", 1.0}, {3, "c", 10.0},
        {3, "\xc2\xb0" "c", 10.0}, {4, "rpm", 1.0},
    };
    const Unit* match = nullptr;
    for (auto& u : units)
        if (u.kind == kind && unit == u.name) match = &u;
    if (!match) throw std::runtime_error("unit \"" + unit + "\" does not fit item " + item.Name());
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
