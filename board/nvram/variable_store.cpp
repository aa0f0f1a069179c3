/*
 * Holds the board's variables as byte arrays identified by GUID and UTF-16 name, in a list
 * searched from the front. The constructor fills the list from a built-in table, applies the
 * profile's presets and keeps the result as defaults; Load starts again from those and lays the
 * saved variables over them. Set, Erase and WriteField mark the machine as changed so that the
 * state gets written back, which takes effect once Attach has supplied the machine.
 */
#include "nvram/variable_store.h"

#include "machine/hex_text.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vboard {

namespace {

// The board's own variables, created with the state.
struct VariableDefault {
    const char* guid;
    const char* name;
    // Length in bytes of the zero-filled value Define creates.
    u32 size;
};
const VariableDefault VARIABLE_DEFAULTS[] = {
    {OC_SETTINGS_GUID_TEXT, "VARSTORE_OCMR_SETTINGS_NAME", 2048},   // OC settings for the next boot
    {SETUP_GUID_TEXT, "VornAeriSetupData", 1024},
    {SETUP_GUID_TEXT, "AutoDetectData", 256},
};

}  // namespace

// The first three fields are stored low byte first and the rest in text order:
// 01020304-0506-0708-090A-0B0C0D0E0F10 becomes 04 03 02 01 06 05 08 07 09 0A 0B 0C 0D 0E 0F 10.
Guid Guid::Parse(const std::string& text) {
    // 8-4-4-4-12 hexadecimal digits.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        throw std::invalid_argument("not a GUID: " + text);
    // Each digit is checked because stoull would accept signs and blanks, and would stop quietly
    // at a bad character.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (i != 8 && i != 13 && i != 18 && i != 23 && !std::isxdigit(static_cast<unsigned char>(text[i])))
            throw std::invalid_argument("not a GUID: " + text);
    auto field = [&](std::size_t at, std::size_t digits) { return std::stoull(text.substr(at, digits), nullptr, 16); };
    Guid g;
    u32 d1 = static_cast<u32>(field(0, 8));
    u16 d2 = static_cast<u16>(field(9, 4));
    u16 d3 = static_cast<u16>(field(14, 4));
    std::memcpy(&g.bytes[0], &d1, 4);   // the board is little-endian, as the firmware's layout is
    std::memcpy(&g.bytes[4], &d2, 2);
    std::memcpy(&g.bytes[6], &d3, 2);
    g.bytes[8] = static_cast<u8>(field(19, 2));
    g.bytes[9] = static_cast<u8>(field(21, 2));
    for (std::size_t i = 0; i < 6; ++i) g.bytes[10 + i] = static_cast<u8>(field(24 + 2 * i, 2));
    return g;
}

// The caller must supply 16 readable bytes already in the stored layout; nothing is reordered.
Guid Guid::FromBytes(const void* sixteen) {
    Guid g;
    std::memcpy(g.bytes.data(), sixteen, 16);
    return g;
}

