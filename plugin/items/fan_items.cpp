// Group 04 fan control: registration chain (its items are not built yet).
#include "core/registration.h"

const RegistrationChain kFanChain = EMPTY_CHAIN;
