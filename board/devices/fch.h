// The FCH's memory-mapped register block at 0xFED80000 (8 KiB: pin
// multiplexing, the clock generator at +0xE00, the GPIO bank at +0x1200..)
// as 32-bit registers, with hooks per register for the units that give them
// behaviour (fch_clock.cpp, fch_gpio.cpp). Also the fan-mode GPIO words at
// 0xFEC40000 (word 0: bit set = pin cannot be read; word 4: levels).
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "machine/machine.h"

namespace vboard {

constexpr u64 FCH_MMIO_BASE = 0xFED80000;
constexpr u64 FCH_MMIO_SIZE = 0x2000;
constexpr u64 FAN_MODE_GPIO_BASE = 0xFEC40000;

class Fch : public Device, public MmioDevice {
public:
    static constexpr const char* NAME = "fch";
    using RegisterRead = std::function<u32(u32 stored)>;
    using RegisterWrite = std::function<void(u32 value)>;  // after the store is updated

    explicit Fch(const json& profile);
    const char* Name() const override { return NAME; }
    VBOARD_DEVICE_STATE;
    void MmioRead(u64 address, u8* out, u32 length) override;
    void MmioWrite(u64 address, const u8* data, u32 length) override;

    // Registers by physical address (dword aligned).
    u32 Reg(u64 address) const;
    void SetReg(u64 address, u32 value);
    void Hook(u64 address, RegisterRead read, RegisterWrite write);

    // Register writes of the product, in order (address, new value).
    const std::vector<std::pair<u64, u32>>& Writes() const { return writes_; }
    void ClearWrites() { writes_.clear(); }

    // Clock generator (fch_clock.cpp): the frequency it runs at, in
    // 1/10000 MHz, and how often a change was latched.
    u32 BclkFrequency() const;
    unsigned BclkLatches() const { return bclkLatches_; }
    // Takes the programmed frequency register as the running clock.
    void LatchBclk() {
        bclkLatched_ = Reg(0xFED80E10);
        ++bclkLatches_;
    }

    // GPIO (fch_gpio.cpp): the input level of a pin.
    void SetGpioLevel(unsigned pin, bool level);
    static u64 GpioAddress(unsigned pin) { return (pin < 256 ? 0xFED81500 : 0xFED81200) + 4ull * pin; }

    // Fan-mode GPIO words.
    u32 FanModeUnreadable() const { return fanMode_[0]; }
    u32 FanModeLevels() const { return fanMode_[1]; }
    void SetFanModeWords(u32 unreadable, u32 levels) { fanMode_[0] = unreadable, fanMode_[1] = levels; }

private:
    class FanModeWindow : public MmioDevice {
    public:
        explicit FanModeWindow(Fch& fch) : fch_(fch) {}
        void MmioRead(u64 address, u8* out, u32 length) override;
        void MmioWrite(u64 address, const u8* data, u32 length) override;

    private:
        Fch& fch_;
    };
    Machine* machine_ = nullptr;
    std::map<u64, u32> regs_;
    std::map<u64, std::pair<RegisterRead, RegisterWrite>> hooks_;
    std::vector<std::pair<u64, u32>> writes_;
    unsigned bclkLatches_ = 0;
    u32 bclkLatched_ = 0;
    u32 fanMode_[2] = {0, 0};
    FanModeWindow fanModeWindow_{*this};
};

}  // namespace vboard
