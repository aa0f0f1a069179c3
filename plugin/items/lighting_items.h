// Group 13 lighting: two switches of the board's RGB lighting that the
// firmware keeps in "SetupLedData".
#pragma once

#include "core/field_items.h"

namespace tweaklink {

// A lighting byte read once at load; the host cannot change it. A load whose
// read never reached the firmware has no byte to show: gets answer STS_FAILED.
class LedSettingItem : public VariableFieldItem {
public:
    LedSettingItem(const ItemDescriptor& descriptor, u32 offset);
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;

private:
    i32 value = 0;
    bool loaded = false;
};

// Hardware row of the S0 switch: its "SetupLedData" byte, and the place of the
// "LUMO WDL" item whose value it reads at load.
struct LedS0SwitchRow {
    u32 offset;
    Item* const* wdlItem;
};

// The S0 lighting switch. Its byte packs two settings into four states: the
// item shows one of them and keeps the other as a companion flag. Read at
// load; without a byte from the firmware, gets answer STS_FAILED.
class LedS0SwitchItem : public VariableFieldItem {
public:
    LedS0SwitchItem(const ItemDescriptor& descriptor, const LedS0SwitchRow& row);
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;

private:
    i32 state = 0;
    i32 companion = 0;   // from the state read at load, then from each get
    i32 wdl = 0;
    bool loaded = false;
};

}  // namespace tweaklink
