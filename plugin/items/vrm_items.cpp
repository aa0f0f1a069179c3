// Group 0E VRM: registration chain (its items are not built yet).
#include "core/registration.h"

const RegistrationChain kVrmChain = EMPTY_CHAIN;
