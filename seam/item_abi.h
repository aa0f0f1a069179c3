// The item interface between the plug-in and its host: the 40-byte
// descriptor and the request record with their layouts, the descriptor
// flags, the request's statuses and actions, the packed `minimum` word (a
// signed 24-bit value under a signed power of ten) and the kinds of value. The plug-in builds on
// it (plugin/core/item.h); the hosts (tweakctl, its service, the test hosts)
// read items through it.
#pragma once

#include <cstddef>

#include "seam/platform.h"

// Descriptor flags (word 2).
constexpr u32 ITEM_HIDDEN = 0x40000000;
constexpr u32 ITEM_SENSOR = 0x20000000;
constexpr u32 ITEM_SETTING = 0x08000000;
constexpr u32 ITEM_INTERNAL = 0x04000000;
constexpr u32 ITEM_TOKEN_BLOCK = 0x01000000;

// Request status values (word 0).
constexpr i32 STS_UNSET = -1;
constexpr i32 STS_FAILED = 0;
constexpr i32 STS_OK = 1;
constexpr i32 STS_UNSUPPORTED = 2;
constexpr i32 STS_BAD_INPUT = 4;
constexpr i32 STS_AT_DEFAULT = 0x20;
constexpr i32 STS_INVALID_API_TOKEN = 0x200;

// The names hosts show a status by: each status alone, and the one
// combination items answer (a setting that holds its default).
struct ItemStatusName {
    i32 status;
    const char* name;
};
inline constexpr ItemStatusName ITEM_STATUS_NAMES[] = {
    {STS_UNSET, "STS_UNSET"},
    {STS_FAILED, "STS_FAILED"},
    {STS_OK, "STS_OK"},
    {STS_OK | STS_AT_DEFAULT, "STS_OK|STS_AT_DEFAULT"},
    {STS_UNSUPPORTED, "STS_UNSUPPORTED"},
    {STS_BAD_INPUT, "STS_BAD_INPUT"},
    {STS_INVALID_API_TOKEN, "STS_INVALID_API_TOKEN"},
};

// Request actions (word 3).
constexpr u32 ACTION_STORE = 0x1;
constexpr u32 ACTION_APPLY = 0x2;

// Scale byte of `minimum`: a signed power of ten over the kind's unit.
constexpr u32 SCALE_HUNDREDTHS = 0xFE000000;
constexpr u32 SCALE_TENTHS = 0xFF000000;

// Packed `minimum` words: the signed 24-bit value under its scale byte.
constexpr u32 Hundredths(i32 value) { return SCALE_HUNDREDTHS | (static_cast<u32>(value) & 0xFFFFFF); }
constexpr u32 Tenths(i32 value) { return SCALE_TENTHS | (static_cast<u32>(value) & 0xFFFFFF); }
static_assert(Hundredths(960000) == 0xFE0EA600 && Hundredths(-50050) == 0xFEFF3C7E, "960000 and -50050 hundredths");

// The records as a 32-bit process (the plug-in, its hosts) holds them: their
// pointers are 32-bit words, and the layouts below hold there only (a 64-bit
// tool never hosts the plug-in).
struct ItemDescriptor {
    u32 id = 0;
    const char* name = nullptr;
    u32 flags = 0;
    i32 defaultValue = 0;
    u32 minimum = 0;    // low 24 bits signed value, high 8 bits signed power of ten
    i32 step = 0;
    u32 count = 0;
    const char* const* options = nullptr;
    i32 lowLimit = 0;
    i32 highLimit = 0;
};

struct ItemRequest {
    i32 status;         // word 0
    u32 hostWord1;      // word 1: the host's
    i32 value;          // word 2
    u32 action;         // word 3
    u32 hostWord4;      // word 4: the host's
    u32 hostWord5;      // word 5: the host's
    u32 blockSize;      // word 6
    u8* block;          // word 7
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ItemDescriptor) == 40, "the descriptor is ten 32-bit words");
static_assert(offsetof(ItemDescriptor, name) == 4 && offsetof(ItemDescriptor, flags) == 8 &&
                  offsetof(ItemDescriptor, defaultValue) == 12 && offsetof(ItemDescriptor, minimum) == 16 &&
                  offsetof(ItemDescriptor, step) == 20 && offsetof(ItemDescriptor, count) == 24 &&
                  offsetof(ItemDescriptor, options) == 28 && offsetof(ItemDescriptor, lowLimit) == 32 &&
                  offsetof(ItemDescriptor, highLimit) == 36,
              "descriptor word offsets");
static_assert(offsetof(ItemRequest, status) == 0 && offsetof(ItemRequest, value) == 8 &&
                  offsetof(ItemRequest, action) == 12 && offsetof(ItemRequest, blockSize) == 24 &&
                  offsetof(ItemRequest, block) == 28 && sizeof(ItemRequest) == 32,
              "request word offsets");
#endif

// The kind byte of an item id (0xGGTTNNNN) and what the values of each
// quantity kind are: the unit people read them in, item values per that unit
// and the digits they resolve in it, and the metric family and base unit an
// exporter names them by (with base units per unit). Other kinds are
// option-like.
constexpr u32 KindOf(u32 id) { return (id >> 16) & 0xFF; }
struct ItemKind {
    u32 kind;
    const char* name;
    const char* unit;
    u32 perUnit;
    int decimals;
    const char* metricFamily;
    const char* metricUnit;
    double metricPerUnit;
};
inline constexpr ItemKind ITEM_KINDS[] = {
    // kind  name           unit              per unit  digits  metric  base unit  base per unit
    {0x01, "frequency", "MHz", 100, 2, "freq", "hertz", 1e6},          // 10 kHz
    {0x02, "voltage", "V", 1000, 3, "in", "volts", 1.0},              // mV
    {0x03, "temperature", "\xC2\xB0" "C", 10, 1, "temp", "celsius", 1.0},   // 0.1 degree C
    {0x04, "fan speed", "rpm", 1, 0, "fan", "rpm", 1.0},              // rpm
};
// The quantity kind of an item id, or nullptr for an option-like one.
constexpr const ItemKind* FindItemKind(u32 id) {
    for (const ItemKind& k : ITEM_KINDS)
        if (k.kind == KindOf(id)) return &k;
    return nullptr;
}

// Signed 24-bit value of a packed `minimum` word.
constexpr i32 RangeBase(u32 minimum) {
    return static_cast<i32>(minimum << 8) >> 8;
}
