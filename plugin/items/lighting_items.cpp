// Group 13 lighting: registration chain (its items are not built yet).
#include "core/registration.h"

const RegistrationChain kLightingChain = EMPTY_CHAIN;
