// Group 13 lighting: "LUMO WDL" and the S0 lighting switch, and the group's
// registration chain (it has no group item).
#include "items/lighting_items.h"

#include "core/registration.h"
#include "core/state.h"
#include "hw/acpi.h"
#include "items/fan_items.h"
#include "items/item_ids.h"

namespace tweaklink {

namespace {

const char16_t SETUP_LED_DATA_NAME[] = u"SetupLedData";

// The byte's value of the first setting (the item's value) and of the
// companion setting, per state.
struct S0State {
    i32 value;
    i32 companion;
};
constexpr S0State S0_STATES[] = {
    {1, 1},   // state 0
    {0, 0},   // state 1
    {1, 0},   // state 2
    {0, 1},   // state 3
};
constexpr u32 S0_STATE_COUNT = sizeof S0_STATES / sizeof S0_STATES[0];
// The state a (value, companion) pair is stored as.
u8 S0StateOf(i32 value, i32 companion) {
    for (u32 s = 0; s + 1 < S0_STATE_COUNT; ++s)
        if (S0_STATES[s].value == value && S0_STATES[s].companion == companion) return static_cast<u8>(s);
    return S0_STATE_COUNT - 1;
}

// The "LUMO WDL" item, kept for the S0 switch built after it.
Item*& lumoWdlItem = gPlugin.lighting.lumoWdlItem;

}  // namespace

LedSettingItem::LedSettingItem(const ItemDescriptor& descriptor, u32 offset)
    : VariableFieldItem(descriptor, SETUP_LED_DATA_NAME, &SETUP_VARIABLE_GUID, 1, offset) {
    ItemRequest r = MakeRequest();
    VariableFieldItem::get(&r);
    value = r.value;
    loaded = r.status != STS_FAILED;
}

void LedSettingItem::get(ItemRequest* request) {
    if (!loaded) {
        request->status = STS_FAILED;
        return;
    }
    request->value = value;
    request->status = STS_OK;
}

void LedSettingItem::set(ItemRequest* request) { request->status = STS_OK; }

LedS0SwitchItem::LedS0SwitchItem(const ItemDescriptor& descriptor, const LedS0SwitchRow& row)
    : VariableFieldItem(descriptor, SETUP_LED_DATA_NAME, &SETUP_VARIABLE_GUID, 1, row.offset) {
    Item* wdlItem = *row.wdlItem;
    ItemRequest r = MakeRequest();
    VariableFieldItem::get(&r);
    state = r.value;
    loaded = r.status != STS_FAILED;
    // The byte's other setting is known from the state read here, so a set
    // that comes before any get keeps it rather than clearing it.
    if (loaded && state >= 0 && static_cast<u32>(state) < S0_STATE_COUNT) companion = S0_STATES[state].companion;
    if (wdlItem) {
        ItemRequest w = MakeRequest();
        wdlItem->get(&w);
        wdl = w.value;
    }
}

void LedS0SwitchItem::get(ItemRequest* request) {
    if (!loaded) {
        request->status = STS_FAILED;
        return;
    }
    if (state >= 0 && static_cast<u32>(state) < S0_STATE_COUNT) {
        request->value = S0_STATES[state].value;
        companion = S0_STATES[state].companion;
    }
    request->status = STS_OK;
}

void LedS0SwitchItem::set(ItemRequest* request) {
    // With the WDL lighting on, the S0 switch is not the user's to change.
    if (wdl == 1) {
        request->status = STS_OK;
        return;
    }
    u8 stored = S0StateOf(static_cast<u8>(request->value), companion);
    {
        GlobalLockScope lock(GLOBAL_LOCK_TRIES);
        if (!lock.held()) return;
        if (!writeField(stored)) {
            request->status = STS_FAILED;
            return;
        }
    }
    state = stored;
    loaded = true;
    request->status = STS_OK;
}

namespace {

const RegistrationStep LIGHTING_STEPS[] = {
    {.descriptor = {.id = ID_LED_LUMO_WDL, .name = "LUMO WDL", .defaultValue = 1, .step = 1, .count = 2},
     .item = ItemOf<LedSettingItem, 3u>(),
     .keep = &lumoWdlItem},
    {.descriptor = {.id = ID_LED_S0_SWITCH, .name = "RGB LED S0 Switch", .defaultValue = 1, .step = 1, .count = 2},
     .item = ItemOf<LedS0SwitchItem, LedS0SwitchRow{.offset = 4, .wdlItem = &gPlugin.lighting.lumoWdlItem}>()},
};

}  // namespace

const RegistrationChain LIGHTING_CHAIN = MakeChain(LIGHTING_STEPS);

}  // namespace tweaklink
