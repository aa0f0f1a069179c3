// Registration chains: one table of steps per item group, run in a fixed order
// while the library loads. An item step builds its object from the arena,
// describes it and registers it with the host with three callbacks bound to
// that object; a private-object step builds a variable-field object that other
// items of the group use, without registering it.
#pragma once

#include <new>
#include <type_traits>

#include "core/item.h"

namespace tweaklink {

using ItemFactory = Item* (*)(void* memory, const ItemDescriptor& descriptor);

enum StepKind : u8 { STEP_ITEM, STEP_PRIVATE };

// The hardware row of a variable-field object: where its value sits in the
// variable its class names.
struct VariableField {
    u32 width;
    u32 offset;
};

// The hardware row of a CMOS-field object.
struct CmosField {
    u8 index;
    u8 shift;
    u8 mask;
};

// A class without a hardware row.
struct NoRow {};

// Runs the class constructor in place with the descriptor and the step's
// hardware row. The row is a constant of the program (the template parameter
// object), so a class may keep a reference to it.
template <class Class, auto ROW>
Item* CreateItem(void* memory, const ItemDescriptor& descriptor) {
    using Row = std::remove_cv_t<decltype(ROW)>;
    if constexpr (std::is_same_v<Row, NoRow>)
        return new (memory) Class(descriptor);
    else if constexpr (std::is_same_v<Row, VariableField>)
        return new (memory) Class(descriptor, ROW.width, ROW.offset);
    else if constexpr (std::is_same_v<Row, CmosField>)
        return new (memory) Class(descriptor, ROW.index, ROW.shift, ROW.mask);
    else
        return new (memory) Class(descriptor, ROW);
}

// Class of a step: the arena size and the constructor.
struct ItemClass {
    u32 size;
    ItemFactory create;
};

// The class of a step and the hardware row it is built with:
// `ItemOf<RatioRecordItem, CmosField{.index = 0x47, .shift = 0, .mask = 0xFF}>()`.
template <class Class, auto ROW = NoRow{}>
constexpr ItemClass ItemOf() {
    return {sizeof(Class), &CreateItem<Class, ROW>};
}

// One step of a chain, every fact of the item named:
// {.descriptor = {.id = ID_GEN_ITEM_FLAG, .name = "Item flag", .flags = ITEM_HIDDEN},
//  .item = ItemOf<FixedValueItem, 0x40>()}. A private object's descriptor has
// only its `id`.
struct RegistrationStep {
    StepKind kind = STEP_ITEM;
    ItemDescriptor descriptor;
    ItemClass item;
    Item** keep = nullptr;       // optional well-known place for the object
};

struct RegistrationChain {
    const RegistrationStep* steps;
    u32 count;
    // A chain yields its first step, each step the next one, the last none.
    const RegistrationStep* First() const { return count ? steps : nullptr; }
    const RegistrationStep* Next(const RegistrationStep* step) const {
        return step + 1 < steps + count ? step + 1 : nullptr;
    }
};

template <u32 N>
constexpr RegistrationChain MakeChain(const RegistrationStep (&steps)[N]) {
    return RegistrationChain{steps, N};
}
constexpr RegistrationChain EMPTY_CHAIN{nullptr, 0};

// The chains of the item groups, each defined in its group's unit.
extern const RegistrationChain GENERAL_CHAIN;       // 00
extern const RegistrationChain OVERCLOCK_CHAIN;     // 03
extern const RegistrationChain FAN_CHAIN;           // 04
extern const RegistrationChain MONITOR_CHAIN;       // 06
extern const RegistrationChain AUTO_OC_CHAIN;       // 09
extern const RegistrationChain POWER_CHAIN;         // 0B
extern const RegistrationChain VRM_CHAIN;           // 0E
extern const RegistrationChain LIGHTING_CHAIN;      // 13

// Item steps that can be bound to host callbacks; the chains hold fewer.
constexpr u32 MAX_BINDINGS = 160;

// Runs one step: builds, keeps, describes and (unless internal) registers.
void RunStep(const RegistrationStep& step);
void RunChain(const RegistrationChain& chain);
// The twelve chains in load order.
void RunRegistrationChains();

// Number of item bindings made so far, and the object of binding i.
u32 BoundItemCount();
Item* BoundItem(u32 index);

// The dispatcher behind every get and set callback.
ItemRequest* DispatchGet(Item* item, ItemRequest* request);
ItemRequest* DispatchSet(Item* item, ItemRequest* request);

}  // namespace tweaklink
