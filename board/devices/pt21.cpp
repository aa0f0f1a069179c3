#include "devices/pt21.h"

#include <cstdio>

#include "devices/pci.h"
#include "nvram/variable_store.h"

namespace vboard {

namespace {

constexpr u32 SWITCH_ID = 0x43F41022;
constexpr u32 OTHER_SWITCH_ID = 0x43F51022;       // what a foreign switch would answer
constexpr u32 BRIDGE_ID = 0x14DB1022;
constexpr u32 DOWNSTREAM_PORT_ID = 0x43F51022;
constexpr u32 WINDOW_DEVICE_ID = 0x43F71022;
constexpr u32 WINDOW_DEVICE = 12;
constexpr u16 BUS_NUMBERS = 0x18;                 // primary, secondary, subordinate
constexpr u16 WINDOW_BAR = 0x20;
constexpr u32 BAR_FLAGS = 0x4;                    // 64-bit memory BAR
constexpr u64 WINDOW_SIZE = 0x10000;
constexpr u32 ADDRESS_LOW = 0x3000, DATA = 0x3008, STATUS = 0x3009;
constexpr u8 STATUS_BUSY = 0x80;
constexpr u32 SENSOR_REGISTER = 0x01E520;
constexpr u64 BUSY_US = 3;
constexpr size_t ADDRESS_LOG_LIMIT = 64;          // address bytes a chip remembers taking

const char* VARIABLE_NAME = "Pt21TempPcdItem";
const char* VARIABLE_GUID = "4034591C-48EA-4CDC-864F-E7CB61CFD0F2";
constexpr u32 VARIABLE_SIZE = 16;

// Raw readings for 0, 5, ... 100 degrees.
constexpr u8 TABLE[21] = {86, 93, 99, 104, 110, 116, 121, 127, 132, 138, 143,
                          149, 154, 160, 165, 171, 176, 182, 187, 192, 197};

}  // namespace

Pt21::Pt21(const json& profile) {
    // The bases are 1 MiB apart, so the two 64 KiB windows cannot overlap and ChipAt finds at most
    // one chip.
    chips_[0].window = 0xF6000000;
    chips_[1].window = 0xF6100000;
    const json& p = profile.value("pt21", json::object());
    present_ = p.value("present", true);
    // This value goes only into the variable's byte at offset 8. The port in configuration space
    // stays at path_.downstreamDevice, so a profile can make the two differ.
    downstreamField_ = p.value("downstreamField", 8u);
    chips_[0].raw = p.value("raw", chips_[0].raw);
    chips_[1].raw = p.value("raw2", chips_[1].raw);
}

u32 Pt21::BridgeLocation() const {
    // With the default path (bus 0, device 2, function 1) this is 0x10000 | 0x1000 = 0x11000.
    return path_.bridgeBus << 20 | path_.bridgeDevice << 15 | path_.bridgeFunction << 12;
}

void Pt21::Attach(Machine& machine) {
    machine_ = &machine;
    pci_ = machine.Get<PciConfig>(PciConfig::NAME);
    if (pci_) {
        auto bridge = [this](u32 bus, u32 device, u32 function, u32 id, u32 secondary) {
            pci_->SetConfig32(bus, device, function, 0, id);
            // The secondary number fills both the secondary and the subordinate byte: bus 0 with
            // secondary 2 gives 0x00020200.
            pci_->SetConfig32(bus, device, function, BUS_NUMBERS, bus | secondary << 8 | secondary << 16);
        };
        const Path& p = path_;
        bridge(p.bridgeBus, p.bridgeDevice, p.bridgeFunction, BRIDGE_ID, p.b1);
        bridge(p.b1, 0, 0, SWITCH_ID, p.b2);
        bridge(p.b2, p.downstreamDevice, 0, DOWNSTREAM_PORT_ID, p.b3);
        bridge(p.b3, 0, 0, SWITCH_ID, p.b4);
        pci_->SetConfig32(p.b2, WINDOW_DEVICE, 0, 0, WINDOW_DEVICE_ID);
        // The cast loses nothing because both bases lie below 4 GiB. The register holds
        // 0xF6000004, so a reader must mask the flag bits to get the base.
        pci_->SetConfig32(p.b2, WINDOW_DEVICE, 0, WINDOW_BAR, static_cast<u32>(chips_[0].window) | BAR_FLAGS);
        pci_->SetConfig32(p.b4, WINDOW_DEVICE, 0, 0, WINDOW_DEVICE_ID);
        pci_->SetConfig32(p.b4, WINDOW_DEVICE, 0, WINDOW_BAR, static_cast<u32>(chips_[1].window) | BAR_FLAGS);
        // Both switches get the hook. It asks for the fault when it is called, not here, so the
        // identifier can change while the board runs.
        for (u32 bus : {p.b1, p.b3})
            pci_->HookDword(bus, 0, 0, 0, [this](u32 stored) {
                return machine_->Fault("pt21.wrongId") ? OTHER_SWITCH_ID : stored;
            }, nullptr);
    }
    for (Chip& c : chips_) machine.ClaimMmio(c.window, WINDOW_SIZE, this);

    // The firmware publishes where the chipset is.
    if (VariableStore* store = VariablesOf(machine)) {
        Guid guid = Guid::Parse(VARIABLE_GUID);
        std::u16string name = ToUtf16(VARIABLE_NAME);
        // A variable that already exists is kept as it is; the profile's values are written only
        // into a newly defined one.
        if (!store->Find(guid, name)) {
            store->Define(guid, name, VARIABLE_SIZE);
            store->WriteField(guid, name, 0, 4, present_ ? 1 : 0);
            store->WriteField(guid, name, 4, 4, BridgeLocation());
            store->WriteField(guid, name, 8, 1, downstreamField_);
        }
    }
}

// offset is written only on a hit. Callers pass single byte addresses, so an access that crosses
// the end of a window is split correctly.
Pt21::Chip* Pt21::ChipAt(u64 address, u64& offset) {
    for (Chip& c : chips_)
        if (address >= c.window && address < c.window + WINDOW_SIZE) {
            offset = address - c.window;
            return &c;
        }
    return nullptr;
}

// Each byte is decoded on its own. A four-byte read at +0x3008 therefore returns data, status and
// two zero bytes.
void Pt21::MmioRead(u64 address, u8* out, u32 length) {
    const bool empty = machine_->Fault("pt21.emptyWindow");
    for (u32 i = 0; i < length; ++i) {
        u64 offset = 0;
        Chip* c = ChipAt(address + i, offset);
        if (!c || empty) {
            out[i] = 0xFF;
            continue;
        }
        if (offset == STATUS) {
            // The deadline itself is no longer busy: an address byte written at 100 us reads busy
            // up to 102 and clear at 103. Only this bit reflects the wait; the data byte is
            // answered at any time.
            bool busy = machine_->Fault("pt21.busy") || machine_->NowUs() < c->busyUntil;
            out[i] = busy ? STATUS_BUSY : 0;
        } else if (offset == DATA) {
            auto it = c->regs.find(c->address);
            // The sensor register comes from raw, so a value stored for that address with
            // SetRegister stays hidden. Registers that were not set read 0.
            out[i] = c->address == SENSOR_REGISTER ? c->raw : (it == c->regs.end() ? 0 : it->second);
        } else if (offset >= ADDRESS_LOW && offset < ADDRESS_LOW + 3) {
            out[i] = static_cast<u8>(c->address >> (8 * (offset - ADDRESS_LOW)));
        } else {
            out[i] = offset == 0 ? 0x22 : 0;  // a register block, not an empty bus
        }
    }
}

// Each address byte keeps the chip busy for a moment; a byte written while it
// is busy is not taken, so a writer that does not wait for the busy bit to
// clear between bytes leaves a mixed address behind.
void Pt21::MmioWrite(u64 address, const u8* data, u32 length) {
    for (u32 i = 0; i < length; ++i) {
        u64 offset = 0;
        Chip* c = ChipAt(address + i, offset);
        if (!c || offset < ADDRESS_LOW || offset >= ADDRESS_LOW + 3) continue;
        if (machine_->Fault("pt21.busy") || machine_->NowUs() < c->busyUntil) continue;
        unsigned shift = 8 * static_cast<unsigned>(offset - ADDRESS_LOW);
        c->address = (c->address & ~(0xFFu << shift)) | u32(data[i]) << shift;
        c->busyUntil = machine_->NowUs() + BUSY_US;
        c->taken.push_back({static_cast<u32>(offset), data[i]});
        if (c->taken.size() > ADDRESS_LOG_LIMIT) c->taken.erase(c->taken.begin());
    }
}

// Interpolates between table entries 5 degrees apart and rounds up. For 46 degrees k = 9 and r =
// 1, so raw = 138 + (1 * 5 + 4) / 5 = 139. Below zero raw is 0; from 100 up it grows by one per
// degree from 197 and stops at 255. Because celsius is below 100 in the table branch, k + 1 is at
// most 20.
void Pt21::SetCelsius(int celsius, unsigned chip) {
    u8 raw = 0;
    if (celsius >= 100) {
        raw = static_cast<u8>(std::min(255, TABLE[20] + (celsius - 100)));
    } else if (celsius >= 0) {
        unsigned k = static_cast<unsigned>(celsius) / 5, r = static_cast<unsigned>(celsius) % 5;
        unsigned d = TABLE[k + 1] - TABLE[k];
        raw = static_cast<u8>(TABLE[k] + (r * d + 4) / 5);
    }
    SetRaw(raw, chip);
    // machine_ is null until Attach has run, and a temperature may be set before that.
    if (machine_) machine_->Touch();
}

void Pt21::Save(json& state) const { state["raw"] = {chips_[0].raw, chips_[1].raw}; }

// Only the raw readings are restored; the latched address, busy time and other registers are not
// part of the state. Without "raw" the current readings stay.
void Pt21::Load(const json& state) {
    if (!state.contains("raw")) return;
    chips_[0].raw = state["raw"][0].get<u8>();
    chips_[1].raw = state["raw"][1].get<u8>();
}

json Pt21::Show() const {
    json chips = json::array();
    for (const Chip& c : chips_) {
        char window[24], address[16];
        std::snprintf(window, sizeof window, "0x%08llX", static_cast<unsigned long long>(c.window));
        std::snprintf(address, sizeof address, "0x%06X", c.address);
        chips.push_back({{"window", window}, {"raw", c.raw}, {"address", address}});
    }
    char location[16];
    std::snprintf(location, sizeof location, "0x%08X", BridgeLocation());
    return {{"present", present_}, {"bridgeLocation", location}, {"chips", chips}};
}

namespace {
std::unique_ptr<Device> MakePt21(const json& profile) { return std::make_unique<Pt21>(profile); }
}  // namespace
// The lower order number places this device ahead of sensor_defaults (50), which looks it up to
// set its temperature.
VBOARD_DEVICE_ORDERED("pt21", MakePt21, 10);

}  // namespace vboard
