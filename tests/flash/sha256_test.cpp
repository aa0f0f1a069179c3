// The library's SHA-256 against the standard's test vectors, whole and fed
// in pieces that cut the 64-byte blocks and the padding at every place, on
// the portable rounds and on the SHA instructions where the processor has them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "flashpilot/sha256.h"

using namespace flashpilot;

namespace {

std::string Hex(const Sha256Digest& d) {
    std::string out;
    char two[3];
    for (u8 b : d.bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

std::vector<u8> Bytes(const std::string& s) { return std::vector<u8>(s.begin(), s.end()); }

struct Vector {
    const char* name;
    std::vector<u8> message;
    const char* digest;
};

std::vector<Vector> Vectors() {
    std::vector<u8> counting;
    for (int i = 0; i < 300; ++i)
        for (int b = 0; b < 256; ++b) counting.push_back(u8(b));
    return {
        {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", Bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"56 bytes: the length no longer fits the block",
         Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a million a", std::vector<u8>(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"76800 counting bytes", counting, "f8b0585eb91f58c007a5634362c9f90d8543822c113f702523bc7b73408a9392"},
    };
}

TEST(Sha256Test, StandardVectorsWholeAndInPieces) {
    if (!Sha256HasInstructions()) std::printf("this processor has no SHA instructions: portable rounds only\n");
    for (const Vector& v : Vectors()) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(Hex(Sha256Of(v.message.data(), u32(v.message.size()))), v.digest);
        for (Sha256Engine engine : {Sha256Engine::Portable, Sha256Engine::Best}) {
            SCOPED_TRACE(engine == Sha256Engine::Portable ? "portable rounds" : "best engine");
            for (u32 piece : {1u, 3u, 55u, 63u, 64u, 65u, 1000u, 1u << 20}) {
                Sha256 hash(engine);
                for (size_t at = 0; at < v.message.size(); at += piece)
                    hash.Update(v.message.data() + at, u32(std::min<size_t>(piece, v.message.size() - at)));
                EXPECT_EQ(Hex(hash.Final()), v.digest) << "in pieces of " << piece;
            }
        }
    }
}

}  // namespace
