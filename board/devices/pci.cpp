#include "devices/pci.h"
#include "machine/bounded_log.h"

#include <cstring>

namespace vboard {

namespace {

constexpr u32 ROOT_COMPLEX_ID = 0x14D81022;

// The mask rounds down to a dword and wraps the offset into the 4 KiB array, so the copy cannot
// run past its end: 0x1006 becomes 0x004.
u32 Load32(const std::array<u8, 4096>& space, u16 reg) {
    u32 v;
    std::memcpy(&v, space.data() + (reg & 0xFFC), 4);
    return v;
}

void Store32(std::array<u8, 4096>& space, u16 reg, u32 value) { std::memcpy(space.data() + (reg & 0xFFC), &value, 4); }

}  // namespace

void PciConfig::Attach(Machine& machine) {
    machine_ = &machine;
    machine.ClaimMmio(PCI_WINDOW_BASE, PCI_WINDOW_SIZE, this);
    SetConfig32(0, 0, 0, 0, ROOT_COMPLEX_ID);
}

// An existing function keeps its registers. The reference holds until the function is removed.
std::array<u8, 4096>& PciConfig::AddFunction(u32 bus, u32 device, u32 function) {
    return functions_[PciBdf(bus, device, function)];
}

bool PciConfig::HasFunction(u32 bus, u32 device, u32 function) const {
    return functions_.count(PciBdf(bus, device, function)) != 0;
}

void PciConfig::RemoveFunction(u32 bus, u32 device, u32 function) { functions_.erase(PciBdf(bus, device, function)); }

void PciConfig::SetConfig32(u32 bus, u32 device, u32 function, u16 reg, u32 value) {
    Store32(AddFunction(bus, device, function), reg, value);
}

void PciConfig::SetConfig8(u32 bus, u32 device, u32 function, u16 reg, u8 value) {
    AddFunction(bus, device, function)[reg & 0xFFF] = value;
}

u32 PciConfig::Config32(u32 bus, u32 device, u32 function, u16 reg) const {
    auto it = functions_.find(PciBdf(bus, device, function));
    return it == functions_.end() ? 0xFFFFFFFFu : Load32(it->second, reg);
}

// The function is created first because ReadDword and WriteDword give up on an absent one before
// looking for hooks. A second call for the same dword replaces both callbacks; an empty callback
// leaves that direction to the store.
void PciConfig::HookDword(u32 bus, u32 device, u32 function, u16 reg, DwordRead read, DwordWrite write) {
    AddFunction(bus, device, function);
    hooks_[{PciBdf(bus, device, function), u16(reg & 0xFFC)}] = {std::move(read), std::move(write)};
}

void PciConfig::HookSmn(u32 address, SmnReadFn read, SmnWriteFn write) {
    smnHooks_[address] = {std::move(read), std::move(write)};
}

u32 PciConfig::SmnRead(u32 address) {
    auto it = smnHooks_.find(address);
    if (it != smnHooks_.end() && it->second.read) return it->second.read(address);
    auto w = smnWords_.find(address);
    return w == smnWords_.end() ? 0 : w->second;
}

// A write callback takes the place of the stored word, whereas a config dword is stored and then
// reported to its hook. SmnRead falls back to the stored word when a hook has no read callback.
void PciConfig::SmnWrite(u32 address, u32 value) {
    auto it = smnHooks_.find(address);
    if (it != smnHooks_.end() && it->second.write)
        it->second.write(address, value);
    else
        smnWords_[address] = value;
}

u32 PciConfig::ReadDword(u32 bdf, u16 reg) {
    reg &= 0xFFC;
    if (bdf == 0 && reg == SMN_INDEX_REGISTER) return smnIndex_;
    if (bdf == 0 && reg == SMN_DATA_REGISTER) return SmnRead(smnIndex_);
    auto f = functions_.find(bdf);
    if (f == functions_.end()) return 0xFFFFFFFFu;
    u32 stored = Load32(f->second, reg);
    auto h = hooks_.find({bdf, reg});
    if (h != hooks_.end() && h->second.read) return h->second.read(stored);
    return stored;
}

void PciConfig::WriteDword(u32 bdf, u16 reg, u32 value) {
    reg &= 0xFFC;
    if (bdf == 0 && reg == SMN_INDEX_REGISTER) {
        smnIndex_ = value;
        return;
    }
    if (bdf == 0 && reg == SMN_DATA_REGISTER) {
        AppendBounded(smnLog_, SmnAccess{true, smnIndex_, value});
        SmnWrite(smnIndex_, value);
        return;
    }
    auto f = functions_.find(bdf);
    if (f == functions_.end()) return;
    Store32(f->second, reg, value);
    auto h = hooks_.find({bdf, reg});
    if (h != hooks_.end() && h->second.write) h->second.write(value);
}

void PciConfig::MmioRead(u64 address, u8* out, u32 length) {
    for (u32 i = 0; i < length;) {
        // Four bytes from 0xE000900E start at a = 0x900E: bdf 9 (device 1, function 1), reg 0x00C,
        // bytes 2 and 3. The second pass takes bytes 0 and 1 of reg 0x010.
        u64 a = address + i - PCI_WINDOW_BASE;
        u32 bdf = static_cast<u32>(a >> 12);
        u16 reg = static_cast<u16>(a & 0xFFC);
        u32 word = ReadDword(bdf, reg);
        for (u32 b = static_cast<u32>(a & 3); b < 4 && i < length; ++b, ++i) out[i] = static_cast<u8>(word >> (8 * b));
    }
}

void PciConfig::MmioWrite(u64 address, const u8* data, u32 length) {
    // Changed bytes are merged into the dword as it read, then written whole.
    for (u32 i = 0; i < length;) {
        u64 a = address + i - PCI_WINDOW_BASE;
        u32 bdf = static_cast<u32>(a >> 12);
        u16 reg = static_cast<u16>(a & 0xFFC);
        // The dword is read even when all four bytes are replaced, so read hooks run on writes
        // too. Byte 0x5A at offset 1 turns 0x11223344 into 0x11225A44.
        u32 word = ReadDword(bdf, reg);
        if (bdf == 0 && reg == SMN_DATA_REGISTER) word = SmnRead(smnIndex_);
        for (u32 b = static_cast<u32>(a & 3); b < 4 && i < length; ++b, ++i)
            word = (word & ~(0xFFu << (8 * b))) | u32(data[i]) << (8 * b);
        WriteDword(bdf, reg, word);
    }
}

// Only stored SMN words persist, under decimal keys that Load parses in base 10; config space and
// the index are not saved.
void PciConfig::Save(json& state) const {
    json words = json::object();
    for (auto& [address, value] : smnWords_) words[std::to_string(address)] = value;
    if (!words.empty()) state["smn"] = words;
}

void PciConfig::Load(const json& state) {
    if (!state.contains("smn")) return;
    for (auto it = state["smn"].begin(); it != state["smn"].end(); ++it)
        smnWords_[static_cast<u32>(std::stoul(it.key()))] = it->get<u32>();
}

json PciConfig::Show() const {
    char buf[32];
    json functions = json::object();
    for (auto& [bdf, space] : functions_) {
        // Undoes PciBdf: 0xC3 prints as 00:18.3.
        std::snprintf(buf, sizeof buf, "%02x:%02x.%x", bdf >> 8, (bdf >> 3) & 0x1F, bdf & 7);
        json regs = json::object();
        // Covers the standard 64-byte header, showing stored values without asking the hooks.
        for (u16 r = 0; r < 0x40; r += 4) {
            u32 v = Load32(space, r);
            if (!v) continue;
            char name[8], value[16];
            std::snprintf(name, sizeof name, "%02x", r);
            std::snprintf(value, sizeof value, "0x%08x", v);
            regs[name] = value;
        }
        functions[buf] = regs;
    }
    json smn = json::object();
    for (auto& [address, value] : smnWords_) {
        char name[16], v[16];
        std::snprintf(name, sizeof name, "0x%08x", address);
        std::snprintf(v, sizeof v, "0x%08x", value);
        smn[name] = v;
    }
    std::snprintf(buf, sizeof buf, "0x%08x", smnIndex_);
    return {{"functions", functions}, {"smnIndex", buf}, {"smn", smn}};
}

namespace {
std::unique_ptr<Device> MakePci(const json&) { return std::make_unique<PciConfig>(); }
}  // namespace
VBOARD_DEVICE_ORDERED("pci", MakePci, -10);

}  // namespace vboard
