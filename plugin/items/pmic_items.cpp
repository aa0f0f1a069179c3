#include "items/pmic_items.h"

#include "hw/clock_smbus.h"
#include "items/overclock_items.h"

const u8 PmicProbeOrder[PMIC_COUNT] = {0x92, 0x96, 0x90, 0x94};

namespace {

constexpr u32 PMIC_CONTROLLER = 0;
constexpr u32 PMIC_EXIST_ITEM = 0x030E0019;
constexpr u32 MEMORY_VDD_ITEM = 0x030E0016;
constexpr u32 MEMORY_VDDQ_ITEM = 0x030E0017;
constexpr u32 MEMORY_STEP_MODE_10 = 2;   // object 0x03FF0020: memory voltages in 10 mV steps
constexpr i32 MEMORY_STEP_10 = 10;
constexpr u32 MEMORY_STEP_10_COUNT = 128;

// A bit field (value & mask) << shift of one register.
struct PmicField {
    u8 reg;
    u8 shift;
    u8 mask;
};

// Per item: the field read back (from the item's own register) and the
// fields written, in order. `bias` is added to the index in the register
// (the current capability holds index + 1; a field of 0 still reads index 0).
struct PmicLayout {
    u32 id;
    u8 shift, mask;
    u8 bias;
    u8 writes;
    PmicField write[3];
};
constexpr PmicLayout PMIC_LAYOUTS[] = {
    {0x030E0010, 6, 0x03, 0, 1, {{0x2B, 6, 0x03}}},                             // SPD hub VLDO
    {0x030E0014, 1, 0x03, 0, 1, {{0x2B, 1, 0x03}}},                             // SPD hub VDDIO
    {0x030E0016, 1, 0x7F, 0, 1, {{0x21, 1, 0x7F}}},                             // VDD
    {0x030E0017, 1, 0x7F, 0, 1, {{0x25, 1, 0x7F}}},                             // VDDQ
    {0x030E0018, 1, 0x7F, 0, 1, {{0x27, 1, 0x7F}}},                             // VPP
    {0x030E0020, 4, 0x03, 0, 3, {{0x29, 4, 0x03}, {0x2A, 4, 0x03}, {0x2A, 0, 0x03}}},  // switching frequency
    {0x030E0021, 4, 0x03, 0, 0, {}},                                            // read only
    {0x030E0023, 0, 0x03, 0, 0, {}},                                            // read only
    {0x030E0025, 2, 0x3F, 1, 3, {{0x1C, 2, 0x3F}, {0x1E, 2, 0x3F}, {0x1F, 2, 0x3F}}},  // current capability
};

const PmicLayout* LayoutOf(u32 id) {
    for (const PmicLayout& l : PMIC_LAYOUTS)
        if (l.id == id) return &l;
    return nullptr;
}

u8 PmicRead(u8 address, u8 reg) { return static_cast<u8>(SmbusReadByte(PMIC_CONTROLLER, address, reg)); }

bool PmicAnswers(u8 address) { return PmicRead(address, PMIC_PRESENCE_REGISTER) != 0; }

// The PMIC a chosen number addresses: 0 -> 0x92, 1 and 3 -> 0x96, 2 -> 0x94.
u8 SelectedAddress(u8 selected) {
    u32 m = selected == 0 ? 1 : selected == 1 ? 3 : selected;
    return static_cast<u8>(0x90 + 2 * m);
}

u8 CurrentSelection() { return static_cast<u8>(group03::ValueOf(group03::pmicSelect, NO_PMIC_SELECTED)); }

void WriteFields(u8 address, const PmicLayout& layout, u32 value) {
    for (u32 i = 0; i < layout.writes; ++i) {
        const PmicField& f = layout.write[i];
        u8 b = PmicRead(address, f.reg);   // read again right before each write
        u8 field = static_cast<u8>(((value + layout.bias) & f.mask) << f.shift);
        SmbusWriteByte(PMIC_CONTROLLER, address, f.reg,
                       static_cast<u8>((b & ~(f.mask << f.shift)) | field));
    }
}

}  // namespace

PmicSelectItem::PmicSelectItem(const ItemDescriptor& descriptor) : Item(descriptor), selectedPmic(NO_PMIC_SELECTED) {}

void PmicSelectItem::get(ItemRequest* request) {
    if (descriptor_.id == PMIC_EXIST_ITEM) {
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
    selectedPmic = static_cast<u8>(request->value);
    request->status = STS_OK;
}

PmicFieldItem::PmicFieldItem(const ItemDescriptor& descriptor, u8 reg) : Item(descriptor), pmicRegister(reg) {
    if ((descriptor_.id == MEMORY_VDD_ITEM || descriptor_.id == MEMORY_VDDQ_ITEM) &&
        static_cast<u32>(group03::ValueOf(group03::memoryStepMode)) == MEMORY_STEP_MODE_10) {
        descriptor_.step = MEMORY_STEP_10;
        descriptor_.count = MEMORY_STEP_10_COUNT;
    }
}

void PmicFieldItem::get(ItemRequest* request) {
    const PmicLayout* layout = LayoutOf(descriptor_.id);
    u8 selected = CurrentSelection();
    u8 address = 0;
    if (selected == NO_PMIC_SELECTED) {
        // The first PMIC that answers; the last one tried when none does.
        for (u8 candidate : PmicProbeOrder) {
            address = candidate;
            if (PmicAnswers(candidate)) break;
        }
    } else {
        address = SelectedAddress(selected);
    }
    u8 b = PmicRead(address, pmicRegister);
    if (layout) {
        u32 field = (b >> layout->shift) & layout->mask;
        request->value = static_cast<i32>(field >= layout->bias ? field - layout->bias : 0);
    }
    request->status = STS_OK;
}

void PmicFieldItem::set(ItemRequest* request) {
    const PmicLayout* layout = LayoutOf(descriptor_.id);
    if (layout && layout->writes) {
        const u32 value = static_cast<u32>(request->value);
        u8 selected = CurrentSelection();
        if (selected != NO_PMIC_SELECTED) {
            WriteFields(SelectedAddress(selected), *layout, value);
        } else {
            for (u8 address : PmicProbeOrder)
                if (PmicAnswers(address)) WriteFields(address, *layout, value);
        }
    }
    request->status = STS_OK;
}
