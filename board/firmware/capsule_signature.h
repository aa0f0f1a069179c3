// Signatures of capsule files. A board's firmware holds the public half of its
// maker's key and loads into its secure store only a capsule signed with it:
// an Ed25519 signature (the pre-hashed form, over SHA-512 of the capsule) in a
// block of the capsule header, at 0x800: "SG25", the signer's public key (so
// that a refusal can say "signed with another key"), the 64-byte signature.
// The signature covers the whole capsule as the firmware receives it
// (0x2001000 bytes) except the block itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "firmware/capsule_image.h"

namespace vboard::capsule {

constexpr std::uint32_t SIGNATURE_OFFSET = 0x800;
constexpr std::uint32_t SIGNATURE_BLOCK_SIZE = 4 + 32 + 64;
constexpr std::uint32_t SIGNED_SIZE = CAPSULE_SIZE;

struct SigningKey {
    std::array<std::uint8_t, 32> publicKey{};
    std::array<std::uint8_t, 64> secretKey{};   // libsodium form: seed, then the public key
};

// Whether this build can sign and verify (it is built with libsodium).
bool SigningAvailable();
SigningKey GenerateSigningKey();
// A secret key of 64 bytes (libsodium form) or a 32-byte seed.
SigningKey SigningKeyFromSecret(const std::vector<std::uint8_t>& secret);

// Puts the signature block into a capsule whose header has room for it (image
// offset at least 0x1000); answers false (nothing changed) otherwise.
bool SignCapsule(std::vector<std::uint8_t>& capsule, const SigningKey& key);

enum class SignatureVerdict { Good, Unsigned, OtherKey, Bad, Unavailable };
SignatureVerdict VerifyCapsule(const std::uint8_t* capsule, std::size_t size, const std::array<std::uint8_t, 32>& publicKey);
const char* VerdictText(SignatureVerdict verdict);

}  // namespace vboard::capsule
