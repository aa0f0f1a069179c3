// SHA-256 (FIPS 180-4) over bytes in memory, in the library's freestanding
// form: no heap, the running state in a small record on the caller's stack.
// The update keeps the digest of the capsule its validation accepted, so that
// the capsule it writes can be shown to be the same one.
//
// Processors with the SHA extensions (every processor this board takes has
// them) hash through those instructions, several times faster than the
// portable rounds; the portable rounds serve any other processor. Both give
// the same digest: the engine is chosen once per hash from CPUID.
#pragma once

#include "seam/platform.h"

namespace flashpilot {

constexpr u32 SHA256_DIGEST_SIZE = 32;

struct Sha256Digest {
    u8 bytes[SHA256_DIGEST_SIZE];
};

enum class Sha256Engine : u8 {
    Best,       // the SHA instructions when the processor has them
    Portable,   // the portable rounds on any processor
};

// True when the processor this code runs on has the SHA instructions.
bool Sha256HasInstructions();

class Sha256 {
public:
    explicit Sha256(Sha256Engine engine = Sha256Engine::Best);
    void Update(const u8* data, u32 length);
    Sha256Digest Final();

private:
    void Compress(const u8* blocks, u32 count);

    u32 state_[8];
    bool instructions_ = false;
    u8 buffer_[64];
    u32 buffered_ = 0;
    u64 total_ = 0;   // bytes taken so far
};

// The digest of `length` bytes in one call.
Sha256Digest Sha256Of(const u8* data, u32 length);
bool DigestsEqual(const Sha256Digest& a, const Sha256Digest& b);

}  // namespace flashpilot
