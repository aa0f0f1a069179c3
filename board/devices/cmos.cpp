/*
 * Answers the index and data ports of a 256-byte store. A write to an index port only latches a
 * position; the next access to the matching data port uses it, so an index has to be written
 * before its data. Data writes go through SetByte, which marks the board state changed, and then
 * to the hook registered for that index. Saved state holds the bytes but not the two latched
 * indexes.
 */
#include "devices/cmos.h"

#include "machine/hex_text.h"

namespace vboard {

namespace {

constexpr u16 INDEX_PORT = 0x70;
constexpr u16 DATA_PORT = 0x71;
constexpr u16 UPPER_INDEX_PORT = 0x72;
constexpr u16 UPPER_DATA_PORT = 0x73;

// What the firmware leaves in CMOS on this board.
struct CmosDefault {
    u8 index;
    u8 value;
};
constexpr CmosDefault CMOS_DEFAULTS[] = {
    {0x64, 0x11},   // default CPU ratio x 100, high byte (4600: 46.00)
    {0x65, 0xF8},   // low byte
};

}  // namespace

Cmos::Cmos(const json& profile) {
    // The defaults go in first so that a profile preset for the same index replaces them. Preset
    // keys are parsed with base 0, so "0x64" and "100" name the same byte.
    for (const CmosDefault& d : CMOS_DEFAULTS) bytes_[d.index] = d.value;
    const json cmos = profile.value("cmos", json::object());
    const json presets = cmos.value("bytes", json::object());
    for (auto& [index, value] : presets.items())
        bytes_[static_cast<u8>(std::stoul(index, nullptr, 0))] = value.get<u8>();
}

void Cmos::Attach(Machine& machine) {
    machine_ = &machine;
    machine.ClaimPorts(INDEX_PORT, 4, this);
}

void Cmos::Save(json& state) const { state["bytes"] = HexString(bytes_.data(), bytes_.size()); }

void Cmos::Load(const json& state) {
    std::vector<u8> saved = ParseHexString(state.value("bytes", std::string()));
    // The shorter length wins: a short saved string leaves the remaining bytes as they were, a
    // long one is cut at 256.
    std::copy_n(saved.begin(), std::min(saved.size(), bytes_.size()), bytes_.begin());
}

json Cmos::Show() const { return {{"bytes", HexRows(bytes_.data(), bytes_.size())}}; }

void Cmos::SetByte(u8 index, u8 value) {
    bytes_[index] = value;
    // Before Attach there is no machine to notify. Hooks do not run from here, so presetting a
    // byte does not look like a host write.
    if (machine_) machine_->Touch();
}

u32 Cmos::PortRead(u16 port, u8) {
    switch (port) {
        case INDEX_PORT: return lowerIndex_;
        // An index of 0xE4 reads byte 0x64, while the index port still returns 0xE4.
        case DATA_PORT: return bytes_[lowerIndex_ & 0x7F];
        case UPPER_INDEX_PORT: return upperIndex_;
        default: return bytes_[upperIndex_];
    }
}

void Cmos::PortWrite(u16 port, u32 value, u8, const Registers&) {
    const u8 byte = static_cast<u8>(value);
    u8 index;
    switch (port) {
        case INDEX_PORT: lowerIndex_ = byte; return;          // bit 7 masks NMI
        case UPPER_INDEX_PORT: upperIndex_ = byte; return;
        case DATA_PORT: index = lowerIndex_ & 0x7F; break;
        default: index = upperIndex_; break;
    }
    // The byte is stored before the hook runs, so a hook that calls Byte() sees the new value.
    SetByte(index, byte);
    auto hook = hooks_.find(index);
    if (hook != hooks_.end()) hook->second(index, byte);
}

Cmos* CmosOf(Machine& machine) { return machine.Get<Cmos>("cmos"); }

namespace {
std::unique_ptr<Device> MakeCmos(const json& profile) { return std::make_unique<Cmos>(profile); }
}  // namespace
VBOARD_DEVICE("cmos", MakeCmos);

}  // namespace vboard
