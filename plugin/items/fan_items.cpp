// Group 04 fan control: the fan-header table with its default curves, the
// mode and low-speed items, the temperature-source items, the EC fan-channel
// items, the host-supplied temperatures and the fan profiles, and the group's
// registration chain.
#include "items/fan_items.h"

#include <cstring>

#include "core/field_items.h"
#include "core/registration.h"
#include "core/runtime.h"
#include "hw/acpi.h"
#include "hw/driver.h"
#include "hw/ec.h"
#include "hw/firmware_vars.h"
#include "hw/superio.h"

// --- fan-header table ----------------------------------------------------------------

namespace {

constexpr FanCurvePoint P(u8 temperature, u8 duty) { return FanCurvePoint{temperature, duty}; }
constexpr FanCurvePoint END = P(100, 100);

// Curves of the CPU and chassis fans (the extra-flow fan shares the even ones).
constexpr FanCurve CURVE_QUIET_A = {{P(20, 60), P(30, 63), P(40, 67), P(50, 73), P(58, 81), P(65, 90), P(70, 100), END}};
constexpr FanCurve CURVE_QUIET_B = {{P(20, 20), P(30, 26), P(40, 34), P(50, 45), P(60, 60), P(67, 80), P(70, 100), END}};
constexpr FanCurve CURVE_WARM_A = {{P(25, 60), P(35, 63), P(45, 67), P(55, 73), P(63, 81), P(70, 90), P(75, 100), END}};
constexpr FanCurve CURVE_WARM_B = {{P(25, 20), P(35, 26), P(45, 34), P(55, 45), P(65, 60), P(72, 80), P(75, 100), END}};
constexpr FanCurve CURVE_COOL_A = {{P(20, 70), P(27, 72), P(34, 75), P(41, 79), P(48, 85), P(55, 93), P(60, 100), END}};
constexpr FanCurve CURVE_COOL_B = {{P(20, 30), P(27, 34), P(36, 40), P(45, 50), P(52, 62), P(57, 80), P(60, 100), END}};
// Stop-start curves of the extra-flow fan: off below the first point.
constexpr FanCurve CURVE_STOP_QUIET = {{P(40, 0), P(50, 75), P(60, 100), END, END, END, END, END}};
constexpr FanCurve CURVE_STOP_WARM = {{P(45, 0), P(55, 75), P(65, 100), END, END, END, END, END}};
constexpr FanCurve CURVE_STOP_COOL = {{P(35, 0), P(40, 75), P(50, 100), END, END, END, END, END}};
// The pump runs fast at all temperatures.
constexpr FanCurve CURVE_PUMP_QUIET = {{P(20, 80), P(30, 81), P(40, 83), P(50, 85), P(58, 88), P(65, 93), P(70, 100), END}};
constexpr FanCurve CURVE_PUMP_WARM = {{P(25, 80), P(35, 81), P(45, 83), P(55, 85), P(63, 88), P(70, 93), P(75, 100), END}};
constexpr FanCurve CURVE_PUMP_COOL = {{P(20, 85), P(28, 86), P(36, 88), P(44, 91), P(50, 94), P(56, 97), P(60, 100), END}};

constexpr u16 FAN_ENTRY_SIGNATURE = 0x006A;

}  // namespace

// Curves come in four pairs; pair 3 repeats pair 0.
const FanHeaderEntry FanHeaderTable[FAN_HEADER_COUNT] = {
    // sig, index, name, NameId, bank, header, mode source, pin, has input, low speed, kind, pins
    {FAN_ENTRY_SIGNATURE, 0, "CPU Fan", 0, 2, 0, FAN_MODE_INPUT_GPIO, 12, 1, FAN_LOW_SPEED_SIO,
     FAN_LOW_SPEED_GPIO_PAIR, 6, 5,
     {CURVE_QUIET_A, CURVE_QUIET_B, CURVE_WARM_A, CURVE_WARM_B, CURVE_COOL_A, CURVE_COOL_B, CURVE_QUIET_A,
      CURVE_QUIET_B}},
    {FAN_ENTRY_SIGNATURE, 1, "Chassis Fan", 2, 1, 1, FAN_MODE_INPUT_GPIO, 8, 1, FAN_LOW_SPEED_SIO,
     FAN_LOW_SPEED_GPIO_PAIR, 52, 50,
     {CURVE_QUIET_A, CURVE_QUIET_B, CURVE_WARM_A, CURVE_WARM_B, CURVE_COOL_A, CURVE_COOL_B, CURVE_QUIET_A,
      CURVE_QUIET_B}},
    {FAN_ENTRY_SIGNATURE, 2, "Extra Flow Fan", 14, 10, 5, FAN_MODE_INPUT_GPIO, 16, 1, FAN_LOW_SPEED_SIO,
     FAN_LOW_SPEED_GPIO_PAIR, 3, 71,
     {CURVE_QUIET_A, CURVE_STOP_QUIET, CURVE_WARM_A, CURVE_STOP_WARM, CURVE_COOL_A, CURVE_STOP_COOL, CURVE_QUIET_A,
      CURVE_STOP_QUIET}},
    {FAN_ENTRY_SIGNATURE, 3, "AIO Pump", 18, 11, 6, FAN_MODE_INPUT_GPIO, 17, 0, FAN_LOW_SPEED_NONE, 0, 0, 0,
     {CURVE_PUMP_QUIET, CURVE_PUMP_QUIET, CURVE_PUMP_WARM, CURVE_PUMP_WARM, CURVE_PUMP_COOL, CURVE_PUMP_COOL,
      CURVE_PUMP_QUIET, CURVE_PUMP_QUIET}},
};

