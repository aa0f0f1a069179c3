// The board firmware's ACPI side: the tables in physical memory (RSDP in the
// 0xE0000 segment, RSDT, XSDT, FADT, FACS, the DSDT compiled from dsdt.asl and
// a few others the root tables list), the operating system's firmware-table
// service over them, the PM1a event block (status and enable registers with
// the global-lock bits), and a firmware agent that honours the ACPI global
// lock in the FACS and can contend for it.
//
// Profile ("acpi"):
//   "rsdt": ["APIC", "FACP", "HPET"]  tables the RSDT lists, in order ([] = none)
//   "xsdt": [...]                      the same for the XSDT
//   "omitNames": ["RAMB"]              DSDT names left out (renamed in the loaded copy)
//   "smiCmd": 178                      SMI_CMD of the FADT (0: none); default the SMI port
//   "hardwareReduced": true            the FADT has HW_REDUCED_ACPI set and names no FACS
//                                      (FIRMWARE_CTRL and X_FIRMWARE_CTRL 0)
//   "dsdtOnlyInXDsdt": true            the FADT's 32-bit DSDT field is 0; only X_DSDT names it
//   "rsdpWithoutRsdt": true            the RSDP's RSDT field is 0 (only the XSDT is named)
// "os": {"getSystemFirmwareTable": false} leaves the firmware-table service
// unavailable to the product.
//
// Faults:
//   "lock.hold": N           the firmware takes the lock and keeps it while
//                            the product makes N attempts (N sleeps of 1 ms),
//                            then releases it (signalling when pending is set);
//                            true: keeps it for ever. Removing the fault
//                            releases it.
//   "lock.holdForever"       the same as "lock.hold": true.
//   "lock.contend": N        the firmware uses the lock itself now and then:
//                            whenever it finds the lock free, 5 ms after its
//                            last use, it takes it for N of the product's
//                            attempts and releases it (signalling when
//                            pending is set).
//   "lock.enableNever"       the firmware keeps GBL_EN clear.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace vboard {

constexpr int ACPI_DEVICE_ORDER = 10;   // after the FCH page, whose release byte it watches

class AcpiFirmware : public Device, public PortDevice {
public:
    // One signalling step seen on the board: "GBL_EN" and "GBL_STS" (the
    // product's writes of the PM1a enable and status bytes with bit 5 set),
    // "FCH_RELEASE" (bit 7 of the byte at 0xFED80374) and "FIRMWARE_RELEASE"
    // (the firmware freed the lock while pending was set and raised GBL_STS).
    struct Signal {
        std::string what;
        u32 value;
        u64 atUs;
    };

    explicit AcpiFirmware(const json& profile);
    const char* Name() const override { return "acpi"; }
    void Attach(Machine& machine) override;
    void Tick(u64 nowUs) override;
    json Show() const override;

    u32 PortRead(u16 port, u8 size) override;
    void PortWrite(u16 port, u32 value, u8 size, const Registers& regs) override;

    // Physical address of a table by signature ("RSDP", "FACP", "FACS", ...), 0 if absent.
    u64 TableAddress(const std::string& signature) const;

    // The global-lock word (FACS offset 16), shared with the product.
    u32 LockWord() const;
    void SetLockWord(u32 value);
    bool FirmwareHoldsLock() const { return holding_; }
    // Number of times the firmware took the lock.
    unsigned FirmwareAcquisitions() const { return acquisitions_; }

    u16 Pm1Status() const { return pm1Status_; }
    u16 Pm1Enable() const;
    void SetPm1Status(u16 value) { pm1Status_ = value; }

    const std::vector<Signal>& Signals() const { return signals_; }
    void ClearSignals() { signals_.clear(); }

private:
    void BuildTables();
    void Place(const std::string& signature, u64 address, std::vector<u8> table);
    u32 ServeTable(u32 provider, u32 id, void* buffer, u32 size);
    u32* LockWordPointer() const;
    void Record(const std::string& what, u32 value);
    void RunLockAgent(u64 nowUs);
    void RunContention(u64 nowUs);

    json profile_;
    Machine* machine_ = nullptr;
    std::map<std::string, u64> tables_;
    u16 pm1Status_ = 0;
    u16 pm1Enable_ = 0x20;   // GBL_EN: the firmware shares the lock from boot
    // Lock agent.
    bool holding_ = false;
    bool grabbedForFault_ = false;
    unsigned attemptsSeen_ = 0;
    bool contending_ = false;          // holding the lock for its own use (lock.contend)
    unsigned contendAttempts_ = 0;
    u64 contendReleasedUs_ = 0;
    unsigned acquisitions_ = 0;
    u64 lastTickUs_ = 0;
    std::vector<Signal> signals_;
};

AcpiFirmware* AcpiOf(Machine& machine);

}  // namespace vboard
