// Objects of group 03 that other item groups call. The group's registration
// chain keeps each of them here when it builds it; a pointer stays null when
// its object was not built (the chain has not run, or the arena was full), and
// callers check for that.
#pragma once

#include "core/item.h"

namespace tweaklink {

namespace group03 {

// "AutoDetectData" offset 71, width 4 (private). Bit 2 together
// with CPU_TYPE 2 hides the CPU voltage items and the Kavi items.
extern Item*& autoDetectFlags;
// OC settings byte 1044 (private): the ratio mode, 3 = the
// Kavi-optimised profile.
extern Item*& ratioMode;
// OC settings byte 2054 (private): 2 = memory voltages in 10 mV steps.
extern Item*& memoryStepMode;
// "CPU Core Voltage", the registered item.
extern Item*& cpuCoreVoltage;

// Objects the group's own items call at run time.
extern Item*& ratioRecordHigh;   // "APU Multiplier Sw Record High"
extern Item*& ratioRecordLow;    // "APU Multiplier Sw Record Low"
extern Item*& coreSelect;        // "Core Select"
extern Item*& pmicSelect;        // "pmic select"

// The value an object answers to a get with a request of the caller's own (its
// status is not looked at); `fallback` when the object does not exist.
inline i32 ValueOf(Item* object, i32 fallback = 0) {
    if (!object) return fallback;
    ItemRequest request = MakeRequest(fallback);
    object->get(&request);
    return request.value;
}

}  // namespace group03

}  // namespace tweaklink
