// SHA-256 (FIPS 180-4) over bytes in memory, in the library's freestanding
// form: no heap, the running state in a small record on the caller's stack.
// The update keeps the digest of the capsule its validation accepted, so that
// the capsule it writes can be shown to be the same one.
#pragma once

#include "seam/platform.h"

namespace flashpilot {

constexpr u32 SHA256_DIGEST_SIZE = 32;

struct Sha256Digest {
    u8 bytes[SHA256_DIGEST_SIZE];
};

class Sha256 {
public:
    Sha256();
    void Update(const u8* data, u32 length);
    Sha256Digest Final();

private:
    void Compress(const u8* block);

    u32 state_[8];
    u8 buffer_[64];
    u32 buffered_ = 0;
    u64 total_ = 0;   // bytes taken so far
};

// The digest of `length` bytes in one call.
Sha256Digest Sha256Of(const u8* data, u32 length);
bool DigestsEqual(const Sha256Digest& a, const Sha256Digest& b);

}  // namespace flashpilot
