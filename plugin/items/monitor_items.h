// Group 06 hardware monitor: the board's sensor table and the temperature,
// fan-speed and voltage readings built on it.
#pragma once

#include "core/item.h"

// Where a sensor's raw reading comes from.
constexpr u8 SENSOR_SRC_PORT = 1;    // byte(s) at I/O port 0x0A00 + register
constexpr u8 SENSOR_SRC_EC = 2;      // banked register of the first EC
constexpr u8 SENSOR_SRC_EC2 = 3;     // banked register of the second EC
constexpr u8 SENSOR_SRC_PT21 = 6;    // the chipset's own temperature sensor

constexpr u32 SENSOR_UNUSED = 0xFFFFFFFF;

struct SensorEntry {
    u32 itemId;              // SENSOR_UNUSED marks a free row
    u64 displayMinimum;      // whole units (°C, rpm, mV); carried for the host's display
    u64 displayMaximum;
    u8 bank;
    u8 reg;
    u64 offset;              // voltage divider: offset voltage, upper and lower resistance
    u64 r1;
    u64 r2;
    u8 kind;                 // SENSOR_SRC_*
};

constexpr u32 SENSOR_TABLE_ROWS = 37;
extern const SensorEntry SensorTable[SENSOR_TABLE_ROWS];

// First row of an item id, or nullptr.
const SensorEntry* FindSensor(u32 itemId);

class TemperatureSensorItem : public Item {
public:
    explicit TemperatureSensorItem(const ItemDescriptor& descriptor);
    void get(ItemRequest* request) override;

private:
    u8 bank_ = 0;
    u8 register_ = 0;
    u8 kind_ = 0;
};

class FanSpeedSensorItem : public Item {
public:
    explicit FanSpeedSensorItem(const ItemDescriptor& descriptor);
    void get(ItemRequest* request) override;

private:
    u8 registerHigh_ = 0;
    u8 registerLow_ = 0;
    u8 bank_ = 0;
    u8 kind_ = 0;
};

class VoltageSensorItem : public Item {
public:
    explicit VoltageSensorItem(const ItemDescriptor& descriptor);
    void get(ItemRequest* request) override;

private:
    u8 register_ = 0;
    u8 bank_ = 0;
    u8 kind_ = 0;
    u32 offset_ = 0;
    u32 r1_ = 0;
    u32 r2_ = 0;
};
