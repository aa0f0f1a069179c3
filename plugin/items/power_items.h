// Group 0B: the processor's power limits (PPT and its power-saving preset, the
// PBO switch), the Kavi-optimized profile switch, the three-step power-saving
// level that lowers the CPU core voltage, and the voltage downgrade table.
#pragma once

#include "core/item.h"

namespace tweaklink {

// Items call one another only through their virtual get and set, with request
// records of their own. A missing object reads as 0 and takes nothing.
inline i32 ItemValue(Item* item) {
    ItemRequest request = MakeRequest();
    if (item) item->get(&request);
    return request.value;
}
inline void SendValue(Item* item, i32 value, u32 action) {
    ItemRequest request = MakeRequest(value, action);
    if (item) item->set(&request);
}

// "CPU Voltage Downgrade": a per-processor table lookup answered as a block of
// five words.
class C_NRG_VCORE_TBL : public Item {
public:
    explicit C_NRG_VCORE_TBL(const ItemDescriptor& descriptor);
    void get(ItemRequest* request) override;

private:
    u32 cpuType;
    u8 cmosKey;
    u8 coreCount;
    u8 matchByte = 0;
    u8 reserved = 0;
    u32 cmosWord;
};

// What a power-level object holds: its row names it.
enum PowerLevelRole : u8 {
    POWER_LEVEL_SWITCH,         // "Level Switch": the level, 0 to 3
    POWER_LEVEL_VOLTAGE,        // "Kavi Gear CPU voltage": the voltage step of the level
    POWER_LEVEL_PERFORMANCE,    // "System Performance": the power-saving mode
};
struct PowerLevelRow {
    PowerLevelRole role;
};

// "Level Switch", "Kavi Gear CPU voltage" and "System Performance": in-memory
// levels; "System Performance" saves and lowers "CPU Core Voltage".
class PowerLevelItem : public Item {
public:
    PowerLevelItem(const ItemDescriptor& descriptor, const PowerLevelRow& row)
        : Item(descriptor), role(row.role) {}
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;

private:
    bool ApplyMode(u8 v);

    PowerLevelRole role;
    u8 mode = 0;
    u8 savedVoltage = 0;
    u8 level = 0;
    u8 levelVoltage[4] = {};
};

// Which of the package power settings a power-limit object serves.
enum PowerLimitRole : u8 {
    POWER_LIMIT_PBO,            // "PBO Enhancement"
    POWER_LIMIT_PPT_CTRL,       // "PPT Ctrl"
    POWER_LIMIT_PPT_LIMIT,      // "PPT Limit[W]"
    POWER_LIMIT_PPT_VALUE,      // "PPT Value[W]"
    POWER_LIMIT_PPT_PS_FLAG,    // "PPT PS Flag"
};
struct PowerLimitRow {
    PowerLimitRole role;
};

// "PBO Enhancement", "PPT Ctrl", "PPT Limit[W]", "PPT Value[W]", "PPT PS Flag".
class PowerLimitItem : public Item {
public:
    PowerLimitItem(const ItemDescriptor& descriptor, const PowerLimitRow& row);
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;

private:
    u8 pptCtrl = 0;
    PowerLimitRole role;
    u16 cpuType = 0;
    u32 ocCapability = 0;
    u32 defaultTdp = 0;
    u32 defaultMaxTdp = 0;
    u32 powerSavingTdp = 0;
    u32 smuTableLow = 0;
    u32 smuTableHigh = 0;
};

// "Set Kavi Optimized": OC settings byte 1044 through the group-03 object.
class KaviOptimizedItem : public Item {
public:
    explicit KaviOptimizedItem(const ItemDescriptor& descriptor);
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;

protected:
    bool Locked() const;

    u16 cpuType = 0;
    u32 ocCapability = 0;
};

// "Set Kavi Optimized New": the same switch through a token-guarded block.
class KaviOptimizedBlockItem : public KaviOptimizedItem {
public:
    using KaviOptimizedItem::KaviOptimizedItem;
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;
};

}  // namespace tweaklink
