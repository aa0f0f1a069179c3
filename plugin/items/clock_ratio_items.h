// The reference clock, the CPU ratio and its companions. BCLK is programmed
// into the FCH clock generator at once; the ratio is staged in the OC settings
// variable or applied through the SMU and remembered in two CMOS bytes; "Core
// Select" picks the core whose ratio is reported in per-core mode and pins
// the calling thread to it.
#pragma once

#include "core/field_items.h"
#include "hw/cpu_smu.h"

namespace tweaklink {

// Raw BCLK unit is 1/10000 MHz; index i is 96.0000 + 0.0625 i MHz.
constexpr u32 BCLK_BASE = 960000;
constexpr u32 BCLK_STEP = 625;

// Ratio x 100; 8.00 is the lowest ratio.
constexpr u32 RATIO_FLOOR = 800;

// The live half of "BCLK Frequency": reads and programs the clock generator.
class BclkLiveItem : public OcSettingsVariableItem {
public:
    using OcSettingsVariableItem::OcSettingsVariableItem;
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;
};

// "BCLK Frequency": nothing is staged; the live object does the work.
class BclkItem : public OcSettingsVariableItem {
public:
    BclkItem(const ItemDescriptor& descriptor, u32 width, u32 offset);
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;

private:
    BclkLiveItem* live;
};

constexpr u32 RATIO_DIES = 8;
constexpr u32 RATIO_COMPLEXES = 16;   // two per die: entry 2 d + c
constexpr u32 RATIO_ENTRIES = 16;
constexpr u8 RATIO_MODE_APPLIED = 1;  // a ratio was applied live since load
constexpr u8 RATIO_MODE_PER_CORE = 4; // per-core ratios in force

// "APU Multiplier".
class CpuRatioItem : public OcSettingsVariableItem {
public:
    CpuRatioItem(const ItemDescriptor& descriptor, u32 width, u32 offset);
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;

private:
    void getPerCore(ItemRequest* request);
    // Index of a ratio x 100; below the floor (nothing recorded, P-state off,
    // unknown processor, empty per-core entry) it is index 0.
    i32 indexOf(u32 ratio) const;

    CPU_TYPE cpuType;
    u32 ocCapability;
    u32 coreRatio[RATIO_ENTRIES];
    u8 dieEnabled[RATIO_DIES];
    u8 complexEnabled[RATIO_COMPLEXES];
    u8 coreEnableMask[RATIO_COMPLEXES];
    u8 ratioMode;
};

// "APU Multiplier Sw Record High" / "Low": one CMOS byte, read and written
// every time, whatever the action bits.
class RatioRecordItem : public CmosFieldItem {
public:
    using CmosFieldItem::CmosFieldItem;
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;
};

constexpr u8 CORE_NONE_SELECTED = 0xFF;

// "Core Select".
class CoreSelectItem : public Item {
public:
    explicit CoreSelectItem(const ItemDescriptor& descriptor);
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;

private:
    u8 selectedCore = 0;
};

}  // namespace tweaklink
