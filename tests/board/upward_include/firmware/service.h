// A firmware header that includes a device, as firmware may.
#pragma once

#include "devices/reaches_up.h"
