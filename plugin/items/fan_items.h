// Group 04 fan control: the board's fan-header table (its data in
// fan_table.cpp), the fan-setting variables, and the item classes of the fan
// headers (mode, PWM/DC, low-speed switch, temperature sources, EC fan
// channel, host temperatures, profiles).
#pragma once

#include "core/item.h"
#include "hw/firmware_vars.h"

namespace tweaklink {

// --- fan-header table ----------------------------------------------------------

// Where a header's PWM/DC mode input is read.
constexpr u8 FAN_MODE_INPUT_GPIO = 0;       // a pin of the fan-mode GPIO words
// How a header's low-speed ("EQ mode") switch is made.
constexpr u8 FAN_LOW_SPEED_NONE = 0;
constexpr u8 FAN_LOW_SPEED_SIO = 2;         // Super I/O switch bit plus GPIO pins
// The PWM/DC drive of a switched-off header is chosen with two Super I/O pins.
constexpr u8 FAN_LOW_SPEED_GPIO_PAIR = 2;

constexpr u32 FAN_CURVE_COUNT = 8;
constexpr u32 FAN_CURVE_POINTS = 8;
constexpr u8 FAN_INDEX_NONE = 0xFF;

struct FanCurvePoint {
    u8 temperature;   // °C
    u8 duty;          // percent
};
struct FanCurve {
    FanCurvePoint point[FAN_CURVE_POINTS];
};

struct FanHeaderEntry {
    u16 signature;              // 0x006A in every entry
    u8 index;                   // the entry's own FanIndex
    char displayName[31];
    u8 nameId;                  // the fan's identifier in the profile block
    u8 hwmBank;                 // bank of the fan controller; 0 = no header
    u8 header;                  // header number (EC fan channel select)
    u8 modeSource;              // FAN_MODE_INPUT_*
    u8 modePin;
    u8 hasModeInput;
    u8 lowSpeedMethod;          // FAN_LOW_SPEED_*
    u8 lowSpeedGpioKind;
    u8 sioPinFirst;             // Super I/O pins, group * 10 + bit
    u8 sioPinSecond;
    FanCurve defaultCurves[FAN_CURVE_COUNT];   // carried for the firmware's setup, not read here
};

constexpr u32 FAN_HEADER_COUNT = 4;
extern const FanHeaderEntry FanHeaderTable[FAN_HEADER_COUNT];

// FanIndex of the first (or, with `last`, the last) entry present at a header
// number; FAN_INDEX_NONE when there is none.
u8 FindFanByHeader(u8 header, bool last = false);
// FanIndex of the first entry with this NameId, or FAN_INDEX_NONE.
u8 FindFanByNameId(u8 nameId);

// --- fan-setting variables -------------------------------------------------------

// Both live under SETUP_VARIABLE_GUID: "VornAeriSetupData" (AERI_SETUP_VARIABLE)
// holds one block per fan, "VornFanSetupFeatures" one detected mode per header.
inline constexpr char16_t FAN_SETUP_FEATURES_VARIABLE[] = u"VornFanSetupFeatures";

constexpr u32 FAN_BLOCK_SIZE = 48;           // one block per fan in "VornAeriSetupData"
constexpr u32 FAN_BLOCK_CONTROL = 0;         // control mode
constexpr u32 FAN_BLOCK_LOW_LIMIT = 7;       // lower speed limit code
constexpr u32 FAN_BLOCK_PROFILE = 8;         // fan profile

// The resolved fixed mode (1 or 2) of a fan header from what the firmware
// detected and what the user chose, into `mode`. A width of 0 skips that read.
// False, with `mode` untouched, when an exchange never reached the firmware.
bool GetFanModeFromNVRAM(u32 featureOffset, u32 featureWidth, u32 blockOffset, u32 blockWidth, u8* mode);

// Level of a fan-mode input pin; false when the pin cannot be read.
bool ReadFanModeGpio(u8 pin, u8* level);

// --- fan-control items -----------------------------------------------------------

// Hardware row of a PWM/DC item: the fan whose mode it resolves
// (FAN_INDEX_NONE: a header without an entry, which reads the second mode).
struct FanPwmDcRow {
    u8 fan;
    bool minusOne = false;   // the CPU fan answers 0 or 1, the others 1 or 2
};

// Resolved PWM/DC mode of a header ("CPU fan PWM-DC" answers it minus one).
class FanPwmDcItem : public Item {
public:
    FanPwmDcItem(const ItemDescriptor& descriptor, const FanPwmDcRow& row)
        : Item(descriptor), fan(row.fan), minusOne(row.minusOne) {}
    void get(ItemRequest* request) override;

private:
    u8 fan;
    bool minusOne;
};

// Hardware row of a low-speed switch: the header number and its bit in Super
// I/O LDN 0x0D register 0xE1.
struct FanLowSpeedRow {
    u8 header;
    u8 switchMask;
};
// A switch wired to no header of the table: every request fails.
inline constexpr FanLowSpeedRow FAN_LOW_SPEED_UNWIRED = {.header = 0xFF, .switchMask = 0};

// Low-speed switch of a header: get reads the mode input, set programs the
// Super I/O switch bit and, when switched off, the header's PWM/DC pins.
class FanLowSpeedSwitchItem : public Item {
public:
    explicit FanLowSpeedSwitchItem(const ItemDescriptor& descriptor, const FanLowSpeedRow& row = FAN_LOW_SPEED_UNWIRED)
        : Item(descriptor), header(row.header), switchMask(row.switchMask) {}
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;

private:
    u8 lastSwitch = 0;
    u8 lastMode = 0;
    u8 header;
    u8 switchMask;
};

// --- temperature sources ---------------------------------------------------------

constexpr u8 FAN_SOURCE_EC = 0x0B;     // the source reaches the fan controller through the EC
constexpr u8 FAN_SOURCE_NONE = 0x1F;   // written into a source slot without a source
constexpr u8 FAN_SOURCE_UNMAPPED = 0xFF;

struct SourceSelectorEntry {
    u32 sourceId;      // a temperature item id
    u8 hwmSelector;    // five-bit selector of the fan controller
    u8 ecIndex;        // EC source index
};
constexpr u32 SOURCE_SELECTOR_COUNT = 10;
extern const SourceSelectorEntry SourceSelectorMap[SOURCE_SELECTOR_COUNT];

enum FanSourceMode : u8 { FAN_SOURCES_SINGLE, FAN_SOURCES_MULTI };

// What ApplyFanSources did.
enum FanSourcesResult : u8 {
    FAN_SOURCES_APPLIED,
    FAN_SOURCES_NOT_LOCKED,   // the global lock was not had: nothing was sent
    FAN_SOURCES_FAILED,       // a fan out of range (nothing sent), or an EC sequence cut short
};

// Programs one fan's temperature sources into its fan controller and the EC
// fan channel. source3 0 means no third source.
FanSourcesResult ApplyFanSources(FanSourceMode mode, u8 fanIndex, u32 source1, u32 source2 = 0, u32 source3 = 0);

// EC fan channel of a fan, or 0xFF: this board's EC has no tunable channel.
u8 LookupEcFanChannel(u8 fan);

class FanMultiSourceItem : public Item {
public:
    using Item::Item;
    void set(ItemRequest* request) override;
};

// Hardware row of a host-supplied temperature: its EC bank-1 register.
struct HostTemperatureRow {
    u8 ecRegister;
};

// A temperature the host supplies, forwarded to an EC bank-1 register.
class HostTemperatureItem : public Item {
public:
    HostTemperatureItem(const ItemDescriptor& descriptor, const HostTemperatureRow& row)
        : Item(descriptor), ecRegister(row.ecRegister) {}
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;

private:
    u8 ecRegister;
    i32 lastValue = -1;
};

// A placeholder source that hides itself from the host once asked.
class OtherTemperatureItem : public Item {
public:
    using Item::Item;
    void get(ItemRequest* request) override;
};

// --- EC fan-channel tuning ---------------------------------------------------------

// The six tuning requests; each reads its own part of the block before it
// looks up the fan's EC channel.
enum EcFanTuning : u8 { EC_FAN_CURVE, EC_FAN_STEP_UP, EC_FAN_STEP_DOWN, EC_FAN_RPM_MODE, EC_FAN_RPM_TOLERANCE, EC_FAN_OFF };
void EcFanChannelSet(EcFanTuning tuning, ItemRequest* request);

template <EcFanTuning TUNING>
class EcFanChannelItem : public Item {
public:
    using Item::Item;
    void set(ItemRequest* request) override { EcFanChannelSet(TUNING, request); }
};
using EcFanCurveItem = EcFanChannelItem<EC_FAN_CURVE>;
using EcFanStepUpItem = EcFanChannelItem<EC_FAN_STEP_UP>;
using EcFanStepDownItem = EcFanChannelItem<EC_FAN_STEP_DOWN>;
using EcFanRpmModeItem = EcFanChannelItem<EC_FAN_RPM_MODE>;
using EcFanRpmToleranceItem = EcFanChannelItem<EC_FAN_RPM_TOLERANCE>;

// "Fan-off" also answers a get, with the value left as it was.
class EcFanOffItem : public EcFanChannelItem<EC_FAN_OFF> {
public:
    using EcFanChannelItem::EcFanChannelItem;
    void get(ItemRequest* request) override { request->status = STS_OK; }
};

// --- fan profiles -----------------------------------------------------------------

constexpr u8 FAN_PROFILE_MAX = 4;

// Every fan's stored profile, read and written in one token-guarded block.
class AeriProfileItem : public Item {
public:
    using Item::Item;
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;
};

}  // namespace tweaklink
