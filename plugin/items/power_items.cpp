// Group 0B power: power limits, power-saving presets, the Kavi-optimized
// profile switch and the voltage downgrade table.
#include "items/power_items.h"

#include "base/runtime.h"
#include "core/field_items.h"
#include "core/registration.h"
#include "core/state.h"
#include "hw/cmos.h"
#include "hw/cpu_smu.h"
#include "items/item_ids.h"
#include "items/overclock_items.h"
#include "items/token_block.h"

namespace tweaklink {

namespace {

// Private field objects of the group, built after its first five items.
// "AutoDetectData" 58: metrics table address, low word
Item*& smuTableLowObject = gPlugin.power.smuTableLowObject;
// "AutoDetectData" 62: high word
Item*& smuTableHighObject = gPlugin.power.smuTableHighObject;
// "AutoDetectData" 8 (unused)
Item*& autoDetect8Object = gPlugin.power.autoDetect8Object;
// "AutoDetectData" 66: power-saving preset flag
Item*& powerSavingFlagObject = gPlugin.power.powerSavingFlagObject;
// OC settings 1131: PBO / PPT mode
Item*& pptModeObject = gPlugin.power.pptModeObject;
// OC settings 1135: staged PPT limit + 1
Item*& pptLimitObject = gPlugin.power.pptLimitObject;
// "AutoDetectData" 1 (unused)
Item*& autoDetect1Object = gPlugin.power.autoDetect1Object;

// Registered items other items of the group call.
Item*& pptCtrlItem = gPlugin.power.pptCtrlItem;
Item*& pptLimitItem = gPlugin.power.pptLimitItem;

// OC settings byte 1131: 3 PBO enhancement on, 255 off, 2 manual PPT limit.
constexpr i32 PPT_MODE_PBO = 3;
constexpr i32 PPT_MODE_PBO_OFF = 255;
constexpr i32 PPT_MODE_MANUAL_LIMIT = 2;
// OC settings byte 1044: 3 selects the Kavi-optimized profile.
constexpr i32 KAVI_OPTIMIZED = 3;

constexpr u32 OC_CAP_RATIO = 0x1;      // ratio overclocking allowed
constexpr u32 OC_CAP_PBO = 0x4;        // precision boost overdrive allowed

// Offsets of the metrics-table fields, and their scale from thousandths.
constexpr u32 METRICS_PPT_LIMIT = 8;   // watts
constexpr i32 PPT_LIMIT_MAX_W = 1000;
constexpr u32 METRICS_PPT_VALUE = 12;  // tenths of a watt

// The start value of a read of "CPU Core Voltage": no index is negative.
constexpr i32 VCORE_NOT_READ = -1;

// --- voltage downgrade tables ------------------------------------------------

struct VcoreDowngradeRow {
    u8 match;
    u8 unused[2];
    u8 keyLow, keyHigh;         // CMOS byte 0x75
    u8 coresLow, coresHigh;     // logical processors
    u32 wordLow, wordHigh;      // CMOS bytes 0x64/0x65
    u16 answer1, answer2;
};

// This board defines no downgrade: one row per processor table that no
// processor can match (match byte 0xFF, empty word range).
constexpr VcoreDowngradeRow VCORE_NO_DOWNGRADE = {0xFF, {0, 0}, 0, 0xFF, 0, 0xFF, 0xFFFFFFFF, 0, 0, 0};
constexpr VcoreDowngradeRow VCORE_TABLE_TYPE1[] = {VCORE_NO_DOWNGRADE};
constexpr VcoreDowngradeRow VCORE_TABLE_TYPE2[] = {VCORE_NO_DOWNGRADE};
constexpr VcoreDowngradeRow VCORE_TABLE_OTHER[] = {VCORE_NO_DOWNGRADE};

constexpr u8 CMOS_VCORE_KEY = 0x75;
constexpr u8 CMOS_RATIO_HIGH = 0x64, CMOS_RATIO_LOW = 0x65;
constexpr u32 VCORE_BLOCK_SIZE = 20;

void PutWord(u8* block, u32 index, u32 word) {
    for (u32 i = 0; i < 4; ++i) block[index * 4 + i] = static_cast<u8>(word >> (8 * i));
}

// "PPT Limit[W]" set with a request of its own; true when it answered STS_OK.
bool SetLimit(i32 watts, u32 action) {
    ItemRequest request = MakeRequest(watts, action);
    if (!pptLimitItem) return true;
    pptLimitItem->set(&request);
    return request.status == STS_OK;
}

// Stages a manual package limit for the next boot: the mode byte and the
// limit + 1 in the OC settings variable. The firmware applies them at boot,
// so staging needs no SMU.
void StageLimit(i32 watts) {
    SendValue(pptModeObject, PPT_MODE_MANUAL_LIMIT, ACTION_STORE);
    SendValue(pptLimitObject, watts + 1, ACTION_STORE);
}

// A request that stages without ACTION_APPLY asks for no live change; one
// without either bit (the group's own calls) applies.
bool AppliesLive(u32 action) { return (action & ACTION_APPLY) || !(action & ACTION_STORE); }

bool KaviOptimizedSelected() { return ItemValue(group03::ratioMode) == KAVI_OPTIMIZED; }

}  // namespace

// --- C_NRG_VCORE_TBL -----------------------------------------------------------

C_NRG_VCORE_TBL::C_NRG_VCORE_TBL(const ItemDescriptor& descriptor) : Item(descriptor) {
    Trace("Group0B C_NRG_VCORE_TBL pDescriptor\n");
    cpuType = DetectCpuType();
    cmosKey = CmosRead(CMOS_VCORE_KEY);
    coreCount = static_cast<u8>(GetCoreCount());
    // Two statements: the operands of one sum may be read in either order.
    const u32 high = CmosRead(CMOS_RATIO_HIGH);
    cmosWord = high * 256u + CmosRead(CMOS_RATIO_LOW);
}

void C_NRG_VCORE_TBL::get(ItemRequest* request) {
    request->status = STS_FAILED;
    const VcoreDowngradeRow* table = cpuType == 1 ? VCORE_TABLE_TYPE1 : cpuType == 2 ? VCORE_TABLE_TYPE2 : VCORE_TABLE_OTHER;
    u32 answer1 = 0, answer2 = 0;
    const VcoreDowngradeRow& row = table[0];
    if (cmosKey >= row.keyLow && cmosKey <= row.keyHigh && coreCount >= row.coresLow && coreCount <= row.coresHigh &&
        matchByte == row.match && cmosWord >= row.wordLow && cmosWord <= row.wordHigh) {
        answer1 = row.answer1;
        answer2 = row.answer2;
    }
    // The answer is five words. A host that attaches no block gets only the
    // size; one that attaches too small a block for them gets nothing.
    if (request->block && request->blockSize < VCORE_BLOCK_SIZE) {
        request->status = STS_BAD_INPUT;
        return;
    }
    const bool answerInBlock = request->block != nullptr;
    request->blockSize = VCORE_BLOCK_SIZE;
    if (answerInBlock) {
        const u32 words[5] = {answer1, answer2, 0, 0, PAYLOAD_MARKER};
        for (u32 i = 0; i < 5; ++i) PutWord(request->block, i, words[i]);
    }
    request->status = STS_OK;
}

// --- PowerLevelItem --------------------------------------------------------------

void PowerLevelItem::get(ItemRequest* request) {
    switch (role) {
        case POWER_LEVEL_PERFORMANCE: request->value = mode; break;
        case POWER_LEVEL_SWITCH: request->value = level; break;
        case POWER_LEVEL_VOLTAGE: request->value = levelVoltage[level]; break;
    }
    request->status = STS_OK;
}

void PowerLevelItem::set(ItemRequest* request) {
    u8 v = static_cast<u8>(request->value);
    switch (role) {
        case POWER_LEVEL_SWITCH: level = v > 3 ? 3 : v; break;
        case POWER_LEVEL_VOLTAGE: levelVoltage[level] = v; break;
        case POWER_LEVEL_PERFORMANCE:
            if (!ApplyMode(v)) {
                request->status = STS_FAILED;
                return;
            }
            break;
    }
    request->status = STS_OK;
}

// Power-saving mode 1 lowers "CPU Core Voltage" by the level-3 step after
// saving it; mode 0 restores the saved voltage. False when the voltage could
// not be read (nothing is applied and nothing saved) or could not be applied
// (the mode and the saved voltage stay as they were).
bool PowerLevelItem::ApplyMode(u8 v) {
    Item* coreVoltage = group03::cpuCoreVoltage;
    if (!coreVoltage) return true;
    // A get that cannot reach the regulator (the global lock not taken)
    // leaves the value as passed: it starts at one no index can have.
    ItemRequest request = MakeRequest(VCORE_NOT_READ);
    coreVoltage->get(&request);
    if (request.value == VCORE_NOT_READ || request.status == STS_FAILED || request.status == STS_UNSET) return false;
    request.action = ACTION_APPLY;
    u8 saved = savedVoltage;
    if (v == 0) {
        if (saved == 0) return true;
        request.value = saved;
    } else if (v == 1) {
        if (mode != 1) saved = static_cast<u8>(request.value);
        request.value = saved - levelVoltage[3];
    }
    request.status = STS_UNSET;
    coreVoltage->set(&request);
    if ((request.status & ~STS_AT_DEFAULT) != STS_OK) return false;
    savedVoltage = saved;
    mode = v;
    return true;
}

// --- PowerLimitItem ----------------------------------------------------------------

PowerLimitItem::PowerLimitItem(const ItemDescriptor& descriptor, const PowerLimitRow& row)
    : Item(descriptor), role(row.role) {
    cpuType = DetectCpuType();
    smuTableLow = static_cast<u32>(ItemValue(smuTableLowObject));
    smuTableHigh = static_cast<u32>(ItemValue(smuTableHighObject));
    VornGetCpuTDP(cpuType, &defaultTdp, &defaultMaxTdp, &powerSavingTdp);
    VornGetOverclockCap(cpuType, &ocCapability);
    switch (role) {
        case POWER_LIMIT_PBO:
            if (!(ocCapability & OC_CAP_PBO)) ownDescriptor.flags |= ITEM_HIDDEN;
            break;
        case POWER_LIMIT_PPT_CTRL:
            if (powerSavingTdp == 0) ownDescriptor.flags |= ITEM_HIDDEN;
            break;
        case POWER_LIMIT_PPT_LIMIT:  // 0 ... 1000 W
            ownDescriptor.minimum = 0;
            ownDescriptor.step = 1;
            ownDescriptor.count = PPT_LIMIT_MAX_W / ownDescriptor.step + 1;
            break;
        case POWER_LIMIT_PPT_VALUE:  // 0.0 ... 1000.0 W in tenths
            ownDescriptor.minimum = Tenths(0);
            ownDescriptor.step = 1;
            ownDescriptor.count = 10000 / ownDescriptor.step + 1;
            break;
        case POWER_LIMIT_PPT_PS_FLAG: break;
    }
}

void PowerLimitItem::get(ItemRequest* request) {
    Trace("AmdSmuMemoryLoItem GetItem (%x)\n", smuTableLow);
    Trace("AmdSmuMemoryHiItem GetItem (%x)\n", smuTableHigh);
    switch (role) {
        case POWER_LIMIT_PBO:
            request->value = ItemValue(pptModeObject) == PPT_MODE_PBO ? 1 : 0;
            break;
        case POWER_LIMIT_PPT_CTRL:
            request->value = pptCtrl;
            Trace(" Get PptCtrl (%x)\n", pptCtrl);
            break;
        case POWER_LIMIT_PPT_LIMIT:
            // A table above 4 GiB is out of the 32-bit reader's reach: the high
            // word doubles as the "skip the read" switch.
            request->value = AmdToolSmuHwMonitor(0, cpuType, smuTableHigh, smuTableLow, METRICS_PPT_LIMIT, 1) / 1000;
            Trace("pStatus->value (%x)\n", request->value);
            break;
        case POWER_LIMIT_PPT_VALUE:
            request->value = AmdToolSmuHwMonitor(0, cpuType, smuTableHigh, smuTableLow, METRICS_PPT_VALUE, 1) / 100;
            Trace("pStatus->value (%x)\n", request->value);
            break;
        case POWER_LIMIT_PPT_PS_FLAG: {
            u32 limit = static_cast<u32>(ItemValue(pptLimitItem));
            i32 flag = ItemValue(powerSavingFlagObject);
            request->value = limit == powerSavingTdp || (limit == defaultMaxTdp && flag == 0) ? 1 : 0;
            break;
        }
        default: request->value = 0; break;
    }
    request->status = STS_OK;
}

void PowerLimitItem::set(ItemRequest* request) {
    cpuType = DetectCpuType();
    switch (role) {
        case POWER_LIMIT_PBO: {
            if (!(ocCapability & OC_CAP_PBO)) break;
            u32 action = request->action & ACTION_STORE ? request->action : 0;
            if (request->value == 0) SendValue(pptModeObject, PPT_MODE_PBO_OFF, action);
            if (request->value == 1) SendValue(pptModeObject, PPT_MODE_PBO, action);
            break;
        }
        case POWER_LIMIT_PPT_CTRL: {
            // The switch takes only when its limit reached the SMU: otherwise
            // the switch and the staged fields stay as they were. The limit
            // is applied first and staged after, so a limit that did not
            // reach the SMU is not staged either.
            const u8 previous = pptCtrl;
            bool limitSent = true;
            pptCtrl = static_cast<u8>(request->value);
            Trace(" Set PptCtrl (%x)\n", pptCtrl);
            if (pptCtrl == 0) {
                // Back to the processor's own limit; the staged fields are
                // cleared. A rated TDP without a row of the table has no
                // maximum: a limit of 0 W would throttle the package.
                if (defaultMaxTdp) limitSent = SetLimit(static_cast<i32>(defaultMaxTdp), 0);
                if (limitSent && (request->action & ACTION_STORE)) {
                    request->value = 0;
                    if (pptModeObject) pptModeObject->set(request);
                    request->value = 0;
                    if (pptLimitObject) pptLimitObject->set(request);
                }
            } else if (pptCtrl == 1) {
                if (powerSavingTdp) {
                    limitSent = SetLimit(static_cast<i32>(powerSavingTdp), 0);
                    if (limitSent && (request->action & ACTION_STORE)) StageLimit(static_cast<i32>(powerSavingTdp));
                }
                Trace("CpuDefaultTDP (%x)\n", defaultTdp);
                Trace("CpuDefaultMaxTDP (%x)\n", defaultMaxTdp);
                Trace("VornPowerSavingTDP (%x)\n", powerSavingTdp);
            }
            if (!limitSent) {
                pptCtrl = previous;
                request->status = STS_FAILED;
                return;
            }
            break;
        }
        case POWER_LIMIT_PPT_LIMIT:
            // The SMU takes any 16-bit wattage; a value outside the item's own
            // range (0 ... 1000 W) would lift the limit instead of setting it.
            if (request->value < 0 || request->value > PPT_LIMIT_MAX_W) {
                request->status = STS_BAD_INPUT;
                return;
            }
            Trace("tempStatus.value (%x)\n", ItemValue(pptCtrlItem));
            {
                // A request the SMU never got (no mailbox for the processor,
                // or its arguments could not all be written) leaves the live
                // limit as it was; the staged one is the firmware's.
                const bool sent = VornSetCpuPpt(cpuType, static_cast<u16>(request->value));
                if (request->action & ACTION_STORE) StageLimit(request->value);
                if (!sent && AppliesLive(request->action)) {
                    request->status = STS_FAILED;
                    return;
                }
            }
            break;
        case POWER_LIMIT_PPT_PS_FLAG: break;
        default: request->value = 0; break;
    }
    request->status = STS_OK;
}

// --- KaviOptimizedItem, KaviOptimizedBlockItem -------------------------------------

KaviOptimizedItem::KaviOptimizedItem(const ItemDescriptor& descriptor) : Item(descriptor) {
    cpuType = DetectCpuType();
    VornGetOverclockCap(cpuType, &ocCapability);
    if (!(ocCapability & OC_CAP_RATIO) || !(ocCapability & OC_CAP_PBO)) ownDescriptor.flags |= ITEM_HIDDEN;
    if (Locked()) ownDescriptor.flags |= ITEM_HIDDEN;
}

// Processors of type 2 whose auto-detect flags have bit 2 take no profile.
bool KaviOptimizedItem::Locked() const { return (ItemValue(group03::autoDetectFlags) & 0x4) && (cpuType & 0x2); }

void KaviOptimizedItem::get(ItemRequest* request) {
    request->value = KaviOptimizedSelected() ? 1 : 0;
    request->status = STS_OK;
}

void KaviOptimizedItem::set(ItemRequest* request) {
    if (!(ocCapability & OC_CAP_RATIO)) {
        request->status = STS_OK;
        return;
    }
    // Switching off is not done through this item: the status stays unset and
    // the dispatcher answers the request as failed.
    if (request->value == 0) return;
    if (Locked()) {
        request->status = STS_OK;
        return;
    }
    request->value = KAVI_OPTIMIZED;
    request->action |= ACTION_STORE;
    Item* object = group03::ratioMode;
    if (object) object->set(request);
    request->status = STS_OK;
}

void KaviOptimizedBlockItem::get(ItemRequest* request) {
    TokenBlock block;
    if (!block.Open(request, 2)) return;
    request->value = KaviOptimizedSelected() ? 1 : 0;
    block.Answer(static_cast<u32>(request->value));
    request->status = STS_OK;
}

void KaviOptimizedBlockItem::set(ItemRequest* request) {
    TokenBlock block;
    if (!block.ReadValue(request)) return;
    request->status = STS_OK;
    if (!(ocCapability & OC_CAP_RATIO)) return;
    if (request->value != 0 && Locked()) return;
    request->value = request->value != 0 ? KAVI_OPTIMIZED : 0;
    request->action |= ACTION_STORE;
    Item* object = group03::ratioMode;
    if (object) object->set(request);
    request->status = STS_OK;
}

// --- registration chain ----------------------------------------------------------

namespace {

const RegistrationStep POWER_STEPS[] = {
    {.descriptor = {.id = ID_PWR_GROUP_HEADER, .flags = ITEM_HIDDEN, .defaultValue = 3},
     .item = ItemOf<DescriptorValueItem>()},
    {.descriptor = {.id = ID_PWR_CPU_VOLTAGE_DOWNGRADE, .name = "CPU Voltage Downgrade"},
     .item = ItemOf<C_NRG_VCORE_TBL>()},
    {.descriptor = {.id = ID_PWR_LEVEL_SWITCH, .name = "Level Switch", .flags = ITEM_SETTING},
     .item = ItemOf<PowerLevelItem, PowerLevelRow{.role = POWER_LEVEL_SWITCH}>()},
    {.descriptor = {.id = ID_PWR_KAVI_GEAR_VOLTAGE, .name = "Kavi Gear CPU voltage", .flags = ITEM_SETTING,
                    .step = 0xFFD8F, .count = 100},
     .item = ItemOf<PowerLevelItem, PowerLevelRow{.role = POWER_LEVEL_VOLTAGE}>()},
    {.descriptor = {.id = ID_PWR_SYSTEM_PERFORMANCE, .name = "System Performance", .flags = ITEM_SETTING},
     .item = ItemOf<PowerLevelItem, PowerLevelRow{.role = POWER_LEVEL_PERFORMANCE}>()},
    {.kind = STEP_PRIVATE,
     .descriptor = {.id = ID_PWR_SMU_TABLE_LOW},
     .item = ItemOf<AutoDetectVariableItem, VariableField{.width = 4, .offset = 58}>(),
     .keep = &smuTableLowObject},
    {.kind = STEP_PRIVATE,
     .descriptor = {.id = ID_PWR_SMU_TABLE_HIGH},
     .item = ItemOf<AutoDetectVariableItem, VariableField{.width = 4, .offset = 62}>(),
     .keep = &smuTableHighObject},
    {.kind = STEP_PRIVATE,
     .descriptor = {.id = ID_PWR_AUTO_DETECT_8},
     .item = ItemOf<AutoDetectVariableItem, VariableField{.width = 1, .offset = 8}>(),
     .keep = &autoDetect8Object},
    {.kind = STEP_PRIVATE,
     .descriptor = {.id = ID_PWR_POWER_SAVING_FLAG},
     .item = ItemOf<AutoDetectVariableItem, VariableField{.width = 4, .offset = 66}>(),
     .keep = &powerSavingFlagObject},
    {.kind = STEP_PRIVATE,
     .descriptor = {.id = ID_PWR_PPT_MODE},
     .item = ItemOf<OcSettingsVariableItem, VariableField{.width = 1, .offset = 1131}>(),
     .keep = &pptModeObject},
    {.kind = STEP_PRIVATE,
     .descriptor = {.id = ID_PWR_PPT_STAGED_LIMIT},
     .item = ItemOf<OcSettingsVariableItem, VariableField{.width = 4, .offset = 1135}>(),
     .keep = &pptLimitObject},
    {.kind = STEP_PRIVATE,
     .descriptor = {.id = ID_PWR_AUTO_DETECT_1},
     .item = ItemOf<AutoDetectVariableItem, VariableField{.width = 2, .offset = 1}>(),
     .keep = &autoDetect1Object},
    {.descriptor = {.id = ID_PWR_SET_KAVI_OPTIMIZED, .name = "Set Kavi Optimized", .step = 1, .count = 3},
     .item = ItemOf<KaviOptimizedItem>()},
    {.descriptor = {.id = ID_PWR_SET_KAVI_OPTIMIZED_NEW, .name = "Set Kavi Optimized New", .flags = ITEM_TOKEN_BLOCK,
                    .step = 1, .count = 3},
     .item = ItemOf<KaviOptimizedBlockItem>()},
    {.descriptor = {.id = ID_PWR_PBO_ENHANCEMENT, .name = "PBO Enhancement", .flags = ITEM_SETTING, .step = 1, .count = 2},
     .item = ItemOf<PowerLimitItem, PowerLimitRow{.role = POWER_LIMIT_PBO}>()},
    {.descriptor = {.id = ID_PWR_PPT_CTRL, .name = "PPT Ctrl", .flags = ITEM_SETTING, .step = 1, .count = 2},
     .item = ItemOf<PowerLimitItem, PowerLimitRow{.role = POWER_LIMIT_PPT_CTRL}>(),
     .keep = &pptCtrlItem},
    {.descriptor = {.id = ID_PWR_PPT_LIMIT, .name = "PPT Limit[W]", .flags = ITEM_SETTING},
     .item = ItemOf<PowerLimitItem, PowerLimitRow{.role = POWER_LIMIT_PPT_LIMIT}>(),
     .keep = &pptLimitItem},
    {.descriptor = {.id = ID_PWR_PPT_VALUE, .name = "PPT Value[W]"},
     .item = ItemOf<PowerLimitItem, PowerLimitRow{.role = POWER_LIMIT_PPT_VALUE}>()},
    {.descriptor = {.id = ID_PWR_PPT_PS_FLAG, .name = "PPT PS Flag", .step = 1, .count = 2},
     .item = ItemOf<PowerLimitItem, PowerLimitRow{.role = POWER_LIMIT_PPT_PS_FLAG}>()},
};

}  // namespace

const RegistrationChain POWER_CHAIN = MakeChain(POWER_STEPS);

}  // namespace tweaklink
