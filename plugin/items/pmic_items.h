// Memory-module PMIC items: fields of the DDR5 PMIC registers on SMBus
// controller 0, read and written live (nothing is staged), and the two items
// with which the host learns which PMICs answer and picks one.
#pragma once

#include "core/item.h"

namespace tweaklink {

// PMIC address bytes in the order they are probed; a PMIC answers when its
// register 0x29 reads nonzero.
constexpr u32 PMIC_COUNT = 4;
extern const u8 PmicProbeOrder[PMIC_COUNT];
constexpr u8 PMIC_PRESENCE_REGISTER = 0x29;
constexpr u8 PMIC_NONE_SELECTED = 0xFF;

// Hardware row of "does pmic exist" and "pmic select": only the first
// reports which PMICs answer.
struct PmicSelectRow {
    bool reportsPresence;
};

// "does pmic exist" and "pmic select".
class PmicSelectItem : public Item {
public:
    PmicSelectItem(const ItemDescriptor& descriptor, const PmicSelectRow& row);
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;

private:
    u8 selectedPmic;
    bool reportsPresence;
};

// A bit field (value & mask) << shift of one PMIC register.
struct PmicField {
    u8 reg;
    u8 shift;
    u8 mask;
};

// Hardware row of a PMIC field item: the field read back and the fields
// written, in order. `bias` is added to the index in the register (the current
// capability holds index + 1; a field of 0 still reads index 0).
struct PmicFieldRow {
    PmicField read;
    u8 bias = 0;
    u8 writes = 0;
    PmicField write[3] = {};
    bool followsStepMode = false;   // 10 mV steps when the OC settings ask for them
};

// One field of a PMIC register, as its row lays it out.
class PmicFieldItem : public Item {
public:
    PmicFieldItem(const ItemDescriptor& descriptor, const PmicFieldRow& row);
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;

private:
    const PmicFieldRow& row;
};

}  // namespace tweaklink
