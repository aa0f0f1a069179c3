// Voltage items of the CPU, the chipset and the board: the voltage interface
// of the first embedded controller (bank 4, fixed or offset regulation per
// rail), its rail interface (bank 2), the offset registers of the SMBus
// regulator, and the misc rail whose regulator the firmware names in the
// variable "MiscIcDevice". Values are indexes of range items whose raw unit
// is 1/100 mV. Groups 0B and 0E drive "CPU Core Voltage" and the same EC
// registers, so the classes are shared here.
#pragma once

#include "core/field_items.h"
#include "hw/acpi.h"
#include "hw/cpu_smu.h"
#include "hw/ec.h"

namespace tweaklink {

// The EC register map and the rail operations are in hw/ec.h. All EC and
// SMBus sequences of the voltage items run inside the global lock.

// --- value codes ----------------------------------------------------------------

// Sign-magnitude offset byte around `zeroIndex`: bit 7 set means below it,
// bits 6-0 the distance in steps. A distance that does not fit in seven bits
// answers a value above 0xFF, which callers do not write.
u32 EncodeSignMagnitude(i32 index, i32 zeroIndex);
i32 DecodeSignMagnitude(u8 code, i32 zeroIndex);

// Step code of the misc regulator, centred on 0x84: positive 0..3 are
// 0x84..0x81, positive n >= 4 is n - 4, negative n is 0x84 + n.
constexpr u8 STEP_CODE_CENTRE = 0x84;
u8 EncodeStepCode(u16 magnitude, bool negative);
void DecodeStepCode(u8 code, u16* magnitude, bool* negative);
// Whether the step code can carry this magnitude (0..131 up, 1..123 down).
bool StepCodeFits(u32 magnitude, bool negative);

// True when Super I/O GPIO 0x3D reads 0 and OC settings byte 1971 is nonzero:
// the board is strapped and set up for the wider VDDIO range.
bool ExtendedVoltageRange();

// Walks the misc regulator (SMBus controller 1, address 0x26, register 1) one
// step at a time from its current setting to `code`, inside the caller's
// lock; false when an EC output-bit sequence was cut short.
bool StepMiscRegulator(const GlobalLockScope& lock, u8 code, i32 value, i32 zeroIndex);

// --- item classes -----------------------------------------------------------------

// Hardware row of "CPU Core Voltage" and "CPU SOC Voltage": the OC settings
// field, the EC rail, and the range of each regulation mode the EC can
// report at load (packed minimum words, 5 mV steps).
struct EcVoltageRow {
    u32 width;
    u32 offset;
    u8 rail;
    u32 fixedMinimum;    // fixed regulation: absolute voltage
    u32 fixedCount;
    u32 offsetMinimum;   // offset regulation: around the rail's own setting
    u32 offsetCount;
};

// "CPU Core Voltage" (rail 0) and "CPU SOC Voltage" (rail 1): the range follows
// the regulation mode the EC reports at load; applied at once, never stored.
class EcVoltageItem : public OcSettingsVariableItem {
public:
    EcVoltageItem(const ItemDescriptor& descriptor, const EcVoltageRow& row);
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;

private:
    bool refused() const;   // the board lacks this interface for this processor

    CPU_TYPE cpuType;
    u8 rail;
    i32 autoDetectFlags;    // the group's auto-detect flags, read at load
};

// Hardware row of a regulator offset item: the OC settings field, the SMBus
// regulator register, and the count of the wider range when the board is
// strapped for it (0: the range does not change).
struct RegulatorOffsetRow {
    u32 width;
    u32 offset;
    u8 controller;
    u8 address;
    u8 reg;
    u32 extendedCount = 0;
};

// One offset register per rail in a regulator on the SMBus.
class RegulatorOffsetItem : public OcSettingsVariableItem {
public:
    RegulatorOffsetItem(const ItemDescriptor& descriptor, const RegulatorOffsetRow& row);
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;

private:
    u8 controller;
    u8 address;
    u8 regulatorRegister;
    i32 rangeStep;
    i32 rangeDefault;
    i32 zeroIndex;
    u8 extendedRange;
};

// Hardware row of the EC rail items: the OC settings field and the rail of
// the EC rail interface.
struct EcRailRow {
    u32 width;
    u32 offset;
    u8 rail;
};

// A rail of the EC rail interface ("Chipset 1.05V").
class EcRailVoltageItem : public OcSettingsVariableItem {
public:
    EcRailVoltageItem(const ItemDescriptor& descriptor, const EcRailRow& row);
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;

private:
    u8 rail;
    i32 rangeStep;
    i32 rangeDefault;
    i32 zeroIndex;
};

// Kinds of the misc-rail regulator named by "MiscIcDevice".
constexpr u8 MISC_DEVICE_EC_MILLIVOLTS = 1;   // EC voltage interface, codes in mV
constexpr u8 MISC_DEVICE_SMBUS = 2;           // SMBus regulator, step codes
constexpr u8 MISC_DEVICE_EC_RAIL = 3;         // EC rail interface, sign-magnitude
constexpr u8 MISC_DEVICE_EC_5MV = 4;          // EC voltage interface, codes in 5 mV

// "Misc Voltage": one of three regulator paths; applied at once, never stored.
class MiscVoltageItem : public OcSettingsVariableItem {
public:
    // The rail is that of the EC rail interface, used by that regulator kind.
    MiscVoltageItem(const ItemDescriptor& descriptor, const EcRailRow& row);
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;

private:
    bool onEcInterface() const;
    void getEcInterface(ItemRequest* request);
    void setEcInterface(ItemRequest* request);

    u8 miscDevice;
    u8 rail;
    i32 rangeStep;
    i32 rangeDefault;
    i32 zeroIndex;
    CPU_TYPE cpuType;
    u32 fixedMaximum;
    u32 offsetMagnitude;
};

}  // namespace tweaklink
