// Group 0E: the behaviour of the board's two voltage regulators (CPU core and
// VDDSOC rails) through the VRM command block of the first embedded
// controller, bank 4, and the computed CPU input power.
//
// Every setting is written as a row of raw controller bytes chosen by the
// option index and read back by finding the row the controller holds.
#pragma once

#include "core/item.h"

// Serves the eleven regulator items; `get` and `set` dispatch on the id.
class VrmControlItem : public Item {
public:
    explicit VrmControlItem(const ItemDescriptor& descriptor);
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;

private:
    u8 cpuSwitchingMode = 0;
    u8 socSwitchingMode = 0;
};

// "PCPU Value": input current of the CPU rail times the input voltage of the
// hardware-monitor window.
class C_EC_VRM_IPV_VALUE : public Item {
public:
    using Item::Item;
    void get(ItemRequest* request) override;
};
