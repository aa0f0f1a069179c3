// Hosting the plug-in from a tool: open the board, load the library (which
// registers every item through the dialhub stand-in), and talk to the items
// through their three callbacks, as the maker's host does.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/descriptor_dump.h"
#include "seam/platform.h"

namespace host {

struct HostedItem {
    u32 index;
    DescribeFn describe;
    RequestFn get;
    RequestFn set;
    Descriptor Describe() const;
    std::string Name() const;
    std::vector<std::optional<std::string>> Options() const;
    Request Get(std::vector<u8>* block = nullptr) const;
    Request Set(i32 value, u32 action, std::vector<u8>* block = nullptr) const;
};

// Loads the plug-in next to this executable (or from `path`). Throws on failure.
void LoadPlugin(const std::string& path = "");
std::vector<HostedItem> Items();
// By id ("0x00060001", "00060001" as trace lines show it, or decimal) or by
// name (exact, else ignoring case). A name several items share is refused with
// their ids unless one of them is the visible one (for a set: the visible
// setting); throws with a message for people when nothing matches.
HostedItem FindItem(const std::string& key, bool forSet = false);

// Descriptor decoding for people.
std::string KindName(u32 id);          // "frequency", "voltage", ...
std::string UnitName(u32 id);          // "MHz", "mV", ...
int ScaleOf(u32 minimum);              // signed power of ten
i32 RangeBase(u32 minimum);            // signed 24-bit value
std::string FlagNames(u32 flags);
std::string StatusName(i32 status);
// The quantity index `value` stands for, as text ("100.0000 MHz", or "37.00"
// for an option-like item with a scale), or empty.
std::string Quantity(const Descriptor& d, i32 value);

nlohmann::json ItemJson(const HostedItem& item, bool withValue = true);

// The value to send for `text`: an option text (case ignored), a quantity
// with its unit ("1.250V", "1250mV", "100MHz", "45C", "1200rpm") that must be
// one of the item's selectable values, or a whole number ("64", "0x40").
// With `bareNumberIsIndex` a whole number is the index or option number;
// without it (the command line) a whole number is taken only by an item whose
// index is its value (no options, no unit, no scale or step), and refused
// elsewhere with what the item takes. Throws with a message for people when
// the text names no selectable value, or the item is a reading.
i32 ParseValue(const HostedItem& item, const std::string& text, bool bareNumberIsIndex = true);
// A raw index or option number, checked against the item's count.
i32 ParseIndex(const HostedItem& item, const std::string& text);

// Item group (high byte of the id) and its name.
u32 GroupOf(u32 id);
std::string GroupName(u32 group);

}  // namespace host
