#include "items/voltage_items.h"

#include "base/runtime.h"
#include "common/efi_guid.h"
#include "hw/acpi.h"
#include "hw/firmware_vars.h"
#include "hw/smbus.h"
#include "hw/superio.h"
#include "items/overclock_items.h"

namespace tweaklink {

namespace {

// "MiscIcDevice" names the regulator kind of the misc rail.
constexpr char16_t MISC_IC_DEVICE_VARIABLE[] = u"MiscIcDevice";

// Straps and OC settings fields read at load.
constexpr u32 EXTENDED_RANGE_GPIO = 0x3D;
constexpr u32 OC_EXTENDED_RANGE = 1971;        // width 1
constexpr u32 OC_MISC_LOCKED = 2030;           // width 1: 1 = the misc rail is fixed by setup
constexpr u32 OC_MISC_LOCKED_VALUE = 2031;     // width 2

// The offset regulators on SMBus: the misc one sits on controller 1.
constexpr u32 MISC_REGULATOR_CONTROLLER = 1;
constexpr u8 MISC_REGULATOR_ADDRESS = 0x26;
constexpr u8 MISC_REGULATOR_REGISTER = 1;
constexpr i32 MISC_WALK_LIMIT = 76;            // intermediate steps are written below this magnitude
constexpr u8 MISC_OUTPUT_INDEX = 1;            // EC output that goes with a non-zero misc offset
constexpr u8 MISC_OUTPUT_MASK = 0x80;

// Offset codes: index 100 is no offset; below it the code is 256 minus the distance.
constexpr i32 EC_VOLTAGE_STEP = 500;   // 5.00 mV
// The EC's fixed code counts 5 mV above 245 mV, so index i (800 + 5 i mV) is code i + 111.
constexpr i32 EC_FIXED_CODE_BIAS = 111;
constexpr i32 EC_OFFSET_ZERO_INDEX = 100;

// The voltage interface (bank 4) with the rail selected: its regulation mode.
u8 SelectEcRail(EcSession& ec, u8 rail) {
    ec.Write(EC_VOLTAGE_RAIL, rail);
    return ec.Read(EC_VOLTAGE_MODE) & 0x0F;
}

u16 EcReadWord(EcSession& ec, u8 high, u8 low) {
    u16 h = ec.Read(high);
    return static_cast<u16>(h << 8 | ec.Read(low));
}

void EcWriteCode(EcSession& ec, u8 high, u8 low, u32 code, u8 mode) {
    u8 kept = ec.Read(EC_VOLTAGE_MODE_SET) & 0xF0;
    ec.Write(high, static_cast<u8>(code >> 8));
    ec.Write(low, static_cast<u8>(code));
    ec.Write(EC_VOLTAGE_MODE_SET, static_cast<u8>(kept | mode));
}

// Counts the steps from the minimum up to the default, which is the index that means no offset. A
// step of 0 answers 0 instead of dividing by zero.
i32 ZeroIndexOf(i32 defaultValue, u32 minimum, i32 step) {
    return step ? (defaultValue - RangeBase(minimum)) / step : 0;
}

// x / 650 rounded up, for the non-negative magnitudes of the misc conversions.
u32 CeilDiv650(u32 x) { return (x + 649) / 650; }

// The data byte of an SMBus read; false when the transfer failed (no
// acknowledge, or a host that never ended it), the byte then none the
// regulator gave.
bool SmbusByte(u32 result, u8* byte) {
    *byte = static_cast<u8>(result);
    return static_cast<i32>(result) >= 0;
}

// An SMBus byte access of the regulator items, tried a second time on
// failure; false when the second try failed too.
bool RegulatorRead(u32 controller, u8 address, u8 reg, u8* byte) {
    return SmbusByte(SmbusReadByte(controller, address, reg), byte) ||
           SmbusByte(SmbusReadByte(controller, address, reg), byte);
}

bool RegulatorWrite(u32 controller, u8 address, u8 reg, u8 code) {
    return static_cast<i32>(SmbusWriteByte(controller, address, reg, code)) >= 0 ||
           static_cast<i32>(SmbusWriteByte(controller, address, reg, code)) >= 0;
}

bool MiscRegulatorWrite(u8 code) {
    return static_cast<i32>(SmbusWriteByte(MISC_REGULATOR_CONTROLLER, MISC_REGULATOR_ADDRESS, MISC_REGULATOR_REGISTER,
                                           code)) >= 0;
}

// Runs a regulator sequence inside the global lock; the sequence gets the
// lock and answers whether it ran to its end. Without the lock the hardware
// is left alone; either way the request answers STS_FAILED.
template <class Sequence>
bool UnderLock(ItemRequest* request, Sequence&& sequence) {
    GlobalLockScope lock(GLOBAL_LOCK_TRIES);
    if (!lock.held() || !sequence(lock)) {
        request->status = STS_FAILED;
        return false;
    }
    return true;
}

// Reads the EC voltage interface with `rail` selected, inside the lock: `read`
// gets the session and the rail's regulation mode. The request answers STS_OK
// also without the lock, its value then left as passed; a sequence cut short
// answers STS_FAILED with the value as passed.
template <class Read>
void ReadEcVoltage(ItemRequest* request, u8 rail, Read&& read) {
    request->status = STS_OK;
    EcSession ec(EC_FIRST, EC_VOLTAGE_BANK, GLOBAL_LOCK_TRIES);
    if (!ec.held()) return;
    const i32 given = request->value;
    read(ec, SelectEcRail(ec, rail));
    if (ec.Close()) return;
    request->value = given;
    request->status = STS_FAILED;
}

}  // namespace

// --- codes --------------------------------------------------------------------------

u32 EncodeSignMagnitude(i32 index, i32 zeroIndex) {
    // 64-bit distance: an index from the host is not range-checked.
    i64 distance = static_cast<i64>(index) - zeroIndex;
    // With zero index 20, index 23 gives 0x03 and index 17 gives 0x83. A distance of 128 or more
    // either way gives 0x100, which cannot be mistaken for a register byte.
    if (distance >= 0) return distance <= 0x7F ? static_cast<u32>(distance) : 0x100;
    return -distance <= 0x7F ? static_cast<u32>(-distance) | 0x80 : 0x100;
}

// Reverses the encoding: with zero index 20, code 0x83 gives 17 and 0x03 gives 23. Code 0x80,
// which the encoder never produces, also reads as no offset.
i32 DecodeSignMagnitude(u8 code, i32 zeroIndex) {
    if (code == 0) return zeroIndex;
    if (code & 0x80) return zeroIndex - (code & 0x7F);
    return zeroIndex + code;
}

// The caller checks the magnitude with StepCodeFits first, because the casts would wrap a larger
// one into a different valid code. For example, +3 gives 0x81, +4 gives 0x00, +10 gives 0x06 and
// -3 gives 0x87.
u8 EncodeStepCode(u16 magnitude, bool negative) {
    if (negative) return static_cast<u8>(STEP_CODE_CENTRE + magnitude);
    if (magnitude >= 4) return static_cast<u8>(magnitude - 4);
    return static_cast<u8>(STEP_CODE_CENTRE - magnitude);
}

void DecodeStepCode(u8 code, u16* magnitude, bool* negative) {
    *negative = code > STEP_CODE_CENTRE;
    // Three code ranges are told apart: above 0x84 is negative, 0x80 to 0x84 counts down from +4
    // to 0, and 0x00 to 0x7F counts up from +4. Both 0x80 and 0x00 therefore read as +4.
    if (*negative)
        *magnitude = static_cast<u16>(code - STEP_CODE_CENTRE);
    else if (code & 0x80)
        *magnitude = static_cast<u16>(4 - (code & 0x7F));
    else
        *magnitude = static_cast<u16>(code + 4);
}

// The limits differ because codes 0x85 to 0xFF leave 123 negative steps, while 0x00 to 0x7F carry
// positive steps 4 to 131.
bool StepCodeFits(u32 magnitude, bool negative) {
    return negative ? magnitude <= 0xFFu - STEP_CODE_CENTRE : magnitude <= 0x7Fu + 4;
}

bool ExtendedVoltageRange() {
    u32 level = 1;   // a pin that cannot be read does not count as strapped
    // The pin is active low. The settings field is read only once the pin has answered 0, so both
    // conditions are needed for the wider range.
    GpioRead(GPIO_KIND_SIO, EXTENDED_RANGE_GPIO, &level);
    if (level != 0) return false;
    return (GetVariableField(OC_SETTINGS_VARIABLE, &OC_SETTINGS_GUID, OC_EXTENDED_RANGE, 1) & 0xFF) != 0;
}

bool StepMiscRegulator(const GlobalLockScope& lock, u8 code, i32 value, i32 zeroIndex) {
    Trace("IMM 3933 Reg  : 0x%X\n", code);
    // The walk starts from the regulator's own setting: without it nothing is
    // written, as a walk from a guessed setting could make the rail jump.
    u8 current = 0;
    if (!SmbusByte(SmbusReadByte(MISC_REGULATOR_CONTROLLER, MISC_REGULATOR_ADDRESS, MISC_REGULATOR_REGISTER), &current))
        return false;
    u16 magnitude;
    bool negative;
    DecodeStepCode(current, &magnitude, &negative);
    i32 currentIndex = negative ? -static_cast<i32>(magnitude) : magnitude;
    i32 target = value - zeroIndex;
    Trace("Cur 3933 Reg  : 0x%X\n", current);
    Trace("Cur VDD_MISC_RUN  : 0x%X\n", magnitude);
    Trace("Cur VDD_MISC_RUN Sign  : 0x%X\n", negative ? 1 : 0);
    Trace("CurIndex : %d\n", currentIndex);
    Trace("ImmIndex : %d\n", target);
    bool complete = true;
    if (target != 0) complete = EcOutputBit(lock, MISC_OUTPUT_INDEX, MISC_OUTPUT_MASK, 1);
    // From the current setting towards the target, one step per write, so the
    // rail never jumps; the target itself is written last.
    i32 s = 0;
    while (currentIndex + s != target) {
        Trace("Index : %d\n", s);
        i32 h = currentIndex + s;
        i32 m = h < 0 ? -h : h;
        if (m < MISC_WALK_LIMIT) {
            u8 r = EncodeStepCode(static_cast<u16>(m), h < 0);
            Trace("TempRegValue : 0x%X\n", r);
            // A step the regulator did not take ends the walk where it is.
            if (!MiscRegulatorWrite(r)) return false;
        }
        s += currentIndex < target ? 1 : -1;
    }
    if (!MiscRegulatorWrite(code)) return false;
    if (target == 0) complete = EcOutputBit(lock, MISC_OUTPUT_INDEX, MISC_OUTPUT_MASK, 0);
    return complete;
}

// --- EcVoltageItem ----------------------------------------------------------------------

EcVoltageItem::EcVoltageItem(const ItemDescriptor& descriptor, const EcVoltageRow& row)
    : OcSettingsVariableItem(descriptor, row.width, row.offset) {
    autoDetectFlags = group03::ValueOf(group03::autoDetectFlags);
    cpuType = DetectCpuType();
    rail = row.rail;
    {
        EcSession ec(EC_FIRST, EC_VOLTAGE_BANK, GLOBAL_LOCK_TRIES);
        if (ec.held()) {
            bool fixed = SelectEcRail(ec, rail) == EC_MODE_FIXED;
            ownDescriptor.minimum = fixed ? row.fixedMinimum : row.offsetMinimum;
            ownDescriptor.step = EC_VOLTAGE_STEP;
            ownDescriptor.count = fixed ? row.fixedCount : row.offsetCount;
        }
    }
    if (refused()) ownDescriptor.flags |= ITEM_HIDDEN;
}

// Used to hide the item at load and to turn an applying set into a no-op. A get does not ask it
// and still reads the EC.
bool EcVoltageItem::refused() const { return (autoDetectFlags & 0x4) && (cpuType & CPU_TYPE_F19_M60); }

void EcVoltageItem::get(ItemRequest* request) {
    ReadEcVoltage(request, rail, [&](EcSession& ec, u8 mode) {
        if (mode == EC_MODE_FIXED) {
            request->value = EcReadWord(ec, EC_VOLTAGE_FIXED_HIGH, EC_VOLTAGE_FIXED_LOW) - EC_FIXED_CODE_BIAS;
        } else if (mode == EC_MODE_OFFSET) {
            i32 code = EcReadWord(ec, EC_VOLTAGE_OFFSET_HIGH, EC_VOLTAGE_OFFSET_LOW);
            if (code < EC_OFFSET_ZERO_INDEX)
                request->value = code + EC_OFFSET_ZERO_INDEX;
            else if (code > EC_OFFSET_ZERO_INDEX)
                request->value = code - 256 + EC_OFFSET_ZERO_INDEX;
            else
                request->value = EC_OFFSET_ZERO_INDEX;
        } else {
            request->value = EC_OFFSET_ZERO_INDEX;
        }
    });
}

void EcVoltageItem::set(ItemRequest* request) {
    request->status = STS_OK;
    if (request->action & ACTION_STORE) return;
    if (!(request->action & ACTION_APPLY)) return;
    autoDetectFlags = group03::ValueOf(group03::autoDetectFlags, autoDetectFlags);
    if (refused()) return;
    EcSession ec(EC_FIRST, EC_VOLTAGE_BANK, GLOBAL_LOCK_TRIES);
    if (!ec.held()) return;
    // The codes are the low bits of 32-bit sums: any index the host sends
    // wraps into them as it would on the register, without a signed overflow.
    const i32 value = request->value;
    const u32 index = static_cast<u32>(value);
    if (SelectEcRail(ec, rail) == EC_MODE_FIXED) {
        EcWriteCode(ec, EC_VOLTAGE_FIXED_HIGH, EC_VOLTAGE_FIXED_LOW, index + EC_FIXED_CODE_BIAS, EC_MODE_FIXED);
    } else {
        const u32 zero = EC_OFFSET_ZERO_INDEX;
        u32 code = value >= EC_OFFSET_ZERO_INDEX ? index - zero : 256u - (zero - index);
        EcWriteCode(ec, EC_VOLTAGE_OFFSET_HIGH, EC_VOLTAGE_OFFSET_LOW, code, EC_MODE_OFFSET);
    }
    if (!ec.Close()) request->status = STS_FAILED;
}

// --- RegulatorOffsetItem ------------------------------------------------------------------

RegulatorOffsetItem::RegulatorOffsetItem(const ItemDescriptor& descriptor, const RegulatorOffsetRow& row)
    : OcSettingsVariableItem(descriptor, row.width, row.offset) {
    extendedRange = ExtendedVoltageRange() ? 1 : 0;
    controller = row.controller;
    address = row.address;
    regulatorRegister = row.reg;
    rangeStep = ownDescriptor.step;
    rangeDefault = ownDescriptor.defaultValue;
    // The minimum stays put, so the wider range changes the number of indexes without moving the
    // zero index computed below.
    if (extendedRange && row.extendedCount) ownDescriptor.count = row.extendedCount;
    zeroIndex = ZeroIndexOf(rangeDefault, ownDescriptor.minimum, rangeStep);
}

void RegulatorOffsetItem::get(ItemRequest* request) {
    u8 code = 0;
    if (!UnderLock(request, [&](const GlobalLockScope&) {
            return RegulatorRead(controller, address, regulatorRegister, &code);
        }))
        return;
    request->value = DecodeSignMagnitude(code, zeroIndex);
    Trace("GetItem dOutValue = %x\n", request->value);
    request->status = STS_OK;
}

void RegulatorOffsetItem::set(ItemRequest* request) {
    // The staged byte is the index minus one: index 0 is stored as 255. A
    // store the firmware never took fails the request.
    const bool staged = !(request->action & ACTION_STORE) || writeField((static_cast<u32>(request->value) - 1) & 0xFF);
    Trace("SetItem dCurrentIndex = %x\n", request->value);
    if (request->action & ACTION_APPLY) {
        u32 code = EncodeSignMagnitude(request->value, zeroIndex);
        bool held = UnderLock(request, [&](const GlobalLockScope&) {
            if (code > 0xFF) return true;
            Trace("SetItem nVolIndex = %x\n", code);
            return RegulatorWrite(controller, address, regulatorRegister, static_cast<u8>(code));
        });
        if (!held) return;
    }
    request->status = staged ? STS_OK : STS_FAILED;
}

// --- EcRailVoltageItem ----------------------------------------------------------------------

EcRailVoltageItem::EcRailVoltageItem(const ItemDescriptor& descriptor, const EcRailRow& row)
    : OcSettingsVariableItem(descriptor, row.width, row.offset) {
    rail = row.rail;
    rangeStep = ownDescriptor.step;
    rangeDefault = ownDescriptor.defaultValue;
    zeroIndex = ZeroIndexOf(rangeDefault, ownDescriptor.minimum, rangeStep);
}

void EcRailVoltageItem::get(ItemRequest* request) {
    u8 code = 0;
    if (!UnderLock(request, [&](const GlobalLockScope& lock) { return EcRailRead(lock, rail, &code); })) return;
    request->value = DecodeSignMagnitude(code, zeroIndex);
    Trace("dOutValue = %x\n", request->value);
    request->status = STS_OK;
}

void EcRailVoltageItem::set(ItemRequest* request) {
    // A store the firmware never took fails the request.
    const bool staged = !(request->action & ACTION_STORE) || writeField((static_cast<u32>(request->value) - 1) & 0xFF);
    if (request->action & ACTION_APPLY) {
        u32 code = EncodeSignMagnitude(request->value, zeroIndex);
        if (code <= 0xFF &&
            !UnderLock(request, [&](const GlobalLockScope& lock) { return EcRailWrite(lock, rail, static_cast<u16>(code)); }))
            return;
    }
    request->status = staged ? STS_OK : STS_FAILED;
}

// --- MiscVoltageItem --------------------------------------------------------------------------

namespace {
constexpr u32 MISC_FIXED_MAXIMUM = 150000;           // 1500.00 mV
constexpr u32 MISC_OFFSET_MAGNITUDE = 50050;         // 500.50 mV
constexpr u32 MISC_FIXED_MAXIMUM_SMALL = 90000;      // processors of CPU_TYPE 4 and 8
constexpr u32 MISC_OFFSET_MAGNITUDE_SMALL = 15000;
constexpr u32 MISC_FIXED_MINIMUM = 62500;            // 625.00 mV
constexpr i32 MISC_FIXED_STEP = 500;
constexpr i32 MISC_OFFSET_STEP = 650;                // 6.50 mV
constexpr i32 MISC_FIXED_CODE_BIAS = 125;            // index i is (i + 125) * 5 mV
}  // namespace

MiscVoltageItem::MiscVoltageItem(const ItemDescriptor& descriptor, const EcRailRow& row)
    : OcSettingsVariableItem(descriptor, row.width, row.offset) {
    cpuType = DetectCpuType();
    fixedMaximum = MISC_FIXED_MAXIMUM;
    offsetMagnitude = MISC_OFFSET_MAGNITUDE;
    if (cpuType == CPU_TYPE_F19_M70 || cpuType == CPU_TYPE_F19_M78) {
        fixedMaximum = MISC_FIXED_MAXIMUM_SMALL;
        offsetMagnitude = MISC_OFFSET_MAGNITUDE_SMALL;
    }
    miscDevice = static_cast<u8>(GetVariableField(MISC_IC_DEVICE_VARIABLE, &PLATFORM_VARIABLE_GUID, 0, 1));
    rail = 0;
    const u32 offsetMinimum = Hundredths(-static_cast<i32>(offsetMagnitude));
    const u32 offsetCount = 2 * offsetMagnitude / MISC_OFFSET_STEP + 1;
    if (onEcInterface()) {
        EcSession ec(EC_FIRST, EC_VOLTAGE_BANK, GLOBAL_LOCK_TRIES);
        const bool fixed = ec.held() && SelectEcRail(ec, EC_RAIL_MISC) == EC_MODE_FIXED;
        if (!ec.Close()) {
            // No mode reported: the registered range stays.
        } else if (fixed) {
            ownDescriptor.minimum = Hundredths(MISC_FIXED_MINIMUM);
            ownDescriptor.step = MISC_FIXED_STEP;
            ownDescriptor.count = (fixedMaximum - MISC_FIXED_MINIMUM) / MISC_FIXED_STEP + 1;
        } else {
            ownDescriptor.minimum = offsetMinimum;
            ownDescriptor.step = MISC_OFFSET_STEP;
            ownDescriptor.count = offsetCount;
        }
    } else if (miscDevice == MISC_DEVICE_SMBUS || miscDevice == MISC_DEVICE_EC_RAIL) {
        ownDescriptor.defaultValue = static_cast<i32>(offsetMagnitude);
        ownDescriptor.minimum = offsetMinimum;
        ownDescriptor.count = offsetCount;
        rail = row.rail;
    }
    rangeStep = ownDescriptor.step;
    rangeDefault = ownDescriptor.defaultValue;
    zeroIndex = static_cast<i32>(offsetMagnitude / MISC_OFFSET_STEP);
    if ((GetVariableField(OC_SETTINGS_VARIABLE, &OC_SETTINGS_GUID, OC_MISC_LOCKED, 1) & 0xFF) == 1 &&
        (GetVariableField(OC_SETTINGS_VARIABLE, &OC_SETTINGS_GUID, OC_MISC_LOCKED_VALUE, 2) & 0xFFFF) != 0)
        ownDescriptor.flags |= ITEM_HIDDEN;
}

bool MiscVoltageItem::onEcInterface() const {
    return miscDevice == MISC_DEVICE_EC_MILLIVOLTS || miscDevice == MISC_DEVICE_EC_5MV;
}

void MiscVoltageItem::getEcInterface(ItemRequest* request) {
    ReadEcVoltage(request, EC_RAIL_MISC, [&](EcSession& ec, u8 mode) {
        const i32 z = zeroIndex;
        if (mode == EC_MODE_FIXED) {
            // Both kinds are written as (index + 125) * 5 mV; read back the same way.
            u32 code = EcReadWord(ec, EC_VOLTAGE_FIXED_HIGH, EC_VOLTAGE_FIXED_LOW);
            request->value = static_cast<i32>(code / 5) - MISC_FIXED_CODE_BIAS;
        } else if (mode == EC_MODE_OFFSET) {
            u32 code = EcReadWord(ec, EC_VOLTAGE_OFFSET_HIGH, EC_VOLTAGE_OFFSET_LOW);
            // Millivolts for kind 1, 5 mV units for kind 4; above the limit the
            // code is a negative 16-bit offset.
            const u32 unit = miscDevice == MISC_DEVICE_EC_MILLIVOLTS ? 100 : 500;
            const u32 limit = miscDevice == MISC_DEVICE_EC_MILLIVOLTS ? static_cast<u32>(z) * 650 / 100
                                                                    : offsetMagnitude / 100 / 5;
            if (code <= limit)
                request->value = z + static_cast<i32>(CeilDiv650(code * unit));
            else
                request->value = z - static_cast<i32>(CeilDiv650((0x10000 - code) * unit));
        } else {
            request->value = z;
        }
    });
}

void MiscVoltageItem::setEcInterface(ItemRequest* request) {
    EcSession ec(EC_FIRST, EC_VOLTAGE_BANK, GLOBAL_LOCK_TRIES);
    if (!ec.held()) return;
    const i32 value = request->value;
    if (SelectEcRail(ec, EC_RAIL_MISC) == EC_MODE_FIXED) {
        EcWriteCode(ec, EC_VOLTAGE_FIXED_HIGH, EC_VOLTAGE_FIXED_LOW,
                    (static_cast<u32>(value) + MISC_FIXED_CODE_BIAS) * 5u, EC_MODE_FIXED);
    } else {
        i64 distance = static_cast<i64>(value) - zeroIndex;
        u32 magnitude = static_cast<u32>((distance < 0 ? -distance : distance) * 650 / 100);
        if (miscDevice == MISC_DEVICE_EC_5MV) magnitude /= 5;
        u32 code = distance >= 0 ? magnitude : 0x10000 - magnitude;
        EcWriteCode(ec, EC_VOLTAGE_OFFSET_HIGH, EC_VOLTAGE_OFFSET_LOW, code, EC_MODE_OFFSET);
    }
    if (!ec.Close()) request->status = STS_FAILED;
}

void MiscVoltageItem::get(ItemRequest* request) {
    if (onEcInterface()) {
        getEcInterface(request);
        return;
    }
    if (miscDevice == MISC_DEVICE_SMBUS || miscDevice == MISC_DEVICE_EC_RAIL) {
        u8 code = 0;
        bool held = UnderLock(request, [&](const GlobalLockScope& lock) {
            if (miscDevice != MISC_DEVICE_SMBUS) return EcRailRead(lock, rail, &code);
            return SmbusByte(SmbusReadByte(MISC_REGULATOR_CONTROLLER, MISC_REGULATOR_ADDRESS, MISC_REGULATOR_REGISTER),
                             &code);
        });
        if (!held) return;
        if (miscDevice == MISC_DEVICE_SMBUS) {
            u16 magnitude;
            bool negative;
            DecodeStepCode(code, &magnitude, &negative);
            request->value = negative ? zeroIndex - magnitude : zeroIndex + magnitude;
        } else {
            request->value = DecodeSignMagnitude(code, zeroIndex);
        }
        Trace("dOutValue :  0x%x\n", request->value);
        request->status = STS_OK;
        return;
    }
    request->value = zeroIndex;
    request->status = STS_OK;
}

void MiscVoltageItem::set(ItemRequest* request) {
    request->status = STS_OK;
    if (!(request->action & ACTION_APPLY)) return;
    if (onEcInterface()) {
        setEcInterface(request);
    } else if (miscDevice == MISC_DEVICE_SMBUS) {
        const i64 distance = static_cast<i64>(request->value) - zeroIndex;
        const bool negative = distance < 0;
        const u64 magnitude = static_cast<u64>(negative ? -distance : distance);
        // A step the regulator's code cannot carry is not programmed at all.
        if (magnitude > 0xFFFF || !StepCodeFits(static_cast<u32>(magnitude), negative)) return;
        u8 code = EncodeStepCode(static_cast<u16>(magnitude), negative);
        UnderLock(request,
                  [&](const GlobalLockScope& lock) { return StepMiscRegulator(lock, code, request->value, zeroIndex); });
    } else if (miscDevice == MISC_DEVICE_EC_RAIL) {
        u32 code = EncodeSignMagnitude(request->value, zeroIndex);
        if (code <= 0xFF)
            UnderLock(request, [&](const GlobalLockScope& lock) { return EcRailWrite(lock, rail, static_cast<u16>(code)); });
    }
}

}  // namespace tweaklink
