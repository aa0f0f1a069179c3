// A device header that includes the firmware: the layer check must refuse it.
#pragma once

#include "firmware/service.h"
#include "machine/machine.h"
