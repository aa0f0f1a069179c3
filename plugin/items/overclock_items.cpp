// Group 03 overclocking: the reference clock, the CPU ratio and its
// companions, the CPU, chipset and board voltages, then the memory PMIC rails.
// The three private field objects come right after the group header, before
// the items whose constructors read them.
#include "items/overclock_items.h"

#include "core/field_items.h"
#include "core/registration.h"
#include "core/state.h"
#include "items/clock_ratio_items.h"
#include "items/pmic_items.h"
#include "items/voltage_items.h"

namespace group03 {
Item*& autoDetectFlags = gPlugin.group03.autoDetectFlags;
Item*& ratioMode = gPlugin.group03.ratioMode;
Item*& memoryStepMode = gPlugin.group03.memoryStepMode;
Item*& cpuCoreVoltage = gPlugin.group03.cpuCoreVoltage;
Item*& ratioRecordHigh = gPlugin.group03.ratioRecordHigh;
Item*& ratioRecordLow = gPlugin.group03.ratioRecordLow;
Item*& coreSelect = gPlugin.group03.coreSelect;
Item*& pmicSelect = gPlugin.group03.pmicSelect;
}  // namespace group03

namespace {

using namespace group03;

constexpr u32 S = ITEM_SETTING;
constexpr u32 H = ITEM_HIDDEN;
constexpr u32 BUILT = 0xFFFFFFFF;   // replaced by the class at construction
constexpr i32 BUILT_SIGNED = -1;

const RegistrationStep kOverclockSteps[] = {
    ITEM_STEP(ITEM_DESC(0x030600A0, nullptr, H, 3), ITEM_CLASS(DescriptorValueItem), nullptr),
    PRIVATE_STEP(0x0300FF37, ITEM_CLASS(AutoDetectVariableItem, 4, 71), &autoDetectFlags),
    PRIVATE_STEP(0x03FF0001, ITEM_CLASS(OcSettingsVariableItem, 1, 1044), &ratioMode),
    PRIVATE_STEP(0x03FF0020, ITEM_CLASS(OcSettingsVariableItem, 1, 2054), &memoryStepMode),

    // id, name, flags, defaultValue, minimum, step, count
    ITEM_STEP(ITEM_DESC(0x03010011, "BCLK Frequency", S, 64, 0xFE0EA600, 625, 353), ITEM_CLASS(BclkItem, 4, 1),
              nullptr),
    ITEM_STEP(ITEM_DESC(0x03060013, "APU Multiplier", S, BUILT_SIGNED, 100, 25, BUILT),
              ITEM_CLASS(CpuRatioItem, 4, 1049), nullptr),
    ITEM_STEP(ITEM_DESC(0x0306FF01, "APU Multiplier Sw Record High", 0), ITEM_CLASS(RatioRecordItem, 0x47, 0, 0xFF),
              &ratioRecordHigh),
    ITEM_STEP(ITEM_DESC(0x0306FF02, "APU Multiplier Sw Record Low", 0), ITEM_CLASS(RatioRecordItem, 0x48, 0, 0xFF),
              &ratioRecordLow),
    ITEM_STEP(ITEM_DESC(0x030600F0, "Core Select", H), ITEM_CLASS(CoreSelectItem), &coreSelect),
    ITEM_STEP(ITEM_DESC(0x03020012, "CPU Core Voltage", S, 0, BUILT, static_cast<i32>(BUILT), BUILT),
              ITEM_CLASS(EcVoltageItem, 2, 1976), &cpuCoreVoltage),
    ITEM_STEP(ITEM_DESC(0x03020015, "CPU SOC Voltage", S, 0, BUILT, static_cast<i32>(BUILT), BUILT),
              ITEM_CLASS(EcVoltageItem, 2, 1987), nullptr),
    ITEM_STEP(ITEM_DESC(0x03020032, "CPU VDDIO / MC Voltage", S, 110000, 0xFE01ADB0, 1000, 61),
              ITEM_CLASS(RegulatorOffsetItem, 2, 1989, 0, 0x26, 3), nullptr),
    ITEM_STEP(ITEM_DESC(0x03020033, "Misc Voltage", S, 50050, 0xFEFF3C7E, 650, 155),
              ITEM_CLASS(MiscVoltageItem, 2, 2034, 9), nullptr),
    ITEM_STEP(ITEM_DESC(0x0302004F, "Misc_ALW", S, 75000, 0xFE0124F8, 500, 31),
              ITEM_CLASS(RegulatorOffsetItem, 2, 1997, 0, 0x26, 2), nullptr),
    ITEM_STEP(ITEM_DESC(0x03020047, "1.8V PLL Voltage", S, 180000, 0xFE02BF20, 500, 37),
              ITEM_CLASS(RegulatorOffsetItem, 2, 2050, 0, 0x26, 1), nullptr),
    ITEM_STEP(ITEM_DESC(0x03020037, "Chipset 1.05V", S, 105000, 0xFE019A28, 500, 31),
              ITEM_CLASS(EcRailVoltageItem, 2, 2036, 2), nullptr),

    // Memory PMICs; the scale byte of minimum is 0: whole millivolts, kHz, mA.
    ITEM_STEP(ITEM_DESC(0x030E0010, "SPD HUB VLDO (1.8V)", S, 0, 1700, 100, 4), ITEM_CLASS(PmicFieldItem, 0x2B),
              nullptr),
    ITEM_STEP(ITEM_DESC(0x030E0014, "SPD HUB VDDIO (1.0V)", S, 0, 900, 100, 4), ITEM_CLASS(PmicFieldItem, 0x2B),
              nullptr),
    ITEM_STEP(ITEM_DESC(0x030E0016, "Memory VDD Voltage", S, 0, 800, 5, 128), ITEM_CLASS(PmicFieldItem, 0x21),
              nullptr),
    ITEM_STEP(ITEM_DESC(0x030E0017, "Memory VDDQ Voltage", S, 0, 800, 5, 128), ITEM_CLASS(PmicFieldItem, 0x25),
              nullptr),
    ITEM_STEP(ITEM_DESC(0x030E0018, "Memory VPP Voltage", S, 0, 1500, 5, 128), ITEM_CLASS(PmicFieldItem, 0x27),
              nullptr),
    ITEM_STEP(ITEM_DESC(0x030E0020, "Memory Voltage Switching Frequency", S, 0, 750, 250, 4),
              ITEM_CLASS(PmicFieldItem, 0x29), nullptr),
    ITEM_STEP(ITEM_DESC(0x030E0021, "Memory Voltage Switching Frequency", H, 0, 750, 250, 4),
              ITEM_CLASS(PmicFieldItem, 0x2A), nullptr),
    ITEM_STEP(ITEM_DESC(0x030E0023, "Memory Voltage Switching Frequency", H, 0, 750, 250, 4),
              ITEM_CLASS(PmicFieldItem, 0x2A), nullptr),
    ITEM_STEP(ITEM_DESC(0x030E0025, "Memory Current Capability", S, 0, 125, 125, 63),
              ITEM_CLASS(PmicFieldItem, 0x1C), nullptr),
    ITEM_STEP(ITEM_DESC(0x030E0019, "does pmic exist", H), ITEM_CLASS(PmicSelectItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x030E001A, "pmic select", H), ITEM_CLASS(PmicSelectItem), &pmicSelect),
};
static_assert(sizeof kOverclockSteps / sizeof kOverclockSteps[0] == 27, "group 03: 24 items and 3 private objects");

}  // namespace

const RegistrationChain kOverclockChain = MakeChain(kOverclockSteps);
