// The plug-in's sensor items read as quantities: one row per sensor with its
// value and limits in the unit people use (°C, V, rpm, MHz) and whether the
// value is beyond a limit. tweakctl sensors and watch print these rows; a host
// that serves readings to other programs uses the same rows and JSON.
//
// Reading goes through the items' get callbacks, so the caller holds the board
// (a vboard::BoardAccess in a long-running host).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/plugin_host.h"

namespace sensors {

struct Row {
    u32 id = 0;
    std::string idText;             // "0x06030012"
    std::string name;
    std::string kind;               // "temperature", "voltage", "fan speed", "frequency"
    std::string unit;               // "°C", "V", "rpm", "MHz"
    int decimals = 0;               // the digits the item resolves
    bool ok = false;                // the item answered with a reading
    std::string status;             // "STS_OK", or why there is no reading
    i32 statusWord = -1;            // the item's status word
    i32 word = 0;                   // the value word it answered (when it answered)
    double value = 0;               // in `unit` (when ok)
    std::optional<double> low, high;
    bool alarm = false;             // ok and beyond a limit
};

// The sensor items in registration order, without the hidden ones.
std::vector<host::HostedItem> Items();
Row Read(const host::HostedItem& item);
std::vector<Row> ReadAll(const std::vector<host::HostedItem>& items);

// {"id", "name", "kind", "value", "unit", "low", "high", "alarm", "status"}:
// value, low and high are numbers in `unit` (null when not known).
nlohmann::json RowJson(const Row& row);
// All rows in the shape of `sensors -j`: {"<chip>": {"Adapter": ..., "<name>": row}}.
nlohmann::json ChipJson(const std::vector<Row>& rows);

// What a sensor that did not answer shows instead of a value.
constexpr const char* NO_READING = "no reading";
// The status of a temperature that answered -300.0 °C, the plug-in's value
// for an input without a sensor: no quantity and no alarm.
constexpr const char* NO_SENSOR = "no sensor";

// "+45.0 °C", "1210 rpm", "+1.104 V"; NO_READING when the item did not answer,
// NO_SENSOR for an input without a sensor.
std::string ValueText(const Row& row, double value);
std::string ValueText(const Row& row);
// The rows as `sensors` prints them: name, value, limits, ALARM.
std::vector<std::string> TableLines(const std::vector<Row>& rows);

// Columns a UTF-8 text takes on a terminal (each code point one column).
size_t DisplayWidth(const std::string& text);
// `text` padded with spaces to `width` columns (left-aligned, or right).
std::string Pad(const std::string& text, size_t width, bool right = false);

// The name of the one chip the rows belong to.
constexpr const char* CHIP = "board-hwmon";

}  // namespace sensors
