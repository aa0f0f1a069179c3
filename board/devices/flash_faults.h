// Faults of the flash chip and of the board's power during an update (see
// flash_faults.cpp for the fault names). Device name "flash_faults".
#pragma once

#include <memory>

#include "machine/machine.h"

namespace vboard {

class PoweredPorts;

class FlashFaults : public Device {
public:
    FlashFaults();
    ~FlashFaults() override;
    const char* Name() const override { return "flash_faults"; }
    void Attach(Machine& machine) override;
    json Show() const override;

    bool PowerLost() const { return powerLost_; }
    // Power returns (as at the next boot): commands are counted afresh.
    void PowerOn();

private:
    Machine* machine_ = nullptr;
    bool powerLost_ = false;
    u64 commands_ = 0;
    std::unique_ptr<PoweredPorts> cmosPorts_;
};

FlashFaults* FlashFaultsOf(Machine& machine);

}  // namespace vboard
