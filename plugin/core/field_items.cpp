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
    const u8 field = static_cast<u8>((u32(value) & fieldMask) << fieldShift);
    const u8 keep = static_cast<u8>(~(u32(fieldMask) << fieldShift));
    PortWrite8(ports.index, cmosIndex);
    u8 data = PortRead8(ports.data);
    PortWrite8(ports.data, static_cast<u8>((data & keep) | field));
}

VariableFieldItem::VariableFieldItem(const ItemDescriptor& descriptor, const char16_t* name, const EfiGuid* guid,
                                     u32 width, u32 offset)
    : CachedItem(descriptor), variableGuid(guid), variableName(name), fieldOffset(offset), fieldWidth(width) {}

void VariableFieldItem::readRaw(i32* value) {
    u32 raw = GetVariableField(variableName, variableGuid, fieldOffset, fieldWidth);
    if (fieldWidth == 1) raw &= 0xFF;
    if (fieldWidth == 2) raw &= 0xFFFF;
    *value = static_cast<i32>(raw);
}

void VariableFieldItem::writeRaw(i32 value) {
    SetVariableField(variableName, variableGuid, fieldOffset, fieldWidth, static_cast<u32>(value));
}

}  // namespace tweaklink
