// PCI configuration space behind the memory-mapped window at 0xE0000000
// (bus in address bits 27-20, device 19-15, function 14-12) and the SMN
// index/data pair of the root complex at 0:0.0, registers 0xB8/0xBC.
//
// Functions are register files of 4 KiB; other units add functions and hook
// single dwords (read and write behaviour) from their own files. SMN
// registers are plain words unless a unit hooks them (the SMU does).
#pragma once

#include <array>
#include <functional>
#include <map>
#include <vector>

#include "machine/machine.h"

namespace vboard {

constexpr u64 PCI_WINDOW_BASE = 0xE0000000;
constexpr u64 PCI_WINDOW_SIZE = 0x10000000;
constexpr u16 SMN_INDEX_REGISTER = 0xB8;
constexpr u16 SMN_DATA_REGISTER = 0xBC;

constexpr u32 PciBdf(u32 bus, u32 device, u32 function) { return (bus & 0xFF) << 8 | (device & 0x1F) << 3 | (function & 7); }

class PciConfig : public Device, public MmioDevice {
public:
    static constexpr const char* NAME = "pci";
    using DwordRead = std::function<u32(u32 stored)>;
    using DwordWrite = std::function<void(u32 value)>;  // after the store is updated
    using SmnReadFn = std::function<u32(u32 address)>;
    using SmnWriteFn = std::function<void(u32 address, u32 value)>;

    const char* Name() const override { return NAME; }
    VBOARD_DEVICE_STATE;
    void MmioRead(u64 address, u8* out, u32 length) override;
    void MmioWrite(u64 address, const u8* data, u32 length) override;

    // Adds a function (its registers read 0 until set); absent functions
    // read all ones.
    std::array<u8, 4096>& AddFunction(u32 bus, u32 device, u32 function);
    bool HasFunction(u32 bus, u32 device, u32 function) const;
    void RemoveFunction(u32 bus, u32 device, u32 function);
    void SetConfig32(u32 bus, u32 device, u32 function, u16 reg, u32 value);
    void SetConfig8(u32 bus, u32 device, u32 function, u16 reg, u8 value);
    u32 Config32(u32 bus, u32 device, u32 function, u16 reg) const;
    void HookDword(u32 bus, u32 device, u32 function, u16 reg, DwordRead read, DwordWrite write);

    // SMN: a register answered by hooks, or a plain stored word.
    void HookSmn(u32 address, SmnReadFn read, SmnWriteFn write);
    u32 SmnRead(u32 address);
    void SmnWrite(u32 address, u32 value);
    u32 SmnIndex() const { return smnIndex_; }
    // Every SMN access through the pair, in order (for tests and boardctl).
    struct SmnAccess {
        bool write;
        u32 address;
        u32 value;
    };
    const std::vector<SmnAccess>& SmnLog() const { return smnLog_; }
    void ClearSmnLog() { smnLog_.clear(); }

private:
    struct Hook {
        DwordRead read;
        DwordWrite write;
    };
    u32 ReadDword(u32 bdf, u16 reg);
    void WriteDword(u32 bdf, u16 reg, u32 value);

    Machine* machine_ = nullptr;
    std::map<u32, std::array<u8, 4096>> functions_;
    std::map<std::pair<u32, u16>, Hook> hooks_;
    struct SmnHook {
        SmnReadFn read;
        SmnWriteFn write;
    };
    std::map<u32, SmnHook> smnHooks_;
    std::map<u32, u32> smnWords_;
    u32 smnIndex_ = 0;
    std::vector<SmnAccess> smnLog_;
};

}  // namespace vboard
