// Group 13 lighting: "LUMO WDL" and the S0 lighting switch, and the group's
// registration chain (it has no group item).
#include "items/lighting_items.h"

#include "core/registration.h"
#include "core/state.h"
#include "hw/acpi.h"
#include "items/fan_items.h"

namespace {

const char16_t SETUP_LED_DATA_NAME[] = u"SetupLedData";
constexpr u32 LOCK_TRIES = 3000;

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
    value_ = r.value;
}

void LedSettingItem::get(ItemRequest* request) {
    request->value = value_;
    request->status = STS_OK;
}

void LedSettingItem::set(ItemRequest* request) { request->status = STS_OK; }

LedS0SwitchItem::LedS0SwitchItem(const ItemDescriptor& descriptor, u32 offset, Item* wdlItem)
    : VariableFieldItem(descriptor, SETUP_LED_DATA_NAME, &SETUP_VARIABLE_GUID, 1, offset) {
    ItemRequest r = MakeRequest();
    VariableFieldItem::get(&r);
    state_ = r.value;
    if (wdlItem) {
        ItemRequest w = MakeRequest();
        wdlItem->get(&w);
        wdl_ = w.value;
    }
}

void LedS0SwitchItem::get(ItemRequest* request) {
    if (state_ >= 0 && static_cast<u32>(state_) < S0_STATE_COUNT) {
        request->value = S0_STATES[state_].value;
        companion_ = S0_STATES[state_].companion;
    }
    request->status = STS_OK;
}

void LedS0SwitchItem::set(ItemRequest* request) {
    // With the WDL lighting on, the S0 switch is not the user's to change.
    if (wdl_ == 1) {
        request->status = STS_OK;
        return;
    }
    u8 state = S0StateOf(static_cast<u8>(request->value), companion_);
    if (!AcquireGlobalLock(LOCK_TRIES)) return;
    writeRaw(state);
    ReleaseGlobalLock();
    state_ = state;
    request->status = STS_OK;
}

namespace {

const RegistrationStep kLightingSteps[] = {
    ITEM_STEP(ITEM_DESC(0x13060056, "LUMO WDL", 0, 1, 0, 1, 2), ITEM_CLASS(LedSettingItem, 3), &lumoWdlItem),
    ITEM_STEP(ITEM_DESC(0x13060040, "RGB LED S0 Switch", 0, 1, 0, 1, 2), ITEM_CLASS(LedS0SwitchItem, 4, lumoWdlItem),
              nullptr),
};

}  // namespace

const RegistrationChain kLightingChain = MakeChain(kLightingSteps);
