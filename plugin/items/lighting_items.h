// Group 13 lighting: two switches of the board's RGB lighting that the
// firmware keeps in "SetupLedData".
#pragma once

#include "core/field_items.h"

// A lighting byte read once at load; the host cannot change it.
class LedSettingItem : public VariableFieldItem {
public:
    LedSettingItem(const ItemDescriptor& descriptor, u32 offset);
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;

private:
    i32 value_ = 0;
};

// The S0 lighting switch. Its byte packs two settings into four states: the
// item shows one of them and keeps the other as a companion flag.
class LedS0SwitchItem : public VariableFieldItem {
public:
    LedS0SwitchItem(const ItemDescriptor& descriptor, u32 offset, Item* wdlItem);
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;

private:
    i32 state_ = 0;
    i32 companion_ = 0;
    i32 wdl_ = 0;
};
