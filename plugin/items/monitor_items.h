// Group 06 hardware monitor: the board's sensor table and the temperature,
// fan-speed and voltage readings built on it.
#pragma once

#include "core/item.h"

namespace tweaklink {

// Where a sensor's raw reading comes from.
constexpr u8 SENSOR_SRC_PORT = 1;    // byte(s) of the hardware monitor's window (hw/superio.h)
constexpr u8 SENSOR_SRC_EC = 2;      // banked register of the first EC
constexpr u8 SENSOR_SRC_EC2 = 3;     // banked register of the second EC
constexpr u8 SENSOR_SRC_PT21 = 6;    // the chipset's own temperature sensor

constexpr u32 SENSOR_UNUSED = 0xFFFFFFFF;

struct SensorEntry {
    u32 itemId;              // SENSOR_UNUSED marks a free row
    u64 displayMinimum = 0;  // whole units (°C, rpm, mV); carried for the host's display
    u64 displayMaximum = 0;
    u8 bank = 0;
    u8 reg = 0;
    u64 offset = 0;          // voltage divider: offset voltage, upper and lower resistance
    u64 r1 = 0;
    u64 r2 = 0;
    u8 kind = 0;             // SENSOR_SRC_*
};

constexpr u32 SENSOR_TABLE_ROWS = 37;
extern const SensorEntry SensorTable[SENSOR_TABLE_ROWS];

// First row of an item id, or nullptr.
const SensorEntry* FindSensor(u32 itemId);

// Rows of SensorTable that the registered items read, in table order.
enum SensorRow : u8 {
    SENSOR_ROW_CPU,
    SENSOR_ROW_CPU_PACKAGE,
    SENSOR_ROW_MOTHERBOARD,
    SENSOR_ROW_VRM,
    SENSOR_ROW_CHIPSET,
    SENSOR_ROW_T_SENSOR,
    SENSOR_ROW_DIMM,
    SENSOR_ROW_CPU_FAN,
    SENSOR_ROW_CHASSIS_FAN,
    SENSOR_ROW_EXTRA_FLOW_FAN,
    SENSOR_ROW_AIO_PUMP,
    SENSOR_ROW_VRM_HS_FAN,
    SENSOR_ROW_CPU_CORE_VOLTAGE,
    SENSOR_ROW_CPU_SOC_VOLTAGE,
    SENSOR_ROW_12V,
    SENSOR_ROW_5V,
    SENSOR_ROW_3V3,
    SENSOR_ROW_VDDIO_MC_VOLTAGE,
    SENSOR_ROW_MISC_VOLTAGE,
};

// Hardware rows of the sensor items: the SensorTable row each reads, and
// what its constructor adjusts in its descriptor.
struct TemperatureSensorRow {
    SensorRow sensor;
    bool followsCpuLimit = false;   // the range ends at "CpuTempMaxLimit"
};
struct FanSpeedSensorRow {
    SensorRow sensor;
    u8 floorFan = 0xFF;             // fan block holding the lower speed limit; 0xFF: none
    bool hideWhenAbsent = false;    // "VornHwmDeviceStatus" can say the header is not fitted
};
struct VoltageSensorRow {
    SensorRow sensor;
};

class TemperatureSensorItem : public Item {
public:
    TemperatureSensorItem(const ItemDescriptor& descriptor, const TemperatureSensorRow& row);
    void get(ItemRequest* request) override;

private:
    const SensorEntry& sensor;
};

class FanSpeedSensorItem : public Item {
public:
    FanSpeedSensorItem(const ItemDescriptor& descriptor, const FanSpeedSensorRow& row);
    void get(ItemRequest* request) override;

private:
    const SensorEntry& sensor;
};

class VoltageSensorItem : public Item {
public:
    VoltageSensorItem(const ItemDescriptor& descriptor, const VoltageSensorRow& row);
    void get(ItemRequest* request) override;

private:
    const SensorEntry& sensor;
};

}  // namespace tweaklink
