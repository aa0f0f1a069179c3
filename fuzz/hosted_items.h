// The items of the plug-in as a host sees them, for the item fuzz targets: the
// plug-in loaded on a fresh default board, each registration dialhub received
// (through the test host) and the flags its descriptor showed.
#pragma once

#include <vector>

#include "core/state.h"
#include "machine/machine.h"
#include "support/item_host.h"

struct HostedItem : itemhost::HostedItem {
    u32 flags = 0;
};

// Loads the plug-in afresh for one input: the plug-in and dialhub as a new
// process finds them, a new default board, then the registration chains. An
// input's sets change the board and the items' cached values, so nothing of
// an earlier input may reach it: a finding reproduces from its own input.
// Like a host after a load, it then describes every item, in order.
inline const std::vector<HostedItem>& FreshHostedItems() {
    static const vboard::json profile = vboard::LoadProfile("default");
    static std::vector<HostedItem> items;
    tweaklink::ResetPluginState();
    DialhubReset();
    vboard::Install(profile);
    tweaklink::RunRegistrationChains();
    items.clear();
    for (const itemhost::HostedItem& h : itemhost::Registrations()) items.push_back({h, h.Describe().flags});
    return items;
}
