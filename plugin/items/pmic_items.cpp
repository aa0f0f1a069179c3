/*
 * Turns item requests into live SMBus reads and writes of PMIC register fields. A select item only
 * remembers a number; field items fetch it through group03::pmicSelect on every get and set, so
 * the host must choose a PMIC before accessing a field. With nothing chosen, a get uses one PMIC
 * found by probing, while a set goes to each one that answers.
 */
#include "items/pmic_items.h"

#include "hw/clock_smbus.h"
#include "items/overclock_items.h"

const u8 PmicProbeOrder[PMIC_COUNT] = {0x92, 0x96, 0x90, 0x94};

namespace {

constexpr u32 PMIC_CONTROLLER = 0;
constexpr u32 PMIC_STEP_MODE_10 = 2;   // memory voltages in 10 mV steps
constexpr i32 PMIC_STEP_10 = 10;
constexpr u32 PMIC_STEP_10_COUNT = 128;

u8 PmicRead(u8 address, u8 reg) { return static_cast<u8>(SmbusReadByte(PMIC_CONTROLLER, address, reg)); }

bool PmicAnswers(u8 address) { return PmicRead(address, PMIC_PRESENCE_REGISTER) != 0; }

// The PMIC a chosen number addresses: 0 -> 0x92, 1 and 3 -> 0x96, 2 -> 0x94.
u8 SelectedAddress(u8 selected) {
    u32 m = selected == 0 ? 1 : selected == 1 ? 3 : selected;
    return static_cast<u8>(0x90 + 2 * m);
}

// Yields PMIC_NONE_SELECTED when the select item was not built, so field items then fall back to
// probing.
u8 CurrentSelection() { return static_cast<u8>(group03::ValueOf(group03::pmicSelect, PMIC_NONE_SELECTED)); }

void WriteFields(u8 address, const PmicFieldRow& row, u32 value) {
    for (u32 i = 0; i < row.writes; ++i) {
        const PmicField& f = row.write[i];
        u8 b = PmicRead(address, f.reg);   // read again right before each write
        // Bias is added before masking, so bits beyond the field are dropped. With bias 1, mask
        // 0x0F, shift 4 and value 4 the field is 0x50; a register holding 0x23 becomes 0x53, its
        // low bits kept.
        u8 field = static_cast<u8>(((value + row.bias) & f.mask) << f.shift);
        SmbusWriteByte(PMIC_CONTROLLER, address, f.reg,
                       static_cast<u8>((b & ~(f.mask << f.shift)) | field));
    }
}

}  // namespace

PmicSelectItem::PmicSelectItem(const ItemDescriptor& descriptor, const PmicSelectRow& selectRow)
    : Item(descriptor), selectedPmic(PMIC_NONE_SELECTED), reportsPresence(selectRow.reportsPresence) {}

void PmicSelectItem::get(ItemRequest* request) {
    if (reportsPresence) {
        // One presence byte per PMIC; without room for all four nothing is written.
        if (!request->block || request->blockSize < PMIC_COUNT) {
            request->status = STS_BAD_INPUT;
            return;
        }
        for (u32 k = 0; k < PMIC_COUNT; ++k) request->block[k] = PmicAnswers(PmicProbeOrder[k]) ? 1 : 0;
    }
    request->value = selectedPmic;
    request->status = STS_OK;
}

void PmicSelectItem::set(ItemRequest* request) {
    // Only the low byte is kept; 0xFF, or -1 cut down to it, clears the choice.
    selectedPmic = static_cast<u8>(request->value);
    request->status = STS_OK;
}

// The row is kept by reference and must outlive the item.
PmicFieldItem::PmicFieldItem(const ItemDescriptor& descriptor, const PmicFieldRow& fieldRow)
    : Item(descriptor), row(fieldRow) {
    // Checked once, here: memoryStepMode must already be built, otherwise ValueOf gives 0 and the
    // descriptor keeps its own steps.
    if (row.followsStepMode && static_cast<u32>(group03::ValueOf(group03::memoryStepMode)) == PMIC_STEP_MODE_10) {
        ownDescriptor.step = PMIC_STEP_10;
        ownDescriptor.count = PMIC_STEP_10_COUNT;
    }
}

void PmicFieldItem::get(ItemRequest* request) {
    u8 selected = CurrentSelection();
    u8 address = 0;
    if (selected == PMIC_NONE_SELECTED) {
        // The first PMIC that answers; the last one tried when none does.
        for (u8 candidate : PmicProbeOrder) {
            address = candidate;
            if (PmicAnswers(candidate)) break;
        }
    } else {
        address = SelectedAddress(selected);
    }
    u32 field = (PmicRead(address, row.read.reg) >> row.read.shift) & row.read.mask;
    // The subtraction is unsigned: without the test, field 0 with bias 1 would wrap around.
    request->value = static_cast<i32>(field >= row.bias ? field - row.bias : 0);
    request->status = STS_OK;
}

void PmicFieldItem::set(ItemRequest* request) {
    // A row without write fields is read-only, yet a set still answers STS_OK.
    if (row.writes) {
        const u32 value = static_cast<u32>(request->value);
        u8 selected = CurrentSelection();
        if (selected != PMIC_NONE_SELECTED) {
            WriteFields(SelectedAddress(selected), row, value);
        } else {
            for (u8 address : PmicProbeOrder)
                if (PmicAnswers(address)) WriteFields(address, row, value);
        }
    }
    request->status = STS_OK;
}
