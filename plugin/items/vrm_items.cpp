// Group 0E VRM: load-line calibration, switching frequency, spread spectrum,
// duty and phase control of the CPU and VDDSOC regulators, and "PCPU Value".
#include "items/vrm_items.h"

#include <cstring>

#include "core/registration.h"
#include "core/runtime.h"
#include "hw/acpi.h"
#include "hw/driver.h"
#include "hw/ec.h"
#include "hw/firmware_vars.h"

namespace {

// VRM command block of the first EC, bank 4.
constexpr u8 EC_BANK_SELECT = 0xFF;
constexpr u8 EC_VRM_BANK = 4;
constexpr u8 VRM_RAIL = 0x02;          // 0 CPU core, 1 SOC
constexpr u8 VRM_MODE = 0x03;          // low nibble: regulation mode to use
constexpr u8 VRM_MODE_STATE = 0x05;    // low nibble: the rail's current regulation mode
constexpr u8 VRM_OFFSET_HIGH = 0x09;
constexpr u8 VRM_OFFSET_LOW = 0x0A;
constexpr u8 VRM_INPUT_CURRENT = 0x1A; // with rail 0
constexpr u8 VRM_TRIGGER = 0x25;       // written: pending bits plus the function's bit
constexpr u8 VRM_PENDING = 0x27;       // read: functions still pending
constexpr u8 VRM_FUNCTION = 0x29;
constexpr u8 VRM_DATA_FIRST = 0x2A;    // function data 0x2A ... 0x50
constexpr u8 VRM_DATA_LAST = 0x50;
constexpr u32 VRM_DATA_SIZE = VRM_DATA_LAST - VRM_DATA_FIRST + 1;

constexpr u32 LOCK_TRIES = 3000;
constexpr u16 HWM_INPUT_VOLTAGE_PORT = 0xA00;

// Controller functions and the trigger bit that starts each.
constexpr u8 FN_LOAD_LINE = 0, FN_FREQUENCY = 2, FN_DUTY = 3, FN_PHASE = 4;
constexpr u8 TRIGGER_LOAD_LINE = 0x01, TRIGGER_FREQUENCY = 0x04, TRIGGER_DUTY = 0x08, TRIGGER_PHASE = 0x10;

// A run of consecutive registers written with constant bytes.
struct RegisterRun {
    u8 first;
    u8 count;
    const u8* bytes;
};

// A row of raw controller bytes, in register order from the item's first row
// register.
struct VrmRow {
    u8 bytes[8];
};

#define LO_HI(w) {(w) & 0xFF, (w) >> 8}
#define HI_LO(w) {(w) >> 8, (w) & 0xFF}

enum VrmKind : u8 {
    VRM_ROWS,            // a setting written and read back as a row of the table
    VRM_PHASE,           // phase control: its rows, and 3 while a manual row is held
    VRM_SWITCHING_MODE,  // kept in memory only
};

// Load-line block of registers 0x2A ... 0x4E. The firmware keeps four copies
// of it (AUTO; Levels 1-4; Levels 5-7; Level 8); they are identical.
constexpr u8 kLoadLineBlock[37] = {130, 30, 130, 99, 120, 20, 100, 99, 40, 1,  135, 30, 150,
                                   34,  130, 30, 125, 131, 50, 1, 135, 65, 130, 131, 110, 50,
                                   95,  131, 50, 1,  0,   0,  0,   1,  94,  1,   7};
constexpr VrmRow kLoadLineRows[] = {{LO_HI(0)},  {LO_HI(90)}, {LO_HI(75)}, {LO_HI(56)}, {LO_HI(50)},
                                    {LO_HI(37)}, {LO_HI(26)}, {LO_HI(15)}, {LO_HI(1)}};

// Frequency words: 2198 + 25 x index for the CPU rail.
constexpr VrmRow kCpuFrequencyRows[] = {{HI_LO(2198)}, {HI_LO(2223)}, {HI_LO(2248)}, {HI_LO(2273)},
                                        {HI_LO(2298)}, {HI_LO(2323)}, {HI_LO(2348)}, {HI_LO(2373)}};
constexpr VrmRow kSocFrequencyRows[] = {{HI_LO(2248)}, {HI_LO(2298)}, {HI_LO(2348)}, {HI_LO(2398)}};
constexpr u8 kFrequencyTrim[] = {0x82, 0x87};  // registers 0x31, 0x32
constexpr u8 kFrequencySelect[] = {0};         // register 0x2A: switching frequency
constexpr u8 kSpreadSelect[] = {1};            // register 0x2A: spread spectrum
constexpr u8 kSpreadSetup[] = {1, 0x0A};       // registers 0x2D, 0x2E

constexpr VrmRow kSpreadRows[] = {{LO_HI(0x0000)} /* On */, {LO_HI(0xE50C)} /* Off */};
constexpr VrmRow kDutyRows[] = {{{0, 0, 0, 0, 0, 0, 0, 1}} /* K.Scan */, {{0, 0, 0, 0, 0, 0, 0, 0}} /* Extreme */};
constexpr VrmRow kCpuPhaseRows[] = {{{0x00, 0xC0, 0x00, 0x07}} /* Standard */, {{0, 0, 0, 0}} /* Extreme */};
constexpr VrmRow kCpuManualRows[] = {{{0x00, 0x00, 0x00, 0xE7}},
                                     {{0x00, 0x00, 0x01, 0x07}},
                                     {{0x00, 0x00, 0x01, 0x27}},
                                     {{0x00, 0x00, 0x01, 0x47}}};
constexpr VrmRow kSocPhaseRows[] = {{{0, 0, 0, 0x03, 0}} /* Standard */, {{0, 0, 0, 0, 0}} /* Extreme */};
constexpr VrmRow kSocManualRows[] = {{{0, 0, 0, 0x0D}}, {{0, 0, 0, 0x06}}, {{0, 0, 0, 0x05}}, {{0, 0, 0, 0x02}}};

constexpr u32 COUNT_OF(const auto& array) { return sizeof array / sizeof array[0]; }

struct VrmItemLayout {
    u32 id;
    VrmKind kind;
    u8 rail;
    u8 function;
    u8 trigger;
    bool modeRefresh;            // rewrite the regulation mode after the command
    RegisterRun before[3];       // constant registers written before the row
    RegisterRun after[1];        // constant registers written after the row
    u8 rowFirst;                 // first register of a row
    u8 rowLength;
    const VrmRow* rows;
    u8 rowCount;
    u8 readFirst;                // registers read back
    u8 readCount;
    u8 noMatch;                  // answer when the controller holds no row
    const VrmRow* manualRows;    // phase control: rows of the rail's "Manual Adjustment"
    u8 manualCount;
    u32 modeOffset;              // switching mode: OC settings field read at load
};

constexpr u32 NO_FIELD = 0;

// One line per item, in chain order.
constexpr VrmItemLayout kVrmItems[] = {
    // "CPU Load-line Calibration"
    {0x0E080020, VRM_ROWS, 0, FN_LOAD_LINE, TRIGGER_LOAD_LINE, true, {{0x2A, 37, kLoadLineBlock}}, {}, 0x4F, 2,
     kLoadLineRows, COUNT_OF(kLoadLineRows), 0x4F, 2, 0, nullptr, 0, NO_FIELD},
    // "CPU VRM Switching Frequency": OC settings byte 2339 at load
    {0x0E070022, VRM_SWITCHING_MODE, 0, 0, 0, false, {}, {}, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, 2339},
    // "Fixed CPU Switching Frequency"
    {0x0E010025, VRM_ROWS, 0, FN_FREQUENCY, TRIGGER_FREQUENCY, false,
     {{0x31, 2, kFrequencyTrim}, {0x2A, 1, kFrequencySelect}}, {}, 0x2B, 2, kCpuFrequencyRows,
     COUNT_OF(kCpuFrequencyRows), 0x2B, 2, 0, nullptr, 0, NO_FIELD},
    // "VRM Spread Spectrum"
    {0x0E070023, VRM_ROWS, 0, FN_FREQUENCY, TRIGGER_FREQUENCY, false,
     {{0x2A, 1, kSpreadSelect}, {0x2D, 2, kSpreadSetup}}, {}, 0x2F, 2, kSpreadRows, COUNT_OF(kSpreadRows), 0x2F, 2,
     0, nullptr, 0, NO_FIELD},
    // "CPU Power Duty Control"
    {0x0E080024, VRM_ROWS, 0, FN_DUTY, TRIGGER_DUTY, false, {}, {}, 0x2A, 8, kDutyRows, COUNT_OF(kDutyRows), 0x2A, 8,
     0, nullptr, 0, NO_FIELD},
    // "CPU Power Phase Control"
    {0x0E080026, VRM_PHASE, 0, FN_PHASE, TRIGGER_PHASE, true, {}, {}, 0x2B, 4, kCpuPhaseRows,
     COUNT_OF(kCpuPhaseRows), 0x2B, 4, 0, kCpuManualRows, COUNT_OF(kCpuManualRows), NO_FIELD},
    // "Manual Adjustment" of the CPU rail (reads 0x2F too and ignores it)
    {0x0E080027, VRM_ROWS, 0, FN_PHASE, TRIGGER_PHASE, true, {}, {}, 0x2B, 4, kCpuManualRows,
     COUNT_OF(kCpuManualRows), 0x2B, 5, 1, nullptr, 0, NO_FIELD},
    // "VDDSOC Switching Frequency": OC settings byte 2351 at load
    {0x0E070082, VRM_SWITCHING_MODE, 1, 0, 0, false, {}, {}, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, 2351},
    // "Fixed VDDSOC Switching Frequency"
    {0x0E010085, VRM_ROWS, 1, FN_FREQUENCY, TRIGGER_FREQUENCY, false, {{0x2A, 1, kFrequencySelect}},
     {{0x31, 2, kFrequencyTrim}}, 0x2B, 2, kSocFrequencyRows, COUNT_OF(kSocFrequencyRows), 0x2B, 2, 0, nullptr, 0,
     NO_FIELD},
    // "VDDSOC Power Phase Control"
    {0x0E080086, VRM_PHASE, 1, FN_PHASE, TRIGGER_PHASE, true, {}, {}, 0x2B, 5, kSocPhaseRows,
     COUNT_OF(kSocPhaseRows), 0x2B, 5, 0, kSocManualRows, COUNT_OF(kSocManualRows), NO_FIELD},
    // "Manual Adjustment" of the SOC rail
    {0x0E080087, VRM_ROWS, 1, FN_PHASE, TRIGGER_PHASE, true, {}, {}, 0x2B, 4, kSocManualRows,
     COUNT_OF(kSocManualRows), 0x2B, 4, 1, nullptr, 0, NO_FIELD},
};

// Phase-control indexes with no row of their own: 2 "Power Phase Response"
// takes effect through the rail's "Manual Adjustment" item (whose rows make
// this item read 3), and 3 stands for that state. Neither is written here.
constexpr u8 PHASE_POWER_RESPONSE = 2;

const VrmItemLayout* FindLayout(u32 id) {
    for (const VrmItemLayout& layout : kVrmItems)
        if (layout.id == id) return &layout;
    return nullptr;
}

void WriteRun(const RegisterRun& run) {
    for (u8 i = 0; i < run.count; ++i) EcWrite(static_cast<u8>(run.first + i), run.bytes[i]);
}

// Regulation mode refresh after load-line and phase commands: the controller
// re-reads register 3, and a rail left in mode 3 is put to offset mode with a
// zero offset.
void RefreshRegulationMode() {
    u8 mode = EcRead(VRM_MODE_STATE) & 0x0F;
    u8 high = EcRead(VRM_MODE) & 0xF0;
    if (mode == 1) high |= 1;
    if (mode == 2) high |= 2;
    if (mode == 3) {
        high |= 2;
        EcWrite(VRM_OFFSET_HIGH, 0);
        EcWrite(VRM_OFFSET_LOW, 0);
    }
    EcWrite(VRM_MODE, high);
}

// Writes one row as a complete controller command, under the global lock.
void SendRow(const VrmItemLayout& layout, const VrmRow& row) {
    if (!AcquireGlobalLock(LOCK_TRIES)) return;
    EcWrite(EC_BANK_SELECT, EC_VRM_BANK);
    EcWrite(VRM_RAIL, layout.rail);
    EcWrite(VRM_FUNCTION, layout.function);
    for (const RegisterRun& run : layout.before) WriteRun(run);
    for (u8 i = 0; i < layout.rowLength; ++i) EcWrite(static_cast<u8>(layout.rowFirst + i), row.bytes[i]);
    for (const RegisterRun& run : layout.after) WriteRun(run);
    EcWrite(VRM_TRIGGER, EcRead(VRM_PENDING) | layout.trigger);
    if (layout.modeRefresh) RefreshRegulationMode();
    EcWrite(EC_BANK_SELECT, 0);
    ReleaseGlobalLock();
}

// Reads the item's registers back into `data` (indexed from VRM_DATA_FIRST).
bool ReadBack(const VrmItemLayout& layout, u8 data[VRM_DATA_SIZE]) {
    if (!AcquireGlobalLock(LOCK_TRIES)) return false;
    EcWrite(EC_BANK_SELECT, EC_VRM_BANK);
    EcWrite(VRM_RAIL, layout.rail);
    EcWrite(VRM_FUNCTION, layout.function);
    for (u8 i = 0; i < layout.readCount; ++i) {
        u8 reg = static_cast<u8>(layout.readFirst + i);
        data[reg - VRM_DATA_FIRST] = EcRead(reg);
    }
    EcWrite(EC_BANK_SELECT, 0);
    ReleaseGlobalLock();
    return true;
}

bool RowHeld(const u8 data[VRM_DATA_SIZE], u8 first, u8 length, const VrmRow& row) {
    return std::memcmp(data + (first - VRM_DATA_FIRST), row.bytes, length) == 0;
}

// Index of the first row the controller holds, or -1.
i32 MatchRow(const u8 data[VRM_DATA_SIZE], u8 first, u8 length, const VrmRow* rows, u8 count) {
    for (u8 i = 0; i < count; ++i)
        if (RowHeld(data, first, length, rows[i])) return i;
    return -1;
}

}  // namespace

