/*
 * Signs and checks capsule files with libsodium's pre-hashed Ed25519 signature, kept in a block at
 * SIGNATURE_OFFSET. Signing and checking share Digest, which hashes the first SIGNED_SIZE bytes
 * with that block taken as zeros, so both sides see the same message. Without libsodium the same
 * functions exist, but making a key throws, signing returns false and checking can tell only a
 * short or unsigned capsule.
 */
#include "firmware/capsule_signature.h"

#include <cstring>
#include <stdexcept>

#if defined(VBOARD_SODIUM)
#include <sodium.h>
#define VBOARD_HAS_SODIUM 1
#endif

namespace vboard::capsule {

namespace {
constexpr char MAGIC[4] = {'S', 'G', '2', '5'};

#if defined(VBOARD_HAS_SODIUM)
void Ready() {
    if (sodium_init() < 0) throw std::runtime_error("the signature library cannot start");
}

// The pre-hashed signature's state over everything but the signature block.
void Digest(crypto_sign_state& state, const std::uint8_t* capsule) {
    // The capsule must hold at least SIGNED_SIZE bytes, which both callers check first; bytes
    // beyond that aren't covered by the signature.
    static const std::uint8_t zeros[SIGNATURE_BLOCK_SIZE] = {};
    crypto_sign_init(&state);
    crypto_sign_update(&state, capsule, SIGNATURE_OFFSET);
    crypto_sign_update(&state, zeros, sizeof zeros);
    crypto_sign_update(&state, capsule + SIGNATURE_OFFSET + SIGNATURE_BLOCK_SIZE,
                       SIGNED_SIZE - SIGNATURE_OFFSET - SIGNATURE_BLOCK_SIZE);
}
#endif

}  // namespace

bool SigningAvailable() {
#if defined(VBOARD_HAS_SODIUM)
    return true;
#else
    return false;
#endif
}

SigningKey GenerateSigningKey() {
    SigningKey key;
#if defined(VBOARD_HAS_SODIUM)
    Ready();
    crypto_sign_keypair(key.publicKey.data(), key.secretKey.data());
#else
    throw std::runtime_error("this build cannot sign capsules (no libsodium)");
#endif
    return key;
}

SigningKey SigningKeyFromSecret(const std::vector<std::uint8_t>& secret) {
    SigningKey key;
#if defined(VBOARD_HAS_SODIUM)
    Ready();
    if (secret.size() == crypto_sign_SEEDBYTES) {
        crypto_sign_seed_keypair(key.publicKey.data(), key.secretKey.data(), secret.data());
    } else if (secret.size() == crypto_sign_SECRETKEYBYTES) {
        // The 64-byte form holds the seed followed by the public key, so the public key is read
        // out of it, not computed.
        std::memcpy(key.secretKey.data(), secret.data(), secret.size());
        crypto_sign_ed25519_sk_to_pk(key.publicKey.data(), key.secretKey.data());
    } else {
        throw std::runtime_error("a signing key is a 32-byte seed or a 64-byte secret key");
    }
#else
    (void)secret;
    throw std::runtime_error("this build cannot sign capsules (no libsodium)");
#endif
    return key;
}

bool SignCapsule(std::vector<std::uint8_t>& capsule, const SigningKey& key) {
    // An image that began before the end of the block would be partly overwritten by the
    // signature, so such a capsule is refused unchanged.
    if (capsule.size() < SIGNED_SIZE || ImageOffsetOf(capsule) < SIGNATURE_OFFSET + SIGNATURE_BLOCK_SIZE) return false;
#if defined(VBOARD_HAS_SODIUM)
    Ready();
    crypto_sign_state state;
    Digest(state, capsule.data());
    std::uint8_t* block = capsule.data() + SIGNATURE_OFFSET;
    // Block layout: 4 bytes of magic, 32 of public key from offset 4 and 64 of signature from
    // offset 36, 100 in all.
    std::memcpy(block, MAGIC, 4);
    std::memcpy(block + 4, key.publicKey.data(), 32);
    crypto_sign_final_create(&state, block + 36, nullptr, key.secretKey.data());
    return true;
#else
    (void)key;
    return false;
#endif
}

SignatureVerdict VerifyCapsule(const std::uint8_t* capsule, std::size_t size, const std::array<std::uint8_t, 32>& publicKey) {
    if (size < SIGNED_SIZE) return SignatureVerdict::Bad;
    const std::uint8_t* block = capsule + SIGNATURE_OFFSET;
    if (std::memcmp(block, MAGIC, 4) != 0) return SignatureVerdict::Unsigned;
#if defined(VBOARD_HAS_SODIUM)
    Ready();
    // The key is compared before the signature so that a capsule signed with a different key
    // reports OtherKey, not Bad. The signature is then checked against the caller's publicKey,
    // which by now equals the one in the block.
    if (std::memcmp(block + 4, publicKey.data(), 32) != 0) return SignatureVerdict::OtherKey;
    crypto_sign_state state;
    Digest(state, capsule);
    std::uint8_t signature[64];
    std::memcpy(signature, block + 36, 64);
    return crypto_sign_final_verify(&state, signature, publicKey.data()) == 0 ? SignatureVerdict::Good
                                                                               : SignatureVerdict::Bad;
#else
    (void)publicKey;
    return SignatureVerdict::Unavailable;
#endif
}

const char* VerdictText(SignatureVerdict verdict) {
    switch (verdict) {
        case SignatureVerdict::Good: return "signed with the board's key";
        case SignatureVerdict::Unsigned: return "not signed";
        case SignatureVerdict::OtherKey: return "signed with another key";
        case SignatureVerdict::Bad: return "signature does not match the capsule";
        case SignatureVerdict::Unavailable: return "signatures cannot be checked by this build";
    }
    return "";
}

}  // namespace vboard::capsule
