// The items of the plug-in as a host sees them, for the item fuzz targets: the
// plug-in loaded on a fresh default board, each registered item's get and set
// callbacks and its descriptor flags.
#pragma once

#include <vector>

#include "core/registration.h"
#include "core/state.h"
#include "dialhub/dialhub.h"
#include "machine/machine.h"

struct HostedItem {
    RequestFn get, set;
    u32 flags;
};

// Loads the plug-in afresh for one input: the plug-in and dialhub as a new
// process finds them, a new default board, then the registration chains. An
// input's sets change the board and the items' cached values, so nothing of
// an earlier input may reach it: a finding reproduces from its own input.
inline const std::vector<HostedItem>& FreshHostedItems() {
    static const vboard::json profile = vboard::LoadProfile("default");
    static std::vector<HostedItem> items;
    ResetPluginState();
    DialhubReset();
    vboard::Install(profile);
    RunRegistrationChains();
    items.clear();
    for (u32 i = 0; i < DialhubItemCount(); ++i) {
        DescribeFn describe;
        HostedItem h{};
        DialhubItem(i, &describe, &h.get, &h.set);
        u32 words[10] = {};
        describe(words);
        h.flags = words[2];
        items.push_back(h);
    }
    return items;
}