VrmControlItem::VrmControlItem(const ItemDescriptor& descriptor) : Item(descriptor) {
    const VrmItemLayout* layout = FindLayout(descriptor_.id);
    if (!layout || layout->kind != VRM_SWITCHING_MODE) return;
    u8 mode = static_cast<u8>(GetVariableField(OC_SETTINGS_VARIABLE, &OC_SETTINGS_GUID, layout->modeOffset, 1));
    (layout->rail == 0 ? cpuSwitchingMode : socSwitchingMode) = mode;
}

void VrmControlItem::set(ItemRequest* request) {
    request->status = STS_OK;
    const VrmItemLayout* layout = FindLayout(descriptor_.id);
    if (!layout) return;
    u8 index = static_cast<u8>(request->value);
    if (layout->kind == VRM_SWITCHING_MODE) {
        (layout->rail == 0 ? cpuSwitchingMode : socSwitchingMode) = index ? 1 : 0;
        return;
    }
    if (layout->kind == VRM_PHASE && index >= PHASE_POWER_RESPONSE) return;
    if (index >= layout->rowCount) return;
    SendRow(*layout, layout->rows[index]);
}

void VrmControlItem::get(ItemRequest* request) {
    const VrmItemLayout* layout = FindLayout(descriptor_.id);
    i32 answer = 0;
    if (layout && layout->kind == VRM_SWITCHING_MODE) {
        answer = layout->rail == 0 ? cpuSwitchingMode : socSwitchingMode;
    } else if (layout) {
        u8 data[VRM_DATA_SIZE] = {};
        if (ReadBack(*layout, data)) {
            i32 match = MatchRow(data, layout->rowFirst, layout->rowLength, layout->rows, layout->rowCount);
            answer = match >= 0 ? match : layout->noMatch;
            if (layout->kind == VRM_PHASE) {
                // A held "Manual Adjustment" row means phase response; on the
                // SOC rail the register after the row must be clear as well.
                constexpr u8 MANUAL_LENGTH = 4;
                bool restClear = true;
                for (u8 r = layout->rowFirst + MANUAL_LENGTH; r < layout->readFirst + layout->readCount; ++r)
                    restClear = restClear && data[r - VRM_DATA_FIRST] == 0;
                if (restClear && MatchRow(data, layout->rowFirst, MANUAL_LENGTH, layout->manualRows, layout->manualCount) >= 0)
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
    if (!AcquireGlobalLock(LOCK_TRIES)) return;
    EcWrite(EC_BANK_SELECT, EC_VRM_BANK);
    EcWrite(VRM_RAIL, 0);
    u32 current = EcRead(VRM_INPUT_CURRENT);
    EcWrite(EC_BANK_SELECT, 0);
    Trace("bCurrent = %d\n", current);
    u32 voltage = PortRead8(HWM_INPUT_VOLTAGE_PORT) * 8u;
    Trace("nVoltage = %d\n", voltage);
    u32 power = current * voltage;
    Trace("nPower = %d\n", power);
    request->value = static_cast<i32>(power);
    ReleaseGlobalLock();
    request->status = STS_OK;
}

namespace {

const char* const kLoadLineOptions[] = {"AUTO",    "Level 1", "Level 2", "Level 3", "Level 4",
                                        "Level 5", "Level 6", "Level 7", "Level 8"};
const char* const kAutoManualOptions[] = {"Auto", "Manual"};
const char* const kOnOffOptions[] = {"On", "Off"};
const char* const kDutyOptions[] = {"K.Scan", "Extreme"};
const char* const kPhaseOptions[] = {"Standard", "Extreme", "Power Phase Response"};
const char* const kManualOptions[] = {"Ultra Fast", "Fast", "Medium", "Regular"};

const RegistrationStep kVrmSteps[] = {
    ITEM_STEP(ITEM_DESC(0x0E0600A0, nullptr, ITEM_HIDDEN, 3), ITEM_CLASS(DescriptorValueItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x0E080020, "CPU Load-line Calibration", 0, 0, 0, 0, 9, kLoadLineOptions),
              ITEM_CLASS(VrmControlItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x0E070022, "CPU VRM Switching Frequency", 0, 0, 0, 0, 2, kAutoManualOptions),
              ITEM_CLASS(VrmControlItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x0E010025, "Fixed CPU Switching Frequency", ITEM_SETTING, 0, 30, 5, 8),
              ITEM_CLASS(VrmControlItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x0E070023, "VRM Spread Spectrum", 0, 0, 0, 0, 2, kOnOffOptions), ITEM_CLASS(VrmControlItem),
              nullptr),
    ITEM_STEP(ITEM_DESC(0x0E080024, "CPU Power Duty Control", 0, 0, 0, 0, 2, kDutyOptions),
              ITEM_CLASS(VrmControlItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x0E080026, "CPU Power Phase Control", 0, 0, 0, 0, 3, kPhaseOptions),
              ITEM_CLASS(VrmControlItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x0E080027, "Manual Adjustment", 0, 0, 0, 0, 4, kManualOptions), ITEM_CLASS(VrmControlItem),
              nullptr),
    ITEM_STEP(ITEM_DESC(0x0E070082, "VDDSOC Switching Frequency", 0, 0, 0, 0, 2, kAutoManualOptions),
              ITEM_CLASS(VrmControlItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x0E010085, "Fixed VDDSOC Switching Frequency", ITEM_SETTING, 0, 40, 10, 4),
              ITEM_CLASS(VrmControlItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x0E080086, "VDDSOC Power Phase Control", 0, 0, 0, 0, 3, kPhaseOptions),
              ITEM_CLASS(VrmControlItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x0E080087, "Manual Adjustment", 0, 0, 0, 0, 4, kManualOptions), ITEM_CLASS(VrmControlItem),
              nullptr),
    ITEM_STEP(ITEM_DESC(0x0E0B0013, "PCPU Value"), ITEM_CLASS(C_EC_VRM_IPV_VALUE), nullptr),
};

}  // namespace

const RegistrationChain kVrmChain = MakeChain(kVrmSteps);
