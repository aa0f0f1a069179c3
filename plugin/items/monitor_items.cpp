// Group 06 hardware monitor: temperatures, fan speeds and voltages, each read
// as its sensor-table row says, and the group's registration chain.
#include "items/monitor_items.h"

#include "core/registration.h"
#include "hw/acpi.h"
#include "hw/driver.h"
#include "hw/ec.h"
#include "hw/firmware_vars.h"
#include "hw/pt21.h"
#include "items/fan_items.h"

// Rows of the registered items first; the other rows of the board's table
// describe inputs no item publishes and are left free here.
#define SENSOR(id, lo, hi, bank, reg, kind) {id, lo, hi, bank, reg, 0, 0, 0, kind}
#define DIVIDED(id, lo, hi, bank, reg, offset, r1, r2, kind) {id, lo, hi, bank, reg, offset, r1, r2, kind}
#define FREE_ROW {SENSOR_UNUSED, 0, 0, 0, 0, 0, 0, 0, 0}

const SensorEntry SensorTable[SENSOR_TABLE_ROWS] = {
    SENSOR(0x06030012, 35, 85, 0, 0x71, SENSOR_SRC_PORT),          // "CPU"
    SENSOR(0x06030015, 35, 150, 0, 0x52, SENSOR_SRC_PORT),         // "CPU Package"
    SENSOR(0x06030020, 35, 60, 0, 0x10, SENSOR_SRC_PORT),          // "Motherboard"
    SENSOR(0x06030021, 0, 110, 0, 0x33, SENSOR_SRC_EC),            // "VRM"
    SENSOR(0x06030022, 35, 100, 1, 0x07, SENSOR_SRC_PT21),         // "Chipset"
    SENSOR(0x06030024, 35, 100, 1, 0x15, SENSOR_SRC_PORT),         // "T Sensor"
    SENSOR(0x0603002E, 0, 100, 1, 0x07, SENSOR_SRC_EC),            // "DIMM Thermistor"
    SENSOR(0x06040013, 200, 7200, 0, 0x3C, SENSOR_SRC_PORT),       // "CPU Fan"
    SENSOR(0x06040051, 200, 7200, 0, 0x3A, SENSOR_SRC_PORT),       // "Chassis Fan"
    SENSOR(0x0604005E, 0, 7200, 0, 0x44, SENSOR_SRC_PORT),         // "Extra Flow Fan"
    SENSOR(0x0604005F, 0, 7200, 0, 0x46, SENSOR_SRC_PORT),         // "AIO Pump"
    SENSOR(0x06040060, 200, 7200, 0, 0x10, SENSOR_SRC_EC),         // "VRM HS Fan": EC fan channel 16
    SENSOR(0x06020011, 0, 1630, 3, 0x00, SENSOR_SRC_PORT),         // "CPU Core Voltage"
    SENSOR(0x06020019, 0, 1580, 0, 0x67, SENSOR_SRC_PORT),         // "CPU SOC Voltage"
    DIVIDED(0x06020080, 10800, 13200, 3, 0x04, 0, 10980, 1000, SENSOR_SRC_PORT),    // "+12V"
    DIVIDED(0x06020081, 4500, 5500, 3, 0x01, 0, 40200, 10000, SENSOR_SRC_PORT),     // "+5V"
    SENSOR(0x06020082, 2970, 3630, 3, 0x03, SENSOR_SRC_PORT),      // "+3.3V"
    SENSOR(0x06020083, 1000, 1580, 3, 0x0A, SENSOR_SRC_PORT),      // "CPU VDDIO / MC Voltage"
    SENSOR(0x0602008F, 0, 1399, 0, 0x0B, SENSOR_SRC_PORT),         // "Misc Voltage"
    FREE_ROW, FREE_ROW, FREE_ROW, FREE_ROW, FREE_ROW, FREE_ROW, FREE_ROW, FREE_ROW, FREE_ROW,
    FREE_ROW, FREE_ROW, FREE_ROW, FREE_ROW, FREE_ROW, FREE_ROW, FREE_ROW, FREE_ROW, FREE_ROW,
};

#undef SENSOR
#undef DIVIDED
#undef FREE_ROW

