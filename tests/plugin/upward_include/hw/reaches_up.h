// A hardware header that includes the core: the layer check must refuse it.
#pragma once

#include "base/runtime.h"
#include "core/state.h"
