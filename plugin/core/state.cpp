#include "core/state.h"

#include <cstring>
#include <new>

namespace tweaklink {

PluginState gPlugin;

// The parts of the record that the lower layers declare.
RuntimeState& gRuntimeState = gPlugin.runtime;
OpenRequests& gOpenRequests = gPlugin.openRequests;
AcpiState& gAcpiState = gPlugin.acpi;
FirmwareVariablesState& gFirmwareVariablesState = gPlugin.firmwareVariables;

void ResetPluginState() {
    const u32 handedOut = gPlugin.runtime.arenaCount;
    std::memset(gItemArena, 0, handedOut < ITEM_ARENA_SIZE ? handedOut : ITEM_ARENA_SIZE);
    // Built afresh in place, as the loader leaves it: all zero.
    new (&gPlugin) PluginState{};
}

}  // namespace tweaklink

// The table fetch is shared with the update library; here its state is ours.
AcpiFetchState& gAcpiFetch = tweaklink::gPlugin.acpiFetch;