const SensorEntry* FindSensor(u32 itemId) {
    if (itemId == SENSOR_UNUSED) return nullptr;
    for (const SensorEntry& row : SensorTable)
        if (row.itemId == itemId) return &row;
    return nullptr;
}

namespace {

constexpr u32 LOCK_TRIES = 3000;
constexpr u16 HWM_WINDOW = 0x0A00;

// EC registers used by the readings (bank register 0xFF).
constexpr u8 EC_BANK = 0xFF;
constexpr u8 EC_SENSOR_CONTROL = 0x41;   // or-ed with 0x8F to keep the thermal inputs sampling
constexpr u8 EC_SENSOR_ENABLE = 0x8F;
constexpr u8 EC_FAN_CHANNEL = 0x43;
constexpr u8 EC_FAN_COUNT_HIGH = 0x57;
constexpr u8 EC_FAN_COUNT_LOW = 0x58;

// Missing-sensor readings.
constexpr i32 TEMPERATURE_MISSING = -300;      // °C
constexpr u8 PORT_MISSING_FIRST = 193;         // port temperatures 193..199
constexpr u8 PORT_MISSING_LAST = 199;
constexpr u8 EC_MISSING = 0xD8;
constexpr i32 EC_LOWEST = -50;
constexpr u32 FAN_LOWEST_RPM = 165;            // slower counts are noise

// Variables the constructors read.
constexpr EfiGuid CPU_TEMP_LIMIT_GUID = {0x4034591C, 0x48EA, 0x4CDC, {0x86, 0x4F, 0xE7, 0xCB, 0x61, 0xCF, 0xD0, 0xF2}};
const char16_t CPU_TEMP_LIMIT_NAME[] = u"CpuTempMaxLimit";
const char16_t HWM_DEVICE_STATUS_NAME[] = u"VornHwmDeviceStatus";
constexpr u32 HWM_STATUS_CHASSIS_FAN = 16;
constexpr u8 HWM_DEVICE_ABSENT = 2;

constexpr u32 CPU_TEMPERATURE_ID = 0x06030012;

// The fans whose lowest speed the user sets in "VornAeriSetupData".
struct FanFloorRow {
    u32 id;
    u8 fanIndex;
    bool hideWhenAbsent;   // "VornHwmDeviceStatus" can say the header is not fitted
};
constexpr FanFloorRow FAN_FLOOR_ROWS[] = {
    {0x06040013, 0, false},   // "CPU Fan"
    {0x06040051, 1, true},    // "Chassis Fan"
    {0x0604005E, 2, false},   // "Extra Flow Fan"
    {0x0604005F, 3, false},   // "AIO Pump"
};
constexpr u32 FAN_DEFAULT_FLOOR = 200;

// Inputs that count in 16 mV steps; all others count in 8 mV steps.
constexpr u8 WIDE_VOLTAGE_INPUTS[] = {2, 3, 7, 8, 9, 10, 11, 16};

u8 ReadVariableByte(const char16_t* name, const EfiGuid* guid, u32 offset) {
    return static_cast<u8>(GetVariableField(name, guid, offset, 1));
}

}  // namespace

TemperatureSensorItem::TemperatureSensorItem(const ItemDescriptor& descriptor) : Item(descriptor) {
    if (const SensorEntry* row = FindSensor(descriptor.id)) {
        bank_ = row->bank;
        register_ = row->reg;
        kind_ = row->kind;
    }
    if (descriptor.id == CPU_TEMPERATURE_ID) {
        // The stepped range ends at the processor's limit; the display goes 30 °C beyond.
        i32 limit = ReadVariableByte(CPU_TEMP_LIMIT_NAME, &CPU_TEMP_LIMIT_GUID, 0);
        descriptor_.defaultValue = limit * 10;
        descriptor_.highLimit = (limit + 30) * 10;
        descriptor_.count = static_cast<u32>(limit * 10 - 349);
    }
}

