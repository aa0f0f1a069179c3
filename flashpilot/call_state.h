// Process-wide state of the current update, validation or read call: the
// flags (already replaced by 0 for caller 0) and the host's callback. The host
// makes one call at a time, so nothing guards it.
#pragma once

#include "flashpilot/interface.h"
#include "flashpilot/sha256.h"

namespace flashpilot {

struct CallState {
    u32 flags = 0;
    HostCallback callback = 0;
    // The firmware took the capsule in this call (the method command was
    // accepted): only then may the call leave anything behind in the
    // firmware or CMOS that outlives it.
    bool capsuleAccepted = false;
};

// The capsule the last successful validation of this process left in the
// host's buffer (with its configuration store merged), by its digest: the
// update writes that capsule or none. The firmware holds the same capsule in
// its secure store; a host that changes the buffer, or hands another one,
// after the validation would otherwise get the firmware's verdict on one
// capsule and the bytes of another in its flash.
struct AcceptedCapsule {
    bool held = false;
    Sha256Digest digest = {};
};
extern CallState& gCallState;   // part of the library's state record (state.h)

inline bool ValidateMode() { return (gCallState.flags & UPDX_F_VALIDATE_ONLY) != 0; }

}  // namespace flashpilot
