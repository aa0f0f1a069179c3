// The chipset on the board's PCI Express path: its upstream bridge (where the
// firmware variable "Pt21TempPcdItem" says), the switch functions with their
// secondary bus numbers and identifier 0x43F41022, the device-12 window BAR,
// and the sensor window behind it (24-bit register address at +0x3000..2,
// data at +0x3008, busy bit 7 of +0x3009; an address byte written while the
// chip is busy is dropped).
//
// Faults: "pt21.busy" (busy never clears), "pt21.emptyWindow" (the window
// reads all ones), "pt21.wrongId" (the switch answers another identifier).
#pragma once

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "machine/machine.h"

namespace vboard {

class PciConfig;

class Pt21 : public Device, public MmioDevice {
public:
    static constexpr const char* NAME = "pt21";
    explicit Pt21(const json& profile);
    const char* Name() const override { return NAME; }
    VBOARD_DEVICE_STATE;
    void MmioRead(u64 address, u8* out, u32 length) override;
    void MmioWrite(u64 address, const u8* data, u32 length) override;

    // Two chips: chip 0 right behind the upstream bridge, chip 1 chained
    // behind a downstream port of chip 0.
    static constexpr unsigned CHIPS = 2;
    // Raw reading of a chip's temperature register (0x01E520).
    u8 Raw(unsigned chip = 0) const { return chips_[chip % CHIPS].raw; }
    void SetRaw(u8 raw, unsigned chip = 0) { chips_[chip % CHIPS].raw = raw; }
    // Sets the raw value for a temperature in whole degrees (table inverse).
    void SetCelsius(int celsius, unsigned chip = 0);
    u64 WindowBase(unsigned chip = 0) const { return chips_[chip % CHIPS].window; }
    // Address bytes a chip took, as (window offset, byte), oldest first; the
    // bytes it dropped while busy are not among them.
    using AddressWrites = std::vector<std::pair<u32, u8>>;
    const AddressWrites& TakenAddressBytes(unsigned chip = 0) const { return chips_[chip % CHIPS].taken; }
    // Other registers of a chip behind its window.
    void SetRegister(u32 address, u8 value, unsigned chip = 0) { chips_[chip % CHIPS].regs[address] = value; }

    // The path: upstream bridge (the variable's location) -> secondary b1 ->
    // chip 0's switch at b1:0.0 -> secondary b2 -> window device b2:12.0 and
    // downstream port b2:downstreamDevice.0 -> secondary b3 -> chip 1's
    // switch at b3:0.0 -> secondary b4 -> window device b4:12.0.
    struct Path {
        u32 bridgeBus = 0, bridgeDevice = 2, bridgeFunction = 1;
        u32 b1 = 0x02, b2 = 0x03, downstreamDevice = 8, b3 = 0x05, b4 = 0x06;
    };
    const Path& Topology() const { return path_; }
    // The variable's location word (bus 27-20, device 19-15, function 14-12).
    u32 BridgeLocation() const;

private:
    struct Chip {
        u64 window = 0;
        u8 raw = 121;  // 30 degrees
        u32 address = 0;
        u64 busyUntil = 0;
        std::map<u32, u8> regs;
        AddressWrites taken;
    };
    Chip* ChipAt(u64 address, u64& offset);

    Machine* machine_ = nullptr;
    PciConfig* pci_ = nullptr;
    Path path_;
    bool present_ = true;
    u32 downstreamField_ = 8;
    Chip chips_[CHIPS];  // windows set by the constructor
};

}  // namespace vboard
