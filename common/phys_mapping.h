// Physical memory through the driver: a mapping held for a scope (one complete
// map, access, unmap cycle), and the little-endian fields of the records and
// tables found there, read and written whatever their alignment.
#pragma once

#include <cstring>

#include "seam/platform.h"

class PhysMapping {
public:
    PhysMapping(PhysAddr address, u32 length) { linear = static_cast<u8*>(MapPhysToLin(address, length, &mapping)); }
    ~PhysMapping() {
        if (linear) UnmapPhysicalMemory(mapping, linear);
    }
    PhysMapping(const PhysMapping&) = delete;
    PhysMapping& operator=(const PhysMapping&) = delete;
    explicit operator bool() const { return linear != nullptr; }
    u8* data() const { return linear; }

private:
    Handle mapping = nullptr;
    u8* linear = nullptr;
};

inline u32 ReadU16(const u8* p) { return u32(p[0]) | u32(p[1]) << 8; }
inline u32 ReadU32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline u64 ReadU64(const u8* p) {
    u64 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void WriteU32(u8* p, u32 v) { std::memcpy(p, &v, sizeof v); }
