// The chipset's internal temperature sensor, read through an indirect window
// of the chipset behind its PCI Express bridges. The firmware variable
// "Pt21TempPcdItem" says whether the chipset is there and where its upstream
// bridge sits.
#pragma once

#include "seam/platform.h"

namespace tweaklink {

constexpr u32 PT21_SWITCH_ID = 0x43F41022;      // vendor 0x1022, device 0x43F4
constexpr u32 PCI_SECONDARY_BUS = 0x19;
constexpr u32 PT21_WINDOW_DEVICE = 12;          // its BAR at 0x20 holds the window
constexpr u32 PT21_WINDOW_BAR = 0x20;

constexpr u32 PT21_WINDOW_ADDRESS = 0x3000;     // three bytes, low first
constexpr u32 PT21_WINDOW_DATA = 0x3008;
constexpr u32 PT21_WINDOW_STATUS = 0x3009;      // bit 7: busy
constexpr u32 PT21_SENSOR_REGISTER = 0x01E520;
// How long each busy poll may take, on the tick clock.
constexpr u32 PT21_BUSY_TIMEOUT_MS = 1000;

constexpr i32 PT21_NO_DEVICE = -300;

// Raw readings for 0, 5, ... 100 degrees Celsius.
constexpr u32 PT21_TABLE_ROWS = 21;
extern const u8 PT21_CONVERSION_TABLE[PT21_TABLE_ROWS];

// Whole degrees from a raw reading of 86 or more.
u8 Pt21RawToCelsius(u8 raw);

// Whole degrees Celsius; 0 when absent or unreadable, PT21_NO_DEVICE when the
// window is empty. Route 1 takes the short path, any other the long one.
// *answered (optional) is false when the 0 is no reading of the chip's: the
// firmware says there is no chipset sensor, no chipset answers on the route,
// no window was found, or the sensor stayed busy through every attempt.
i32 ReadPt21Temperature(u32 route, bool* answered = nullptr);

}  // namespace tweaklink
