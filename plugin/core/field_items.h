// Items bound to a raw value in a backing store: a bit field of one CMOS byte
// or a field of a firmware variable. They supply readRaw and writeRaw; the
// caching and the get/set protocol come from CachedItem.
#pragma once

#include "core/item.h"
#include "hw/firmware_vars.h"

namespace tweaklink {

// CMOS index ports of the two banks: indexes below 0x80 use 0x70/0x71
// (hw/cmos.h), the upper bank 0x72/0x73. The index byte goes to the
// index port unchanged.
constexpr u16 CMOS_UPPER_INDEX_PORT = 0x72;
constexpr u16 CMOS_UPPER_DATA_PORT = 0x73;

class CmosFieldItem : public CachedItem {
public:
    CmosFieldItem(const ItemDescriptor& descriptor, u8 index, u8 shift, u8 mask);
    void readRaw(i32* value) override;
    void writeRaw(i32 value) override;

protected:
    u8 cmosIndex;
    u8 fieldMask;
    u8 fieldShift;
};

// The caching and the get/set protocol of CachedItem, except when the
// exchange never reached the firmware (no "RAMB" region, no SMI command
// port): a get then answers STS_FAILED with the value as passed and keeps
// nothing in the cache, so the next get asks again; a store answers
// STS_FAILED and the cache keeps what the firmware last gave.
class VariableFieldItem : public CachedItem {
public:
    VariableFieldItem(const ItemDescriptor& descriptor, const char16_t* name, const EfiGuid* guid, u32 width,
                      u32 offset);
    void get(ItemRequest* request) override;
    void set(ItemRequest* request) override;
    void readRaw(i32* value) override;
    void writeRaw(i32 value) override;

protected:
    // readRaw and writeRaw, answering whether the firmware was reached.
    bool readField(i32* value);
    bool writeField(u32 value);

    const EfiGuid* variableGuid;
    const char16_t* variableName;
    u32 fieldOffset;
    u32 fieldWidth;   // 1, 2 or 4 bytes
};

// "VornAeriSetupData" of the setup GUID.
class AeriSetupVariableItem : public VariableFieldItem {
public:
    AeriSetupVariableItem(const ItemDescriptor& descriptor, u32 width, u32 offset)
        : VariableFieldItem(descriptor, AERI_SETUP_VARIABLE, &SETUP_VARIABLE_GUID, width, offset) {}
};

// "AutoDetectData" of the setup GUID.
class AutoDetectVariableItem : public VariableFieldItem {
public:
    AutoDetectVariableItem(const ItemDescriptor& descriptor, u32 width, u32 offset)
        : VariableFieldItem(descriptor, AUTO_DETECT_VARIABLE, &SETUP_VARIABLE_GUID, width, offset) {}
};

// The OC settings variable; keeps the low 24 bits of the descriptor's minimum
// for the range classes built on it.
class OcSettingsVariableItem : public VariableFieldItem {
public:
    OcSettingsVariableItem(const ItemDescriptor& descriptor, u32 width, u32 offset)
        : VariableFieldItem(descriptor, OC_SETTINGS_VARIABLE, &OC_SETTINGS_GUID, width, offset),
          rangeBase(descriptor.minimum & 0xFFFFFF) {}

    u32 rangeBase;
};

}  // namespace tweaklink