std::string Guid::Text() const {
    u32 d1;
    u16 d2, d3;
    std::memcpy(&d1, &bytes[0], 4);
    std::memcpy(&d2, &bytes[4], 2);
    std::memcpy(&d3, &bytes[6], 2);
    // 36 characters plus the terminating zero. Digits come out in upper case, whatever case Parse
    // was given.
    char out[37];
    std::snprintf(out, sizeof out, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", d1, d2, d3, bytes[8], bytes[9],
                  bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return out;
}

// Widens byte by byte without decoding UTF-8. Going through unsigned char makes 0xE9 become 0x00E9
// instead of a sign-extended 0xFFE9.
std::u16string ToUtf16(const std::string& text) {
    std::u16string out;
    for (unsigned char c : text) out += static_cast<char16_t>(c);
    return out;
}

// Reverses ToUtf16 for units below 0x100; higher ones become '?' and cannot be recovered.
std::string FromUtf16(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out += c < 0x100 ? static_cast<char>(c) : '?';
    return out;
}

VariableStore::VariableStore(const json& profile) : profile_(profile) {
    // The built-in variables come first, so that a preset can replace or patch them.
    for (const VariableDefault& d : VARIABLE_DEFAULTS) Define(Guid::Parse(d.guid), ToUtf16(d.name), d.size);
    const json presets = profile.value("variables", json::array());
    for (const json& v : presets) {
        Guid guid = Guid::Parse(v.at("guid").get<std::string>());
        std::u16string name = ToUtf16(v.at("name").get<std::string>());
        u32 attributes = v.value("attributes", EFI_VARIABLE_DEFAULT);
        std::vector<u8> data;
        if (v.contains("data")) data = ParseHexString(v["data"].get<std::string>());
        // A preset with neither data nor size starts from the existing contents, so its "bytes"
        // entries can patch single bytes of a built-in variable.
        if (const Variable* existing = Find(guid, name); existing && !v.contains("data") && !v.contains("size"))
            data = existing->data;
        // Applied after the data, so it cuts longer data and pads shorter data with zeros.
        if (v.contains("size")) data.resize(v["size"].get<u32>());
        const json bytes = v.value("bytes", json::object());
        for (auto& [offset, value] : bytes.items()) {
            // Base 0 takes the radix from the prefix: "0x10" and "16" both mean offset 16, while
            // "010" means 8.
            u32 at = static_cast<u32>(std::stoul(offset, nullptr, 0));
            // An offset past the end grows the value with zeros: offset 9 in 4 bytes of data makes
            // it 10 bytes long.
            if (at >= data.size()) data.resize(at + 1);
            data[at] = value.get<u8>();
        }
        Set(guid, name, attributes, std::move(data));
    }
    // Taken after the presets, so a later Load falls back to the profile's values and not just the
    // built-in ones.
    defaults_ = variables_;
}

void VariableStore::Attach(Machine& machine) { machine_ = &machine; }

// Writes the full list, unchanged defaults included, so after a Load the saved values win over the
// profile's.
void VariableStore::Save(json& state) const {
    json list = json::array();
    for (const Variable& v : variables_)
        list.push_back({{"guid", v.guid.Text()}, {"name", FromUtf16(v.name)}, {"attributes", v.attributes},
                        {"data", HexString(v.data.data(), v.data.size())}});
    state["variables"] = list;
}

void VariableStore::Load(const json& state) {
    // Saved variables replace the defaults of the same name; variables that a
    // newer board defines keep their defaults. A load replaces what the store
    // held: a variable another tool deleted is gone here too.
    variables_ = defaults_;
    const json list = state.value("variables", json::array());
    for (const json& v : list) {
        Guid guid = Guid::Parse(v.at("guid").get<std::string>());
        std::u16string name = ToUtf16(v.at("name").get<std::string>());
        // Looked up anew for each entry, because appending may move the list. If a name occurs
        // twice in the saved list, the later entry wins. Changed is not called, as loading is no
        // reason to write the state back.
        Variable* existing = FindMutable(guid, name);
        Variable loaded{guid, name, v.value("attributes", EFI_VARIABLE_DEFAULT),
                        ParseHexString(v.value("data", std::string()))};
        if (existing)
            *existing = std::move(loaded);
        else
            variables_.push_back(std::move(loaded));
    }
}

json VariableStore::Show() const {
    json list = json::array();
    for (const Variable& v : variables_)
        list.push_back({{"guid", v.guid.Text()}, {"name", FromUtf16(v.name)}, {"attributes", v.attributes},
                        {"size", v.data.size()}});
    return {{"variables", list}};
}

// Both GUID and name must match exactly. The pointer holds only until a variable is added or
// erased or the state is loaded.
const Variable* VariableStore::Find(const Guid& guid, const std::u16string& name) const {
    for (const Variable& v : variables_)
        if (v.guid == guid && v.name == name) return &v;
    return nullptr;
}

Variable* VariableStore::FindMutable(const Guid& guid, const std::u16string& name) {
    return const_cast<Variable*>(Find(guid, name));
}

void VariableStore::Changed() {
    if (machine_) machine_->Touch();
}

// Replaces attributes and contents together, so the length may change; a new variable goes to the
// end of the list.
void VariableStore::Set(const Guid& guid, const std::u16string& name, u32 attributes, std::vector<u8> data) {
    if (Variable* v = FindMutable(guid, name)) {
        v->attributes = attributes;
        v->data = std::move(data);
    } else {
        variables_.push_back({guid, name, attributes, std::move(data)});
    }
    Changed();
}

bool VariableStore::Erase(const Guid& guid, const std::u16string& name) {
    for (auto it = variables_.begin(); it != variables_.end(); ++it)
        if (it->guid == guid && it->name == name) {
            // Erasing invalidates the iterator, so the loop must not continue after it.
            variables_.erase(it);
            Changed();
            return true;
        }
    return false;
}

void VariableStore::Define(const Guid& guid, const std::u16string& name, u32 size, u32 attributes) {
    // An existing variable is left alone, even if its size differs.
    if (!Find(guid, name)) Set(guid, name, attributes, std::vector<u8>(size, 0));
}

bool VariableStore::ReadField(const Guid& guid, const std::u16string& name, u32 offset, u32 width, u32& value) const {
    const Variable* v = Find(guid, name);
    // The offset is tested first so that the subtraction cannot wrap. In a 256-byte variable,
    // offset 254 takes width 2 but not 4. On failure the output value is untouched.
    if (!v || (width != 1 && width != 2 && width != 4) || offset > v->data.size() || width > v->data.size() - offset)
        return false;
    value = 0;
    // Low byte first: bytes 34 12 read with width 2 give 0x1234.
    for (u32 i = 0; i < width; ++i) value |= u32(v->data[offset + i]) << (8 * i);
    return true;
}

bool VariableStore::WriteField(const Guid& guid, const std::u16string& name, u32 offset, u32 width, u32 value) {
    Variable* v = FindMutable(guid, name);
    if (!v || (width != 1 && width != 2 && width != 4) || offset > v->data.size() || width > v->data.size() - offset)
        return false;
    // The mirror of ReadField; bits above the width are dropped, so 0x12345 with width 2 stores 45
    // 23.
    for (u32 i = 0; i < width; ++i) v->data[offset + i] = static_cast<u8>(value >> (8 * i));
    Changed();
    return true;
}

// The cast in Get is unchecked, so no other kind of device may use this name. Without such a
// device the result is nullptr.
VariableStore* VariablesOf(Machine& machine) { return machine.Get<VariableStore>("variables"); }

namespace {
std::unique_ptr<Device> MakeVariableStore(const json& profile) { return std::make_unique<VariableStore>(profile); }
}  // namespace
// Lower orders are built first, so a device that calls VariablesOf in its Attach needs a higher
// order than this one.
VBOARD_DEVICE_ORDERED("variables", MakeVariableStore, VARIABLE_STORE_ORDER);

}  // namespace vboard
