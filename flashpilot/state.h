// Everything the update library keeps between and during calls, in one
// record: the current call's state, the secure-flash service (mailbox,
// buffers, the policy answer), the variable service, the flash access with
// its view and progress record, the buffer for oversized variables and the
// verify outcome of the writing stage. Each unit binds names to its part.
#pragma once

#include "common/acpi_fetch.h"
#include "flashpilot/call_state.h"
#include "flashpilot/flash_access.h"
#include "flashpilot/smi_channel.h"

namespace flashpilot {

struct LibraryState {
    CallState callState;
    AcceptedCapsule accepted;
    SecureFlash secure;
    VariableChannel variables;
    FlashAccess access;
    FlashProgress progress = {};
    u8 variableBuffer[VAR_DATA_SIZE] = {};   // a variable the firmware answered larger than asked
    bool verifyFailed = false;               // a block of the stage still read back wrong after its retries
    AcpiFetchState acpiFetch = {};
};

extern LibraryState gState;

// Puts the library back as a fresh load finds it: the record as above, and of
// the exported variables those the library or the host write
// (UPDX_caller_id, UPDX_block_count, UPDX_message); the stamped configuration
// block is never written. Mappings and buffers the old state held are
// dropped, not released: they belong to the machine the caller is replacing.
// A host loads the library once and never needs this; the unit tests and the
// fuzz targets call it before every case.
void ResetLibraryState();

}  // namespace flashpilot