u8 FindFanByHeader(u8 header, bool last) {
    u8 found = FAN_INDEX_NONE;
    for (u32 i = 0; i < FAN_HEADER_COUNT; ++i) {
        if (FanHeaderTable[i].hwmBank == 0 || FanHeaderTable[i].header != header) continue;
        found = static_cast<u8>(i);
        if (!last) break;
    }
    return found;
}

u8 FindFanByNameId(u8 nameId) {
    for (u32 i = 0; i < FAN_HEADER_COUNT; ++i)
        if (FanHeaderTable[i].nameId == nameId) return static_cast<u8>(i);
    return FAN_INDEX_NONE;
}

// --- fan-setting variables -----------------------------------------------------------------

namespace {

// The control modes a user can store for a header.
constexpr u8 FAN_CONTROL_DETECTED = 0;   // follow what the firmware detected
constexpr u8 FAN_MODE_FIRST = 1;
constexpr u8 FAN_MODE_SECOND = 2;

u8 ReadFanVariableByte(const char16_t* name, u32 offset, u32 width) {
    return width ? static_cast<u8>(GetVariableField(name, &SETUP_VARIABLE_GUID, offset, width)) : 0;
}

}  // namespace

u8 GetFanModeFromNVRAM(u32 featureOffset, u32 featureWidth, u32 blockOffset, u32 blockWidth) {
    u8 detectMode = ReadFanVariableByte(FAN_SETUP_FEATURES_VARIABLE, featureOffset, featureWidth);
    u8 control = ReadFanVariableByte(AERI_SETUP_VARIABLE, blockOffset, blockWidth);
    Trace("Group04 GetFanModeFromNVRAM DetectMode = %x, Control = %x\n", detectMode, control);
    if (control == FAN_CONTROL_DETECTED) return detectMode == FAN_MODE_FIRST ? FAN_MODE_FIRST : FAN_MODE_SECOND;
    if (control == FAN_MODE_FIRST) return FAN_MODE_FIRST;
    // The second fixed mode, and any byte outside the item's two values.
    return FAN_MODE_SECOND;
}

namespace {
// A set bit of the first word marks a pin that cannot be read; the second word
// holds the pins' levels.
constexpr u32 FAN_MODE_GPIO_INVALID = 0xFEC40000;
constexpr u32 FAN_MODE_GPIO_LEVEL = 0xFEC40004;
}  // namespace

bool ReadFanModeGpio(u8 pin, u8* level) {
    if (pin > 31) return false;
    u32 invalid = 0, levels = 0;
    if (PhysRead32(FAN_MODE_GPIO_INVALID, &invalid) != EFI_SUCCESS) invalid = 0;
    if (invalid & (1u << pin)) return false;
    if (PhysRead32(FAN_MODE_GPIO_LEVEL, &levels) != EFI_SUCCESS) levels = 0;
    *level = (levels >> pin) & 1;
    return true;
}

// --- PWM/DC and low-speed items -----------------------------------------------------------

