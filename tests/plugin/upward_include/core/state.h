// A core header that includes a hardware unit, as the core may.
#pragma once

#include "hw/reaches_up.h"
