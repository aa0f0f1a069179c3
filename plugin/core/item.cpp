#include "core/item.h"

#include <cstring>

namespace tweaklink {

void Item::describe(ItemDescriptor* out) {
    std::memcpy(out, &ownDescriptor, sizeof ownDescriptor);
}

void Item::get(ItemRequest* request) { request->status = STS_UNSUPPORTED; }

void Item::set(ItemRequest* request) { request->status = STS_UNSUPPORTED; }

void DescriptorValueItem::get(ItemRequest* request) {
    request->value = ownDescriptor.defaultValue;
    request->status = STS_OK;
}

void FixedValueItem::get(ItemRequest* request) {
    request->value = fixedValue;
    request->status = STS_OK;
}

void CachedItem::get(ItemRequest* request) {
    if (cachedValue == -1) {
        readRaw(&request->value);
        cachedValue = request->value;
    }
    answerCached(request);
}

void CachedItem::answerCached(ItemRequest* request) {
    request->value = cachedValue;
    request->status = STS_OK;
    if (cachedValue == ownDescriptor.defaultValue) request->status |= STS_AT_DEFAULT;
}

void CachedItem::set(ItemRequest* request) {
    // Without ACTION_STORE the set still answers STS_OK but changes neither cache nor store.
    if (request->action & ACTION_STORE) {
        cachedValue = request->value;
        writeRaw(request->value);
    }
    request->status = STS_OK;
}

void CachedItem::readRaw(i32* value) { *value = -1; }

void CachedItem::writeRaw(i32) {}

}  // namespace tweaklink
