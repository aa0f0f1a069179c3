// Reference clock, CPU ratio, ratio records and core selection, through the
// host's callbacks, asserted at the clock generator, the SMU, CMOS, the OC
// settings variable and the thread's affinity.
#include "overclock_fixture.h"

#include "base/runtime.h"
#include "devices/cmos.h"
#include "devices/fch.h"
#include "devices/processor.h"
#include "devices/smu.h"
#include "items/clock_ratio_items.h"

using namespace tweaklink;

namespace {

constexpr u64 FCH_CLK_FREQUENCY = 0xFED80E10;
constexpr u32 OC_RATIO_FIELD = 1049;

// P-state 0 of a family-19h part: enabled, DID 8, FID -> FID * 25 MHz.
constexpr u64 Pstate(u32 mhz) { return 1ull << 63 | 8u << 8 | mhz / 25; }

class OverclockClockTest : public OverclockTest {
protected:
    vboard::Fch& fch() { return *board().Get<vboard::Fch>(vboard::Fch::NAME); }
    vboard::Smu& smu() { return *board().Get<vboard::Smu>(vboard::Smu::NAME); }
    vboard::Cmos& cmos() { return *vboard::CmosOf(board()); }
    vboard::Processor& processor() { return *board().Get<vboard::Processor>(vboard::Processor::NAME); }
};

struct BclkCase {
    i32 index;
    u32 code;       // whole-MHz code in bits 12-4
    u32 fraction;   // bits 28-13
    u32 frequency;  // 1/10000 MHz
};

TEST_F(OverclockClockTest, BclkIndexesProgramTheClockGenerator) {
    Load();
    const BclkCase cases[] = {
        {0, 4, 0, 960000},            // 96.0000 MHz
        {1, 4, 0x1000, 960625},       // 96.0625 MHz: the fraction is 4096
        {64, 0, 0, 1000000},          // 100.0000 MHz
        {352, 18, 0, 1180000},        // 118.0000 MHz
        {200, 8, 0x8000, 1085000},    // 108.5000 MHz
    };
    for (const BclkCase& c : cases) {
        SCOPED_TRACE(c.index);
        ItemRequest r = Set(ID_OC_BCLK_FREQUENCY, c.index, ACTION_APPLY);
        EXPECT_EQ(r.status, STS_OK);
        u32 reg = fch().Reg(FCH_CLK_FREQUENCY);
        EXPECT_EQ((reg >> 4) & 0x1FF, c.code);
        EXPECT_EQ((reg >> 13) & 0xFFFF, c.fraction);
        EXPECT_EQ(fch().BclkFrequency(), c.frequency);
        ItemRequest g = Get(ID_OC_BCLK_FREQUENCY);
        EXPECT_EQ(g.status, STS_OK);
        EXPECT_EQ(g.value, c.index);
    }
}

TEST_F(OverclockClockTest, BclkWritesNothingUnlessAppliedAlone) {
    Load();
    const u32 before = fch().Reg(FCH_CLK_FREQUENCY);
    fch().ClearWrites();
    struct {
        i32 index;
        u32 action;
    } ignored[] = {
        {80, ACTION_STORE},                  // nothing is staged for the clock
        {80, ACTION_STORE | ACTION_APPLY},   // the store takes precedence
        {80, 0},
        {384, ACTION_APPLY},                 // 120 MHz: outside the generator's codes
        {-1, ACTION_APPLY},                  // 95.9375 MHz
    };
    for (auto& c : ignored) {
        EXPECT_EQ(Set(ID_OC_BCLK_FREQUENCY, c.index, c.action).status, STS_OK);
    }
    EXPECT_TRUE(fch().Writes().empty());
    EXPECT_EQ(fch().Reg(FCH_CLK_FREQUENCY), before);
    EXPECT_EQ(OcField(1, 4), 0u);
}

// Without its live half (the arena was full) the item answers failed and
// leaves the clock generator alone.
TEST_F(OverclockClockTest, BclkWithoutItsLiveHalfFails) {
    Load();
    const ItemDescriptor registered = Describe(ID_OC_BCLK_FREQUENCY);
    while (ArenaAllocate(1 << 20)) {
    }
    BclkItem orphan(registered, 4, 1);
    fch().ClearWrites();
    ItemRequest g = MakeRequest(7);
    orphan.get(&g);
    EXPECT_EQ(g.status, STS_FAILED);
    EXPECT_EQ(g.value, 7);
    ItemRequest s = MakeRequest(80, ACTION_APPLY);
    orphan.set(&s);
    EXPECT_EQ(s.status, STS_FAILED);
    EXPECT_TRUE(fch().Writes().empty());
}

TEST_F(OverclockClockTest, RatioReadsPstateZeroWithoutARecord) {
    processor().SetPstate0(Pstate(4700));
    Load();
    ItemRequest r = Get(ID_OC_APU_MULTIPLIER);
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(r.value, 156);   // 47.00
    EXPECT_NE(TraceText().find("GetItem Cpu Ratio (0)\r\n"), std::string::npos);
}

TEST_F(OverclockClockTest, RatioReadsTheCmosRecordFirst) {
    processor().SetPstate0(Pstate(4700));
    cmos().SetByte(0x47, 0x11);
    cmos().SetByte(0x48, 0xF8);   // 4600
    Load();
    EXPECT_EQ(Get(ID_OC_APU_MULTIPLIER).value, 152);
    // Writing the record item changes what the ratio reports.
    EXPECT_EQ(Set(ID_OC_RATIO_RECORD_HIGH, 0x12, 0).status, STS_OK);
    EXPECT_EQ(cmos().Byte(0x47), 0x12);
    EXPECT_EQ(Get(ID_OC_APU_MULTIPLIER).value, (0x12F8 - 800) / 25);
    EXPECT_NE(TraceText().find("GetItem Cpu Ratio (4856)\r\n"), std::string::npos);
    ItemRequest high = Get(ID_OC_RATIO_RECORD_HIGH);
    EXPECT_EQ(high.value, 0x12);
    EXPECT_EQ(high.status, STS_OK);   // never STS_AT_DEFAULT: the byte is read each time
}

TEST_F(OverclockClockTest, RatioSourcesBelowTheFloorReportIndexZero) {
    struct {
        u8 high, low;
        u64 pstate;
    } cases[] = {
        {0x01, 0xF4, Pstate(4700)},   // record 500
        {0x00, 0x00, 0},              // no record, P-state disabled
        {0x03, 0x1F, Pstate(4700)},   // record 799
    };
    for (auto& c : cases) {
        Boot(vboard::LoadProfile("default"));
        processor().SetPstate0(c.pstate);
        cmos().SetByte(0x47, c.high);
        cmos().SetByte(0x48, c.low);
        RunChain(OVERCLOCK_CHAIN);
        EXPECT_EQ(Get(ID_OC_APU_MULTIPLIER, 77).value, 0) << int(c.high) << "/" << int(c.low);
    }
}

TEST_F(OverclockClockTest, ApplyingARatioTellsTheSmuAndRecordsIt) {
    Boot(vboard::LoadProfile("oc-per-core"));
    Load();
    smu().ClearRequests();
    EXPECT_EQ(Set(ID_OC_APU_MULTIPLIER, 156, ACTION_APPLY).status, STS_OK);
    EXPECT_EQ(smu().TargetRatio(), 0x125Cu);   // 4700
    bool sent = false;
    for (auto& req : smu().Requests()) sent = sent || req.in[0] == 0x125C;
    EXPECT_TRUE(sent);
    EXPECT_EQ(cmos().Byte(0x47), 0x12);
    EXPECT_EQ(cmos().Byte(0x48), 0x5C);
    EXPECT_NE(TraceText().find("dwTargetRatio (125C)\r\n"), std::string::npos);
    // The record now wins over the per-core table.
    EXPECT_EQ(Get(ID_OC_APU_MULTIPLIER).value, 156);
    EXPECT_EQ(OcField(OC_RATIO_FIELD, 4), 0u);   // nothing staged
}

TEST_F(OverclockClockTest, StoringARatioStagesIndexPlusOne) {
    Load();
    EXPECT_EQ(Set(ID_OC_APU_MULTIPLIER, 156, ACTION_STORE).status, STS_OK);
    EXPECT_EQ(OcField(OC_RATIO_FIELD, 4), 157u);
    // A store with both bits stages only.
    EXPECT_EQ(Set(ID_OC_APU_MULTIPLIER, 10, ACTION_STORE | ACTION_APPLY).status, STS_OK);
    EXPECT_EQ(OcField(OC_RATIO_FIELD, 4), 11u);
    EXPECT_EQ(smu().TargetRatio(), 0u);
    EXPECT_EQ(cmos().Byte(0x47), 0);
}

TEST_F(OverclockClockTest, PerCoreViewCountsEnabledCoresDieByDie) {
    Boot(vboard::LoadProfile("oc-per-core"));
    Load();
    for (i32 core = 0; core < 16; ++core) {
        ASSERT_EQ(Set(ID_OC_CORE_SELECT, core, 0).status, STS_OK);
        ItemRequest r = Get(ID_OC_APU_MULTIPLIER, -7);
        EXPECT_EQ(r.status, STS_OK);
        EXPECT_EQ(r.value, core < 8 ? 160 : 152) << "core " << core;   // 48.00 on die 0, 46.00 on die 1
    }
    EXPECT_NE(TraceText().find("CoreSel.value(15)\r\n"), std::string::npos);
    // No selection, or a core the table does not have: the value stays as passed.
    for (i32 none : {255, 16, 31}) {
        Set(ID_OC_CORE_SELECT, none, 0);
        ItemRequest r = Get(ID_OC_APU_MULTIPLIER, -7);
        EXPECT_EQ(r.status, STS_OK);
        EXPECT_EQ(r.value, -7) << none;
    }
}

// The view the ratio starts in is the OC settings byte 1044: 4 is the per-core
// view even when no per-core ratio is set; any other value reads the record,
// then P-state 0.
TEST_F(OverclockClockTest, RatioStartsInTheViewOfTheSettingsByte) {
    for (u32 mode : {4u, 3u}) {
        SCOPED_TRACE(mode);
        BootWith({{"overclock", {{"ocSettings", {{"1044", mode}}}}}});
        processor().SetPstate0(Pstate(4700));
        Load();
        const bool perCore = mode == 4;
        EXPECT_EQ(Get(ID_OC_APU_MULTIPLIER, -7).value, perCore ? 0 : 156);   // core 0 has no ratio of its own
        EXPECT_EQ(TraceText().find("CoreSel.value(0)\r\n") != std::string::npos, perCore);
        EXPECT_EQ(TraceText().find("GetItem Cpu Ratio (0)\r\n") != std::string::npos, !perCore);
    }
}

TEST_F(OverclockClockTest, PerCoreEntryBelowTheFloorIsIndexZero) {
    BootWith({{"overclock", {{"topology", {{255, 0}, {255, 0}}}, {"ocSettingsWords", {{"1057", 4600}}}}}});
    Load();
    Set(ID_OC_CORE_SELECT, 2, 0);
    EXPECT_EQ(Get(ID_OC_APU_MULTIPLIER, -7).value, 0);   // die 0 has no ratio of its own
    Set(ID_OC_CORE_SELECT, 9, 0);
    EXPECT_EQ(Get(ID_OC_APU_MULTIPLIER, -7).value, 152);
}

TEST_F(OverclockClockTest, CoreSelectPinsTheThread) {
    Load();
    ItemRequest r = Set(ID_OC_CORE_SELECT, 3, 0);
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(board().Affinity(), uintptr_t{1} << 3);
    ItemRequest g = Get(ID_OC_CORE_SELECT);
    EXPECT_EQ(g.status, STS_FAILED);   // the selection comes with status 0
    EXPECT_EQ(g.value, 3);

    // 0xFF selects nothing and leaves the thread where it is.
    EXPECT_EQ(Set(ID_OC_CORE_SELECT, 0xFF, 0).status, STS_OK);
    EXPECT_EQ(board().Affinity(), uintptr_t{1} << 3);
    EXPECT_EQ(Get(ID_OC_CORE_SELECT).value, 0xFF);
}

TEST_F(OverclockClockTest, CoreSelectRefusesWhatTheMaskCannotHold) {
    Load();
    Set(ID_OC_CORE_SELECT, 2, 0);
    for (i32 core : {32, 40, 0x100, -1}) {
        EXPECT_EQ(Set(ID_OC_CORE_SELECT, core, 0).status, STS_FAILED) << core;
        EXPECT_EQ(board().Affinity(), uintptr_t{1} << 2) << core;
    }
}

TEST_F(OverclockClockTest, CoreSelectFailsForAProcessorThatDoesNotExist) {
    Load();   // 16 logical processors: 20 does not exist, and the system refuses the mask
    Set(ID_OC_CORE_SELECT, 2, 0);
    EXPECT_EQ(Set(ID_OC_CORE_SELECT, 20, 0).status, STS_FAILED);
    EXPECT_EQ(board().Affinity(), uintptr_t{1} << 2);   // a refused mask moves nothing
    EXPECT_EQ(Get(ID_OC_CORE_SELECT).value, 20);
}

}  // namespace
