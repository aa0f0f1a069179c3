// What the update writes is what the firmware verified: the update call does
// not load the capsule again, so the library holds it to the capsule its
// validation accepted, and a refused update leaves nothing behind (no flash
// command, no clear-NV request, no variable, no CMOS byte).
#include "flash/sequence_fixture.h"
#include "firmware/capsule_signature.h"
#include "firmware/flash_services.h"

namespace {

constexpr u32 SECURITY = UPDX_E_SECURITY;
constexpr u32 FV_MAIN = 0x1000000;

class UpdateTrustTest : public SequenceTest {
protected:
    vboard::FlashServices& Services() { return *vboard::FlashServicesOf(board()); }

    // The board gets its maker's key, as a new board state does; capsules
    // are then taken only when signed with it.
    bool ProvisionKey() {
        if (!cap::SigningAvailable()) return false;
        Services().Provision();
        return Services().HasSigningKey();
    }
    std::vector<u8> Signed(std::vector<u8> capsule) {
        EXPECT_TRUE(cap::SignCapsule(capsule, Services().SigningKey()));
        return capsule;
    }
    static std::vector<u8> Image(u8 minor, u8 fill) {
        cap::ImagePlan plan;
        plan.minor = minor;
        std::vector<u8> image = cap::BuildImage(plan);
        std::fill(image.begin() + FV_MAIN + 0x100000, image.begin() + FV_MAIN + 0x101000, fill);
        return image;
    }

    // Nothing of a refused update reached the board since StartLogs.
    void ExpectNothingLeft(const std::vector<u8>& installed) {
        EXPECT_TRUE(Commands().empty());
        EXPECT_FALSE(Services().ClearNvRequested());
        EXPECT_EQ(Var(UPDATE_FLAG_GUID, u"BiosUpdateFlag"), nullptr);
        EXPECT_TRUE(CmosWrites(0x6D).empty());
        EXPECT_TRUE(CmosWrites(0x78).empty());
        EXPECT_EQ(Installed(), installed);
    }
};

// A host validates a signed capsule, then hands the update another one,
// unsigned: the update is refused with nothing written, and the capsule that
// was validated still goes through afterwards.
TEST_F(UpdateTrustTest, UpdateWithAnotherCapsuleThanTheValidatedOneIsRefused) {
    if (!ProvisionKey()) GTEST_SKIP() << "this build cannot sign capsules";
    const std::vector<u8> installed = Installed();
    std::vector<u8> good = Signed(CapsuleOf(Image(68, 0x11)));
    std::vector<u8> unsigned_ = CapsuleOf(Image(69, 0x22));
    StartLogs();
    ASSERT_EQ(Check(good), UPDX_OK);
    EXPECT_EQ(Update(unsigned_), SECURITY);
    EXPECT_EQ(Message(), "Security verification failed.");
    ExpectNothingLeft(installed);

    StartLogs();
    EXPECT_EQ(Update(good), UPDX_OK);
    EXPECT_EQ(Message(), "BIOS update successfully completed. ");
    EXPECT_EQ(Services().WritesRefused(), 0u);
    std::vector<u8> now = Installed();
    EXPECT_EQ(0, std::memcmp(now.data() + FV_MAIN, ImageIn(good) + FV_MAIN, 0xB50000));
}

// The buffer the host validated is changed before the update, anywhere in
// the capsule (the library's configuration-store merge is no exception): the
// update is refused as an unverified one.
TEST_F(UpdateTrustTest, BufferChangedBetweenValidationAndUpdateIsRefused) {
    struct Case {
        const char* where;
        u32 offset;   // in the capsule
    } cases[] = {
        {"the main volume", cap::CAPSULE_HEADER_SIZE + FV_MAIN + 0x1234},
        {"the capsule header", 0x40},
        {"the configuration store", cap::CAPSULE_HEADER_SIZE + cap::SICF_STORE_OFFSET + 0x20},
        {"the last byte", cap::CAPSULE_SIZE - 1},
    };
    const std::vector<u8> built = CapsuleOf(Image(68, 0x33));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        Boot(vboard::LoadProfile("default"));
        UPDX_caller_id = CALLER;
        const std::vector<u8> installed = Installed();
        std::vector<u8> capsule = built;
        StartLogs();
        ASSERT_EQ(Check(capsule, UPDX_F_CLEAR_NVRAM), UPDX_OK);
        capsule[c.offset] ^= 0x80;
        EXPECT_EQ(Update(capsule, UPDX_F_CLEAR_NVRAM), SECURITY);
        EXPECT_EQ(Message(), "Security verification failed.");
        ExpectNothingLeft(installed);
    }
}

// A capsule the firmware refuses (unsigned, signed with another key, or
// changed after signing) passes validation, which cannot ask the firmware
// without the method command, and is refused at the update. Neither call
// leaves a clear-NV request, the update-flag variable or a CMOS byte behind.
TEST_F(UpdateTrustTest, RefusedCapsuleLeavesNothingBehind) {
    if (!ProvisionKey()) GTEST_SKIP() << "this build cannot sign capsules";
    const std::vector<u8> plain = CapsuleOf(Image(68, 0x44));
    std::vector<u8> foreign = plain;
    ASSERT_TRUE(cap::SignCapsule(foreign, cap::GenerateSigningKey()));
    std::vector<u8> tampered = Signed(plain);
    tampered[cap::CAPSULE_HEADER_SIZE + FV_MAIN + 0x2000] ^= 1;
    struct Case {
        const char* capsule;
        const std::vector<u8>* bytes;
        u32 caller;
        u32 flags;
    } cases[] = {
        {"unsigned", &plain, CALLER, UPDX_F_CLEAR_NVRAM},
        {"unsigned", &plain, CALLER, UPDX_F_PARTIAL | UPDX_F_CLEAR_NVRAM},
        {"another key", &foreign, CALLER, UPDX_F_CLEAR_NVRAM},
        {"changed after signing", &tampered, CALLER, UPDX_F_PARTIAL | UPDX_F_CLEAR_NVRAM},
        {"unsigned", &plain, 0x0200, UPDX_F_PARTIAL},
        {"another key", &foreign, 0x0300, UPDX_F_PARTIAL | UPDX_F_CLEAR_NVRAM},
    };
    const std::vector<u8> installed = Installed();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.capsule << ", caller " << std::hex << c.caller << ", flags " << c.flags);
        UPDX_caller_id = c.caller;
        std::vector<u8> capsule = *c.bytes;
        StartLogs();
        EXPECT_EQ(Check(capsule, c.flags), UPDX_OK);
        EXPECT_EQ(Update(capsule, c.flags), SECURITY);
        EXPECT_EQ(Message(), "Security verification failed.");
        EXPECT_FALSE(Services().MethodAccepted());
        ExpectNothingLeft(installed);
    }
}

}  // namespace
