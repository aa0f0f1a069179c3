// Memory-module PMIC items: fields of the DDR5 PMIC registers on SMBus
// controller 0, read and written live (nothing is staged), and the two items
// with which the host learns which PMICs answer and picks one.
#pragma once

#include "core/item.h"

// PMIC address bytes in the order they are probed; a PMIC answers when its
// register 0x29 reads nonzero.
constexpr u32 PMIC_COUNT = 4;
extern const u8 PmicProbeOrder[PMIC_COUNT];
constexpr u8 PMIC_PRESENCE_REGISTER = 0x29;
constexpr u8 NO_PMIC_SELECTED = 0xFF;

// "does pmic exist" and "pmic select".
class PmicSelectItem : public Item {
public:
    explicit PmicSelectItem(const ItemDescriptor& descriptor);
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;

private:
    u8 selectedPmic;
};

// One field of a PMIC register; the layout per item is a table of the unit.
class PmicFieldItem : public Item {
public:
    PmicFieldItem(const ItemDescriptor& descriptor, u8 reg);
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;

private:
    u8 pmicRegister;
};