void TemperatureSensorItem::get(ItemRequest* request) {
    if (!AcquireGlobalLock(LOCK_TRIES)) return;
    switch (kind_) {
        case SENSOR_SRC_PORT: {
            u8 raw = PortRead8(static_cast<u16>(HWM_WINDOW + register_));
            bool missing = raw >= PORT_MISSING_FIRST && raw <= PORT_MISSING_LAST;
            request->value = (missing ? TEMPERATURE_MISSING : static_cast<i8>(raw)) * 10;
            request->status = STS_OK;
            break;
        }
        case SENSOR_SRC_EC: {
            EcWrite(EC_BANK, 0);
            EcWrite(EC_SENSOR_CONTROL, static_cast<u8>(EcRead(EC_SENSOR_CONTROL) | EC_SENSOR_ENABLE));
            EcWrite(EC_BANK, bank_);
            u8 raw = EcRead(register_);
            EcWrite(EC_BANK, 0);
            i32 t = static_cast<i8>(raw);
            if (raw == EC_MISSING || t < EC_LOWEST) t = TEMPERATURE_MISSING;
            request->value = t * 10;
            request->status = STS_OK;
            break;
        }
        case SENSOR_SRC_PT21:
            request->value = ReadPt21Temperature(bank_) * 10;
            request->status = STS_OK;
            break;
        default:
            // No reading path for this row.
            request->status = STS_FAILED;
            break;
    }
    ReleaseGlobalLock();
}

FanSpeedSensorItem::FanSpeedSensorItem(const ItemDescriptor& descriptor) : Item(descriptor) {
    if (const SensorEntry* row = FindSensor(descriptor.id)) {
        registerHigh_ = row->reg;
        registerLow_ = static_cast<u8>(row->reg + 1);
        bank_ = row->bank;
        kind_ = row->kind;
    }
    descriptor_.minimum = FAN_DEFAULT_FLOOR;
    for (const FanFloorRow& fan : FAN_FLOOR_ROWS) {
        if (fan.id != descriptor.id) continue;
        // Lower speed limit code c: no floor for 0, else (c + 1) hundred rpm.
        u8 code = ReadVariableByte(AERI_SETUP_VARIABLE, &SETUP_VARIABLE_GUID,
                                   fan.fanIndex * FAN_BLOCK_SIZE + FAN_BLOCK_LOW_LIMIT);
        descriptor_.minimum = code == 0 ? 0 : (code + 1u) * 100u;
        if (fan.hideWhenAbsent &&
            ReadVariableByte(HWM_DEVICE_STATUS_NAME, &SETUP_VARIABLE_GUID, HWM_STATUS_CHASSIS_FAN) == HWM_DEVICE_ABSENT)
            descriptor_.flags |= ITEM_HIDDEN;
    }
}

void FanSpeedSensorItem::get(ItemRequest* request) {
    if (!AcquireGlobalLock(LOCK_TRIES)) return;
    u32 rpm = 0;
    if (kind_ == SENSOR_SRC_PORT) {
        rpm = PortRead8(static_cast<u16>(HWM_WINDOW + registerHigh_)) * 256u +
              PortRead8(static_cast<u16>(HWM_WINDOW + registerLow_));
    } else if (kind_ == SENSOR_SRC_EC) {
        EcWrite(EC_BANK, 0);
        EcWrite(EC_FAN_CHANNEL, registerHigh_);
        EcWrite(EC_BANK, 0);
        u32 high = EcRead(EC_FAN_COUNT_HIGH);
        EcWrite(EC_BANK, 0);
        u32 low = EcRead(EC_FAN_COUNT_LOW);
        rpm = high * 256u + low;
    }
    if (rpm < FAN_LOWEST_RPM) rpm = 0;
    request->value = static_cast<i32>(rpm);
    request->status = STS_OK;
    ReleaseGlobalLock();
}

VoltageSensorItem::VoltageSensorItem(const ItemDescriptor& descriptor) : Item(descriptor) {
    if (const SensorEntry* row = FindSensor(descriptor.id)) {
        register_ = row->reg;
        bank_ = row->bank;
        kind_ = row->kind;
        offset_ = static_cast<u32>(row->offset);
        r1_ = static_cast<u32>(row->r1);
        r2_ = static_cast<u32>(row->r2);
    }
}

