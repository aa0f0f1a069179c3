// Group 06 hardware monitor: temperatures, fan speeds and voltages, each read
// as its sensor-table row says, and the group's registration chain.
#include "items/monitor_items.h"

#include "common/efi_guid.h"
#include "core/registration.h"
#include "hw/acpi.h"
#include "hw/superio.h"
#include "hw/ec.h"
#include "hw/firmware_vars.h"
#include "hw/pt21.h"
#include "items/fan_items.h"
#include "items/item_ids.h"

namespace tweaklink {

// Rows of the registered items first, in SensorRow order; the other rows of
// the board's table describe inputs no item publishes and are left free here.
namespace {
// Publishes the board's temperatures, fan speeds and voltages through three item classes that
// share one sensor table. A constructor binds its item to a table row, and the temperature and fan
// classes may then adjust the descriptor from firmware variables. Each get takes the global lock,
// reads the raw bytes from the source the item supports, converts them and releases the lock.
// Temperatures leave in tenths of a degree, speeds in rpm and voltages in millivolts.
constexpr SensorEntry FREE_ROW = {.itemId = SENSOR_UNUSED};
}  // namespace

// Constructors index this array with a SensorRow value, so a row added, removed or moved among the
// first 19 needs the same change in that enum; otherwise items read a neighbour's register. The 18
// free rows make up the declared 37. They are written out because an omitted row would have item
// id 0, not SENSOR_UNUSED.
const SensorEntry SensorTable[SENSOR_TABLE_ROWS] = {
    {.itemId = ID_MON_CPU_TEMPERATURE, .displayMinimum = 35, .displayMaximum = 85,
     .bank = 0, .reg = 0x71, .kind = SENSOR_SRC_PORT},
    {.itemId = ID_MON_CPU_PACKAGE_TEMPERATURE, .displayMinimum = 35, .displayMaximum = 150,
     .bank = 0, .reg = 0x52, .kind = SENSOR_SRC_PORT},
    {.itemId = ID_MON_MOTHERBOARD_TEMPERATURE, .displayMinimum = 35, .displayMaximum = 60,
     .bank = 0, .reg = 0x10, .kind = SENSOR_SRC_PORT},
    {.itemId = ID_MON_VRM_TEMPERATURE, .displayMinimum = 0, .displayMaximum = 110,
     .bank = 0, .reg = 0x33, .kind = SENSOR_SRC_EC},
    {.itemId = ID_MON_CHIPSET_TEMPERATURE, .displayMinimum = 35, .displayMaximum = 100,
     .bank = 1, .reg = 0x07, .kind = SENSOR_SRC_PT21},
    {.itemId = ID_MON_T_SENSOR_TEMPERATURE, .displayMinimum = 35, .displayMaximum = 100,
     .bank = 1, .reg = 0x15, .kind = SENSOR_SRC_PORT},
    {.itemId = ID_MON_DIMM_TEMPERATURE, .displayMinimum = 0, .displayMaximum = 100,
     .bank = 1, .reg = 0x07, .kind = SENSOR_SRC_EC},
    {.itemId = ID_MON_CPU_FAN, .displayMinimum = 200, .displayMaximum = 7200,
     .bank = 0, .reg = 0x3C, .kind = SENSOR_SRC_PORT},
    {.itemId = ID_MON_CHASSIS_FAN, .displayMinimum = 200, .displayMaximum = 7200,
     .bank = 0, .reg = 0x3A, .kind = SENSOR_SRC_PORT},
    {.itemId = ID_MON_EXTRA_FLOW_FAN, .displayMinimum = 0, .displayMaximum = 7200,
     .bank = 0, .reg = 0x44, .kind = SENSOR_SRC_PORT},
    {.itemId = ID_MON_AIO_PUMP, .displayMinimum = 0, .displayMaximum = 7200,
     .bank = 0, .reg = 0x46, .kind = SENSOR_SRC_PORT},
    {.itemId = ID_MON_VRM_HS_FAN, .displayMinimum = 200, .displayMaximum = 7200,
     .bank = 0, .reg = 0x10, .kind = SENSOR_SRC_EC},   // EC fan channel 16
    {.itemId = ID_MON_CPU_CORE_VOLTAGE, .displayMinimum = 0, .displayMaximum = 1630,
     .bank = 3, .reg = 0x00, .kind = SENSOR_SRC_PORT},
    {.itemId = ID_MON_CPU_SOC_VOLTAGE, .displayMinimum = 0, .displayMaximum = 1580,
     .bank = 0, .reg = 0x67, .kind = SENSOR_SRC_PORT},
    {.itemId = ID_MON_12V, .displayMinimum = 10800, .displayMaximum = 13200,
     .bank = 3, .reg = 0x04, .offset = 0, .r1 = 10980, .r2 = 1000, .kind = SENSOR_SRC_PORT},
    {.itemId = ID_MON_5V, .displayMinimum = 4500, .displayMaximum = 5500,
     .bank = 3, .reg = 0x01, .offset = 0, .r1 = 40200, .r2 = 10000, .kind = SENSOR_SRC_PORT},
    {.itemId = ID_MON_3V3, .displayMinimum = 2970, .displayMaximum = 3630,
     .bank = 3, .reg = 0x03, .kind = SENSOR_SRC_PORT},
    {.itemId = ID_MON_VDDIO_MC_VOLTAGE, .displayMinimum = 1000, .displayMaximum = 1580,
     .bank = 3, .reg = 0x0A, .kind = SENSOR_SRC_PORT},
    {.itemId = ID_MON_MISC_VOLTAGE, .displayMinimum = 0, .displayMaximum = 1399,
     .bank = 0, .reg = 0x0B, .kind = SENSOR_SRC_PORT},
    FREE_ROW, FREE_ROW, FREE_ROW, FREE_ROW, FREE_ROW, FREE_ROW, FREE_ROW, FREE_ROW, FREE_ROW,
    FREE_ROW, FREE_ROW, FREE_ROW, FREE_ROW, FREE_ROW, FREE_ROW, FREE_ROW, FREE_ROW, FREE_ROW,
};

// Searches by id, unlike the item classes, which go straight to a row by its position.
const SensorEntry* FindSensor(u32 itemId) {
    // SENSOR_UNUSED is itself stored in the free rows, so without this test a search for it would
    // return the first free row as if it were a sensor.
    if (itemId == SENSOR_UNUSED) return nullptr;
    // Goes from the front and stops at the first match, so a duplicate id further down would not
    // be seen.
    for (const SensorEntry& row : SensorTable)
        if (row.itemId == itemId) return &row;
    // The id has no row in the table; callers have to be ready for the null pointer.
    return nullptr;
}

namespace {

// Missing-sensor readings.
constexpr i32 TEMPERATURE_MISSING = -300;      // °C
// Tested on the unsigned byte. As signed numbers 193 to 199 would be -63 to -57 and could pass for
// very cold readings.
constexpr u8 PORT_MISSING_FIRST = 193;         // port temperatures 193..199
constexpr u8 PORT_MISSING_LAST = 199;
// Needs a test of its own: as a signed byte 0xD8 is -40, which is above EC_LOWEST and would pass
// as a real temperature.
constexpr u8 EC_MISSING = 0xD8;
// The bound itself is still accepted: -50 is reported, -51 counts as missing.
constexpr i32 EC_LOWEST = -50;
// The comparison is strict, so 165 rpm is reported and 164 becomes 0.
constexpr u32 FAN_LOWEST_RPM = 165;            // slower counts are noise

// Variables the constructors read.
const char16_t CPU_TEMP_LIMIT_NAME[] = u"CpuTempMaxLimit";
const char16_t HWM_DEVICE_STATUS_NAME[] = u"VornHwmDeviceStatus";
// Byte offset of the chassis fan's status within the variable named above.
constexpr u32 HWM_STATUS_CHASSIS_FAN = 16;
constexpr u8 HWM_DEVICE_ABSENT = 2;

// Lower end of the range for a fan whose row names no fan block to read a limit from.
constexpr u32 FAN_DEFAULT_FLOOR = 200;

// Inputs that count in 16 mV steps; all others count in 8 mV steps.
constexpr u8 WIDE_VOLTAGE_INPUTS[] = {2, 3, 7, 8, 9, 10, 11, 16};

// Fetches one byte of a firmware variable. The constructors use it, so what it reads is fixed in
// the descriptor at load and a later change of the variable does not reach the item.
u8 ReadVariableByte(const char16_t* name, const EfiGuid* guid, u32 offset) {
    return static_cast<u8>(GetVariableField(name, guid, offset, 1));
}

}  // namespace

// Keeps a reference into the constant table, which lives as long as the program, so the row's data
// needs no copy.
TemperatureSensorItem::TemperatureSensorItem(const ItemDescriptor& descriptor, const TemperatureSensorRow& row)
    : Item(descriptor), sensor(SensorTable[row.sensor]) {
    // Set only in the CPU row; the other temperature items keep the range written in their
    // registration step.
    if (row.followsCpuLimit) {
        // The stepped range ends at the processor's limit; the display goes 30 °C beyond.
        i32 limit = ReadVariableByte(CPU_TEMP_LIMIT_NAME, &PLATFORM_VARIABLE_GUID, 0);
        // Descriptor values are in tenths of a degree, the variable in whole degrees. A limit of
        // 95 gives a default of 950 and a high limit of 1250.
        ownDescriptor.defaultValue = limit * 10;
        ownDescriptor.highLimit = (limit + 30) * 10;
        // Number of steps from 350 to the limit, both ends included: for 95 degrees 950 - 349 =
        // 601 values, 350 to 950. The 349 therefore belongs to the row's minimum of 350 and step
        // of 1, and has to change with them.
        ownDescriptor.count = static_cast<u32>(limit * 10 - 349);
    }
}

void TemperatureSensorItem::get(ItemRequest* request) {
    GlobalLockScope lock(GLOBAL_LOCK_TRIES);
    if (!lock.held()) return;
    switch (sensor.kind) {
        case SENSOR_SRC_PORT: {
            u8 raw = HwmWindowRead(sensor.reg);
            bool missing = raw >= PORT_MISSING_FIRST && raw <= PORT_MISSING_LAST;
            request->value = (missing ? TEMPERATURE_MISSING : static_cast<i8>(raw)) * 10;
            request->status = STS_OK;
            break;
        }
        case SENSOR_SRC_EC: {
            EcSession ec(lock, EC_FIRST, EC_BANK_RESTING);
            ec.Write(EC_SENSOR_CONTROL, static_cast<u8>(ec.Read(EC_SENSOR_CONTROL) | EC_SENSOR_ENABLE));
            ec.SelectBank(sensor.bank);
            u8 raw = ec.Read(sensor.reg);
            ec.SelectBank(EC_BANK_RESTING);
            if (!ec.Close()) {
                request->status = STS_FAILED;
                break;
            }
            i32 t = static_cast<i8>(raw);
            if (raw == EC_MISSING || t < EC_LOWEST) t = TEMPERATURE_MISSING;
            request->value = t * 10;
            request->status = STS_OK;
            break;
        }
        case SENSOR_SRC_PT21: {
            bool answered = true;
            const i32 celsius = ReadPt21Temperature(sensor.bank, &answered);
            if (!answered) {
                request->status = STS_FAILED;
                break;
            }
            request->value = celsius * 10;
            request->status = STS_OK;
            break;
        }
        default:
            // No reading path for this row.
            request->status = STS_FAILED;
            break;
    }
}

// Sets the lower end of the speed range in up to three stages: a default, then the limit stored
// for the fan, then a check whether the header should be shown.
FanSpeedSensorItem::FanSpeedSensorItem(const ItemDescriptor& descriptor, const FanSpeedSensorRow& row)
    : Item(descriptor), sensor(SensorTable[row.sensor]) {
    // Set before the early return below, so the VRM heatsink fan, which has no fan block, ends
    // with 200.
    ownDescriptor.minimum = FAN_DEFAULT_FLOOR;
    // Also skips the presence check, so hideWhenAbsent has an effect only on a row that names a
    // fan block.
    if (row.floorFan == FAN_INDEX_NONE) return;
    // Lower speed limit code c: no floor for 0, else (c + 1) hundred rpm.
    u8 code = ReadVariableByte(AERI_SETUP_VARIABLE, &SETUP_VARIABLE_GUID,
                               row.floorFan * FAN_BLOCK_SIZE + FAN_BLOCK_LOW_LIMIT);
    // Code 1 gives 200 and code 5 gives 600. A floor of 100 cannot be expressed, since 0 is taken
    // for no floor.
    ownDescriptor.minimum = code == 0 ? 0 : (code + 1u) * 100u;
    // The flag is tested first, so the status variable is read only for the chassis fan, the one
    // row that sets it. ITEM_HIDDEN is or-ed in to keep ITEM_SENSOR.
    if (row.hideWhenAbsent &&
        ReadVariableByte(HWM_DEVICE_STATUS_NAME, &SETUP_VARIABLE_GUID, HWM_STATUS_CHASSIS_FAN) == HWM_DEVICE_ABSENT)
        ownDescriptor.flags |= ITEM_HIDDEN;
}

void FanSpeedSensorItem::get(ItemRequest* request) {
    GlobalLockScope lock(GLOBAL_LOCK_TRIES);
    if (!lock.held()) return;
    u32 rpm = 0;
    // The count's high byte is at the row's register, the low byte after it.
    if (sensor.kind == SENSOR_SRC_PORT) {
        const u32 high = HwmWindowRead(sensor.reg);
        rpm = high * 256u + HwmWindowRead(static_cast<u8>(sensor.reg + 1));
    } else if (sensor.kind == SENSOR_SRC_EC) {
        EcSession ec(lock, EC_FIRST, EC_BANK_RESTING);
        ec.Write(EC_FAN_CHANNEL, sensor.reg);
        ec.SelectBank(EC_BANK_RESTING);
        u32 high = ec.Read(EC_FAN_COUNT_HIGH);
        ec.SelectBank(EC_BANK_RESTING);
        u32 low = ec.Read(EC_FAN_COUNT_LOW);
        if (!ec.Close()) {
            request->status = STS_FAILED;
            return;
        }
        rpm = high * 256u + low;
    }
    if (rpm < FAN_LOWEST_RPM) rpm = 0;
    request->value = static_cast<i32>(rpm);
    request->status = STS_OK;
}

// Has nothing to adjust: voltage ranges are fixed in the registration steps.
VoltageSensorItem::VoltageSensorItem(const ItemDescriptor& descriptor, const VoltageSensorRow& row)
    : Item(descriptor), sensor(SensorTable[row.sensor]) {}

void VoltageSensorItem::get(ItemRequest* request) {
    GlobalLockScope lock(GLOBAL_LOCK_TRIES);
    if (!lock.held()) return;
    // The divider's words are 64-bit in the table; their low 32 bits count.
    const u32 offset = static_cast<u32>(sensor.offset);
    const u32 r1 = static_cast<u32>(sensor.r1);
    const u32 r2 = static_cast<u32>(sensor.r2);
    u32 raw = HwmWindowRead(sensor.reg);
    u32 perCount = 8;
    for (u8 input : WIDE_VOLTAGE_INPUTS)
        if (input == sensor.reg) perCount = 16;
    u32 mv = raw * perCount;
    u32 value = mv;
    if (r2 != 0) {
        // Undo the divider in front of the input, rounding half up. Without a
        // lower resistance there is no divider (and nothing to divide by).
        u32 scaled = (r1 + r2) * mv;
        u32 offsetPart = offset * r1;
        value = scaled / r2 - offsetPart / r2;
        if ((scaled - offsetPart) % r2 >= r2 / 2) value += 1;
    }
    request->value = static_cast<i32>(value);
    request->status = STS_OK;
}

// --- registration chain -----------------------------------------------------------------

namespace {

// The header comes first, then the items in the order of SensorRow. In the written rows the
// minimum plus count - 1 steps lands on highLimit, as in 10800 + 2400 = 13200 for +12V, so change
// these numbers together. Temperature rows use tenths: the default is the table's displayMaximum
// times 10, and highLimit lies 300 above it. The CPU and fan constructors overwrite part of these
// values. Each hardware row is a template argument and so has to be a compile-time constant.
const RegistrationStep MONITOR_STEPS[] = {
    {.descriptor = {.id = ID_MON_GROUP_HEADER, .flags = ITEM_HIDDEN, .defaultValue = 3},
     .item = ItemOf<DescriptorValueItem>()},
    {.descriptor = {.id = ID_MON_CPU_TEMPERATURE, .name = "CPU", .flags = ITEM_SENSOR,
                    .defaultValue = 850, .minimum = 350, .step = 1, .count = 801, .lowLimit = 350, .highLimit = 1150},
     .item = ItemOf<TemperatureSensorItem, TemperatureSensorRow{.sensor = SENSOR_ROW_CPU, .followsCpuLimit = true}>()},
    {.descriptor = {.id = ID_MON_CPU_PACKAGE_TEMPERATURE, .name = "CPU Package", .flags = ITEM_SENSOR,
                    .defaultValue = 1500, .minimum = 350, .step = 1, .count = 1451, .lowLimit = 350, .highLimit = 1800},
     .item = ItemOf<TemperatureSensorItem, TemperatureSensorRow{.sensor = SENSOR_ROW_CPU_PACKAGE}>()},
    {.descriptor = {.id = ID_MON_MOTHERBOARD_TEMPERATURE, .name = "Motherboard", .flags = ITEM_SENSOR,
                    .defaultValue = 600, .minimum = 350, .step = 1, .count = 551, .lowLimit = 350, .highLimit = 900},
     .item = ItemOf<TemperatureSensorItem, TemperatureSensorRow{.sensor = SENSOR_ROW_MOTHERBOARD}>()},
    {.descriptor = {.id = ID_MON_VRM_TEMPERATURE, .name = "VRM", .flags = ITEM_SENSOR,
                    .defaultValue = 1100, .step = 1, .count = 1401, .lowLimit = 0, .highLimit = 1400},
     .item = ItemOf<TemperatureSensorItem, TemperatureSensorRow{.sensor = SENSOR_ROW_VRM}>()},
    {.descriptor = {.id = ID_MON_CHIPSET_TEMPERATURE, .name = "Chipset", .flags = ITEM_SENSOR,
                    .defaultValue = 1000, .minimum = 350, .step = 1, .count = 951, .lowLimit = 350, .highLimit = 1300},
     .item = ItemOf<TemperatureSensorItem, TemperatureSensorRow{.sensor = SENSOR_ROW_CHIPSET}>()},
    {.descriptor = {.id = ID_MON_T_SENSOR_TEMPERATURE, .name = "T Sensor", .flags = ITEM_SENSOR,
                    .defaultValue = 1000, .minimum = 350, .step = 1, .count = 951, .lowLimit = 350, .highLimit = 1300},
     .item = ItemOf<TemperatureSensorItem, TemperatureSensorRow{.sensor = SENSOR_ROW_T_SENSOR}>()},
    {.descriptor = {.id = ID_MON_DIMM_TEMPERATURE, .name = "DIMM Thermistor", .flags = ITEM_SENSOR,
                    .defaultValue = 1000, .step = 1, .count = 1301, .lowLimit = 0, .highLimit = 1300},
     .item = ItemOf<TemperatureSensorItem, TemperatureSensorRow{.sensor = SENSOR_ROW_DIMM}>()},
    {.descriptor = {.id = ID_MON_CPU_FAN, .name = "CPU Fan", .flags = ITEM_SENSOR,
                    .minimum = 200, .step = 1, .count = 7001, .lowLimit = 200, .highLimit = 7200},
     .item = ItemOf<FanSpeedSensorItem, FanSpeedSensorRow{.sensor = SENSOR_ROW_CPU_FAN, .floorFan = 0}>()},
    {.descriptor = {.id = ID_MON_CHASSIS_FAN, .name = "Chassis Fan", .flags = ITEM_SENSOR,
                    .minimum = 200, .step = 1, .count = 7001, .lowLimit = 200, .highLimit = 7200},
     .item = ItemOf<FanSpeedSensorItem,
                    FanSpeedSensorRow{.sensor = SENSOR_ROW_CHASSIS_FAN, .floorFan = 1, .hideWhenAbsent = true}>()},
    {.descriptor = {.id = ID_MON_EXTRA_FLOW_FAN, .name = "Extra Flow Fan", .flags = ITEM_SENSOR,
                    .step = 1, .count = 7201, .lowLimit = 0, .highLimit = 7200},
     .item = ItemOf<FanSpeedSensorItem, FanSpeedSensorRow{.sensor = SENSOR_ROW_EXTRA_FLOW_FAN, .floorFan = 2}>()},
    {.descriptor = {.id = ID_MON_AIO_PUMP, .name = "AIO Pump", .flags = ITEM_SENSOR,
                    .step = 1, .count = 7201, .lowLimit = 0, .highLimit = 7200},
     .item = ItemOf<FanSpeedSensorItem, FanSpeedSensorRow{.sensor = SENSOR_ROW_AIO_PUMP, .floorFan = 3}>()},
    {.descriptor = {.id = ID_MON_VRM_HS_FAN, .name = "VRM HS Fan", .flags = ITEM_SENSOR,
                    .minimum = 200, .step = 1, .count = 7001, .lowLimit = 200, .highLimit = 7200},
     .item = ItemOf<FanSpeedSensorItem, FanSpeedSensorRow{.sensor = SENSOR_ROW_VRM_HS_FAN}>()},
    {.descriptor = {.id = ID_MON_CPU_CORE_VOLTAGE, .name = "CPU Core Voltage", .flags = ITEM_SENSOR,
                    .step = 1, .count = 1631, .lowLimit = 0, .highLimit = 1630},
     .item = ItemOf<VoltageSensorItem, VoltageSensorRow{.sensor = SENSOR_ROW_CPU_CORE_VOLTAGE}>()},
    {.descriptor = {.id = ID_MON_CPU_SOC_VOLTAGE, .name = "CPU SOC Voltage", .flags = ITEM_SENSOR,
                    .step = 1, .count = 1581, .lowLimit = 0, .highLimit = 1580},
     .item = ItemOf<VoltageSensorItem, VoltageSensorRow{.sensor = SENSOR_ROW_CPU_SOC_VOLTAGE}>()},
    {.descriptor = {.id = ID_MON_12V, .name = "+12V", .flags = ITEM_SENSOR,
                    .minimum = 10800, .step = 1, .count = 2401, .lowLimit = 10800, .highLimit = 13200},
     .item = ItemOf<VoltageSensorItem, VoltageSensorRow{.sensor = SENSOR_ROW_12V}>()},
    {.descriptor = {.id = ID_MON_5V, .name = "+5V", .flags = ITEM_SENSOR,
                    .minimum = 4500, .step = 1, .count = 1001, .lowLimit = 4500, .highLimit = 5500},
     .item = ItemOf<VoltageSensorItem, VoltageSensorRow{.sensor = SENSOR_ROW_5V}>()},
    {.descriptor = {.id = ID_MON_3V3, .name = "+3.3V", .flags = ITEM_SENSOR,
                    .minimum = 2970, .step = 1, .count = 661, .lowLimit = 2970, .highLimit = 3630},
     .item = ItemOf<VoltageSensorItem, VoltageSensorRow{.sensor = SENSOR_ROW_3V3}>()},
    {.descriptor = {.id = ID_MON_VDDIO_MC_VOLTAGE, .name = "CPU VDDIO / MC Voltage", .flags = ITEM_SENSOR,
                    .minimum = 1000, .step = 1, .count = 581, .lowLimit = 1000, .highLimit = 1580},
     .item = ItemOf<VoltageSensorItem, VoltageSensorRow{.sensor = SENSOR_ROW_VDDIO_MC_VOLTAGE}>()},
    {.descriptor = {.id = ID_MON_MISC_VOLTAGE, .name = "Misc Voltage", .flags = ITEM_SENSOR,
                    .step = 1, .count = 1400, .lowLimit = 0, .highLimit = 1399},
     .item = ItemOf<VoltageSensorItem, VoltageSensorRow{.sensor = SENSOR_ROW_MISC_VOLTAGE}>()},
};

}  // namespace

// Built from the complete array, so the number of steps follows from it.
const RegistrationChain MONITOR_CHAIN = MakeChain(MONITOR_STEPS);

}  // namespace tweaklink
