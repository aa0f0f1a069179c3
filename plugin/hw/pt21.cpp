#include "hw/pt21.h"

#include "base/request_scope.h"
#include "base/runtime.h"
#include "hw/driver.h"
#include "hw/firmware_vars.h"

namespace tweaklink {

const u8 PT21_CONVERSION_TABLE[PT21_TABLE_ROWS] = {
    86, 93, 99, 104, 110, 116, 121, 127, 132, 138, 143,  // 0 .. 50 degrees
    149, 154, 160, 165, 171, 176, 182, 187, 192, 197,    // 55 .. 100 degrees
};

namespace {

constexpr char16_t PT21_VARIABLE_NAME[] = u"Pt21TempPcdItem";
constexpr u32 PT21_FIELD_PRESENT = 0;
constexpr u32 PT21_FIELD_BRIDGE = 4;
constexpr u32 PT21_FIELD_DOWNSTREAM = 8;
constexpr u32 DOWNSTREAM_ALIAS = 15;      // stands for device 8
constexpr u32 DOWNSTREAM_DEFAULT = 8;
constexpr u32 SENSOR_ATTEMPTS = 2;
constexpr u8 STATUS_BUSY = 0x80;
constexpr u32 FAST_POLLS = 100;

u8 ReadSecondaryBus(u32 bus, u32 device, u32 function) {
    u8 secondary = 0;
    PciRead8(bus, device, function, PCI_SECONDARY_BUS, &secondary);
    return secondary;
}

u32 WindowBase(u32 bus) {
    u32 bar = 0;
    PciRead32(bus, PT21_WINDOW_DEVICE, 0, PT21_WINDOW_BAR, &bar);
    return bar & 0xFFFF0000;
}

// The chip normally drops its busy bit at once; the wait is bounded on the
// tick clock so that a chip that never does cannot hold the caller.
bool WaitNotBusy(u32 base) {
    const u32 start = GetTickCount();
    for (u32 polls = 0;; ++polls) {
        u8 status = 0;
        PhysRead8(base + PT21_WINDOW_STATUS, &status);
        if (!(status & STATUS_BUSY)) return true;
        if (GetTickCount() - start >= PT21_BUSY_TIMEOUT_MS) {
            MarkDeviceAbsent(DEVICE_PT21);
            Trace("Pt21 sensor window busy TIMEOUT!!\n");
            return false;
        }
        if (polls >= FAST_POLLS) Sleep(1);
    }
}

// One sensor register read through the window; false when the chip stayed
// busy.
bool ReadSensorRaw(u32 base, u8* raw) {
    // A chip that stayed busy earlier in this request is not asked again: the
    // read fails at once, as one that runs into the busy timeout does (whose
    // trace line the request has written already).
    if (DeviceAbsent(DEVICE_PT21)) return false;
    const u8 address[3] = {PT21_SENSOR_REGISTER & 0xFF, (PT21_SENSOR_REGISTER >> 8) & 0xFF,
                           (PT21_SENSOR_REGISTER >> 16) & 0xFF};
    for (u32 i = 0; i < 3; ++i) {
        PhysWrite8(base + PT21_WINDOW_ADDRESS + i, address[i]);
        if (!WaitNotBusy(base)) return false;
    }
    *raw = 0;
    PhysRead8(base + PT21_WINDOW_DATA, raw);
    return true;
}

}  // namespace

u8 Pt21RawToCelsius(u8 raw) {
    u32 k = 1;
    while (k < PT21_TABLE_ROWS - 1 && PT21_CONVERSION_TABLE[k] < raw) ++k;
    u32 low = PT21_CONVERSION_TABLE[k - 1], high = PT21_CONVERSION_TABLE[k];
    return static_cast<u8>(5 * (k - 1) + (5 * (raw - low)) / (high - low));
}

i32 ReadPt21Temperature(u32 route, bool* answered) {
    // Every 0 answered before the sensor is read stands for no chip at all.
    auto none = [answered] {
        if (answered) *answered = false;
        return 0;
    };
    if (answered) *answered = true;
    u32 present = GetVariableField(PT21_VARIABLE_NAME, &PLATFORM_VARIABLE_GUID, PT21_FIELD_PRESENT, 4);
    u32 location = GetVariableField(PT21_VARIABLE_NAME, &PLATFORM_VARIABLE_GUID, PT21_FIELD_BRIDGE, 4);
    u32 downstream = GetVariableField(PT21_VARIABLE_NAME, &PLATFORM_VARIABLE_GUID, PT21_FIELD_DOWNSTREAM, 1) & 0xFF;
    if (present == 0) return none();

    u32 bus = (location >> 20) & 0xFF, device = (location >> 15) & 0x1F, function = (location >> 12) & 0x7;
    u8 b1 = ReadSecondaryBus(bus, device, function);
    u8 b2 = ReadSecondaryBus(b1, 0, 0);
    u32 base = 0;
    if (route == 1) {
        base = WindowBase(b2);
    } else {
        u32 d = downstream == DOWNSTREAM_ALIAS ? DOWNSTREAM_DEFAULT : downstream;
        u8 b3 = ReadSecondaryBus(b2, d, 0);
        u32 id = 0;
        PciRead32(b3, 0, 0, 0, &id);
        if (id != PT21_SWITCH_ID) return none();
        u8 b4 = ReadSecondaryBus(b3, 0, 0);
        base = WindowBase(b4);
    }

    // No window found (the configuration reads failed): there is nothing to
    // talk to, and the sensor writes must not land in memory at address 0.
    if (base == 0) return none();
    u8 first = 0;
    PhysRead8(base, &first);
    if (first == 0xFF) return PT21_NO_DEVICE;

    bool read = false;
    for (u32 attempt = 0; attempt < SENSOR_ATTEMPTS; ++attempt) {
        u8 raw = 0;
        if (!ReadSensorRaw(base, &raw)) continue;
        read = true;
        if (raw < PT21_CONVERSION_TABLE[0]) continue;
        return Pt21RawToCelsius(raw);
    }
    // A chip that stayed busy through every attempt gave no reading at all.
    if (answered && !read) *answered = false;
    return 0;
}

}  // namespace tweaklink