namespace {

constexpr u32 LOCK_TRIES = 3000;
constexpr u32 LOCK_TRIES_FAN_SOURCES = 1000;

// Which fan a PWM/DC item resolves; the "VRM HS Fan" header has no entry.
struct PwmDcRow {
    u32 id;
    u8 fanIndex;
    bool minusOne;   // the CPU fan answers 0 or 1, the others 1 or 2
};
constexpr PwmDcRow PWM_DC_ROWS[] = {
    {0x04060018, 0, true},
    {0x04070078, 1, false},
    {0x04070068, 2, false},
    {0x04070058, 3, false},
};

struct LowSpeedRow {
    u32 id;
    u8 header;
    u8 switchMask;   // bit in Super I/O LDN 0x0D register 0xE1
};
constexpr LowSpeedRow LOW_SPEED_ROWS[] = {
    {0x040D001D, 0, 0x02},
    {0x040D007D, 1, 0x01},
    {0x040D006D, 5, 0x20},
};
const LowSpeedRow* FindLowSpeedRow(u32 id) {
    for (const LowSpeedRow& row : LOW_SPEED_ROWS)
        if (row.id == id) return &row;
    return nullptr;
}

constexpr u8 SIO_LDN_FAN_SWITCH = 0x0D;
constexpr u8 SIO_REG_FAN_SWITCH = 0xE1;
constexpr u32 LOW_SPEED_BLOCK_SIZE = 18;

// Little-endian 32-bit word i of a request block.
u32 BlockWord(const u8* block, u32 i) {
    u32 w;
    std::memcpy(&w, block + 4 * i, 4);
    return w;
}
void PutBlockWord(u8* block, u32 i, u32 w) { std::memcpy(block + 4 * i, &w, 4); }

constexpr u32 BLOCK_END = 0xFFFFFFFF;
constexpr u32 MAX_BLOCK_WORDS = 255;   // word counts are 8-bit

}  // namespace

void FanPwmDcItem::get(ItemRequest* request) {
    Trace("Group04 Auto detect - GetItem 0x%x.\n", descriptor_.id);
    if (!AcquireGlobalLock(LOCK_TRIES)) return;
    const PwmDcRow* row = nullptr;
    for (const PwmDcRow& r : PWM_DC_ROWS)
        if (r.id == descriptor_.id) row = &r;
    i32 value = FAN_MODE_SECOND;
    if (row) {
        const FanHeaderEntry& fan = FanHeaderTable[row->fanIndex];
        value = GetFanModeFromNVRAM(fan.header, 1, row->fanIndex * FAN_BLOCK_SIZE + FAN_BLOCK_CONTROL, 1);
    }
    ReleaseGlobalLock();
    if (row && row->minusOne) value -= 1;
    request->value = value;
    request->status = STS_OK;
}

void FanLowSpeedSwitchItem::get(ItemRequest* request) {
    Trace("Group04 EQ mode - GetItem 0x%x, ", descriptor_.id);
    const LowSpeedRow* row = FindLowSpeedRow(descriptor_.id);
    u8 fan = row ? FindFanByHeader(row->header) : FAN_INDEX_NONE;
    if (fan == FAN_INDEX_NONE || !FanHeaderTable[fan].hasModeInput) {
        request->status = STS_FAILED;
        return;
    }
    const FanHeaderEntry& entry = FanHeaderTable[fan];
    u8 level = 0;
    if (entry.modeSource != FAN_MODE_INPUT_GPIO || !ReadFanModeGpio(entry.modePin, &level)) {
        request->status = STS_FAILED;
        return;
    }
    request->value = level ? 1 : 0;
    Trace("Mode %d (PWM=1, DC=0).\n", request->value);
    request->status = STS_OK;
}

void FanLowSpeedSwitchItem::set(ItemRequest* request) {
    u32 given = request->blockSize;
    request->blockSize = LOW_SPEED_BLOCK_SIZE;
    Trace("Group04 EQ mode - SetItem 0x%x.\n", descriptor_.id);
    const LowSpeedRow* row = FindLowSpeedRow(descriptor_.id);
    u8 fan = row ? FindFanByHeader(row->header, true) : FAN_INDEX_NONE;
    if (fan == FAN_INDEX_NONE || !FanHeaderTable[fan].hasModeInput) {
        request->status = STS_FAILED;
        return;
    }
    // Byte 0 is the switch (1 on), byte 1 the drive (1 PWM, 0 DC).
    if (!request->block || given < 2) {
        request->status = STS_BAD_INPUT;
        return;
    }
    const FanHeaderEntry& entry = FanHeaderTable[fan];
    lastSwitch_ = request->block[0];
    lastMode_ = request->block[1];
    if (!AcquireGlobalLock(LOCK_TRIES)) return;
    if (entry.lowSpeedMethod == FAN_LOW_SPEED_SIO) {
        if (lastSwitch_ == 1) {
            SioSetBits(SIO_LDN_FAN_SWITCH, SIO_REG_FAN_SWITCH, row->switchMask);
        } else if (lastSwitch_ == 0) {
            SioClearBits(SIO_LDN_FAN_SWITCH, SIO_REG_FAN_SWITCH, row->switchMask);
            if (entry.lowSpeedGpioKind == FAN_LOW_SPEED_GPIO_PAIR) {
                if (lastMode_ == 0) {
                    Trace("DC Mode\n");
                    OemLib::ConfigSioGpio(entry.sioPinSecond, 0, 0);
                    OemLib::ConfigSioGpio(entry.sioPinFirst, 0, 0);
                } else if (lastMode_ == 1) {
                    Trace("PWM MODE\n");
                    OemLib::ConfigSioGpio(entry.sioPinSecond, 0, 1);
                    OemLib::ConfigSioGpio(entry.sioPinFirst, 1, 0);
                }
            }
        }
    }
    ReleaseGlobalLock();
    request->status = STS_OK;
}

