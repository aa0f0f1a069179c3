// Group 09 automatic overclocking: the board's overclocking mode, staged in the
// OC settings variable for the next boot, and two capability queries. All
// three exchange their value through a token-guarded attached block.
#include "core/field_items.h"
#include "core/registration.h"
#include "hw/cpu_smu.h"
#include "hw/firmware_vars.h"
#include "items/item_ids.h"
#include "items/overclock_items.h"
#include "items/power_items.h"
#include "items/token_block.h"

namespace tweaklink {

namespace {

// OC settings bytes of the automatic-overclocking mode.
constexpr u32 OC_MODE_OFFSET = 0;
constexpr u32 OC_MEMORY_PROFILE_OFFSET = 17;  // 1: "Memory EPP" in force, 2: another mode
constexpr u8 MEMORY_PROFILE_ON = 1;
constexpr u8 MEMORY_PROFILE_OFF = 2;
constexpr u32 XMP_PROFILE_OFFSETS[] = {10, 13, 15};  // any nonzero: a memory profile exists

constexpr i32 MODE_MEMORY_EPP = 5;
// Modes the firmware runs as a memory profile; all read as "Memory EPP".
constexpr i32 MEMORY_PROFILE_MODES[] = {5, 6, 7, 8, 9, 11, 12, 13};

u8 OcSettingsByte(u32 offset) {
    return static_cast<u8>(GetVariableField(OC_SETTINGS_VARIABLE, &OC_SETTINGS_GUID, offset, 1));
}

// True when the firmware was reached.
bool SetOcSettingsByte(u32 offset, u8 value) {
    return WriteVariableField(OC_SETTINGS_VARIABLE, &OC_SETTINGS_GUID, offset, 1, value);
}

class KaviOcModeItem : public OcSettingsVariableItem {
public:
    KaviOcModeItem(const ItemDescriptor& descriptor, u32 width, u32 offset)
        : OcSettingsVariableItem(descriptor, width, offset) {}

    void get(ItemRequest* request) override {
        TokenBlock block;
        if (!block.Open(request, 2)) return;
        OcSettingsVariableItem::get(request);
        if (request->status == STS_FAILED) return;   // the mode was never given
        bool memoryProfile = OcSettingsByte(OC_MEMORY_PROFILE_OFFSET) == MEMORY_PROFILE_ON;
        for (i32 mode : MEMORY_PROFILE_MODES) memoryProfile = memoryProfile || request->value == mode;
        if (memoryProfile) request->value = MODE_MEMORY_EPP;
        request->status = STS_OK;
        block.Answer(static_cast<u32>(request->value));
    }

    void set(ItemRequest* request) override {
        TokenBlock block;
        if (!block.ReadValue(request)) return;
        if (request->value == MODE_MEMORY_EPP) {
            // The mode field keeps the mode to return to; the switch says EPP.
            request->status = SetOcSettingsByte(OC_MEMORY_PROFILE_OFFSET, MEMORY_PROFILE_ON) ? STS_OK : STS_FAILED;
            return;
        }
        OcSettingsVariableItem::set(request);
        if (request->status == STS_FAILED) return;   // the firmware never took the mode
        request->status = SetOcSettingsByte(OC_MEMORY_PROFILE_OFFSET, MEMORY_PROFILE_OFF) ? STS_OK : STS_FAILED;
    }
};

class XmpCapabilityItem : public Item {
public:
    using Item::Item;

    void get(ItemRequest* request) override {
        TokenBlock block;
        if (!block.Open(request, 2)) return;
        // A profile byte the firmware was never asked for is no "no profile":
        // the get fails and keeps the bytes read before.
        u8 bytes[3] = {};
        i32 capable = 0;
        for (u32 i = 0; i < 3; ++i) {
            u32 value = 0;
            if (!ReadVariableField(OC_SETTINGS_VARIABLE, &OC_SETTINGS_GUID, XMP_PROFILE_OFFSETS[i], 1, &value)) {
                request->status = STS_FAILED;
                return;
            }
            bytes[i] = static_cast<u8>(value);
            if (bytes[i]) capable = 1;
        }
        for (u32 i = 0; i < 3; ++i) profileBytes[i] = bytes[i];
        request->value = capable;
        request->status = STS_OK;
        block.Answer(static_cast<u32>(request->value));
    }

private:
    u8 profileBytes[3] = {};
};

class KaviOcCapabilityItem : public Item {
public:
    KaviOcCapabilityItem(const ItemDescriptor& descriptor, u32 baseValue) : Item(descriptor), baseValue(baseValue) {}

    void get(ItemRequest* request) override {
        TokenBlock block;
        if (!block.Open(request, 2)) return;
        request->value = static_cast<i32>(baseValue);
        cpuType = DetectCpuType();
        ocCapability = 0;
        VornGetOverclockCap(cpuType, &ocCapability);
        // Automatic overclocking needs capability bits 0 and 2.
        if (!(ocCapability & 0x1) || !(ocCapability & 0x4)) request->value = 0;
        // Processors of type 2 whose auto-detect flags have bit 2 are locked.
        if ((ItemValue(group03::autoDetectFlags) & 0x4) && cpuType == 2) request->value = 0;
        request->status = STS_OK;
        block.Answer(static_cast<u32>(request->value));
    }

private:
    u16 cpuType = 0;
    u32 ocCapability = 0;
    u32 baseValue;
};

const char* const OC_MODE_OPTIONS[] = {"Auto", "Manual", nullptr, "Profile", nullptr, "Memory EPP"};

const RegistrationStep AUTO_OC_STEPS[] = {
    {.descriptor = {.id = ID_AOC_OVERCLOCKING, .name = "Kavi Overclocking New", .flags = ITEM_TOKEN_BLOCK,
                    .count = 6, .options = OC_MODE_OPTIONS},
     .item = ItemOf<KaviOcModeItem, VariableField{.width = 1, .offset = OC_MODE_OFFSET}>()},
    {.descriptor = {.id = ID_AOC_XMP_CAPABILITY, .name = "Get XMP Capability New",
                    .flags = ITEM_HIDDEN | ITEM_TOKEN_BLOCK},
     .item = ItemOf<XmpCapabilityItem>()},
    {.descriptor = {.id = ID_AOC_KAVIOC_CAPABILITY, .name = "Get KaviOC Capability New",
                    .flags = ITEM_HIDDEN | ITEM_TOKEN_BLOCK},
     .item = ItemOf<KaviOcCapabilityItem, 1u>()},
};

}  // namespace

const RegistrationChain AUTO_OC_CHAIN = MakeChain(AUTO_OC_STEPS);

}  // namespace tweaklink
