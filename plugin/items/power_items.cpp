// Group 0B power: registration chain (its items are not built yet).
#include "core/registration.h"

const RegistrationChain kPowerChain = EMPTY_CHAIN;