// --- temperature sources ---------------------------------------------------------------------

const SourceSelectorEntry SourceSelectorMap[SOURCE_SELECTOR_COUNT] = {
    {0x0406002C, FAN_SOURCE_EC, 0x24},   // "GPU Temperature"
    {0x0406002D, FAN_SOURCE_EC, 0x25},   // "DRAM Temperature"
    {0x0406002F, FAN_SOURCE_EC, 0x26},   // "M.2 Gen5 Temperature"
    {0x06030012, 0x1C, 0x00},            // "CPU"
    {0x06030015, 0x10, 0x01},            // "CPU Package"
    {0x06030020, 0x01, 0x02},            // "Motherboard"
    {0x06030021, FAN_SOURCE_EC, 0x03},   // "VRM"
    {0x06030022, FAN_SOURCE_EC, 0x27},   // "Chipset"
    {0x06030024, 0x06, 0x07},            // "T Sensor"
    {0x0603002E, FAN_SOURCE_EC, 0x17},   // "DIMM Thermistor"
};

namespace {

const SourceSelectorEntry UNMAPPED_SOURCE = {0, FAN_SOURCE_UNMAPPED, 0xFF};

const SourceSelectorEntry& MapSource(u32 id) {
    for (const SourceSelectorEntry& e : SourceSelectorMap)
        if (e.sourceId == id) return e;
    return UNMAPPED_SOURCE;
}

// Fan-controller registers of a fan's hardware-monitor bank.
constexpr u8 HWM_FAN_SOURCE1 = 0x00;
constexpr u8 HWM_FAN_SOURCE2 = 0x1D;
constexpr u8 HWM_FAN_SOURCE3 = 0x1E;
constexpr u8 HWM_FAN_MULTI = 0x1F;        // bit 0: follow several sources
constexpr u8 HWM_SOURCE_MASK = 0x1F;

// Super I/O LDN 7 register 0x28 bit 4 is held clear while the sources change.
constexpr u8 SIO_LDN_FAN_SOURCES = 0x07;
constexpr u8 SIO_REG_FAN_SOURCES = 0x28;
constexpr u8 SIO_FAN_SOURCES_BIT = 0x10;

// EC fan-channel registers (bank 0 of the first EC).
constexpr u8 EC_BANK = 0xFF;
constexpr u8 EC_FAN_CHANNEL = 0x43;
constexpr u8 EC_FAN_SOURCE1 = 0x44;
constexpr u8 EC_FAN_SOURCE2 = 0x45;
constexpr u8 EC_FAN_SOURCE3 = 0x46;
constexpr u8 EC_FAN_EC_MULTI = 0x47;      // 0: several sources the EC supplies
constexpr u8 EC_FAN_RESERVED1 = 0x48;
constexpr u8 EC_FAN_RESERVED2 = 0x49;
constexpr u8 EC_FAN_FOLLOW = 0x5A;        // bit 0: follows an EC-supplied source

void HwmWriteSelector(u8 bank, u8 reg, u8 selector) {
    u8 v = HwmRead(bank, reg);
    HwmWrite(bank, reg, static_cast<u8>((v & ~HWM_SOURCE_MASK) | (selector & HWM_SOURCE_MASK)));
}

u8 SlotSelector(const SourceSelectorEntry& e) {
    return e.hwmSelector == FAN_SOURCE_UNMAPPED ? FAN_SOURCE_NONE : e.hwmSelector;
}

}  // namespace

