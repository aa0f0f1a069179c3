// The FCH clock generator's latch: setting bit 25 and then bit 30 of control
// B makes the generator take the programmed code and fraction; both bits
// clear themselves once the change is taken.
#include "devices/fch.h"

namespace vboard {

namespace {

constexpr u64 CLK_CONTROL_B = 0xFED80E40;
constexpr u32 LATCH_ARM = 1u << 25;
constexpr u32 LATCH_TAKE = 1u << 30;

class FchClock : public Device {
public:
    const char* Name() const override { return "fch_clock"; }
    void Attach(Machine& machine) override {
        Fch* fch = machine.Get<Fch>(Fch::NAME);
        if (!fch) return;
        fch->Hook(CLK_CONTROL_B, nullptr, [fch](u32 value) {
            if ((value & (LATCH_ARM | LATCH_TAKE)) != (LATCH_ARM | LATCH_TAKE)) return;
            fch->LatchBclk();
            fch->SetReg(CLK_CONTROL_B, value & ~(LATCH_ARM | LATCH_TAKE));
        });
    }
};

std::unique_ptr<Device> MakeFchClock(const json&) { return std::make_unique<FchClock>(); }

}  // namespace
VBOARD_DEVICE_ORDERED("fch_clock", MakeFchClock, 5);

}  // namespace vboard
