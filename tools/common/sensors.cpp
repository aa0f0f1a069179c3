#include "common/sensors.h"

#include <cmath>
#include <cstdio>

#include "common/cli.h"

namespace sensors {

namespace {
using host::Answered;

// Kind units of each kind's item values and the digits they resolve.
struct KindUnit {
    const char* unit;
    double perUnit;   // item units per `unit`
    int decimals;
};
KindUnit UnitOf(u32 id) {
    const ItemKind* k = FindItemKind(id);
    return k ? KindUnit{k->unit, double(k->perUnit), k->decimals} : KindUnit{"", 1.0, 0};
}
}  // namespace

std::vector<host::HostedItem> Items() {
    std::vector<host::HostedItem> out;
    for (auto& item : host::Items()) {
        // A hidden sensor is one the board does not have (the plug-in hides
        // the chassis fan when the firmware says its header is not fitted).
        const u32 flags = item.Describe().flags;
        if ((flags & ITEM_SENSOR) && !(flags & ITEM_HIDDEN)) out.push_back(item);
    }
    return out;
}

Row Read(const host::HostedItem& item) {
    host::Descriptor d = item.Describe();
    Row row;
    row.id = d.id;
    row.idText = cli::HexWord(d.id);
    row.name = item.Name();
    row.kind = host::KindName(d.id);
    KindUnit u = UnitOf(d.id);
    row.unit = u.unit;
    int scale = host::ScaleOf(d.minimum);
    row.decimals = std::max(0, u.decimals - scale);
    double factor = std::pow(10.0, scale) / u.perUnit;
    // A sensor's limits are quantities like its value; equal limits mean none.
    if (d.lowLimit != d.highLimit) {
        row.low = static_cast<i32>(d.lowLimit) * factor;
        row.high = static_cast<i32>(d.highLimit) * factor;
    }
    host::Request r = item.Get();
    row.ok = Answered(r.status);
    row.status = host::StatusName(r.status);
    row.statusWord = r.status;
    if (row.ok) {
        row.word = r.value;
        row.value = r.value * factor;
        // The plug-in answers -300.0 °C for a temperature input without a
        // sensor (a missing thermistor, a chipset window with no device):
        // that is no temperature, and below no limit.
        if (row.kind == "temperature" && std::lround(row.value * 10) == -3000) {
            row.ok = false;
            row.status = NO_SENSOR;
            return row;
        }
        row.alarm = (row.low && row.value < *row.low) || (row.high && row.value > *row.high);
    }
    return row;
}

std::vector<Row> ReadAll(const std::vector<host::HostedItem>& items) {
    std::vector<Row> rows;
    for (auto& item : items) rows.push_back(Read(item));
    return rows;
}

nlohmann::json RowJson(const Row& row) {
    auto number = [&row](double v) {
        double p = std::pow(10.0, row.decimals);
        return std::round(v * p) / p;
    };
    nlohmann::json j = {{"id", row.idText}, {"name", row.name}, {"kind", row.kind}, {"unit", row.unit}};
    j["value"] = row.ok ? nlohmann::json(number(row.value)) : nlohmann::json();
    j["low"] = row.low ? nlohmann::json(number(*row.low)) : nlohmann::json();
    j["high"] = row.high ? nlohmann::json(number(*row.high)) : nlohmann::json();
    j["alarm"] = row.alarm;
    j["status"] = row.status;
    return j;
}

nlohmann::json ChipJson(const std::vector<Row>& rows) {
    nlohmann::json chip = {{"Adapter", "hardware monitor items of the tuning plug-in"}};
    for (auto& row : rows) {
        // Two sensors of one name stay apart by their ids.
        std::string key = row.name;
        // "Adapter" is already a key, so a sensor of that name gets the id suffix too.
        if (chip.contains(key)) key += " (" + row.idText + ")";
        chip[key] = RowJson(row);
    }
    return {{CHIP, chip}};
}

std::string ValueText(const Row& row, double value) {
    char text[64];
    bool sign = row.unit != "rpm";
    std::snprintf(text, sizeof text, sign ? "%+.*f %s" : "%.*f %s", row.decimals, value, row.unit.c_str());
    return text;
}

// A sensor that did not answer has no value to show (its status is in the
// JSON rows).
std::string ValueText(const Row& row) {
    if (row.ok) return ValueText(row, row.value);
    return row.status == NO_SENSOR ? NO_SENSOR : NO_READING;
}

size_t DisplayWidth(const std::string& text) {
    size_t width = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++width;
    return width;
}

std::string Pad(const std::string& text, size_t width, bool right) {
    size_t w = DisplayWidth(text);
    // Also keeps the unsigned subtraction below from wrapping around.
    if (w >= width) return text;
    std::string fill(width - w, ' ');
    return right ? fill + text : text + fill;
}

// Takes two passes, since the widths must be known before the first line is built. A longest name
// of 3 gives nameWidth 4 with its colon, and padding to 5 leaves one blank before the value
// column.
std::vector<std::string> TableLines(const std::vector<Row>& rows) {
    size_t nameWidth = 0, valueWidth = 0, lowWidth = 0;
    for (auto& r : rows) {
        nameWidth = std::max(nameWidth, DisplayWidth(r.name) + 1);
        valueWidth = std::max(valueWidth, DisplayWidth(ValueText(r)));
        if (r.low) lowWidth = std::max(lowWidth, DisplayWidth(ValueText(r, *r.low)));
    }
    std::vector<std::string> lines;
    for (auto& r : rows) {
        std::string line = Pad(r.name + ":", nameWidth + 1) + Pad(ValueText(r), valueWidth, true);
        if (r.low || r.high) {
            // Temperatures have a low and a high mark, the rest a min and a max.
            bool temperature = r.kind == "temperature";
            line += "  (" + std::string(temperature ? "low  = " : "min = ") +
                    Pad(r.low ? ValueText(r, *r.low) : "-", lowWidth, true) + ", " +
                    (temperature ? "high = " : "max = ") + (r.high ? ValueText(r, *r.high) : "-") + ")";
        }
        if (r.alarm) line += "  ALARM";
        lines.push_back(line);
    }
    return lines;
}

}  // namespace sensors