void ApplyFanSources(FanSourceMode mode, u8 fanIndex, u32 source1, u32 source2, u32 source3) {
    if (fanIndex >= FAN_HEADER_COUNT) return;
    if (!AcquireGlobalLock(LOCK_TRIES_FAN_SOURCES)) return;
    SioClearBits(SIO_LDN_FAN_SOURCES, SIO_REG_FAN_SOURCES, SIO_FAN_SOURCES_BIT);
    const FanHeaderEntry& fan = FanHeaderTable[fanIndex];
    bool multi = mode == FAN_SOURCES_MULTI;
    const SourceSelectorEntry& s1 = MapSource(source1);
    const SourceSelectorEntry& s2 = multi ? MapSource(source2) : UNMAPPED_SOURCE;
    const SourceSelectorEntry& s3 = multi && source3 ? MapSource(source3) : UNMAPPED_SOURCE;
    bool ecSupplied =
        s1.hwmSelector == FAN_SOURCE_EC || s2.hwmSelector == FAN_SOURCE_EC || s3.hwmSelector == FAN_SOURCE_EC;

    u8 multiReg = HwmRead(fan.hwmBank, HWM_FAN_MULTI);
    HwmWrite(fan.hwmBank, HWM_FAN_MULTI, static_cast<u8>(multiReg & ~1u));
    HwmWriteSelector(fan.hwmBank, HWM_FAN_SOURCE1, SlotSelector(s1));
    if (multi) {
        HwmWriteSelector(fan.hwmBank, HWM_FAN_SOURCE1, SlotSelector(s1));
        HwmWriteSelector(fan.hwmBank, HWM_FAN_SOURCE2, SlotSelector(s2));
        HwmWriteSelector(fan.hwmBank, HWM_FAN_SOURCE3, SlotSelector(s3));
        multiReg = HwmRead(fan.hwmBank, HWM_FAN_MULTI);
        HwmWrite(fan.hwmBank, HWM_FAN_MULTI, static_cast<u8>(multiReg | 1u));
    }

    EcWrite(EC_BANK, 0);
    EcWrite(EC_FAN_CHANNEL, fan.header);
    EcWrite(EC_FAN_EC_MULTI, ecSupplied && multi ? 0x00 : 0xFF);
    EcWrite(EC_FAN_RESERVED1, 0);
    EcWrite(EC_FAN_RESERVED2, 0);
    EcWrite(EC_FAN_SOURCE1, ecSupplied ? s1.ecIndex : 0xFF);
    EcWrite(EC_FAN_SOURCE2, ecSupplied && multi ? s2.ecIndex : 0xFF);
    EcWrite(EC_FAN_SOURCE3, ecSupplied && multi ? s3.ecIndex : 0xFF);
    u8 follow = EcRead(EC_FAN_FOLLOW);
    EcWrite(EC_FAN_FOLLOW, static_cast<u8>(ecSupplied ? follow | 1u : follow & ~1u));

    SioSetBits(SIO_LDN_FAN_SOURCES, SIO_REG_FAN_SOURCES, SIO_FAN_SOURCES_BIT);
    ReleaseGlobalLock();
}

u8 LookupEcFanChannel(u8) { return 0xFF; }

void FanMultiSourceItem::set(ItemRequest* request) {
    Trace("Group04 MultiSource Switch - SetItem 0x%x.\n", descriptor_.id);
    if (!request->block) {
        request->status = STS_BAD_INPUT;
        return;
    }
    // FanId, then source ids, up to the terminator or the end of the block.
    const u8* block = request->block;
    u32 words = request->blockSize / 4;
    u32 count = 0;
    while (count < words && count < MAX_BLOCK_WORDS && BlockWord(block, count) != BLOCK_END) ++count;
    if (count == MAX_BLOCK_WORDS && count < words && BlockWord(block, count) != BLOCK_END) {
        request->status = STS_BAD_INPUT;
        return;
    }
    Trace("bSourceCnt = %08X.\n", count);
    if (count < 2) {
        request->status = STS_OK;
        return;
    }
    u32 fan = BlockWord(block, 0) & 0xFF;
    if (fan >= FAN_HEADER_COUNT) {
        request->status = STS_BAD_INPUT;
        return;
    }
    u32 sources = count - 1;
    if (sources == 3) {
        Trace("FanId = %d, Source1 = 0x%x, Source2 = 0x%x, Source3 = 0x%x.\n", fan, BlockWord(block, 1),
              BlockWord(block, 2), BlockWord(block, 3));
        ApplyFanSources(FAN_SOURCES_MULTI, static_cast<u8>(fan), BlockWord(block, 1), BlockWord(block, 2),
                        BlockWord(block, 3));
    } else if (sources == 2) {
        Trace("FanId = %d, Source1 = 0x%x, Source2 = 0x%x.\n", fan, BlockWord(block, 1), BlockWord(block, 2));
        ApplyFanSources(FAN_SOURCES_MULTI, static_cast<u8>(fan), BlockWord(block, 1), BlockWord(block, 2), 0);
    } else {
        Trace("FanId = %d, Source1 = 0x%x.\n", fan, BlockWord(block, 1));
        ApplyFanSources(FAN_SOURCES_SINGLE, static_cast<u8>(fan), BlockWord(block, 1));
    }
    request->status = STS_OK;
}

