// Group 0E VRM: load-line calibration, switching frequency, spread spectrum,
// duty and phase control of the CPU and VDDSOC regulators, and "PCPU Value".
#include "items/vrm_items.h"

#include <cstring>

#include "base/runtime.h"
#include "core/registration.h"
#include "hw/acpi.h"
#include "hw/ec.h"
#include "hw/firmware_vars.h"
#include "hw/superio.h"
#include "items/item_ids.h"

namespace tweaklink {

namespace {

// The VRM command block is in bank 4 of the first EC (hw/ec.h), beside the
// voltage interface whose rail select and mode registers it shares.
constexpr u32 VRM_DATA_SIZE = EC_VRM_DATA_LAST - EC_VRM_DATA_FIRST + 1;

constexpr u8 HWM_INPUT_VOLTAGE = 0x00;   // the monitor's window register of the input rail

// Controller functions and the trigger bit that starts each.
constexpr u8 FN_LOAD_LINE = 0, FN_FREQUENCY = 2, FN_DUTY = 3, FN_PHASE = 4;
// Each trigger is 1 shifted left by its function number, for example function 4 gives 0x10. A
// layout has to name a matching pair, since SendRow takes the two values independently.
constexpr u8 TRIGGER_LOAD_LINE = 0x01, TRIGGER_FREQUENCY = 0x04, TRIGGER_DUTY = 0x08, TRIGGER_PHASE = 0x10;

// Splits a 16-bit word into two row bytes, low byte first: LO_HI(0xE50C) gives {0x0C, 0xE5}.
// Narrowing inside the braces compiles only for constants whose halves fit a byte, so a word above
// 0xFFFF is rejected.
#define LO_HI(w) {(w) & 0xFF, (w) >> 8}
// High byte first, as the frequency registers take it: HI_LO(2198), which is 0x0896, gives {0x08,
// 0x96}.
#define HI_LO(w) {(w) >> 8, (w) & 0xFF}

// Load-line block of registers 0x2A ... 0x4E. The firmware keeps four copies
// of it (AUTO; Levels 1-4; Levels 5-7; Level 8); they are identical.
constexpr u8 LOAD_LINE_BLOCK[37] = {130, 30, 130, 99, 120, 20, 100, 99, 40, 1,  135, 30, 150,
                                   34,  130, 30, 125, 131, 50, 1, 135, 65, 130, 131, 110, 50,
                                   95,  131, 50, 1,  0,   0,  0,   1,  94,  1,   7};
// Indexed like LOAD_LINE_OPTIONS: row 0 is AUTO and rows 1 to 8 are the levels, falling from 90 to
// 1. The values must stay distinct, because reading back identifies the option by this word alone.
constexpr VrmRow LOAD_LINE_ROWS[] = {{LO_HI(0)},  {LO_HI(90)}, {LO_HI(75)}, {LO_HI(56)}, {LO_HI(50)},
                                    {LO_HI(37)}, {LO_HI(26)}, {LO_HI(15)}, {LO_HI(1)}};

// Frequency words: 2198 + 25 x index for the CPU rail.
constexpr VrmRow CPU_FREQUENCY_ROWS[] = {{HI_LO(2198)}, {HI_LO(2223)}, {HI_LO(2248)}, {HI_LO(2273)},
                                        {HI_LO(2298)}, {HI_LO(2323)}, {HI_LO(2348)}, {HI_LO(2373)}};
// Steps of 50 rather than 25. Both tables fit 2048 + 5 x the setting described by the descriptor's
// minimum and step: 40 gives 2248 here, and 30 gives 2198 on the CPU rail.
constexpr VrmRow SOC_FREQUENCY_ROWS[] = {{HI_LO(2248)}, {HI_LO(2298)}, {HI_LO(2348)}, {HI_LO(2398)}};
constexpr u8 FREQUENCY_TRIM[] = {0x82, 0x87};  // registers 0x31, 0x32
// Frequency and spread spectrum share function 2 and its trigger; the value in register 0x2A tells
// the two commands apart, so each layout has to write its own selector.
constexpr u8 FREQUENCY_SELECT[] = {0};         // register 0x2A: switching frequency
constexpr u8 SPREAD_SELECT[] = {1};            // register 0x2A: spread spectrum
constexpr u8 SPREAD_SETUP[] = {1, 0x0A};       // registers 0x2D, 0x2E

// In registers 0x2F and 0x30 "Off" is held as 0x0C, 0xE5.
constexpr VrmRow SPREAD_ROWS[] = {{LO_HI(0x0000)} /* On */, {LO_HI(0xE50C)} /* Off */};
// The rows differ only in their eighth byte, register 0x31, but all eight are written and
// compared, so any other nonzero byte makes the read-back match neither row.
constexpr VrmRow DUTY_ROWS[] = {{{0, 0, 0, 0, 0, 0, 0, 1}} /* K.Scan */, {{0, 0, 0, 0, 0, 0, 0, 0}} /* Extreme */};
// Written to registers 0x2B to 0x2E, the same four that CPU_MANUAL_ROWS uses. No row here equals a
// manual row, which lets get() tell the two items' settings apart.
constexpr VrmRow CPU_PHASE_ROWS[] = {{{0x00, 0xC0, 0x00, 0x07}} /* Standard */, {{0, 0, 0, 0}} /* Extreme */};
constexpr VrmRow CPU_MANUAL_ROWS[] = {{{0x00, 0x00, 0x00, 0xE7}},
                                     {{0x00, 0x00, 0x01, 0x07}},
                                     {{0x00, 0x00, 0x01, 0x27}},
                                     {{0x00, 0x00, 0x01, 0x47}}};
// Five bytes, one more than the manual rows of this rail, so a phase command also clears register
// 0x2F while a manual command leaves it as it was.
constexpr VrmRow SOC_PHASE_ROWS[] = {{{0, 0, 0, 0x03, 0}} /* Standard */, {{0, 0, 0, 0, 0}} /* Extreme */};
constexpr VrmRow SOC_MANUAL_ROWS[] = {{{0, 0, 0, 0x0D}}, {{0, 0, 0, 0x06}}, {{0, 0, 0, 0x05}}, {{0, 0, 0, 0x02}}};

// Taking the array by reference keeps its full type; a by-value parameter would decay to a pointer
// and give a wrong count. The result is a u8, so a table may have at most 255 rows.
constexpr u8 CountOf(const auto& array) { return static_cast<u8>(sizeof array / sizeof array[0]); }

// Phase-control indexes with no row of their own: 2 "Power Phase Response"
// takes effect through the rail's "Manual Adjustment" item (whose rows make
// this item read 3), and 3 stands for that state. Neither is written here.
constexpr u8 PHASE_POWER_RESPONSE = 2;

void WriteRun(EcSession& ec, const RegisterRun& run) {
    for (u8 i = 0; i < run.count; ++i) ec.Write(static_cast<u8>(run.first + i), run.bytes[i]);
}

// Regulation mode refresh after load-line and phase commands: the controller
// re-reads register 3, and a rail left in mode 3 is put to offset mode with a
// zero offset.
void RefreshRegulationMode(EcSession& ec) {
    u8 mode = ec.Read(EC_VOLTAGE_MODE) & 0x0F;
    u8 high = ec.Read(EC_VOLTAGE_MODE_SET) & 0xF0;
    if (mode == 1) high |= 1;
    if (mode == 2) high |= 2;
    if (mode == 3) {
        high |= 2;
        ec.Write(EC_VOLTAGE_OFFSET_HIGH, 0);
        ec.Write(EC_VOLTAGE_OFFSET_LOW, 0);
    }
    ec.Write(EC_VOLTAGE_MODE_SET, high);
}

// How a controller sequence of a VRM item ended.
enum VrmSequence : u8 {
    VRM_SEQUENCE_DONE,
    VRM_SEQUENCE_NO_LOCK,     // nothing was sent
    VRM_SEQUENCE_CUT_SHORT,   // a wait ran out on the way
};

VrmSequence EndOf(EcSession& ec) {
    if (!ec.held()) return VRM_SEQUENCE_NO_LOCK;
    return ec.Close() ? VRM_SEQUENCE_DONE : VRM_SEQUENCE_CUT_SHORT;
}

// Writes one row as a complete controller command, under the global lock.
VrmSequence SendRow(const VrmItemLayout& layout, const VrmRow& row) {
    EcSession ec(EC_FIRST, EC_VOLTAGE_BANK, GLOBAL_LOCK_TRIES);
    if (!ec.held()) return VRM_SEQUENCE_NO_LOCK;
    ec.Write(EC_VOLTAGE_RAIL, layout.rail);
    ec.Write(EC_VRM_FUNCTION, layout.function);
    for (const RegisterRun& run : layout.before) WriteRun(ec, run);
    for (u8 i = 0; i < layout.rowLength; ++i) ec.Write(static_cast<u8>(layout.rowFirst + i), row.bytes[i]);
    for (const RegisterRun& run : layout.after) WriteRun(ec, run);
    ec.Write(EC_VRM_TRIGGER, ec.Read(EC_VRM_PENDING) | layout.trigger);
    if (layout.modeRefresh) RefreshRegulationMode(ec);
    return EndOf(ec);
}

// Reads the item's registers back into `data` (indexed from EC_VRM_DATA_FIRST).
VrmSequence ReadBack(const VrmItemLayout& layout, u8 data[VRM_DATA_SIZE]) {
    EcSession ec(EC_FIRST, EC_VOLTAGE_BANK, GLOBAL_LOCK_TRIES);
    if (!ec.held()) return VRM_SEQUENCE_NO_LOCK;
    ec.Write(EC_VOLTAGE_RAIL, layout.rail);
    ec.Write(EC_VRM_FUNCTION, layout.function);
    for (u8 i = 0; i < layout.readCount; ++i) {
        u8 reg = static_cast<u8>(layout.readFirst + i);
        data[reg - EC_VRM_DATA_FIRST] = ec.Read(reg);
    }
    return EndOf(ec);
}

bool RowHeld(const u8 data[VRM_DATA_SIZE], u8 first, u8 length, const VrmRow& row) {
    return std::memcmp(data + (first - EC_VRM_DATA_FIRST), row.bytes, length) == 0;
}

// Index of the first row the controller holds, or -1.
i32 MatchRow(const u8 data[VRM_DATA_SIZE], u8 first, u8 length, const VrmRow* rows, u8 count) {
    // The first match wins, so rows of one table must differ within the compared length. A count
    // of 0 gives -1.
    for (u8 i = 0; i < count; ++i)
        if (RowHeld(data, first, length, rows[i])) return i;
    return -1;
}

}  // namespace

// The layout is kept by reference, not copied, so the object passed in must outlive the item.
VrmControlItem::VrmControlItem(const ItemDescriptor& descriptor, const VrmItemLayout& itemLayout)
    : Item(descriptor), layout(itemLayout) {
    // Only the switching-mode items read the firmware variable; the others take their state from
    // the controller at each get().
    if (layout.kind != VRM_SWITCHING_MODE) return;
    u8 mode = static_cast<u8>(GetVariableField(OC_SETTINGS_VARIABLE, &OC_SETTINGS_GUID, layout.modeOffset, 1));
    (layout.rail == 0 ? cpuSwitchingMode : socSwitchingMode) = mode;
}

void VrmControlItem::set(ItemRequest* request) {
    request->status = STS_OK;
    u8 index = static_cast<u8>(request->value);
    if (layout.kind == VRM_SWITCHING_MODE) {
        (layout.rail == 0 ? cpuSwitchingMode : socSwitchingMode) = index ? 1 : 0;
        return;
    }
    if (layout.kind == VRM_PHASE && index >= PHASE_POWER_RESPONSE) return;
    if (index >= layout.rowCount) return;
    if (SendRow(layout, layout.rows[index]) == VRM_SEQUENCE_CUT_SHORT) request->status = STS_FAILED;
}

void VrmControlItem::get(ItemRequest* request) {
    i32 answer = 0;
    if (layout.kind == VRM_SWITCHING_MODE) {
        answer = layout.rail == 0 ? cpuSwitchingMode : socSwitchingMode;
    } else {
        u8 data[VRM_DATA_SIZE] = {};
        const VrmSequence read = ReadBack(layout, data);
        if (read == VRM_SEQUENCE_CUT_SHORT) {
            request->status = STS_FAILED;
            return;
        }
        if (read == VRM_SEQUENCE_DONE) {
            i32 match = MatchRow(data, layout.rowFirst, layout.rowLength, layout.rows, layout.rowCount);
            answer = match >= 0 ? match : layout.noMatch;
            if (layout.kind == VRM_PHASE) {
                // A held "Manual Adjustment" row means phase response; on the
                // SOC rail the register after the row must be clear as well.
                constexpr u8 MANUAL_LENGTH = 4;
                bool restClear = true;
                for (u8 r = layout.rowFirst + MANUAL_LENGTH; r < layout.readFirst + layout.readCount; ++r)
                    restClear = restClear && data[r - EC_VRM_DATA_FIRST] == 0;
                if (restClear && MatchRow(data, layout.rowFirst, MANUAL_LENGTH, layout.manualRows, layout.manualCount) >= 0)
                    answer = 3;
            }
        }
    }
    request->value = answer;
    request->status = STS_OK;
}

void C_EC_VRM_IPV_VALUE::get(ItemRequest* request) {
    Trace("C_EC_VRM_IPV_VALUE::GetItem start\n");
    // Without the lock the status stays unset; the dispatcher answers it.
    GlobalLockScope lock(GLOBAL_LOCK_TRIES);
    if (!lock.held()) return;
    u32 current;
    {
        EcSession ec(lock, EC_FIRST, EC_VOLTAGE_BANK);
        ec.Write(EC_VOLTAGE_RAIL, 0);
        current = ec.Read(EC_VRM_INPUT_CURRENT);
        if (!ec.Close()) {
            request->status = STS_FAILED;
            return;
        }
    }
    Trace("bCurrent = %d\n", current);
    u32 voltage = HwmWindowRead(HWM_INPUT_VOLTAGE) * 8u;
    Trace("nVoltage = %d\n", voltage);
    u32 power = current * voltage;
    Trace("nPower = %d\n", power);
    request->value = static_cast<i32>(power);
    request->status = STS_OK;
}

namespace {

const char* const LOAD_LINE_OPTIONS[] = {"AUTO",    "Level 1", "Level 2", "Level 3", "Level 4",
                                        "Level 5", "Level 6", "Level 7", "Level 8"};
const char* const AUTO_MANUAL_OPTIONS[] = {"Auto", "Manual"};
const char* const ON_OFF_OPTIONS[] = {"On", "Off"};
const char* const DUTY_OPTIONS[] = {"K.Scan", "Extreme"};
// Indexes 0 and 1 have rows in both rails' phase tables. The list is shared, so reordering it
// would require both tables to change.
const char* const PHASE_OPTIONS[] = {"Standard", "Extreme", "Power Phase Response"};
// Shared by both rails, whose manual tables must each keep four rows in this order. These items
// write the same function and registers as phase control, so the later of the two commands decides
// what both read back.
const char* const MANUAL_OPTIONS[] = {"Ultra Fast", "Fast", "Medium", "Regular"};

// The CPU rail's "Manual Adjustment" reads 0x2F too and ignores it.
const RegistrationStep VRM_STEPS[] = {
    {.descriptor = {.id = ID_VRM_GROUP_HEADER, .flags = ITEM_HIDDEN, .defaultValue = 3},
     .item = ItemOf<DescriptorValueItem>()},
    {.descriptor = {.id = ID_VRM_CPU_LOAD_LINE, .name = "CPU Load-line Calibration", .count = 9,
                    .options = LOAD_LINE_OPTIONS},
     .item = ItemOf<VrmControlItem,
                    VrmItemLayout{.function = FN_LOAD_LINE, .trigger = TRIGGER_LOAD_LINE, .modeRefresh = true,
                                  .before = {{0x2A, 37, LOAD_LINE_BLOCK}}, .rowFirst = 0x4F, .rowLength = 2,
                                  .rows = LOAD_LINE_ROWS, .rowCount = CountOf(LOAD_LINE_ROWS), .readFirst = 0x4F,
                                  .readCount = 2}>()},
    {.descriptor = {.id = ID_VRM_CPU_SWITCHING_FREQUENCY, .name = "CPU VRM Switching Frequency", .count = 2,
                    .options = AUTO_MANUAL_OPTIONS},
     .item = ItemOf<VrmControlItem, VrmItemLayout{.kind = VRM_SWITCHING_MODE, .modeOffset = 2339}>()},
    {.descriptor = {.id = ID_VRM_CPU_FIXED_SWITCHING_FREQUENCY, .name = "Fixed CPU Switching Frequency",
                    .flags = ITEM_SETTING, .minimum = 30, .step = 5, .count = 8},
     .item = ItemOf<VrmControlItem,
                    VrmItemLayout{.function = FN_FREQUENCY, .trigger = TRIGGER_FREQUENCY,
                                  .before = {{0x31, 2, FREQUENCY_TRIM}, {0x2A, 1, FREQUENCY_SELECT}},
                                  .rowFirst = 0x2B, .rowLength = 2, .rows = CPU_FREQUENCY_ROWS,
                                  .rowCount = CountOf(CPU_FREQUENCY_ROWS), .readFirst = 0x2B, .readCount = 2}>()},
    {.descriptor = {.id = ID_VRM_SPREAD_SPECTRUM, .name = "VRM Spread Spectrum", .count = 2, .options = ON_OFF_OPTIONS},
     .item = ItemOf<VrmControlItem,
                    VrmItemLayout{.function = FN_FREQUENCY, .trigger = TRIGGER_FREQUENCY,
                                  .before = {{0x2A, 1, SPREAD_SELECT}, {0x2D, 2, SPREAD_SETUP}}, .rowFirst = 0x2F,
                                  .rowLength = 2, .rows = SPREAD_ROWS, .rowCount = CountOf(SPREAD_ROWS),
                                  .readFirst = 0x2F, .readCount = 2}>()},
    {.descriptor = {.id = ID_VRM_CPU_POWER_DUTY, .name = "CPU Power Duty Control", .count = 2, .options = DUTY_OPTIONS},
     .item = ItemOf<VrmControlItem,
                    VrmItemLayout{.function = FN_DUTY, .trigger = TRIGGER_DUTY, .rowFirst = 0x2A, .rowLength = 8,
                                  .rows = DUTY_ROWS, .rowCount = CountOf(DUTY_ROWS), .readFirst = 0x2A,
                                  .readCount = 8}>()},
    {.descriptor = {.id = ID_VRM_CPU_PHASE_CONTROL, .name = "CPU Power Phase Control", .count = 3,
                    .options = PHASE_OPTIONS},
     .item = ItemOf<VrmControlItem,
                    VrmItemLayout{.kind = VRM_PHASE, .function = FN_PHASE, .trigger = TRIGGER_PHASE,
                                  .modeRefresh = true, .rowFirst = 0x2B, .rowLength = 4, .rows = CPU_PHASE_ROWS,
                                  .rowCount = CountOf(CPU_PHASE_ROWS), .readFirst = 0x2B, .readCount = 4,
                                  .manualRows = CPU_MANUAL_ROWS, .manualCount = CountOf(CPU_MANUAL_ROWS)}>()},
    {.descriptor = {.id = ID_VRM_CPU_MANUAL_ADJUSTMENT, .name = "Manual Adjustment", .count = 4,
                    .options = MANUAL_OPTIONS},
     .item = ItemOf<VrmControlItem,
                    VrmItemLayout{.function = FN_PHASE, .trigger = TRIGGER_PHASE, .modeRefresh = true,
                                  .rowFirst = 0x2B, .rowLength = 4, .rows = CPU_MANUAL_ROWS,
                                  .rowCount = CountOf(CPU_MANUAL_ROWS), .readFirst = 0x2B, .readCount = 5,
                                  .noMatch = 1}>()},
    {.descriptor = {.id = ID_VRM_SOC_SWITCHING_FREQUENCY, .name = "VDDSOC Switching Frequency", .count = 2,
                    .options = AUTO_MANUAL_OPTIONS},
     .item = ItemOf<VrmControlItem, VrmItemLayout{.kind = VRM_SWITCHING_MODE, .rail = 1, .modeOffset = 2351}>()},
    {.descriptor = {.id = ID_VRM_SOC_FIXED_SWITCHING_FREQUENCY, .name = "Fixed VDDSOC Switching Frequency",
                    .flags = ITEM_SETTING, .minimum = 40, .step = 10, .count = 4},
     .item = ItemOf<VrmControlItem,
                    VrmItemLayout{.rail = 1, .function = FN_FREQUENCY, .trigger = TRIGGER_FREQUENCY,
                                  .before = {{0x2A, 1, FREQUENCY_SELECT}}, .after = {{0x31, 2, FREQUENCY_TRIM}},
                                  .rowFirst = 0x2B, .rowLength = 2, .rows = SOC_FREQUENCY_ROWS,
                                  .rowCount = CountOf(SOC_FREQUENCY_ROWS), .readFirst = 0x2B, .readCount = 2}>()},
    {.descriptor = {.id = ID_VRM_SOC_PHASE_CONTROL, .name = "VDDSOC Power Phase Control", .count = 3,
                    .options = PHASE_OPTIONS},
     .item = ItemOf<VrmControlItem,
                    VrmItemLayout{.kind = VRM_PHASE, .rail = 1, .function = FN_PHASE, .trigger = TRIGGER_PHASE,
                                  .modeRefresh = true, .rowFirst = 0x2B, .rowLength = 5, .rows = SOC_PHASE_ROWS,
                                  .rowCount = CountOf(SOC_PHASE_ROWS), .readFirst = 0x2B, .readCount = 5,
                                  .manualRows = SOC_MANUAL_ROWS, .manualCount = CountOf(SOC_MANUAL_ROWS)}>()},
    {.descriptor = {.id = ID_VRM_SOC_MANUAL_ADJUSTMENT, .name = "Manual Adjustment", .count = 4,
                    .options = MANUAL_OPTIONS},
     .item = ItemOf<VrmControlItem,
                    VrmItemLayout{.rail = 1, .function = FN_PHASE, .trigger = TRIGGER_PHASE, .modeRefresh = true,
                                  .rowFirst = 0x2B, .rowLength = 4, .rows = SOC_MANUAL_ROWS,
                                  .rowCount = CountOf(SOC_MANUAL_ROWS), .readFirst = 0x2B, .readCount = 4,
                                  .noMatch = 1}>()},
    {.descriptor = {.id = ID_VRM_PCPU_VALUE, .name = "PCPU Value"}, .item = ItemOf<C_EC_VRM_IPV_VALUE>()},
};

}  // namespace

// The step table is local to this source file; this chain is built from all thirteen entries, the
// hidden group header first.
const RegistrationChain VRM_CHAIN = MakeChain(VRM_STEPS);

}  // namespace tweaklink
