#include "items/clock_ratio_items.h"

#include <new>

#include "base/runtime.h"
#include "hw/clock_gen.h"
#include "hw/cmos.h"
#include "hw/firmware_vars.h"
#include "items/overclock_items.h"

namespace tweaklink {

namespace {

// CMOS word (big-endian) the firmware leaves with the default ratio x 100.
constexpr u8 CMOS_DEFAULT_RATIO_HIGH = 0x64;
constexpr u8 CMOS_DEFAULT_RATIO_LOW = 0x65;

constexpr u32 RATIO_CEILING = 10000;   // 100.00
constexpr u32 RATIO_STEP = 25;         // 0.25

// "AutoDetectData": the processor's topology as the firmware found it.
constexpr u32 AUTO_DIE_ENABLED = 18;         // 8 bytes, one per die
constexpr u32 AUTO_COMPLEX_ENABLED = 26;     // 16 bytes, complex c of die d at 2 d + c
constexpr u32 AUTO_CORE_ENABLE_MASK = 42;    // 16 bytes, bit k = core k of the complex
// OC settings: per-die ratios x 100, 32 bits each.
constexpr u32 OC_CORE_RATIOS = 1053;
constexpr u32 CORES_PER_COMPLEX = 8;

// A field that cannot be read comes back as 0, which the ratio code takes as a disabled die,
// complex or core.
u8 AutoDetectByte(u32 offset) {
    return static_cast<u8>(GetVariableField(AUTO_DETECT_VARIABLE, &SETUP_VARIABLE_GUID, offset, 1));
}

}  // namespace

// --- BCLK ---------------------------------------------------------------------------

void BclkLiveItem::get(ItemRequest* request) {
    // A clock of 100 MHz is raw 1000000, so (1000000 - 960000) / 625 gives index 64. The division
    // drops any remainder.
    request->value = static_cast<i32>((GetBclk() - BCLK_BASE) / BCLK_STEP);
    request->status = STS_OK;
}

void BclkLiveItem::set(ItemRequest* request) {
    // Staging has no meaning for the clock: a store, even with apply, programs nothing.
    if (!(request->action & ACTION_STORE) && (request->action & ACTION_APPLY))
        SetBclk(static_cast<u32>(request->value) * BCLK_STEP + BCLK_BASE);
    // Also reported when the action bits led to no programming.
    request->status = STS_OK;
}

BclkItem::BclkItem(const ItemDescriptor& descriptor, u32 width, u32 offset)
    : OcSettingsVariableItem(descriptor, width, offset) {
    // The live object is built in place in arena memory. If the allocation fails, live stays null
    // and the item still exists, but its get and set answer STS_FAILED.
    void* memory = ArenaAllocate(sizeof(BclkLiveItem));
    live = memory ? new (memory) BclkLiveItem(descriptor, width, offset) : nullptr;
}

void BclkItem::get(ItemRequest* request) {
    // Set beforehand so that it stands when there is no live object; otherwise the live call
    // overwrites it.
    request->status = STS_FAILED;
    if (live) live->get(request);
}

void BclkItem::set(ItemRequest* request) {
    request->status = STS_FAILED;
    if (live) live->set(request);
}

// --- CPU ratio ------------------------------------------------------------------------

CpuRatioItem::CpuRatioItem(const ItemDescriptor& descriptor, u32 width, u32 offset)
    : OcSettingsVariableItem(descriptor, width, offset) {
    // Must come first: the capability query below and later get and set calls use it.
    cpuType = DetectCpuType();
    u32 word = static_cast<u32>(CmosRead(CMOS_DEFAULT_RATIO_HIGH)) << 8;
    word |= CmosRead(CMOS_DEFAULT_RATIO_LOW);
    // A CMOS word of 3600 (36.00) gives (3600 - 800) / 25 = 112. The arithmetic is signed, so a
    // word below 800 gives a negative index instead of a huge one.
    ownDescriptor.defaultValue = (static_cast<i32>(word) - static_cast<i32>(RATIO_FLOOR)) / static_cast<i32>(RATIO_STEP);
    ownDescriptor.minimum = Hundredths(RATIO_FLOOR);
    ownDescriptor.step = RATIO_STEP;
    // Both ends count: (10000 - 800) / 25 + 1 = 369 choices, index 0 to 368.
    ownDescriptor.count = (RATIO_CEILING - RATIO_FLOOR) / RATIO_STEP + 1;
    ocCapability = 0;
    VornGetOverclockCap(cpuType, &ocCapability);
    // Without capability bit 0 the item is still registered but hidden.
    if (!(ocCapability & 1)) ownDescriptor.flags |= ITEM_HIDDEN;
    ratioMode = static_cast<u8>(group03::ValueOf(group03::ratioMode));
    for (u32 d = 0; d < RATIO_DIES; ++d) dieEnabled[d] = AutoDetectByte(AUTO_DIE_ENABLED + d);
    bool anyCoreRatio = false;
    for (u32 k = 0; k < RATIO_ENTRIES; ++k) {
        coreRatio[k] = GetVariableField(OC_SETTINGS_VARIABLE, &OC_SETTINGS_GUID, OC_CORE_RATIOS + 4 * k, 4);
        complexEnabled[k] = AutoDetectByte(AUTO_COMPLEX_ENABLED + k);
        coreEnableMask[k] = AutoDetectByte(AUTO_CORE_ENABLE_MASK + k);
        anyCoreRatio = anyCoreRatio || coreRatio[k] != 0;
    }
    // A single nonzero stored ratio is enough to override the mode read above.
    if (anyCoreRatio) ratioMode = RATIO_MODE_PER_CORE;
}

// Rounds down to a step: 3610 gives 112, as 3600 does. The step test also guards the division
// against zero.
i32 CpuRatioItem::indexOf(u32 ratio) const {
    if (ratio < RATIO_FLOOR || ownDescriptor.step <= 0) return 0;
    return static_cast<i32>((ratio - RATIO_FLOOR) / static_cast<u32>(ownDescriptor.step));
}

// Finds the die of the selected core and reports that die's ratio. With no core selected, or a
// number past the last enabled core, request->value stays as the caller passed it.
void CpuRatioItem::getPerCore(ItemRequest* request) {
    i32 selected = group03::ValueOf(group03::coreSelect, CORE_NONE_SELECTED);
    Trace("CoreSel.value(%d)\n", selected);
    if (selected == CORE_NONE_SELECTED) return;
    // Enabled cores are counted die by die and complex by complex; the ratio
    // is set per die.
    i32 n = 0;
    for (u32 d = 0; d < RATIO_DIES; ++d) {
        if (!dieEnabled[d]) continue;
        for (u32 c = 0; c < 2; ++c) {
            const u32 complex = 2 * d + c;
            if (!complexEnabled[complex]) continue;
            for (u32 k = 0; k < CORES_PER_COMPLEX; ++k) {
                if (!(coreEnableMask[complex] & (1u << k))) continue;
                // The selection is a running number over enabled cores, not a bit position. If
                // both complexes of die 0 have mask 0x0F, selection 5 is bit 1 of complex 1, and
                // the ratio comes from coreRatio[0].
                if (n++ == selected) {
                    request->value = indexOf(coreRatio[complex / 2]);
                    return;
                }
            }
        }
    }
}

void CpuRatioItem::get(ItemRequest* request) {
    if (ratioMode == RATIO_MODE_PER_CORE) {
        getPerCore(request);
    } else {
        // Bytes 0x0E and 0x10 join to 3600, index 112. A record of 0 means no ratio was recorded,
        // so the P-state 0 frequency is used instead.
        u32 record = static_cast<u32>(group03::ValueOf(group03::ratioRecordHigh)) << 8;
        record |= static_cast<u32>(group03::ValueOf(group03::ratioRecordLow));
        request->value = indexOf(record ? record : GetPstate0Frequency(cpuType));
        Trace("GetItem Cpu Ratio (%d)\n", record);
    }
    request->status = STS_OK;
}

void CpuRatioItem::set(ItemRequest* request) {
    if (request->action & ACTION_STORE) {
        // The firmware reads the staged number as index + 1 (0 = not set).
        if (!writeField(static_cast<u32>(request->value) + 1)) {
            request->status = STS_FAILED;
            return;
        }
    } else if (request->action & ACTION_APPLY) {
        u32 target = static_cast<u32>(request->value) * static_cast<u32>(ownDescriptor.step) +
                     (ownDescriptor.minimum & 0xFFFFFF);
        SetTargetRatio(cpuType, target);
        ItemRequest high = MakeRequest(static_cast<i32>((target >> 8) & 0xFF));
        if (group03::ratioRecordHigh) group03::ratioRecordHigh->set(&high);
        ItemRequest low = MakeRequest(static_cast<i32>(target & 0xFF));
        if (group03::ratioRecordLow) group03::ratioRecordLow->set(&low);
        ratioMode = RATIO_MODE_APPLIED;
    }
    request->status = STS_OK;
}

// --- ratio records ----------------------------------------------------------------------

void RatioRecordItem::get(ItemRequest* request) {
    readRaw(&request->value);
    request->status = STS_OK;
}

void RatioRecordItem::set(ItemRequest* request) {
    writeRaw(request->value);
    request->status = STS_OK;
}

// --- core selection ------------------------------------------------------------------------

namespace {
constexpr u32 AFFINITY_BITS = 32;
constexpr uintptr_t ALL_PROCESSORS = 0xFFFFFFFF;
}  // namespace

CoreSelectItem::CoreSelectItem(const ItemDescriptor& descriptor) : Item(descriptor) {
    // With 16 from GetCoreCount and 2 threads per core, the count is 8.
    ownDescriptor.count = GetCoreCount() / GetThreadsPerCore();
}

void CoreSelectItem::get(ItemRequest* request) {
    request->value = selectedCore;
    request->status = STS_FAILED;   // the selection comes with status 0
}

// Remembers the selection and pins the calling thread to the processor of that number. STS_FAILED
// stands until the pinning succeeds, and a negative number is refused too, since the unsigned cast
// makes it large.
void CoreSelectItem::set(ItemRequest* request) {
    request->status = STS_FAILED;
    selectedCore = static_cast<u8>(request->value);
    // Clearing the selection leaves the thread's affinity as it is.
    if (request->value == CORE_NONE_SELECTED) {
        request->status = STS_OK;
        return;
    }
    // The 32-bit affinity mask has no bit for this number: refused, thread untouched.
    if (static_cast<u32>(request->value) >= AFFINITY_BITS) return;
    Handle thread = GetCurrentThread();
    // The mask has one bit, so core 5 gives 0x20; the range test above keeps the shift valid.
    uintptr_t previous = SetThreadAffinityMask(thread, uintptr_t{1} << request->value);
    Sleep(0);   // let the scheduler move the thread
    // SetThreadAffinityMask returns the old mask, or 0 on failure. The thread is then given the
    // wide mask and the status remains STS_FAILED.
    if (previous == 0) {
        SetThreadAffinityMask(thread, ALL_PROCESSORS);
        return;
    }
    request->status = STS_OK;
}

}  // namespace tweaklink