void HostTemperatureItem::get(ItemRequest* request) {
    if (lastValue_ == -1) {
        request->status = STS_FAILED;
        return;
    }
    request->value = lastValue_;
    request->status = STS_OK;
}

void HostTemperatureItem::set(ItemRequest* request) {
    lastValue_ = request->value;
    if (!AcquireGlobalLock(LOCK_TRIES)) return;
    EcWrite(EC_BANK, 1);
    EcWrite(register_, static_cast<u8>(request->value));
    EcWrite(EC_BANK, 0);
    ReleaseGlobalLock();
    request->status = STS_OK;
}

void OtherTemperatureItem::get(ItemRequest* request) {
    if (!AcquireGlobalLock(LOCK_TRIES)) return;
    ReleaseGlobalLock();
    descriptor_.flags |= ITEM_INTERNAL;
    request->value = 0;
    request->status = STS_OK;
}

// --- EC fan-channel tuning ---------------------------------------------------------------------

namespace {

// How one tuning item goes about a set before it looks up the EC fan channel,
// in EcFanTuning order.
struct EcFanChannelRow {
    u32 blockSizeBack;    // written back into the request; 0 leaves it
    u32 blockBytes;       // the words of the block the item reads
    u32 lockTries;
    bool bankResetFirst;  // EcWrite(0xFF, 0) before the lookup
};
constexpr EcFanChannelRow EC_FAN_CHANNEL_ROWS[] = {
    {0, 8, LOCK_TRIES_FAN_SOURCES, false},   // weighted curve: fan, number of points
    {8, 8, LOCK_TRIES, true},                // step-up unit
    {8, 8, LOCK_TRIES, true},                // step-down unit
    {8, 4, LOCK_TRIES, true},                // RPM mode
    {12, 12, LOCK_TRIES, true},              // RPM tolerance: words 1 and 2
    {0, 8, LOCK_TRIES, false},               // fan-off: word 1
};
static_assert(sizeof EC_FAN_CHANNEL_ROWS / sizeof EC_FAN_CHANNEL_ROWS[0] == EC_FAN_OFF + 1, "one row per tuning");

}  // namespace

// This board's EC has no tunable fan channel, so every request ends as
// failed without a channel register written.
void EcFanChannelSet(EcFanTuning tuning, ItemRequest* request) {
    const EcFanChannelRow& row = EC_FAN_CHANNEL_ROWS[tuning];
    u32 given = request->blockSize;
    if (row.blockSizeBack) request->blockSize = row.blockSizeBack;
    if (!request->block || given < row.blockBytes) {
        request->status = STS_BAD_INPUT;
        return;
    }
    if (!AcquireGlobalLock(row.lockTries)) return;
    if (row.bankResetFirst) EcWrite(EC_BANK, 0);
    // Every block names its fan in byte 0. A channel found here would be
    // tuned through registers this board's EC does not have; the request
    // cannot be served either way.
    LookupEcFanChannel(request->block[0]);
    ReleaseGlobalLock();
    request->status = STS_FAILED;
}

// --- fan profiles -----------------------------------------------------------------------------

