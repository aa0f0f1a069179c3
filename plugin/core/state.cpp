#include "core/state.h"

#include <cstring>
#include <new>

PluginState gPlugin;
alignas(8) u8 gItemArena[ITEM_ARENA_SIZE];

// The table fetch is shared with the update library; here its state is ours.
AcpiFetchState& gAcpiFetch = gPlugin.acpiFetch;

void ResetPluginState() {
    const u32 handedOut = gPlugin.runtime.arenaCount;
    std::memset(gItemArena, 0, handedOut < ITEM_ARENA_SIZE ? handedOut : ITEM_ARENA_SIZE);
    // Built afresh in place, as the loader leaves it: all zero.
    new (&gPlugin) PluginState{};
}
