// The board's flash images and capsules: volumes where the firmware puts them
// (real OVMF volumes where the package is installed), the identity header,
// the configuration store and the capsule header.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "testdata/capsule_builder.h"

namespace {

namespace cap = vboard::capsule;

// Copies the bytes because the offset need not be aligned for a u32. The value comes out in host
// byte order, so it is the little-endian reading only on a little-endian machine.
cap::u32 Le32(const std::vector<cap::u8>& d, cap::u32 at) {
    cap::u32 v;
    std::memcpy(&v, d.data() + at, 4);
    return v;
}
// Built from single bytes, so it does not depend on host byte order: 0x48, 0x00 gives 72.
cap::u32 Le16(const std::vector<cap::u8>& d, cap::u32 at) { return d[at] | d[at + 1] << 8; }

const char* const VOLUME_AREAS[] = {"FV_MAIN", "FV_BIOS_RECOVERY_PATH", "FV_EVENT_LOG", "FV_BACKUP", "FV_US_MAIN",
                                    "NVRAM_BACKUP", "NVRAM", "SECOND_FV_BB_AMD_FEATURE_FV", "FV_BB_AMD_FEATURE_FV"};

// Runs over both sources of volumes, so the generated ones have to meet the same header rules as
// those of OVMF.
TEST(CapsuleImageTest, EveryVolumeAreaStartsWithAValidVolumeHeader) {
    for (bool ovmf : {true, false}) {
        cap::ImagePlan plan;
        plan.useOvmf = ovmf;
        std::vector<cap::u8> image = cap::BuildImage(plan);
        ASSERT_EQ(image.size(), cap::FLASH_SIZE);
        for (const char* name : VOLUME_AREAS) {
            SCOPED_TRACE(testing::Message() << name << (ovmf ? " with OVMF" : " generated"));
            const cap::u32 at = cap::FindArea(name)->offset;
            ASSERT_EQ(Le32(image, at + 40), 0x4856465Fu);   // "_FVH"
            const cap::u32 headerLength = Le16(image, at + 48);
            // 72 bytes is a 56-byte fixed header plus one 8-byte block map entry and the 8-byte
            // terminator. The check is fatal because this length bounds the sum below.
            ASSERT_GE(headerLength, 72u);
            cap::u32 sum = 0;
            // The header's 16-bit words, checksum included, must add up to 0 modulo 0x10000: if
            // the others sum to 0x1234, the checksum word is 0xEDCC.
            for (cap::u32 i = 0; i < headerLength; i += 2) sum += Le16(image, at + i);
            EXPECT_EQ(sum & 0xFFFF, 0u) << "header checksum";
            // Offset of the extended header, where 0 means there is none. That header is a 16-byte
            // GUID followed by its own 32-bit size, hence at least 20.
            const cap::u32 ext = Le16(image, at + 52);
            if (ext) { EXPECT_GE(Le32(image, at + ext + 16), 20u) << "extended header size"; }
            EXPECT_LE(Le32(image, at + 32), cap::FindArea(name)->size) << "volume length";
        }
    }
}

TEST(CapsuleImageTest, RealVolumesComeFromTheOvmfPackage) {
    if (!cap::OvmfAvailable()) GTEST_SKIP() << "ovmf is not installed";
    std::ifstream in("/usr/share/OVMF/OVMF_VARS.fd", std::ios::binary);
    std::vector<cap::u8> vars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<cap::u8> image = cap::BuildImage({});
    // Compares as many bytes as the installed file has; the rest of the area, if it is larger, is
    // not checked.
    EXPECT_EQ(0, std::memcmp(image.data() + cap::FindArea("NVRAM")->offset, vars.data(), vars.size()));
    // OVMF's code volumes carry an extended header (offset 96, 20 bytes).
    const cap::u32 main = cap::FindArea("FV_MAIN")->offset;
    EXPECT_EQ(Le16(image, main + 48), 72u);
    EXPECT_EQ(Le16(image, main + 52), 96u);
    EXPECT_EQ(Le32(image, main + 96 + 16), 20u);
}

TEST(CapsuleImageTest, IdentityHeaderStoreAndBsaBlock) {
    cap::ImagePlan plan;
    plan.major = 11;
    plan.minor = 2;
    plan.hwVersion = 9;
    plan.tag = "Z1234";
    plan.bsa = {1, 2, 3};
    // Without the default records the store holds just the two given next, which the size check
    // below relies on.
    plan.defaultSicf = false;
    // Five data bytes force padding, and the empty record covers a length of zero.
    plan.sicf = {{cap::SICF_TAG, {9, 8, 7, 6, 5}}, {cap::TagFromText("OEMX"), {}}};
    std::vector<cap::u8> image = cap::BuildImage(plan);

    EXPECT_EQ(0, std::memcmp(image.data() + cap::ANCHOR_OFFSET, cap::ANCHOR_GUID, 16));
    const cap::u8* h = image.data() + cap::BOOTEFI_OFFSET;
    EXPECT_EQ(0, std::memcmp(h, "$BOOTEFI$", 9));
    EXPECT_EQ(h[cap::BOOTEFI_HWVER], 9);
    EXPECT_EQ(h[cap::BOOTEFI_MAJOR], 11);
    EXPECT_EQ(h[cap::BOOTEFI_MINOR], 2);
    EXPECT_STREQ(reinterpret_cast<const char*>(h + cap::BOOTEFI_MODEL), "TALON-Z9-MINI-PLAY-WIFI");
    EXPECT_STREQ(reinterpret_cast<const char*>(h + cap::BOOTEFI_CUSTOMER), "VORN");
    EXPECT_EQ(0, std::memcmp(h + cap::BOOTEFI_TAG, "Z1234", 5));

    auto records = cap::ReadSicfStore(image);
    ASSERT_EQ(records.size(), 2u);
    // The bytes "SICF" read as a little-endian word.
    EXPECT_EQ(records[0].tag, 0x46434953u);
    EXPECT_EQ(records[0].data, (std::vector<cap::u8>{9, 8, 7, 6, 5}));
    // Records are padded to 4 bytes; the list ends with 0xFFFFFFFF.
    EXPECT_EQ(Le32(image, cap::SICF_STORE_OFFSET + 8 + 16), cap::TagFromText("OEMX"));
    // The first record starts 8 bytes into the store and takes 8 + 5 bytes, padded to 16. The
    // empty second one takes 8, so the end mark follows at 8 + 16 + 8.
    EXPECT_EQ(Le32(image, cap::SICF_STORE_OFFSET + 8 + 16 + 8), 0xFFFFFFFFu);

    const cap::u32 bsa = cap::FindArea("FV_US_MAIN")->offset + cap::BSA_AREA_OFFSET;
    // Four tag bytes, a little-endian length of 3 and the three data bytes make 11. The length is
    // explicit because the literal contains zero bytes.
    EXPECT_EQ(0, std::memcmp(image.data() + bsa, "BSA_\x03\x00\x00\x00\x01\x02\x03", 11));
}

TEST(CapsuleImageTest, VersionsDifferOnlyWhereABuildWould) {
    cap::ImagePlan newer;
    newer.minor = 68;
    std::vector<cap::u8> a = cap::BuildImage({}), b = cap::BuildImage(newer);
    // Building the same plan twice must give identical bytes; otherwise the comparisons below
    // would prove nothing about the version.
    EXPECT_EQ(a, cap::BuildImage({}));
    for (const char* same : {"AmdSpiArmorArea", "FchFirmwareHeader", "AmiPspNvram", "NVRAM", "FV_US_MAIN"}) {
        const cap::FlashArea* area = cap::FindArea(same);
        EXPECT_EQ(0, std::memcmp(a.data() + area->offset, b.data() + area->offset, area->size)) << same;
    }
    const cap::FlashArea* feature = cap::FindArea("FV_BB_AMD_FEATURE_FV");
    EXPECT_NE(0, std::memcmp(a.data() + feature->offset, b.data() + feature->offset, feature->size));
}

TEST(CapsuleImageTest, CapsuleHeaderAndImageOffset) {
    cap::CapsulePlan plan;
    plan.imageOffset = 0x800;
    std::vector<cap::u8> image = cap::BuildImage({});
    std::vector<cap::u8> capsule = cap::BuildCapsule(plan, image);
    ASSERT_EQ(capsule.size(), cap::CAPSULE_SIZE);
    EXPECT_EQ(0, std::memcmp(capsule.data(), cap::CAPSULE_GUID, 16));
    EXPECT_EQ(Le32(capsule, 16), 4096u);
    // 32 MiB plus the 4096 bytes of the header size above.
    EXPECT_EQ(Le32(capsule, 24), 0x2001000u);
    EXPECT_EQ(Le16(capsule, 28), 0x800u);
    EXPECT_EQ(cap::ImageOfCapsule(capsule), image);
    // A capsule whose image would end past the file is not one.
    capsule.resize(0x800 + cap::FLASH_SIZE - 1);
    // One byte less than offset plus flash size is the smallest shortfall, so this tests the exact
    // limit.
    EXPECT_THROW(cap::ImageOfCapsule(capsule), std::runtime_error);
}

}  // namespace
