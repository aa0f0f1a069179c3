// SHA-256 as FIPS 180-4 states it: 64-byte blocks, eight 32-bit working
// words, the 64 round constants, the length in bits big-endian at the end.
#include "flashpilot/sha256.h"

#include <cstring>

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

}  // namespace

Sha256::Sha256() { std::memcpy(state_, INITIAL_STATE, sizeof state_); }

void Sha256::Compress(const u8* block) {
    u32 w[64];
    for (u32 i = 0; i < 16; ++i) w[i] = BigEndian32(block + 4 * i);
    for (u32 i = 16; i < 64; ++i) {
        const u32 s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const u32 s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    u32 a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    u32 e = state_[4], f = state_[5], g = state_[6], h = state_[7];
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
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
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
        Compress(buffer_);
        buffered_ = 0;
    }
    for (; length >= 64; data += 64, length -= 64) Compress(data);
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
