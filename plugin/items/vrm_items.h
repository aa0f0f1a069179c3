// Group 0E: the behaviour of the board's two voltage regulators (CPU core and
// VDDSOC rails) through the VRM command block of the first embedded
// controller, bank 4, and the computed CPU input power.
//
// Every setting is written as a row of raw controller bytes chosen by the
// option index and read back by finding the row the controller holds.
#pragma once

#include "core/item.h"

namespace tweaklink {

// A run of consecutive registers written with constant bytes.
struct RegisterRun {
    u8 first;
    u8 count;
    const u8* bytes;
};

// A row of raw controller bytes, in register order from the item's first row
// register.
struct VrmRow {
    u8 bytes[8];
};

enum VrmKind : u8 {
    VRM_ROWS,            // a setting written and read back as a row of the table
    VRM_PHASE,           // phase control: its rows, and 3 while a manual row is held
    VRM_SWITCHING_MODE,  // kept in memory only
};

// Hardware row of a regulator item: the controller function, the registers
// written around the row, the rows themselves and how they are read back.
struct VrmItemLayout {
    VrmKind kind = VRM_ROWS;
    u8 rail = 0;
    u8 function = 0;
    u8 trigger = 0;
    bool modeRefresh = false;          // rewrite the regulation mode after the command
    RegisterRun before[3] = {};        // constant registers written before the row
    RegisterRun after[1] = {};         // constant registers written after the row
    u8 rowFirst = 0;                   // first register of a row
    u8 rowLength = 0;
    const VrmRow* rows = nullptr;
    u8 rowCount = 0;
    u8 readFirst = 0;                  // registers read back
    u8 readCount = 0;
    u8 noMatch = 0;                    // answer when the controller holds no row
    const VrmRow* manualRows = nullptr;   // phase control: rows of the rail's "Manual Adjustment"
    u8 manualCount = 0;
    u32 modeOffset = 0;                // switching mode: OC settings field read at load
};

// Serves the eleven regulator items, each as its layout says.
class VrmControlItem : public Item {
public:
    VrmControlItem(const ItemDescriptor& descriptor, const VrmItemLayout& layout);
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;

private:
    const VrmItemLayout& layout;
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

}  // namespace tweaklink
