// The flash as the update library knows it: its size and block, the part of
// it the library's view shows, the firmware-volume header fields it reads,
// and the two records the writing stage carries over from the installed
// firmware (the "BSA_" block in FV_US_MAIN, the SicfStore in FV_BACKUP), read
// and merged by pure functions over bytes. The writing stage and flashctl's
// plan of it read these places from here.
#pragma once

#include <cstring>

#include "common/phys_mapping.h"
#include "seam/platform.h"

namespace flashpilot {

constexpr u32 FLASH_SIZE = 0x2000000;
constexpr u32 FLASH_BLOCK = 0x1000;

constexpr u32 Blocks(u32 length) { return (length + FLASH_BLOCK - 1) / FLASH_BLOCK; }

// The flash view: the x64 build maps the whole 32 MB at 0xFD00000000; the
// ia32 build maps the upper 16 MB (flash offsets 0x1000000 and up) at
// 0xFF000000 and cannot see below it.
#if UINTPTR_MAX == 0xFFFFFFFFu
constexpr PhysAddr FLASH_VIEW_ADDRESS = 0xFF000000u;
constexpr u32 FLASH_VIEW_SIZE = 0x1000000;
constexpr u32 FLASH_VIEW_FIRST = 0x1000000;   // flash offset of the view's first byte
#else
constexpr PhysAddr FLASH_VIEW_ADDRESS = 0xFD00000000ull;
constexpr u32 FLASH_VIEW_SIZE = 0x2000000;
constexpr u32 FLASH_VIEW_FIRST = 0;
#endif
// Whether the view shows `length` bytes at flash offset `offset`.
constexpr bool InView(u32 offset, u32 length) {
    return offset >= FLASH_VIEW_FIRST && offset - FLASH_VIEW_FIRST <= FLASH_VIEW_SIZE &&
           length <= FLASH_VIEW_SIZE - (offset - FLASH_VIEW_FIRST);
}

// Firmware-volume header fields (at the start of a volume).
constexpr u32 FV_SIGNATURE = 0x4856465F;  // "_FVH"
constexpr u32 FV_SIGNATURE_OFFSET = 40;
constexpr u32 FV_HEADER_LENGTH_OFFSET = 48;       // u16
constexpr u32 FV_EXT_HEADER_OFFSET = 52;          // u16, 0 when there is none
constexpr u32 FV_EXT_HEADER_SIZE_OFFSET = 16;     // u32 inside the extended header

// --- the "BSA_" block: the tag, a u32 data length, the data --------------------------

constexpr char BSA_TAG[4] = {'B', 'S', 'A', '_'};
constexpr u32 BSA_HEAD_SIZE = 8;

// First "BSA_" of an area: its position, or `size` when there is none.
inline u32 FindBsa(const u8* area, u32 size) {
    for (u32 i = 0; i + sizeof BSA_TAG <= size; ++i)
        if (std::memcmp(area + i, BSA_TAG, sizeof BSA_TAG) == 0) return i;
    return size;
}

// The board's own "BSA_" data survives an update when the new image carries a
// block of the same length: `length` bytes from `from + 8` of the installed
// area go to `to + 8` of the new one (`carry` false: nothing happens).
struct BsaCarry {
    bool carry = false;
    u32 from = 0, to = 0, length = 0;
};
inline BsaCarry PlanBsaCarry(const u8* installed, const u8* fresh, u32 size) {
    BsaCarry c;
    c.from = FindBsa(installed, size);
    c.to = FindBsa(fresh, size);
    if (c.from + BSA_HEAD_SIZE > size || c.to + BSA_HEAD_SIZE > size) return c;
    c.length = ReadU32(installed + c.from + 4);
    if (c.length != ReadU32(fresh + c.to + 4)) return c;
    if (c.length > size - c.from - BSA_HEAD_SIZE || c.length > size - c.to - BSA_HEAD_SIZE) return c;
    c.carry = true;
    return c;
}
inline void ApplyBsaCarry(const BsaCarry& c, const u8* installed, u8* fresh) {
    if (c.carry) std::memmove(fresh + c.to + BSA_HEAD_SIZE, installed + c.from + BSA_HEAD_SIZE, c.length);
}

// --- the SicfStore: an 8-byte head, then records (u32 tag, u32 length, data
// padded to 4 bytes) up to a tag of 0xFFFFFFFF ---------------------------------------

constexpr u32 SICF_STORE_OFFSET = 0x1B74000;
constexpr u32 SICF_STORE_SIZE = 0x4000;
constexpr u32 SICF_HEAD_SIZE = 8;
constexpr u32 SICF_TAG = 0x46434953;      // "SICF"
constexpr u32 SICF_END = 0xFFFFFFFF;

// Walks a store's records from its head: calls fn(position, padded size, tag)
// for each whole record until the end marker or the store's end. A record
// whose length runs past the store ends the walk: its tag is the answer, and
// SICF_END when the walk ended at the marker, the store's end or fn.
template <class Fn>
u32 WalkSicf(const u8* store, Fn fn) {
    for (u32 at = SICF_HEAD_SIZE; at + 8 <= SICF_STORE_SIZE;) {
        const u32 tag = ReadU32(store + at);
        if (tag == SICF_END) return SICF_END;
        const u32 length = ReadU32(store + at + 4);
        const u32 padded = length > SICF_STORE_SIZE - at - 8 ? 0 : 8 + ((length + 3) & ~3u);
        if (padded == 0 || padded > SICF_STORE_SIZE - at) return tag;
        if (!fn(at, padded, tag)) return SICF_END;
        at += padded;
    }
    return SICF_END;
}

// What a merge of the stores would do: nothing (no "SICF" record in the new
// image, or the installed store out of view), merge, or fail because the new
// record does not fit behind the installed records or runs past its own store.
enum class SicfPlan : u8 { NONE, MERGE, NO_ROOM, OVERRUN };

struct SicfMerge {
    SicfPlan plan = SicfPlan::NONE;
    u32 recordAt = 0, recordSize = 0;   // the new image's "SICF" record
    // The merge would lose the new image's configuration: the capsule is refused.
    bool Refused() const { return plan == SicfPlan::NO_ROOM || plan == SicfPlan::OVERRUN; }
};

// The installed store keeps its head and every record but "SICF"; the new
// image brings its "SICF" record. `installed` may be null (out of view).
inline SicfMerge PlanSicf(const u8* fresh, const u8* installed) {
    SicfMerge m;
    const u32 cut = WalkSicf(fresh, [&](u32 at, u32 padded, u32 tag) {
        if (tag != SICF_TAG) return true;
        m.recordAt = at;
        m.recordSize = padded;
        return false;
    });
    // The new image's configuration would be lost as surely as a record
    // without room: its length claims more than the store holds.
    if (cut == SICF_TAG) {
        m.plan = SicfPlan::OVERRUN;
        return m;
    }
    if (m.recordSize == 0 || !installed) return m;
    u32 end = SICF_HEAD_SIZE;
    WalkSicf(installed, [&](u32, u32 padded, u32 tag) {
        if (tag != SICF_TAG) end += padded;
        return true;
    });
    m.plan = m.recordSize <= SICF_STORE_SIZE - end ? SicfPlan::MERGE : SicfPlan::NO_ROOM;
    return m;
}

// The merged store, built in `merged` (SICF_STORE_SIZE bytes, the caller's
// work buffer), for a plan that said MERGE: 0xFF, the installed head, the
// installed records but "SICF", the new "SICF" record.
inline void BuildMergedSicf(const SicfMerge& m, const u8* fresh, const u8* installed, u8* merged) {
    std::memset(merged, 0xFF, SICF_STORE_SIZE);
    std::memcpy(merged, installed, SICF_HEAD_SIZE);
    u32 end = SICF_HEAD_SIZE;
    WalkSicf(installed, [&](u32 at, u32 padded, u32 tag) {
        if (tag == SICF_TAG) return true;
        std::memcpy(merged + end, installed + at, padded);
        end += padded;
        return true;
    });
    std::memcpy(merged + end, fresh + m.recordAt, m.recordSize);   // fits: PlanSicf said so
}

}  // namespace flashpilot
