// A full validation and update of a newer capsule under each board fault: the
// calls end within a bound on the virtual clock, answer a result code the
// library defines, and a failure is never reported as success: when the call
// answers 0, the flash holds the capsule's image in the main area.
#include <gtest/gtest.h>

#include <set>

#include "sequence_fixture.h"

namespace {

struct UpdateFault {
    const char* name;
    const char* faults;
};

const UpdateFault kUpdateFaults[] = {
    {"none", "{}"},
    {"secure_flash_unavailable", R"({"secureFlash.unavailable": true})"},
    {"piece_refused", R"({"secureFlash.refusePiece": 3})"},
    {"method_refused", R"({"secureFlash.refuseMethod": true})"},
    {"variables_unavailable", R"({"variables.unavailable": true})"},
    {"variables_unreadable", R"({"variables.unreadable": true})"},
    {"flash_service_unavailable", R"({"flashService.unavailable": true})"},
    {"bad_block", R"({"flash.badBlock": 28635428})"},      // the version byte of the identity header
    {"flip_once", R"({"flash.flipOnce": 28635428})"},
    {"power_loss", R"({"flash.powerLossAfter": 40})"},
    {"signature_dropped", R"({"flash.dropWrite": 28835880})"},    // FV_US_MAIN + 40
    {"bad_block_us_main", R"({"flash.badBlock": 28836096})"},     // FV_US_MAIN + 0x100
    {"map_fails", R"({"memory.mapFails": true})"},
    {"alloc_fails", R"({"memory.allocFails": true})"},
    {"lock_held_forever", R"({"lock.holdForever": true})"},
};

const std::set<u32> kResults = {0,          0x80000001, 0x80000002, 0x80000004, 0x80000005, 0x80000007,
                                0x80000009, 0x80000010, 0x80000020, 0x80000021, 0x80000022, 0x80000040,
                                0x80001000, 0x80001001, 0x80001002};

constexpr u64 CALL_BOUND_US = 3600ull * 1000 * 1000;

class UpdateFaultMatrix : public SequenceTest, public ::testing::WithParamInterface<UpdateFault> {};

TEST_P(UpdateFaultMatrix, EndsBoundedWithADefinedResult) {
    cap::CapsulePlan plan;
    plan.image.minor = 68;
    std::vector<u8> capsule = CapsuleOf(cap::BuildImage(plan.image), plan);
    std::vector<u8> image = cap::ImageOfCapsule(capsule);
    board().MutableFaults() = nlohmann::json::parse(GetParam().faults);

    u64 start = board().NowUs();
    u32 check = Check(capsule);
    u64 checked = board().NowUs();
    EXPECT_LT(checked - start, CALL_BOUND_US);
    EXPECT_TRUE(kResults.count(check)) << std::hex << check;
    u32 update = Update(capsule);
    EXPECT_LT(board().NowUs() - checked, CALL_BOUND_US);
    EXPECT_TRUE(kResults.count(update)) << std::hex << update;

    // Success means the main area and the identity header's block hold what
    // the capsule says (this caller may write), whatever the board did.
    if (check == 0 && update == 0) {
        std::vector<u8> flash = Installed();
        const cap::FlashArea* main = cap::FindArea("FV_MAIN");
        ASSERT_NE(main, nullptr);
        EXPECT_TRUE(std::equal(image.begin() + main->offset, image.begin() + main->offset + main->size,
                               flash.begin() + main->offset))
            << "update reported success but FV_MAIN differs";
        const u32 header = cap::ANCHOR_OFFSET & ~0xFFFu;
        EXPECT_TRUE(std::equal(image.begin() + header, image.begin() + header + 0x1000, flash.begin() + header))
            << "update reported success but the identity header's block differs";
    }
    const bool signedVolume = std::memcmp(flash().Read(0x1B80000 + 40, 4).data(), "_FVH", 4) == 0;
    std::printf("fault %s: check 0x%X, update 0x%X (\"%s\"), CMOS 0x6D 0x%02X, FV_US_MAIN %s\n", GetParam().name,
                check, update, UPDX_message, Cmos(0x6D), signedVolume ? "signed" : "unsigned");
}

INSTANTIATE_TEST_SUITE_P(Faults, UpdateFaultMatrix, ::testing::ValuesIn(kUpdateFaults),
                         [](const ::testing::TestParamInfo<UpdateFault>& info) { return std::string(info.param.name); });

}  // namespace