namespace {

// Profile byte of a fan in "VornAeriSetupData", by the bank of its fan controller.
struct ProfileSlot {
    u8 hwmBank;
    u8 header;      // only the slot of bank 0xFF also needs the header number
    u32 offset;
};
constexpr ProfileSlot PROFILE_SLOTS[] = {
    {2, 0, 0 * FAN_BLOCK_SIZE + FAN_BLOCK_PROFILE},
    {1, 0, 1 * FAN_BLOCK_SIZE + FAN_BLOCK_PROFILE},
    {10, 0, 2 * FAN_BLOCK_SIZE + FAN_BLOCK_PROFILE},
    {11, 0, 3 * FAN_BLOCK_SIZE + FAN_BLOCK_PROFILE},
    {0xFF, 16, 200},
};

const ProfileSlot* FindProfileSlot(u8 bank, u8 header) {
    for (const ProfileSlot& s : PROFILE_SLOTS)
        if (s.hwmBank == bank && (bank != 0xFF || s.header == header)) return &s;
    return nullptr;
}

// A fan without a profile slot, or a lock not obtained, leaves `profile` as it was.
void ReadFanProfile(u8 bank, u8 header, u8* profile) {
    const ProfileSlot* slot = FindProfileSlot(bank, header);
    if (!slot || !AcquireGlobalLock(LOCK_TRIES)) return;
    *profile = static_cast<u8>(GetVariableField(AERI_SETUP_VARIABLE, &SETUP_VARIABLE_GUID, slot->offset, 1));
    ReleaseGlobalLock();
}

void WriteFanProfile(u8 bank, u8 header, u8 profile) {
    const ProfileSlot* slot = FindProfileSlot(bank, header);
    if (!slot || !AcquireGlobalLock(LOCK_TRIES)) return;
    SetVariableField(AERI_SETUP_VARIABLE, &SETUP_VARIABLE_GUID, slot->offset, 1, profile);
    ReleaseGlobalLock();
}

constexpr u32 PROFILE_GET_WORDS = 2 * FAN_HEADER_COUNT + 1;

// Payload position of a token block, or 0 when the block cannot hold the
// token and `payloadBytes` after it. Sizes are checked before the token is
// handed to the firmware, so a short block touches no hardware.
bool TokenBlockFits(const ItemRequest* request, u32 payloadBytes) {
    if (!request->block || request->blockSize < 4) return false;
    u32 length = BlockWord(request->block, 0);
    // A token of any other length is refused by the firmware anyway.
    if (length != TOKEN_LENGTH) return true;
    return request->blockSize >= 4 + TOKEN_LENGTH + payloadBytes;
}

bool TokenAccepted(ItemRequest* request) {
    if (VerifyApiToken(request->block, request->blockSize) == 0) return true;
    Trace("pStatus->status = STS_INVALID_API_TOKEN.\n");
    request->status = STS_INVALID_API_TOKEN;
    return false;
}

}  // namespace

void AeriProfileItem::get(ItemRequest* request) {
    Trace("SW Call GetItem 0x040DF000.\n");
    if (!TokenBlockFits(request, 4 * PROFILE_GET_WORDS)) {
        request->status = STS_BAD_INPUT;
        return;
    }
    if (!TokenAccepted(request)) return;
    u8* payload = request->block + 4 + TOKEN_LENGTH;
    u8 profile = 0;   // carried over from fan to fan when a read is skipped
    for (u32 i = 0; i < FAN_HEADER_COUNT; ++i) {
        const FanHeaderEntry& fan = FanHeaderTable[i];
        ReadFanProfile(fan.hwmBank, fan.header, &profile);
        PutBlockWord(payload, 2 * i, fan.nameId);
        PutBlockWord(payload, 2 * i + 1, profile);
    }
    PutBlockWord(payload, 2 * FAN_HEADER_COUNT, BLOCK_END);
    request->value = 0;
    request->status = STS_OK;
}

void AeriProfileItem::set(ItemRequest* request) {
    Trace("SW Call SetItem 0x040DF000.\n");
    if (!TokenBlockFits(request, 0)) {
        request->status = STS_BAD_INPUT;
        return;
    }
    if (!TokenAccepted(request)) return;
    const u8* payload = request->block + 4 + TOKEN_LENGTH;
    u32 words = (request->blockSize - 4 - TOKEN_LENGTH) / 4;   // whole words only
    u32 count = 0;
    while (count < words && count < MAX_BLOCK_WORDS && BlockWord(payload, count) != BLOCK_END) ++count;
    if (count == MAX_BLOCK_WORDS && count < words && BlockWord(payload, count) != BLOCK_END) {
        request->status = STS_BAD_INPUT;
        return;
    }
    if (count % 2) {
        request->status = STS_BAD_INPUT;
        Trace("Error: Wrong input buffer size = %d.\n", count);
        return;
    }
    for (u32 i = 0; i < count; i += 2) {
        u8 nameId = static_cast<u8>(BlockWord(payload, i));
        u8 profile = static_cast<u8>(BlockWord(payload, i + 1));
        u8 fan = FindFanByNameId(nameId);
        Trace("NameId / FanIndex / FanProfile = %d / %d / %d.\n", nameId, fan, profile);
        if (fan >= FAN_HEADER_COUNT || profile > FAN_PROFILE_MAX) {
            request->status = STS_BAD_INPUT;
            Trace("Error: FanIndex / FanProfile is not correct. %d / %d\n", fan, profile);
            return;
        }
        WriteFanProfile(FanHeaderTable[fan].hwmBank, FanHeaderTable[fan].header, profile);
    }
    request->status = STS_OK;
}

