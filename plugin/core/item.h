// The item model: the item interface the host sees (seam/item_abi.h) and the
// base item classes every item class of the plug-in is built on.
#pragma once

#include "seam/item_abi.h"

namespace tweaklink {

// A request record of the plug-in's own, for items that call other items.
inline ItemRequest MakeRequest(i32 value = 0, u32 action = 0) {
    ItemRequest r{};
    r.status = STS_UNSET;
    r.value = value;
    r.action = action;
    return r;
}

// Item classes have no virtual destructor: objects live in the arena for the
// life of the process, and the slot order of the virtual operations is fixed.
class Item {
public:
    explicit Item(const ItemDescriptor& descriptor) : ownDescriptor(descriptor) {}
    virtual void describe(ItemDescriptor* out);
    virtual void get(ItemRequest* request);
    virtual void set(ItemRequest* request);

    const ItemDescriptor& descriptor() const { return ownDescriptor; }

protected:
    ItemDescriptor ownDescriptor;
};

class DescriptorValueItem : public Item {
public:
    using Item::Item;
    void get(ItemRequest* request) override;
};

class FixedValueItem : public Item {
public:
    FixedValueItem(const ItemDescriptor& descriptor, i32 value) : Item(descriptor), fixedValue(value) {}
    void get(ItemRequest* request) override;

private:
    i32 fixedValue;
};

class CachedItem : public Item {
public:
    explicit CachedItem(const ItemDescriptor& descriptor) : Item(descriptor) {}
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;
    virtual void readRaw(i32* value);
    virtual void writeRaw(i32 value);

protected:
    // Answers the cached value: STS_OK, with STS_AT_DEFAULT when it is the
    // descriptor's default.
    void answerCached(ItemRequest* request);

    i32 cachedValue = -1;   // -1: nothing read yet
};

}  // namespace tweaklink
