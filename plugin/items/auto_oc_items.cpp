// Group 09 automatic overclocking: registration chain (its items are not built yet).
#include "core/registration.h"

const RegistrationChain kAutoOcChain = EMPTY_CHAIN;
