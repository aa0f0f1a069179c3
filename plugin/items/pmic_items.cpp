#include "items/pmic_items.h"

#include "hw/smbus.h"
#include "items/overclock_items.h"

namespace tweaklink {

const u8 PmicProbeOrder[PMIC_COUNT] = {0x92, 0x96, 0x90, 0x94};

namespace {

constexpr u32 PMIC_CONTROLLER = 0;
constexpr u32 PMIC_STEP_MODE_10 = 2;   // memory voltages in 10 mV steps
constexpr i32 PMIC_STEP_10 = 10;
constexpr u32 PMIC_STEP_10_COUNT = 128;

// One register byte; false when the transfer failed (no acknowledge, or a
// host that never ended it): the byte is then none the PMIC gave.
bool PmicRead(u8 address, u8 reg, u8* byte) {
    const u32 result = SmbusReadByte(PMIC_CONTROLLER, address, reg);
    *byte = static_cast<u8>(result);
    return static_cast<i32>(result) >= 0;
}

bool PmicAnswers(u8 address) {
    u8 presence = 0;
    return PmicRead(address, PMIC_PRESENCE_REGISTER, &presence) && presence != 0;
}

// The PMIC a chosen number addresses: 0 -> 0x92, 1 and 3 -> 0x96, 2 -> 0x94.
u8 SelectedAddress(u8 selected) {
    u32 m = selected == 0 ? 1 : selected == 1 ? 3 : selected;
    return static_cast<u8>(0x90 + 2 * m);
}

// Yields PMIC_NONE_SELECTED when the select item was not built, so field items then fall back to
// probing.
u8 CurrentSelection() { return static_cast<u8>(group03::ValueOf(group03::pmicSelect, PMIC_NONE_SELECTED)); }

// True when every field reached the PMIC. A register that could not be read
// is not written: the other bits it holds are not known.
bool WriteFields(u8 address, const PmicFieldRow& row, u32 value) {
    bool reached = true;
    for (u32 i = 0; i < row.writes; ++i) {
        const PmicField& f = row.write[i];
        u8 b = 0;
        if (!PmicRead(address, f.reg, &b)) {   // read again right before each write
            reached = false;
            continue;
        }
        u8 field = static_cast<u8>(((value + row.bias) & f.mask) << f.shift);
        const u32 result = SmbusWriteByte(PMIC_CONTROLLER, address, f.reg,
                                          static_cast<u8>((b & ~(f.mask << f.shift)) | field));
        if (static_cast<i32>(result) < 0) reached = false;
    }
    return reached;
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
    // A PMIC that gave no byte gives no value: the request keeps its own.
    u8 b = 0;
    if (!PmicRead(address, row.read.reg, &b)) {
        request->status = STS_FAILED;
        return;
    }
    u32 field = (b >> row.read.shift) & row.read.mask;
    request->value = static_cast<i32>(field >= row.bias ? field - row.bias : 0);
    request->status = STS_OK;
}

void PmicFieldItem::set(ItemRequest* request) {
    // The PMICs are chosen as for any field; a read-only copy then writes
    // nothing to them. Failed when a PMIC a value was meant for did not take
    // it, or when no PMIC answered at all.
    const u32 value = static_cast<u32>(request->value);
    bool reached = true;
    u8 selected = CurrentSelection();
    if (selected != PMIC_NONE_SELECTED) {
        reached = WriteFields(SelectedAddress(selected), row, value);
    } else {
        bool any = false;
        for (u8 address : PmicProbeOrder) {
            if (!PmicAnswers(address)) continue;
            any = true;
            if (!WriteFields(address, row, value)) reached = false;
        }
        if (!any && row.writes) reached = false;
    }
    request->status = reached ? STS_OK : STS_FAILED;
}

}  // namespace tweaklink