void VoltageSensorItem::get(ItemRequest* request) {
    if (!AcquireGlobalLock(LOCK_TRIES)) return;
    u32 raw = PortRead8(static_cast<u16>(HWM_WINDOW + register_));
    u32 perCount = 8;
    for (u8 input : WIDE_VOLTAGE_INPUTS)
        if (input == register_) perCount = 16;
    u32 mv = raw * perCount;
    u32 value = mv;
    if (r2_ != 0) {
        // Undo the divider in front of the input, rounding half up. Without a
        // lower resistance there is no divider (and nothing to divide by).
        u32 scaled = (r1_ + r2_) * mv;
        u32 offsetPart = offset_ * r1_;
        value = scaled / r2_ - offsetPart / r2_;
        if ((scaled - offsetPart) % r2_ >= r2_ / 2) value += 1;
    }
    request->value = static_cast<i32>(value);
    request->status = STS_OK;
    ReleaseGlobalLock();
}

// --- registration chain -----------------------------------------------------------------

namespace {

constexpr u32 SNS = ITEM_SENSOR;

const RegistrationStep kMonitorSteps[] = {
    ITEM_STEP(ITEM_DESC(0x060600A0, nullptr, ITEM_HIDDEN, 3), ITEM_CLASS(DescriptorValueItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x06030012, "CPU", SNS, 850, 350, 1, 801, nullptr, 350, 1150),
              ITEM_CLASS(TemperatureSensorItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x06030015, "CPU Package", SNS, 1500, 350, 1, 1451, nullptr, 350, 1800),
              ITEM_CLASS(TemperatureSensorItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x06030020, "Motherboard", SNS, 600, 350, 1, 551, nullptr, 350, 900),
              ITEM_CLASS(TemperatureSensorItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x06030021, "VRM", SNS, 1100, 0, 1, 1401, nullptr, 0, 1400),
              ITEM_CLASS(TemperatureSensorItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x06030022, "Chipset", SNS, 1000, 350, 1, 951, nullptr, 350, 1300),
              ITEM_CLASS(TemperatureSensorItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x06030024, "T Sensor", SNS, 1000, 350, 1, 951, nullptr, 350, 1300),
              ITEM_CLASS(TemperatureSensorItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x0603002E, "DIMM Thermistor", SNS, 1000, 0, 1, 1301, nullptr, 0, 1300),
              ITEM_CLASS(TemperatureSensorItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x06040013, "CPU Fan", SNS, 0, 200, 1, 7001, nullptr, 200, 7200),
              ITEM_CLASS(FanSpeedSensorItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x06040051, "Chassis Fan", SNS, 0, 200, 1, 7001, nullptr, 200, 7200),
              ITEM_CLASS(FanSpeedSensorItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x0604005E, "Extra Flow Fan", SNS, 0, 0, 1, 7201, nullptr, 0, 7200),
              ITEM_CLASS(FanSpeedSensorItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x0604005F, "AIO Pump", SNS, 0, 0, 1, 7201, nullptr, 0, 7200),
              ITEM_CLASS(FanSpeedSensorItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x06040060, "VRM HS Fan", SNS, 0, 200, 1, 7001, nullptr, 200, 7200),
              ITEM_CLASS(FanSpeedSensorItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x06020011, "CPU Core Voltage", SNS, 0, 0, 1, 1631, nullptr, 0, 1630),
              ITEM_CLASS(VoltageSensorItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x06020019, "CPU SOC Voltage", SNS, 0, 0, 1, 1581, nullptr, 0, 1580),
              ITEM_CLASS(VoltageSensorItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x06020080, "+12V", SNS, 0, 10800, 1, 2401, nullptr, 10800, 13200),
              ITEM_CLASS(VoltageSensorItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x06020081, "+5V", SNS, 0, 4500, 1, 1001, nullptr, 4500, 5500),
              ITEM_CLASS(VoltageSensorItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x06020082, "+3.3V", SNS, 0, 2970, 1, 661, nullptr, 2970, 3630),
              ITEM_CLASS(VoltageSensorItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x06020083, "CPU VDDIO / MC Voltage", SNS, 0, 1000, 1, 581, nullptr, 1000, 1580),
              ITEM_CLASS(VoltageSensorItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x0602008F, "Misc Voltage", SNS, 0, 0, 1, 1400, nullptr, 0, 1399),
              ITEM_CLASS(VoltageSensorItem), nullptr),
};

}  // namespace

const RegistrationChain kMonitorChain = MakeChain(kMonitorSteps);
