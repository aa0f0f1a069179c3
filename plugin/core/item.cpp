#include "core/item.h"

#include <cstring>

void Item::describe(ItemDescriptor* out) {
    std::memcpy(out, &descriptor_, sizeof descriptor_);
}

void Item::get(ItemRequest* request) { request->status = STS_UNSUPPORTED; }

void Item::set(ItemRequest* request) { request->status = STS_UNSUPPORTED; }

void DescriptorValueItem::get(ItemRequest* request) {
    request->value = descriptor_.defaultValue;
    request->status = STS_OK;
}

void FixedValueItem::get(ItemRequest* request) {
    request->value = value_;
    request->status = STS_OK;
}

void CachedItem::get(ItemRequest* request) {
    if (cached_ == -1) {
        readRaw(&request->value);
        cached_ = request->value;
    }
    request->value = cached_;
    request->status = STS_OK;
    if (cached_ == descriptor_.defaultValue) request->status |= STS_AT_DEFAULT;
}

void CachedItem::set(ItemRequest* request) {
    if (request->action & ACTION_STORE) {
        cached_ = request->value;
        writeRaw(request->value);
    }
    request->status = STS_OK;
}

void CachedItem::readRaw(i32* value) { *value = -1; }

void CachedItem::writeRaw(i32) {}
