#include "flashpilot/state.h"

#include <cstring>
#include <new>

#include "flashpilot/config.h"
#include "flashpilot/interface.h"

namespace flashpilot {

LibraryState gState;

void ResetLibraryState() {
    // Built afresh in place: the record holds a 128 KiB buffer, too much for
    // a temporary copy.
    new (&gState) LibraryState{};
    UPDX_caller_id = CALLER_ID_AT_LOAD;
    UPDX_block_count = 0;
    std::memset(UPDX_message, 0, sizeof UPDX_message);
}

}  // namespace flashpilot

// The table fetch is shared with the plug-in; here its state is ours.
AcpiFetchState& gAcpiFetch = flashpilot::gState.acpiFetch;
