// Group 0B: the processor's power limits (PPT and its power-saving preset, the
// PBO switch), the Kavi-optimized profile switch, the three-step power-saving
// level that lowers the CPU core voltage, and the voltage downgrade table.
#pragma once

#include "core/item.h"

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

// "Level Switch", "Kavi Gear CPU voltage" and "System Performance": in-memory
// levels; "System Performance" saves and lowers "CPU Core Voltage".
class PowerLevelItem : public Item {
public:
    using Item::Item;
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;

private:
    bool ApplyMode(u8 v);

    u8 mode = 0;
    u8 savedVoltage = 0;
    u8 level = 0;
    u8 levelVoltage[4] = {};
};

// "PBO Enhancement", "PPT Ctrl", "PPT Limit[W]", "PPT Value[W]", "PPT PS Flag".
class PowerLimitItem : public Item {
public:
    explicit PowerLimitItem(const ItemDescriptor& descriptor);
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;

private:
    u8 pptCtrl = 0;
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
