// Group 03 overclocking: registration chain (its items are not built yet).
#include "core/registration.h"

const RegistrationChain kOverclockChain = EMPTY_CHAIN;
