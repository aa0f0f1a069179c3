// The items of the plug-in as a host sees them, for the item fuzz targets: the
// plug-in loaded on a fresh default board and each registration dialhub
// received, through the test host.
#pragma once

#include <vector>

#include "core/state.h"
#include "machine/machine.h"
#include "support/item_host.h"

// Loads the plug-in afresh for one input: the plug-in and dialhub as a new
// process finds them, a new default board, then the registration chains. An
// input's sets change the board and the items' cached values, so nothing of
// an earlier input may reach it: a finding reproduces from its own input.
inline const std::vector<itemhost::HostedItem>& FreshHostedItems() {
    static const vboard::json profile = vboard::LoadProfile("default");
    static std::vector<itemhost::HostedItem> items;
    ResetPluginState();
    DialhubReset();
    vboard::Install(profile);
    RunRegistrationChains();
    items = itemhost::Registrations();
    return items;
}
