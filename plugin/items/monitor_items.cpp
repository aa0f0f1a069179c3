// Group 06 hardware monitor: registration chain (its items are not built yet).
#include "core/registration.h"

const RegistrationChain kMonitorChain = EMPTY_CHAIN;
