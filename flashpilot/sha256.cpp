// SHA-256 as FIPS 180-4 states it: 64-byte blocks, eight 32-bit working
// words, the 64 round constants, the length in bits big-endian at the end.
#include "flashpilot/sha256.h"

#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define SHA256_X86 1
#endif

namespace flashpilot {

namespace {

constexpr u32 ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};
constexpr u32 INITIAL_STATE[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr u32 Rotr(u32 x, u32 n) { return (x >> n) | (x << (32 - n)); }

u32 BigEndian32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | u32(p[3]); }

void CompressPortable(u32 state[8], const u8* block) {
    u32 w[64];
    for (u32 i = 0; i < 16; ++i) w[i] = BigEndian32(block + 4 * i);
    for (u32 i = 16; i < 64; ++i) {
        const u32 s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const u32 s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    u32 a = state[0], b = state[1], c = state[2], d = state[3];
    u32 e = state[4], f = state[5], g = state[6], h = state[7];
    for (u32 i = 0; i < 64; ++i) {
        const u32 t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + ROUND_CONSTANTS[i] + w[i];
        const u32 t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

#ifdef SHA256_X86
// The same rounds on the SHA extensions. The instructions keep the working
// words as two vectors, ABEF and CDGH; each SHA256RNDS2 does two rounds, and
// SHA256MSG1/MSG2 extend the message schedule four words at a time:
// W[j] = MSG2(MSG1(W[j-4], W[j-3]) + (W[j-2], W[j-1] shifted by one word), W[j-1]).
// The 32-bit Windows stack is only 4-byte aligned on entry, hence the realignment.
__attribute__((target("sha,sse4.1,ssse3"), force_align_arg_pointer))
void CompressInstructions(u32 state[8], const u8* blocks, u32 count) {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (; count; --count, blocks += 64) {
        const __m128i abefBefore = abef, cdghBefore = cdgh;
        __m128i w[16];
        for (u32 j = 0; j < 16; ++j) {
            if (j < 4) {
                w[j] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * j)), byteSwap);
            } else {
                const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w[j - 4], w[j - 3]),
                                                      _mm_alignr_epi8(w[j - 1], w[j - 2], 4));
                w[j] = _mm_sha256msg2_epu32(partial, w[j - 1]);
            }
            __m128i words = _mm_add_epi32(w[j], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&ROUND_CONSTANTS[4 * j])));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
            words = _mm_shuffle_epi32(words, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, words);
        }
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), hgfe);
}
#endif

}  // namespace

bool Sha256HasInstructions() {
#ifdef SHA256_X86
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & bit_SSSE3, sse41 = c & bit_SSE4_1;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & bit_SHA);
#else
    return false;
#endif
}

Sha256::Sha256(Sha256Engine engine) : instructions_(engine == Sha256Engine::Best && Sha256HasInstructions()) {
    std::memcpy(state_, INITIAL_STATE, sizeof state_);
}

void Sha256::Compress(const u8* blocks, u32 count) {
#ifdef SHA256_X86
    if (instructions_) {
        CompressInstructions(state_, blocks, count);
        return;
    }
#endif
    for (; count; --count, blocks += 64) CompressPortable(state_, blocks);
}

void Sha256::Update(const u8* data, u32 length) {
    if (length == 0) return;   // an empty message may come without a buffer
    total_ += length;
    if (buffered_) {
        const u32 n = length < 64 - buffered_ ? length : 64 - buffered_;
        std::memcpy(buffer_ + buffered_, data, n);
        buffered_ += n;
        data += n;
        length -= n;
        if (buffered_ < 64) return;
        Compress(buffer_, 1);
        buffered_ = 0;
    }
    Compress(data, length / 64);
    data += length & ~63u;
    length &= 63;
    std::memcpy(buffer_, data, length);
    buffered_ = length;
}

Sha256Digest Sha256::Final() {
    const u64 bits = total_ * 8;
    // The padding: one set bit, zeros up to 56 bytes into a block, the length.
    u8 pad[72] = {0x80};
    const u32 padLength = (buffered_ < 56 ? 56 : 120) - buffered_;
    for (u32 i = 0; i < 8; ++i) pad[padLength + i] = static_cast<u8>(bits >> (56 - 8 * i));
    const u64 taken = total_;
    Update(pad, padLength + 8);
    total_ = taken;
    Sha256Digest digest;
    for (u32 i = 0; i < 8; ++i) {
        digest.bytes[4 * i] = static_cast<u8>(state_[i] >> 24);
        digest.bytes[4 * i + 1] = static_cast<u8>(state_[i] >> 16);
        digest.bytes[4 * i + 2] = static_cast<u8>(state_[i] >> 8);
        digest.bytes[4 * i + 3] = static_cast<u8>(state_[i]);
    }
    return digest;
}

Sha256Digest Sha256Of(const u8* data, u32 length) {
    Sha256 hash;
    hash.Update(data, length);
    return hash.Final();
}

bool DigestsEqual(const Sha256Digest& a, const Sha256Digest& b) {
    return std::memcmp(a.bytes, b.bytes, SHA256_DIGEST_SIZE) == 0;
}

}  // namespace flashpilot
