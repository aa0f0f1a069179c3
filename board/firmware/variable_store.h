// The firmware's variable store lives with the flash's NVRAM, below the
// devices and the firmware that both use it: nvram/variable_store.h. Kept for
// the code that still names it by its firmware path.
#pragma once

#include "nvram/variable_store.h"
