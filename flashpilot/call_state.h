// Process-wide state of the current update, validation or read call: the
// flags (already replaced by 0 for caller 0) and the host's callback. The host
// makes one call at a time, so nothing guards it.
#pragma once

#include "flashpilot/interface.h"

namespace flashpilot {

struct CallState {
    u32 flags = 0;
    HostCallback callback = 0;
};
extern CallState& gCallState;   // part of the library's state record (state.h)

inline bool ValidateMode() { return (gCallState.flags & UPDX_F_VALIDATE_ONLY) != 0; }

}  // namespace flashpilot