// --- registration chain --------------------------------------------------------------------

namespace {

constexpr u32 SET = ITEM_SETTING;

const RegistrationStep kFanSteps[] = {
    ITEM_STEP(ITEM_DESC(0x040600A0, nullptr, ITEM_HIDDEN, 24), ITEM_CLASS(DescriptorValueItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x04070010, "CPU Fan", 0, 0, 0, 1, 2), ITEM_CLASS(AeriSetupVariableItem, 1, 0), nullptr),
    ITEM_STEP(ITEM_DESC(0x04070070, "SYS Fan", 0, 0, 0, 1, 2), ITEM_CLASS(AeriSetupVariableItem, 1, 48), nullptr),
    ITEM_STEP(ITEM_DESC(0x04070060, "AUX3 Fan", 0, 0, 0, 1, 2), ITEM_CLASS(AeriSetupVariableItem, 1, 96), nullptr),
    ITEM_STEP(ITEM_DESC(0x04070050, "AUX4 Fan", 0, 0, 0, 1, 2), ITEM_CLASS(AeriSetupVariableItem, 1, 144), nullptr),
    ITEM_STEP(ITEM_DESC(0x04060018, "CPU fan PWM-DC", SET), ITEM_CLASS(FanPwmDcItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x04070078, "SYS fan PWM-DC", SET), ITEM_CLASS(FanPwmDcItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x04070068, "AUX3 fan PWM-DC", SET), ITEM_CLASS(FanPwmDcItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x04070058, "AUX4 fan PWM-DC", SET), ITEM_CLASS(FanPwmDcItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x040700F0, "VRM HS Fan", SET), ITEM_CLASS(FanPwmDcItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x040D001D, "CPU Fan Low Speed Control Switch", SET), ITEM_CLASS(FanLowSpeedSwitchItem),
              nullptr),
    ITEM_STEP(ITEM_DESC(0x040D007D, "SYS Fan Low Speed Control Switch", SET), ITEM_CLASS(FanLowSpeedSwitchItem),
              nullptr),
    ITEM_STEP(ITEM_DESC(0x040D006D, "AUX3 Fan Low Speed Control Switch", SET), ITEM_CLASS(FanLowSpeedSwitchItem),
              nullptr),
    ITEM_STEP(ITEM_DESC(0x040D002B, "AERI Multi Source Switch", SET), ITEM_CLASS(FanMultiSourceItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x04060021, "Weighted Fan curve", SET), ITEM_CLASS(EcFanCurveItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x04060029, "EC Fan Step Up Unit", SET), ITEM_CLASS(EcFanStepUpItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x0406002A, "EC Fan Step Down Unit", SET), ITEM_CLASS(EcFanStepDownItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x04060027, "EC Fan Enable RPM Mode", SET), ITEM_CLASS(EcFanRpmModeItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x04060028, "EC Fan RPM Tolerance", SET), ITEM_CLASS(EcFanRpmToleranceItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x04070025, "Fan-off", SET), ITEM_CLASS(EcFanOffItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x0406002C, "GPU Temperature", SET), ITEM_CLASS(HostTemperatureItem, 0x14), nullptr),
    ITEM_STEP(ITEM_DESC(0x0406002D, "DRAM Temperature", SET), ITEM_CLASS(HostTemperatureItem, 0x15), nullptr),
    ITEM_STEP(ITEM_DESC(0x0406002F, "M.2 Gen5 Temperature", SET), ITEM_CLASS(HostTemperatureItem, 0x16), nullptr),
    ITEM_STEP(ITEM_DESC(0x0406002E, "Other Temperature", SET), ITEM_CLASS(OtherTemperatureItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x040DF000, "Aeri Profile", SET | ITEM_TOKEN_BLOCK), ITEM_CLASS(AeriProfileItem), nullptr),
};

}  // namespace

const RegistrationChain kFanChain = MakeChain(kFanSteps);
