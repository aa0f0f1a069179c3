// The real-time-clock CMOS: 256 bytes in two banks. Port 0x70 selects one of
// the lower 128 bytes (bit 7 of the index is the NMI mask on this chipset and
// does not address), 0x71 is its data port; port 0x72 takes a full 8-bit
// index and 0x73 is its data port. The bytes are saved with the board state.
//
// Other parts may watch writes of an index (OnWrite) or preset bytes in their
// Attach (SetByte); device name "cmos", profile "cmos": {"bytes": {"0x64": 18}}.
#pragma once

#include <array>
#include <functional>
#include <map>

#include "machine/machine.h"

namespace vboard {

class Cmos : public Device, public PortDevice {
public:
    using WriteHook = std::function<void(u8 index, u8 value)>;

    explicit Cmos(const json& profile);
    const char* Name() const override { return "cmos"; }
    VBOARD_DEVICE_STATE;

    u32 PortRead(u16 port, u8 size) override;
    void PortWrite(u16 port, u32 value, u8 size, const Registers& regs) override;

    u8 Byte(u8 index) const { return bytes_[index]; }
    void SetByte(u8 index, u8 value);
    void OnWrite(u8 index, WriteHook hook) { hooks_[index] = std::move(hook); }

private:
    Machine* machine_ = nullptr;
    std::array<u8, 256> bytes_{};
    u8 lowerIndex_ = 0;
    u8 upperIndex_ = 0;
    std::map<u8, WriteHook> hooks_;
};

Cmos* CmosOf(Machine& machine);

}  // namespace vboard
