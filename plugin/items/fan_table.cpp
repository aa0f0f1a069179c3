// The board's fan facts: the fan-header table with the default curves the
// firmware sets up from it, and the temperature sources a fan can follow.
#include "items/fan_items.h"
#include "items/item_ids.h"

namespace tweaklink {

namespace {

// Holds constant data only. Temperature and duty pairs are first joined into named curves, then
// the header table gives each of the four fans eight of those curves next to its pins and monitor
// bank. A second table ties a temperature item's id to the selector and EC index that belong to
// it. Within each curve the points run from cool to hot and the duty does not fall, an order to
// keep when a curve is edited.
constexpr FanCurvePoint P(u8 temperature, u8 duty) { return FanCurvePoint{temperature, duty}; }
// Fills the slots a curve leaves free after its last real point, so all eight are set. An omitted
// slot would take the type's default value and break the rising order.
constexpr FanCurvePoint END = P(100, 100);

// Curves of the CPU and chassis fans (the extra-flow fan shares the even ones).
constexpr FanCurve CURVE_QUIET_A = {{P(20, 60), P(30, 63), P(40, 67), P(50, 73), P(58, 81), P(65, 90), P(70, 100), END}};
// Starts at duty 20 where the A curve starts at 60, yet both reach 100 at 70 degrees. The upper
// break points differ too: 60 and 67 here, 58 and 65 there.
constexpr FanCurve CURVE_QUIET_B = {{P(20, 20), P(30, 26), P(40, 34), P(50, 45), P(60, 60), P(67, 80), P(70, 100), END}};
// Same duties as CURVE_QUIET_A with each temperature 5 degrees higher: duty 73 comes at 55 instead
// of 50.
constexpr FanCurve CURVE_WARM_A = {{P(25, 60), P(35, 63), P(45, 67), P(55, 73), P(63, 81), P(70, 90), P(75, 100), END}};
// CURVE_QUIET_B moved up by 5 degrees in the same way, so duty 60 comes at 65 instead of 60.
constexpr FanCurve CURVE_WARM_B = {{P(25, 20), P(35, 26), P(45, 34), P(55, 45), P(65, 60), P(72, 80), P(75, 100), END}};
// Not a shifted copy: it has its own duties, starts at 70 and reaches 100 already at 60 degrees.
constexpr FanCurve CURVE_COOL_A = {{P(20, 70), P(27, 72), P(34, 75), P(41, 79), P(48, 85), P(55, 93), P(60, 100), END}};
// Also reaches 100 at 60 degrees, but its middle points lie at other temperatures than those of
// CURVE_COOL_A, so the two cannot share one temperature list.
constexpr FanCurve CURVE_COOL_B = {{P(20, 30), P(27, 34), P(36, 40), P(45, 50), P(52, 62), P(57, 80), P(60, 100), END}};
// Stop-start curves of the extra-flow fan: off below the first point.
constexpr FanCurve CURVE_STOP_QUIET = {{P(40, 0), P(50, 75), P(60, 100), END, END, END, END, END}};
// CURVE_STOP_QUIET moved up by 5 degrees; three real points and five END fillers.
constexpr FanCurve CURVE_STOP_WARM = {{P(45, 0), P(55, 75), P(65, 100), END, END, END, END, END}};
// Steeper than the other two at first: duty goes from 0 at 35 degrees to 75 at 40, a span of 5
// degrees where the others take 10.
constexpr FanCurve CURVE_STOP_COOL = {{P(35, 0), P(40, 75), P(50, 100), END, END, END, END, END}};
// The pump runs fast at all temperatures.
constexpr FanCurve CURVE_PUMP_QUIET = {{P(20, 80), P(30, 81), P(40, 83), P(50, 85), P(58, 88), P(65, 93), P(70, 100), END}};
// CURVE_PUMP_QUIET with each temperature raised by 5 degrees and the duties unchanged.
constexpr FanCurve CURVE_PUMP_WARM = {{P(25, 80), P(35, 81), P(45, 83), P(55, 85), P(63, 88), P(70, 93), P(75, 100), END}};
// Begins at duty 85 and is full at 60 degrees. The pump's row uses each pump curve for both halves
// of a pair.
constexpr FanCurve CURVE_PUMP_COOL = {{P(20, 85), P(28, 86), P(36, 88), P(44, 91), P(50, 94), P(56, 97), P(60, 100), END}};

// Named once so that the four rows of the header table carry the same word.
constexpr u16 FAN_ENTRY_SIGNATURE = 0x006A;

}  // namespace

// Curves come in four pairs; pair 3 repeats pair 0.
const FanHeaderEntry FanHeaderTable[FAN_HEADER_COUNT] = {
    {.signature = FAN_ENTRY_SIGNATURE, .index = 0, .displayName = "CPU Fan", .nameId = 0, .hwmBank = 2,
     .header = 0, .modeSource = FAN_MODE_INPUT_GPIO, .modePin = 12, .hasModeInput = 1,
     .lowSpeedMethod = FAN_LOW_SPEED_SIO, .lowSpeedGpioKind = FAN_LOW_SPEED_GPIO_PAIR, .sioPinFirst = 6,
     .sioPinSecond = 5,
     .defaultCurves = {CURVE_QUIET_A, CURVE_QUIET_B, CURVE_WARM_A, CURVE_WARM_B, CURVE_COOL_A, CURVE_COOL_B,
                       CURVE_QUIET_A, CURVE_QUIET_B}},
    {.signature = FAN_ENTRY_SIGNATURE, .index = 1, .displayName = "Chassis Fan", .nameId = 2, .hwmBank = 1,
     .header = 1, .modeSource = FAN_MODE_INPUT_GPIO, .modePin = 8, .hasModeInput = 1,
     .lowSpeedMethod = FAN_LOW_SPEED_SIO, .lowSpeedGpioKind = FAN_LOW_SPEED_GPIO_PAIR, .sioPinFirst = 52,
     .sioPinSecond = 50,
     .defaultCurves = {CURVE_QUIET_A, CURVE_QUIET_B, CURVE_WARM_A, CURVE_WARM_B, CURVE_COOL_A, CURVE_COOL_B,
                       CURVE_QUIET_A, CURVE_QUIET_B}},
    {.signature = FAN_ENTRY_SIGNATURE, .index = 2, .displayName = "Extra Flow Fan", .nameId = 14, .hwmBank = 10,
     .header = 5, .modeSource = FAN_MODE_INPUT_GPIO, .modePin = 16, .hasModeInput = 1,
     .lowSpeedMethod = FAN_LOW_SPEED_SIO, .lowSpeedGpioKind = FAN_LOW_SPEED_GPIO_PAIR, .sioPinFirst = 3,
     .sioPinSecond = 71,
     .defaultCurves = {CURVE_QUIET_A, CURVE_STOP_QUIET, CURVE_WARM_A, CURVE_STOP_WARM, CURVE_COOL_A,
                       CURVE_STOP_COOL, CURVE_QUIET_A, CURVE_STOP_QUIET}},
    {.signature = FAN_ENTRY_SIGNATURE, .index = 3, .displayName = "AIO Pump", .nameId = 18, .hwmBank = 11,
     .header = 6, .modeSource = FAN_MODE_INPUT_GPIO, .modePin = 17, .hasModeInput = 0,
     .lowSpeedMethod = FAN_LOW_SPEED_NONE, .lowSpeedGpioKind = 0, .sioPinFirst = 0, .sioPinSecond = 0,
     .defaultCurves = {CURVE_PUMP_QUIET, CURVE_PUMP_QUIET, CURVE_PUMP_WARM, CURVE_PUMP_WARM, CURVE_PUMP_COOL,
                       CURVE_PUMP_COOL, CURVE_PUMP_QUIET, CURVE_PUMP_QUIET}},
};

// The temperature items a fan can follow: the host-supplied ones reach the fan
// controller through the EC, the others have a selector of their own.
const SourceSelectorEntry SourceSelectorMap[SOURCE_SELECTOR_COUNT] = {
    {.sourceId = ID_FAN_GPU_TEMPERATURE, .hwmSelector = FAN_SOURCE_EC, .ecIndex = 0x24},
    {.sourceId = ID_FAN_DRAM_TEMPERATURE, .hwmSelector = FAN_SOURCE_EC, .ecIndex = 0x25},
    {.sourceId = ID_FAN_M2_GEN5_TEMPERATURE, .hwmSelector = FAN_SOURCE_EC, .ecIndex = 0x26},
    {.sourceId = ID_MON_CPU_TEMPERATURE, .hwmSelector = 0x1C, .ecIndex = 0x00},
    {.sourceId = ID_MON_CPU_PACKAGE_TEMPERATURE, .hwmSelector = 0x10, .ecIndex = 0x01},
    {.sourceId = ID_MON_MOTHERBOARD_TEMPERATURE, .hwmSelector = 0x01, .ecIndex = 0x02},
    {.sourceId = ID_MON_VRM_TEMPERATURE, .hwmSelector = FAN_SOURCE_EC, .ecIndex = 0x03},
    {.sourceId = ID_MON_CHIPSET_TEMPERATURE, .hwmSelector = FAN_SOURCE_EC, .ecIndex = 0x27},
    {.sourceId = ID_MON_T_SENSOR_TEMPERATURE, .hwmSelector = 0x06, .ecIndex = 0x07},
    {.sourceId = ID_MON_DIMM_TEMPERATURE, .hwmSelector = FAN_SOURCE_EC, .ecIndex = 0x17},
};

}  // namespace tweaklink
