// Group 03 overclocking: registration chain (its items are not built yet).
#include "items/overclock_items.h"

#include "core/registration.h"

namespace group03 {
Item* autoDetectFlags;
Item* ratioMode;
Item* memoryStepMode;
Item* cpuCoreVoltage;
}  // namespace group03

const RegistrationChain kOverclockChain = EMPTY_CHAIN;
