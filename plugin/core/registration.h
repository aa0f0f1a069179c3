// Registration chains: one table of steps per item group, run in a fixed order
// while the library loads. An item step builds its object from the arena,
// describes it and registers it with the host with three callbacks bound to
// that object; a private-object step builds a variable-field object that other
// items of the group use, without registering it.
#pragma once

#include <new>

#include "core/item.h"

using ItemFactory = Item* (*)(void* memory, const ItemDescriptor& descriptor);

enum StepKind : u8 { STEP_ITEM, STEP_PRIVATE };

struct RegistrationStep {
    StepKind kind;
    ItemDescriptor descriptor;   // private objects: only `id` is non-zero
    u32 size;                    // size of the item's class
    ItemFactory create;          // runs the class constructor in place
    Item** keep;                 // optional well-known place for the object
};

// Class and constructor arguments of a step: ITEM_CLASS(FixedValueItem, 0x40).
#define ITEM_CLASS(Class, ...)                                                   \
    sizeof(Class), [](void* memory, const ItemDescriptor& d) -> Item* {         \
        return new (memory) Class(d __VA_OPT__(, ) __VA_ARGS__);                \
    }

// Descriptor words of a step, in descriptor order (id, name, flags, default,
// minimum, step, count, options, lowLimit, highLimit); omitted words are 0.
#define ITEM_DESC(...) ItemDescriptor{__VA_ARGS__}
#define ITEM_STEP(desc, cls, keep) {STEP_ITEM, desc, cls, keep}
#define PRIVATE_STEP(id, cls, keep) {STEP_PRIVATE, ItemDescriptor{id, nullptr, 0, 0, 0, 0, 0, nullptr, 0, 0}, cls, keep}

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
extern const RegistrationChain kGeneralChain;       // 00
extern const RegistrationChain kOverclockChain;     // 03
extern const RegistrationChain kFanChain;           // 04
extern const RegistrationChain kMonitorChain;       // 06
extern const RegistrationChain kAutoOcChain;        // 09
extern const RegistrationChain kPowerChain;         // 0B
extern const RegistrationChain kVrmChain;           // 0E
extern const RegistrationChain kLightingChain;      // 13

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
