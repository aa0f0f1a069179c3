#include "core/field_items.h"

#include "hw/cmos.h"   // CMOS_INDEX_PORT, CMOS_DATA_PORT of the lower bank
#include "hw/driver.h"

namespace tweaklink {

namespace {

struct CmosPorts {
    u16 index;
    u16 data;
};

CmosPorts PortsFor(u8 index) {
    if (index < 0x80) return {CMOS_INDEX_PORT, CMOS_DATA_PORT};
    return {CMOS_UPPER_INDEX_PORT, CMOS_UPPER_DATA_PORT};
}

}  // namespace

CmosFieldItem::CmosFieldItem(const ItemDescriptor& descriptor, u8 index, u8 shift, u8 mask)
    : CachedItem(descriptor), cmosIndex(index), fieldMask(mask), fieldShift(shift) {}

void CmosFieldItem::readRaw(i32* value) {
    CmosPorts ports = PortsFor(cmosIndex);
    PortWrite8(ports.index, cmosIndex);
    u8 data = PortRead8(ports.data);
    *value = (data >> fieldShift) & fieldMask;
}

void CmosFieldItem::writeRaw(i32 value) {
    CmosPorts ports = PortsFor(cmosIndex);
    // With mask 0x03, shift 4 and value 2, field is 0x20 and keep 0xCF, so a stored 0xFF becomes
    // 0xEF and neighbouring bits survive.
    const u8 field = static_cast<u8>((u32(value) & fieldMask) << fieldShift);
    const u8 keep = static_cast<u8>(~(u32(fieldMask) << fieldShift));
    PortWrite8(ports.index, cmosIndex);
    u8 data = PortRead8(ports.data);
    PortWrite8(ports.data, static_cast<u8>((data & keep) | field));
}

VariableFieldItem::VariableFieldItem(const ItemDescriptor& descriptor, const char16_t* name, const EfiGuid* guid,
                                     u32 width, u32 offset)
    : CachedItem(descriptor), variableGuid(guid), variableName(name), fieldOffset(offset), fieldWidth(width) {}

bool VariableFieldItem::readField(i32* value) {
    u32 raw = 0;
    const bool reached = ReadVariableField(variableName, variableGuid, fieldOffset, fieldWidth, &raw);
    if (fieldWidth == 1) raw &= 0xFF;
    if (fieldWidth == 2) raw &= 0xFFFF;
    *value = static_cast<i32>(raw);
    return reached;
}

bool VariableFieldItem::writeField(u32 value) {
    return WriteVariableField(variableName, variableGuid, fieldOffset, fieldWidth, value);
}

void VariableFieldItem::readRaw(i32* value) { readField(value); }

void VariableFieldItem::writeRaw(i32 value) { writeField(static_cast<u32>(value)); }

void VariableFieldItem::get(ItemRequest* request) {
    if (cachedValue == -1) {
        i32 value = 0;
        if (!readField(&value)) {
            // The 0 in the block is no value of the firmware's.
            request->status = STS_FAILED;
            return;
        }
        cachedValue = value;
    }
    answerCached(request);
}

void VariableFieldItem::set(ItemRequest* request) {
    if (request->action & ACTION_STORE) {
        if (!writeField(static_cast<u32>(request->value))) {
            request->status = STS_FAILED;
            return;
        }
        cachedValue = request->value;
    }
    request->status = STS_OK;
}

}  // namespace tweaklink
