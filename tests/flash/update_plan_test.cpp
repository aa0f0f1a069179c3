// flashctl's plan of an update held against the update itself: for each set
// of flags and a few kinds of capsule, the blocks the plan says are written
// and the sectors it says are erased are the 4 KB units that the chip's write
// and erase commands touched, area by area.
#include <map>
#include <set>

#include "flash/sequence_fixture.h"
#include "flashctl/plan.h"

namespace {

constexpr u32 BLOCK = cap::BLOCK_SIZE;

// The 4 KB units a command touches.
template <class Fn>
void EachUnit(const vboard::SpiFlash::Command& c, Fn fn) {
    if (c.length == 0) return;
    for (u32 b = c.offset / BLOCK; b <= (c.offset + c.length - 1) / BLOCK; ++b) fn(b);
}

struct Seen {
    u32 written = 0, erased = 0;
    std::map<std::string, std::set<u32>> writtenBlocks;   // by area
};

class UpdatePlanTest : public SequenceTest {
protected:
    Seen ChipLog() {
        Seen s;
        for (const auto& c : flash().CommandLog()) {
            if (!c.executed) continue;
            if (c.command == 0x22) EachUnit(c, [&](u32) { ++s.erased; });
            if (c.command != 0x23) continue;
            EachUnit(c, [&](u32 b) {
                ++s.written;
                for (const auto& a : cap::FLASH_AREAS)
                    if (b * BLOCK >= a.offset && b * BLOCK < a.offset + a.size) s.writtenBlocks[a.name].insert(b);
            });
        }
        return s;
    }
};

// A newer capsule as the board's build makes it: most areas differ.
std::vector<u8> Newer(const std::vector<u8>&) {
    cap::ImagePlan plan;
    plan.minor = 69;
    return cap::BuildCapsule({plan});
}
// The installed image with a newer identity and one changed byte at the
// start of FV_MAIN and of NVRAM: the last-block rule decides most writes.
std::vector<u8> FewChanges(const std::vector<u8>& installed) {
    std::vector<u8> image = installed;
    cap::ImagePlan plan;
    plan.minor = 69;
    cap::PutBootEfiHeader(image, plan);
    image[cap::FindArea("FV_MAIN")->offset + 0x100] ^= 0x5A;
    image[cap::FindArea("NVRAM")->offset + 0x10] ^= 0x5A;
    return cap::BuildCapsule({}, image);
}
// The installed image with a newer identity and a configuration store
// without a "SICF" record: no merge, no store write.
std::vector<u8> NoSicf(const std::vector<u8>& installed) {
    std::vector<u8> image = installed;
    cap::ImagePlan plan;
    plan.minor = 69;
    cap::PutBootEfiHeader(image, plan);
    cap::PutSicfStore(image, {{cap::TagFromText("MACA"), {1, 2, 3, 4, 5, 6}}});
    return cap::BuildCapsule({}, image);
}

TEST_F(UpdatePlanTest, PlanIsWhatTheChipSees) {
    using Make = std::vector<u8> (*)(const std::vector<u8>& installed);
    const struct {
        const char* name;
        Make make;
        u32 flags;
    } cases[] = {
        {"newer build, no flags", Newer, 0},
        {"newer build, partial", Newer, UPDX_F_PARTIAL},
        {"newer build, partial, write-us-main", Newer, UPDX_F_PARTIAL | UPDX_F_WRITE_US_MAIN},
        {"newer build, write-backup", Newer, UPDX_F_WRITE_BACKUP},
        {"newer build, clear-nvram", Newer, UPDX_F_CLEAR_NVRAM},
        {"newer build, partial, clear-nvram", Newer, UPDX_F_PARTIAL | UPDX_F_CLEAR_NVRAM},
        {"few changes, no flags", FewChanges, 0},
        {"few changes, write-backup", FewChanges, UPDX_F_WRITE_BACKUP},
        {"few changes, partial, clear-nvram", FewChanges, UPDX_F_PARTIAL | UPDX_F_CLEAR_NVRAM},
        {"no SICF record, no flags", NoSicf, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Boot(vboard::LoadProfile("default"));
        UPDX_caller_id = CALLER;
        std::vector<u8> file = c.make(Installed());
        const flashctl::UpdatePlan plan = flashctl::MakePlan(file, Installed().data(), c.flags);
        ASSERT_EQ(plan.refusal, "");
        ASSERT_EQ(CheckAndUpdate(file, c.flags), UPDX_OK);
        const Seen seen = ChipLog();
        EXPECT_EQ(plan.written, seen.written);
        EXPECT_EQ(plan.erased, seen.erased);
        for (const auto& a : plan.areas) {
            const auto it = seen.writtenBlocks.find(a.name);
            EXPECT_EQ(a.written, it == seen.writtenBlocks.end() ? 0u : it->second.size()) << a.name;
        }
    }
}

// A "SICF" record with no room behind the board's records: the library
// refuses the capsule before writing, and the plan says so.
TEST_F(UpdatePlanTest, StoreWithoutRoomIsRefusedByThePlanToo) {
    std::vector<u8> installed = Installed();
    std::vector<cap::SicfRecord> board = {{cap::TagFromText("MACA"), std::vector<u8>(0x3F00, 0x11)}};
    std::vector<u8> full = installed;
    cap::PutSicfStore(full, board);
    Install(full);
    std::vector<u8> image = full;
    cap::ImagePlan newer;
    newer.minor = 69;
    cap::PutBootEfiHeader(image, newer);
    cap::PutSicfStore(image, {{cap::SICF_TAG, std::vector<u8>(0x200, 0x22)}});
    std::vector<u8> file = cap::BuildCapsule({}, image);
    const flashctl::UpdatePlan plan = flashctl::MakePlan(file, Installed().data(), 0);
    EXPECT_EQ(plan.refusal, "store-full");
    EXPECT_TRUE(plan.Final());
    EXPECT_EQ(plan.written, 0u);
    StartLogs();
    EXPECT_EQ(Check(file), UPDX_E_CAPSULE_FORMAT);
    EXPECT_EQ(ChipLog().written, 0u);
}

}  // namespace
