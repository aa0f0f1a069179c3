// The items of the plug-in as a host sees them, for the item fuzz targets: the
// plug-in loaded once on the default board, each registered item's get and set
// callbacks and its descriptor flags.
#pragma once

#include <vector>

#include "core/registration.h"
#include "dialhub/dialhub.h"
#include "machine/machine.h"

struct HostedItem {
    RequestFn get, set;
    u32 flags;
};

inline std::vector<HostedItem>& HostedItems() {
    static std::vector<HostedItem> items = [] {
        vboard::Install(vboard::LoadProfile("default"));
        RunRegistrationChains();
        std::vector<HostedItem> out;
        for (u32 i = 0; i < DialhubItemCount(); ++i) {
            DescribeFn describe;
            HostedItem h{};
            DialhubItem(i, &describe, &h.get, &h.set);
            u32 words[10] = {};
            describe(words);
            h.flags = words[2];
            out.push_back(h);
        }
        return out;
    }();
    return items;
}
