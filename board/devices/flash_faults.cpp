// Faults of the flash chip and of the board's power during an update, set as
// board faults (boardctl fault NAME VALUE) and read at every flash command:
//   "flash.badBlock": OFFSET      the cell at OFFSET is stuck: every write of
//                                 its block programs that byte with bit 0
//                                 inverted, so the block never verifies;
//   "flash.flipOnce": OFFSET      the next write that covers OFFSET programs it
//                                 with bit 0 inverted; the fault then clears;
//   "flash.dropWrite": OFFSET     every write command that starts at OFFSET is
//                                 taken and dropped: the cells keep what they
//                                 held;
//   "flash.powerLossAfter": N     the board loses power after the N-th flash
//                                 command of this power-on: later flash
//                                 commands and CMOS writes do nothing, so the
//                                 flash and CMOS stay as they were then.
// Power returns with the next process (a reboot) or with PowerOn().
#include "devices/flash_faults.h"

#include "devices/cmos.h"
#include "devices/spi_flash.h"

namespace vboard {

namespace {

constexpr int FLASH_FAULTS_ORDER = 100;   // after the flash chip and CMOS

// A fault's value as a count or flash offset (JSON numbers of either sign).
bool FaultNumber(const Machine& machine, FaultName name, u64& value) {
    json v = machine.FaultValue(name);
    if (!v.is_number_integer() || v.get<long long>() < 0) return false;
    value = v.get<u64>();
    return true;
}

}  // namespace

// CMOS behind the power rail: its ports answer only while the board has power.
class PoweredPorts : public PortDevice {
public:
    PoweredPorts(FlashFaults& faults, PortDevice* inner) : faults_(faults), inner_(inner) {}
    u32 PortRead(u16 port, u8 size) override {
        if (faults_.PowerLost()) return size == 1 ? 0xFF : size == 2 ? 0xFFFF : 0xFFFFFFFFu;
        return inner_->PortRead(port, size);
    }
    void PortWrite(u16 port, u32 value, u8 size, const Registers& regs) override {
        if (!faults_.PowerLost()) inner_->PortWrite(port, value, size, regs);
    }

private:
    FlashFaults& faults_;
    PortDevice* inner_;
};

FlashFaults::FlashFaults() = default;
FlashFaults::~FlashFaults() = default;

void FlashFaults::Attach(Machine& machine) {
    machine_ = &machine;
    SpiFlash* flash = machine.Get<SpiFlash>("spi_flash");
    if (!flash) return;
    flash->AddCommandGate([this](SpiFlash::Command& command) {
        if (powerLost_) return false;
        u64 n = 0;
        ++commands_;
        if (FaultNumber(*machine_, "flash.powerLossAfter", n) && commands_ >= n) powerLost_ = true;
        u64 dropAt = 0;
        if (command.command == 0x23 && FaultNumber(*machine_, "flash.dropWrite", dropAt) && dropAt == command.offset)
            return false;
        return true;
    });
    flash->AddWriteFilter([this](u32 offset, std::vector<u8>& bytes) {
        const u64 end = u64(offset) + bytes.size();
        u64 at = 0;
        if (FaultNumber(*machine_, "flash.badBlock", at) && at >= offset && at < end) bytes[at - offset] ^= 0x01;
        if (FaultNumber(*machine_, "flash.flipOnce", at) && at >= offset && at < end) {
            bytes[at - offset] ^= 0x01;
            machine_->MutableFaults().erase("flash.flipOnce");
            machine_->Touch();
        }
    });
    if (Cmos* cmos = CmosOf(machine)) {
        cmosPorts_ = std::make_unique<PoweredPorts>(*this, cmos);
        machine.ClaimPorts(0x70, 4, cmosPorts_.get());
    }
}

json FlashFaults::Show() const {
    return {{"powerLost", powerLost_}, {"flashCommands", commands_}};
}

void FlashFaults::PowerOn() {
    powerLost_ = false;
    commands_ = 0;
}

FlashFaults* FlashFaultsOf(Machine& machine) { return machine.Get<FlashFaults>("flash_faults"); }

namespace {
std::unique_ptr<Device> MakeFlashFaults(const json&) { return std::make_unique<FlashFaults>(); }
}  // namespace

VBOARD_DEVICE_ORDERED("flash_faults", MakeFlashFaults, FLASH_FAULTS_ORDER);

}  // namespace vboard
