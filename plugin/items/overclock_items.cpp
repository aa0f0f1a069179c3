// Group 03 overclocking: the reference clock, the CPU ratio and its
// companions, the CPU, chipset and board voltages, then the memory PMIC rails.
// The three private field objects come right after the group header, before
// the items whose constructors read them.
#include "items/overclock_items.h"

#include "core/field_items.h"
#include "core/registration.h"
#include "core/state.h"
#include "items/clock_ratio_items.h"
#include "items/item_ids.h"
#include "items/pmic_items.h"
#include "items/voltage_items.h"

namespace tweaklink {

namespace group03 {
// Describes the overclocking group as one ordered table, where each step joins a descriptor seen
// by the host with an item class and its compile-time hardware constants. Steps with a keep
// address leave their item in a slot of gPlugin.group03, which is how the group's items can find
// one another. These names are references to those slots, not copies, so what a step stores is
// visible through the global state. Moving a step can therefore change which slots are filled when
// a later constructor runs.
Item*& autoDetectFlags = gPlugin.group03.autoDetectFlags;
// Filled by the private step for the one-byte field at offset 1044, ahead of the BCLK and
// multiplier items.
Item*& ratioMode = gPlugin.group03.ratioMode;
// Filled by the private step for the byte at offset 2054. The VDD and VDDQ rows are the two marked
// followsStepMode.
Item*& memoryStepMode = gPlugin.group03.memoryStepMode;
// Holds a visible item of the group, unlike the three slots above, whose objects are private
// steps.
Item*& cpuCoreVoltage = gPlugin.group03.cpuCoreVoltage;
// Item on CMOS index 0x47. It is registered after the multiplier item, so that item's constructor
// runs before this slot is filled.
Item*& ratioRecordHigh = gPlugin.group03.ratioRecordHigh;
// Companion of the slot above, on CMOS index 0x48; each of the two covers a whole byte.
Item*& ratioRecordLow = gPlugin.group03.ratioRecordLow;
Item*& coreSelect = gPlugin.group03.coreSelect;
// Filled by the very last step. The PMIC items above it are built earlier, so their constructors
// cannot count on it; it is there for use after registration.
Item*& pmicSelect = gPlugin.group03.pmicSelect;
}  // namespace group03

namespace {

using namespace group03;

// Marks unsigned descriptor fields, minimum and count, whose real value depends on what the
// constructor finds. It must not survive construction, or it would stand as a huge range.
constexpr u32 RANGE_BUILT = 0xFFFFFFFF;   // replaced by the class at construction
// The same marker for the signed fields, defaultValue and step. It is separate because 0xFFFFFFFF
// does not fit an i32 and would be rejected as a narrowing conversion inside braces.
constexpr i32 RANGE_BUILT_SIGNED = -1;

// The packed minimum words of the rows below, as the descriptors carry them.
static_assert(Hundredths(960000) == 0xFE0EA600 && Hundredths(110000) == 0xFE01ADB0 &&
                  Hundredths(-50050) == 0xFEFF3C7E && Hundredths(75000) == 0xFE0124F8 &&
                  Hundredths(180000) == 0xFE02BF20 && Hundredths(105000) == 0xFE019A28,
              "minimum words of group 03");

// The SMBus regulator of the offset rails; each row names its register.
constexpr u8 REGULATOR_CONTROLLER = 0;
// Shared by three rows that differ in the register: 3 for VDDIO / MC, 2 for Misc_ALW and 1 for the
// 1.8 V PLL.
constexpr u8 REGULATOR_ADDRESS = 0x26;

// CPU core and SOC ranges (1/100 mV): fixed from 800 mV, offset from -500 mV.
constexpr u32 EC_FIXED_MINIMUM = Hundredths(80000);
// The minus sign survives packing because the low 24 bits hold the number in two's complement, as
// the assertion above shows for -50050.
constexpr u32 EC_OFFSET_MINIMUM = Hundredths(-50000);
// Common to the core and SOC rows. Their fixed ranges differ in length, 151 and 101 values, so
// those counts stand in the rows themselves.
constexpr u32 EC_OFFSET_COUNT = 101;

// PMIC register fields, by register and bits.
constexpr PmicField PMIC_SPD_HUB_VLDO = {.reg = 0x2B, .shift = 6, .mask = 0x03};
// Shares register 0x2B with the field above. Masks are given before shifting: 0x03 moved by 6
// covers bits 6 and 7, by 1 bits 1 and 2. The fields do not overlap, but a write to one has to
// preserve the other.
constexpr PmicField PMIC_SPD_HUB_VDDIO = {.reg = 0x2B, .shift = 1, .mask = 0x03};
// Seven bits hold 128 codes, which is the count of the VDD row: 800 mV plus 127 steps of 5 mV ends
// at 1435 mV. Bit 0 lies outside the field.
constexpr PmicField PMIC_VDD = {.reg = 0x21, .shift = 1, .mask = 0x7F};
// Same layout and range as VDD in a register of its own, so the two rails can be set apart.
constexpr PmicField PMIC_VDDQ = {.reg = 0x25, .shift = 1, .mask = 0x7F};
// Same width again, but its row starts at 1500 mV, so the top code means 2135 mV.
constexpr PmicField PMIC_VPP = {.reg = 0x27, .shift = 1, .mask = 0x7F};
// Two bits give the four frequencies of the row, from 750 to 750 + 3 * 250 = 1500 kHz. The visible
// frequency item reads this field alone.
constexpr PmicField PMIC_FREQUENCY_29_HIGH = {.reg = 0x29, .shift = 4, .mask = 0x03};
// Bits 4 and 5 of register 0x2A; the next field uses bits 0 and 1 of the same register, so writing
// one must leave the other alone.
constexpr PmicField PMIC_FREQUENCY_2A_HIGH = {.reg = 0x2A, .shift = 4, .mask = 0x03};
// Written together with the two fields above. A hidden item reads it back, so a difference between
// the three can be noticed.
constexpr PmicField PMIC_FREQUENCY_2A_LOW = {.reg = 0x2A, .shift = 0, .mask = 0x03};
// Six bits from bit 2 up. With a bias of 1, index 0 is stored as 1 and index 62 as 63, which is
// why the row counts 63 values and not 64; they run from 125 to 7875 mA.
constexpr PmicField PMIC_CURRENT_1C = {.reg = 0x1C, .shift = 2, .mask = 0x3F};
// Laid out like the field above. The current capability item writes it but reads only register
// 0x1C.
constexpr PmicField PMIC_CURRENT_1E = {.reg = 0x1E, .shift = 2, .mask = 0x3F};
// Third target of the same write, so one setting reaches all three registers.
constexpr PmicField PMIC_CURRENT_1F = {.reg = 0x1F, .shift = 2, .mask = 0x3F};

// Memory PMIC rows; the scale byte of their minimum is 0: whole millivolts, kHz, mA.
constexpr PmicFieldRow PmicOne(PmicField field) { return {.read = field, .writes = 1, .write = {field}}; }

// Order matters: a step that keeps an item has to precede the constructors that read its slot. The
// last value of a fixed range is the minimum plus (count - 1) steps. Misc Voltage runs from -50050
// by 154 * 650 to +50050, that is 500.5 mV either way, and VDDIO / MC from 1100 mV by 60 steps of
// 10 mV to 1700 mV. Its extended count of 111 would reach 2200 mV. Rows with RANGE_BUILT get their
// range from their class. Voltages packed with Hundredths need steps in 1/100 mV, while the PMIC
// rows use whole units.
const RegistrationStep OVERCLOCK_STEPS[] = {
    {.descriptor = {.id = ID_OC_GROUP_HEADER, .flags = ITEM_HIDDEN, .defaultValue = 3},
     .item = ItemOf<DescriptorValueItem>()},
    {.kind = STEP_PRIVATE,
     .descriptor = {.id = ID_OC_AUTO_DETECT_FLAGS},
     .item = ItemOf<AutoDetectVariableItem, VariableField{.width = 4, .offset = 71}>(),
     .keep = &autoDetectFlags},
    {.kind = STEP_PRIVATE,
     .descriptor = {.id = ID_OC_RATIO_MODE},
     .item = ItemOf<OcSettingsVariableItem, VariableField{.width = 1, .offset = 1044}>(),
     .keep = &ratioMode},
    {.kind = STEP_PRIVATE,
     .descriptor = {.id = ID_OC_MEMORY_STEP_MODE},
     .item = ItemOf<OcSettingsVariableItem, VariableField{.width = 1, .offset = 2054}>(),
     .keep = &memoryStepMode},

    {.descriptor = {.id = ID_OC_BCLK_FREQUENCY, .name = "BCLK Frequency", .flags = ITEM_SETTING, .defaultValue = 64,
                    .minimum = Hundredths(960000), .step = 625, .count = 353},
     .item = ItemOf<BclkItem, VariableField{.width = 4, .offset = 1}>()},
    {.descriptor = {.id = ID_OC_APU_MULTIPLIER, .name = "APU Multiplier", .flags = ITEM_SETTING,
                    .defaultValue = RANGE_BUILT_SIGNED, .minimum = 100, .step = 25, .count = RANGE_BUILT},
     .item = ItemOf<CpuRatioItem, VariableField{.width = 4, .offset = 1049}>()},
    {.descriptor = {.id = ID_OC_RATIO_RECORD_HIGH, .name = "APU Multiplier Sw Record High"},
     .item = ItemOf<RatioRecordItem, CmosField{.index = 0x47, .shift = 0, .mask = 0xFF}>(),
     .keep = &ratioRecordHigh},
    {.descriptor = {.id = ID_OC_RATIO_RECORD_LOW, .name = "APU Multiplier Sw Record Low"},
     .item = ItemOf<RatioRecordItem, CmosField{.index = 0x48, .shift = 0, .mask = 0xFF}>(),
     .keep = &ratioRecordLow},
    {.descriptor = {.id = ID_OC_CORE_SELECT, .name = "Core Select", .flags = ITEM_HIDDEN},
     .item = ItemOf<CoreSelectItem>(),
     .keep = &coreSelect},
    {.descriptor = {.id = ID_OC_CPU_CORE_VOLTAGE, .name = "CPU Core Voltage", .flags = ITEM_SETTING,
                    .minimum = RANGE_BUILT,
                    .step = RANGE_BUILT_SIGNED, .count = RANGE_BUILT},
     .item = ItemOf<EcVoltageItem, EcVoltageRow{.width = 2, .offset = 1976, .rail = EC_RAIL_CPU_CORE,
                                                .fixedMinimum = EC_FIXED_MINIMUM, .fixedCount = 151,
                                                .offsetMinimum = EC_OFFSET_MINIMUM, .offsetCount = EC_OFFSET_COUNT}>(),
     .keep = &cpuCoreVoltage},
    {.descriptor = {.id = ID_OC_CPU_SOC_VOLTAGE, .name = "CPU SOC Voltage", .flags = ITEM_SETTING,
                    .minimum = RANGE_BUILT,
                    .step = RANGE_BUILT_SIGNED, .count = RANGE_BUILT},
     .item = ItemOf<EcVoltageItem, EcVoltageRow{.width = 2, .offset = 1987, .rail = EC_RAIL_SOC,
                                                .fixedMinimum = EC_FIXED_MINIMUM, .fixedCount = 101,
                                                .offsetMinimum = EC_OFFSET_MINIMUM, .offsetCount = EC_OFFSET_COUNT}>()},
    {.descriptor = {.id = ID_OC_VDDIO_MC_VOLTAGE, .name = "CPU VDDIO / MC Voltage", .flags = ITEM_SETTING,
                    .defaultValue = 110000, .minimum = Hundredths(110000), .step = 1000, .count = 61},
     .item = ItemOf<RegulatorOffsetItem, RegulatorOffsetRow{.width = 2, .offset = 1989,
                                                            .controller = REGULATOR_CONTROLLER,
                                                            .address = REGULATOR_ADDRESS, .reg = 3,
                                                            .extendedCount = 111}>()},
    {.descriptor = {.id = ID_OC_MISC_VOLTAGE, .name = "Misc Voltage", .flags = ITEM_SETTING, .defaultValue = 50050,
                    .minimum = Hundredths(-50050), .step = 650, .count = 155},
     .item = ItemOf<MiscVoltageItem, EcRailRow{.width = 2, .offset = 2034, .rail = 9}>()},
    {.descriptor = {.id = ID_OC_MISC_ALW, .name = "Misc_ALW", .flags = ITEM_SETTING, .defaultValue = 75000,
                    .minimum = Hundredths(75000), .step = 500, .count = 31},
     .item = ItemOf<RegulatorOffsetItem, RegulatorOffsetRow{.width = 2, .offset = 1997,
                                                            .controller = REGULATOR_CONTROLLER,
                                                            .address = REGULATOR_ADDRESS, .reg = 2}>()},
    {.descriptor = {.id = ID_OC_PLL_1V8_VOLTAGE, .name = "1.8V PLL Voltage", .flags = ITEM_SETTING,
                    .defaultValue = 180000, .minimum = Hundredths(180000), .step = 500, .count = 37},
     .item = ItemOf<RegulatorOffsetItem, RegulatorOffsetRow{.width = 2, .offset = 2050,
                                                            .controller = REGULATOR_CONTROLLER,
                                                            .address = REGULATOR_ADDRESS, .reg = 1}>()},
    {.descriptor = {.id = ID_OC_CHIPSET_1V05, .name = "Chipset 1.05V", .flags = ITEM_SETTING, .defaultValue = 105000,
                    .minimum = Hundredths(105000), .step = 500, .count = 31},
     .item = ItemOf<EcRailVoltageItem, EcRailRow{.width = 2, .offset = 2036, .rail = 2}>()},

    {.descriptor = {.id = ID_OC_SPD_HUB_VLDO, .name = "SPD HUB VLDO (1.8V)", .flags = ITEM_SETTING, .minimum = 1700,
                    .step = 100, .count = 4},
     .item = ItemOf<PmicFieldItem, PmicOne(PMIC_SPD_HUB_VLDO)>()},
    {.descriptor = {.id = ID_OC_SPD_HUB_VDDIO, .name = "SPD HUB VDDIO (1.0V)", .flags = ITEM_SETTING, .minimum = 900,
                    .step = 100, .count = 4},
     .item = ItemOf<PmicFieldItem, PmicOne(PMIC_SPD_HUB_VDDIO)>()},
    {.descriptor = {.id = ID_OC_MEMORY_VDD, .name = "Memory VDD Voltage", .flags = ITEM_SETTING, .minimum = 800,
                    .step = 5, .count = 128},
     .item = ItemOf<PmicFieldItem,
                    PmicFieldRow{.read = PMIC_VDD, .writes = 1, .write = {PMIC_VDD}, .followsStepMode = true}>()},
    {.descriptor = {.id = ID_OC_MEMORY_VDDQ, .name = "Memory VDDQ Voltage", .flags = ITEM_SETTING, .minimum = 800,
                    .step = 5, .count = 128},
     .item = ItemOf<PmicFieldItem,
                    PmicFieldRow{.read = PMIC_VDDQ, .writes = 1, .write = {PMIC_VDDQ}, .followsStepMode = true}>()},
    {.descriptor = {.id = ID_OC_MEMORY_VPP, .name = "Memory VPP Voltage", .flags = ITEM_SETTING, .minimum = 1500,
                    .step = 5, .count = 128},
     .item = ItemOf<PmicFieldItem, PmicOne(PMIC_VPP)>()},
    // Written to all three fields; the two hidden copies read the other two.
    {.descriptor = {.id = ID_OC_MEMORY_SWITCHING_FREQUENCY, .name = "Memory Voltage Switching Frequency",
                    .flags = ITEM_SETTING, .minimum = 750, .step = 250, .count = 4},
     .item = ItemOf<PmicFieldItem,
                    PmicFieldRow{.read = PMIC_FREQUENCY_29_HIGH, .writes = 3,
                                 .write = {PMIC_FREQUENCY_29_HIGH, PMIC_FREQUENCY_2A_HIGH, PMIC_FREQUENCY_2A_LOW}}>()},
    {.descriptor = {.id = ID_OC_MEMORY_SWITCHING_FREQUENCY_2, .name = "Memory Voltage Switching Frequency",
                    .flags = ITEM_HIDDEN, .minimum = 750, .step = 250, .count = 4},
     .item = ItemOf<PmicFieldItem, PmicFieldRow{.read = PMIC_FREQUENCY_2A_HIGH}>()},
    {.descriptor = {.id = ID_OC_MEMORY_SWITCHING_FREQUENCY_3, .name = "Memory Voltage Switching Frequency",
                    .flags = ITEM_HIDDEN, .minimum = 750, .step = 250, .count = 4},
     .item = ItemOf<PmicFieldItem, PmicFieldRow{.read = PMIC_FREQUENCY_2A_LOW}>()},
    // The register holds the capability index + 1.
    {.descriptor = {.id = ID_OC_MEMORY_CURRENT_CAPABILITY, .name = "Memory Current Capability", .flags = ITEM_SETTING,
                    .minimum = 125, .step = 125, .count = 63},
     .item = ItemOf<PmicFieldItem,
                    PmicFieldRow{.read = PMIC_CURRENT_1C, .bias = 1, .writes = 3,
                                 .write = {PMIC_CURRENT_1C, PMIC_CURRENT_1E, PMIC_CURRENT_1F}}>()},
    {.descriptor = {.id = ID_OC_PMIC_EXIST, .name = "does pmic exist", .flags = ITEM_HIDDEN},
     .item = ItemOf<PmicSelectItem, PmicSelectRow{.reportsPresence = true}>()},
    {.descriptor = {.id = ID_OC_PMIC_SELECT, .name = "pmic select", .flags = ITEM_HIDDEN},
     .item = ItemOf<PmicSelectItem, PmicSelectRow{.reportsPresence = false}>(),
     .keep = &pmicSelect},
};
// Stops the build when a step is added or dropped without a matching change here. The 24 items
// include the group header and the hidden ones; the three private objects are counted apart.
static_assert(sizeof OVERCLOCK_STEPS / sizeof OVERCLOCK_STEPS[0] == 27, "group 03: 24 items and 3 private objects");

}  // namespace

// Takes the steps in array order, private ones included, so the order rules of the table carry
// over to the chain.
const RegistrationChain OVERCLOCK_CHAIN = MakeChain(OVERCLOCK_STEPS);

}  // namespace tweaklink
