// Group 0B: power limits through the SMU, the power-saving levels over "CPU
// Core Voltage", the Kavi-optimized switch and the voltage downgrade table.
#include "devices/ec.h"
#include "devices/ec_voltage.h"
#include "devices/processor.h"
#include "devices/smu.h"
#include "items/overclock_items.h"
#include "items/power_items.h"
#include "items_fixture.h"

using namespace tweaklink;

namespace {

// The ids of the group's private objects: 0B00FFxx, never registered.
constexpr u32 PWR_PRIVATE_OBJECTS = 0x0B00FF00;

class PowerItemsTest : public ItemsTest {
protected:
    void LoadGroups() { Load({&OVERCLOCK_CHAIN, &POWER_CHAIN}); }

    vboard::Smu& Smu() { return *board().Get<vboard::Smu>(vboard::Smu::NAME); }
    vboard::EmbeddedController& Ec() { return *vboard::Ec1(board()); }

    // A processor of this generation with this rated TDP and SMU capability.
    void UseProcessor(u16 cpuType, u32 tdp, u32 capability) {
        ItemsTest::UseProcessor(cpuType, [&](vboard::ProcessorModel& m) {
            m.tdp = tdp;
            m.overclockCap = capability;
        });
    }
    // The EC voltage interface of the CPU core rail in fixed mode at this index.
    vboard::EcVoltage::Rail& CoreRail() { return vboard::EcVoltageOf(board())->VoltageRail(0); }
    void CoreVoltageFixedAt(u32 index) {
        CoreRail().mode = vboard::EcVoltage::MODE_FIXED;
        CoreRail().modeSet = vboard::EcVoltage::MODE_FIXED;
        CoreRail().fixed = static_cast<u16>(index + 111);
    }
    u32 CoreVoltageCode() { return CoreRail().fixed; }
};

TEST_F(PowerItemsTest, ChainRegistersTwelveItemsAndKeepsItsFieldObjectsPrivate) {
    UseProcessor(4, 105, 0x5);
    LoadGroups();
    std::vector<u32> ids = ObjectIds();
    std::vector<u32> group(ids.end() - 12, ids.end());
    EXPECT_EQ(group, (std::vector<u32>{ID_PWR_GROUP_HEADER, ID_PWR_CPU_VOLTAGE_DOWNGRADE, ID_PWR_LEVEL_SWITCH,
                                       ID_PWR_KAVI_GEAR_VOLTAGE, ID_PWR_SYSTEM_PERFORMANCE, ID_PWR_SET_KAVI_OPTIMIZED,
                                       ID_PWR_SET_KAVI_OPTIMIZED_NEW, ID_PWR_PBO_ENHANCEMENT, ID_PWR_PPT_CTRL,
                                       ID_PWR_PPT_LIMIT, ID_PWR_PPT_VALUE, ID_PWR_PPT_PS_FLAG}));
    for (u32 id : ids) EXPECT_NE(id & 0xFFFFFF00, PWR_PRIVATE_OBJECTS) << std::hex << id;
    EXPECT_EQ(Describe(ID_PWR_GROUP_HEADER).defaultValue, 3);
    EXPECT_EQ(Describe(ID_PWR_GROUP_HEADER).flags, ITEM_HIDDEN);
    ItemDescriptor gear = Describe(ID_PWR_KAVI_GEAR_VOLTAGE);
    EXPECT_STREQ(gear.name, "Kavi Gear CPU voltage");
    EXPECT_EQ(gear.flags, ITEM_SETTING);
    EXPECT_EQ(gear.step, 0xFFD8F);
    EXPECT_EQ(gear.count, 100u);
    EXPECT_EQ(Describe(ID_PWR_SET_KAVI_OPTIMIZED_NEW).flags, ITEM_TOKEN_BLOCK);
    ItemDescriptor limit = Describe(ID_PWR_PPT_LIMIT);
    EXPECT_EQ(limit.minimum, 0u);
    EXPECT_EQ(limit.step, 1);
    EXPECT_EQ(limit.count, 1001u);
    ItemDescriptor value = Describe(ID_PWR_PPT_VALUE);
    EXPECT_EQ(value.minimum, 0xFF000000u);
    EXPECT_EQ(value.count, 10001u);
    EXPECT_EQ(value.flags, 0u);
    EXPECT_EQ(Describe(ID_PWR_PBO_ENHANCEMENT).flags, ITEM_SETTING);   // capability bit 2 present
    EXPECT_EQ(Describe(ID_PWR_PPT_CTRL).flags, ITEM_SETTING);          // 105 W parts have a power-saving TDP
    EXPECT_TRUE(TraceHas("Group0B C_NRG_VCORE_TBL pDescriptor\n"));
}

TEST_F(PowerItemsTest, FeaturesTheProcessorLacksAreHidden) {
    UseProcessor(4, 95, 0x0);  // 95 W: no power-saving TDP; no PBO bit
    SetAutoDetect(70, 1, 0);   // and no automatic overclocking to add it
    LoadGroups();
    EXPECT_EQ(Describe(ID_PWR_PBO_ENHANCEMENT).flags, ITEM_SETTING | ITEM_HIDDEN);
    EXPECT_EQ(Describe(ID_PWR_PPT_CTRL).flags, ITEM_SETTING | ITEM_HIDDEN);
}

TEST_F(PowerItemsTest, VoltageDowngradeAnswersFiveWordsInABlockOfTwenty) {
    LoadGroups();
    std::vector<u8> block(24, 0xAA);
    ItemRequest r = Get(ID_PWR_CPU_VOLTAGE_DOWNGRADE, &block);
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(r.blockSize, 20u);
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(WordAt(block, 4 * i), 0u);
    EXPECT_EQ(WordAt(block, 16), BLOCK_END);
    EXPECT_EQ(block[20], 0xAA);
    std::vector<u8> small(16, 0xAA);
    r = Get(ID_PWR_CPU_VOLTAGE_DOWNGRADE, &small);
    EXPECT_EQ(r.status, STS_BAD_INPUT);
    EXPECT_EQ(r.blockSize, 16u);
    EXPECT_EQ(small, std::vector<u8>(16, 0xAA));
    // Without a block the answer is its size alone.
    r = Get(ID_PWR_CPU_VOLTAGE_DOWNGRADE);
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(r.blockSize, 20u);
    EXPECT_EQ(r.block, nullptr);
    EXPECT_EQ(Set(ID_PWR_CPU_VOLTAGE_DOWNGRADE, 1, ACTION_STORE).status, STS_UNSUPPORTED);
}

// The table's keys are read once, at construction: CMOS 0x75, then the
// high byte 0x64 and the low byte 0x65 of the word.
TEST_F(PowerItemsTest, VoltageDowngradeReadsItsCmosKeysInOrder) {
    board().ClearCallLog();
    board().SetCallLog(true);
    C_NRG_VCORE_TBL table(ItemDescriptor{.id = ID_PWR_CPU_VOLTAGE_DOWNGRADE});
    board().SetCallLog(false);
    std::vector<u32> indexes;
    for (auto& c : Calls("out"))
        if (c.address == 0x70) indexes.push_back(c.value);
    EXPECT_EQ(indexes, (std::vector<u32>{0x75, 0x64, 0x65}));
}

TEST_F(PowerItemsTest, LevelSwitchClampsAndKaviGearUsesItsOwnEntryZero) {
    LoadGroups();
    EXPECT_EQ(Set(ID_PWR_LEVEL_SWITCH, 7).status, STS_OK);
    EXPECT_EQ(Get(ID_PWR_LEVEL_SWITCH).value, 3);
    Set(ID_PWR_LEVEL_SWITCH, 2);
    EXPECT_EQ(Get(ID_PWR_LEVEL_SWITCH).value, 2);
    // The gear item's own level stays 0: it reads and writes its entry 0.
    EXPECT_EQ(Set(ID_PWR_KAVI_GEAR_VOLTAGE, 9).status, STS_OK);
    EXPECT_EQ(Get(ID_PWR_KAVI_GEAR_VOLTAGE).value, 9);
    EXPECT_EQ(Get(ID_PWR_SYSTEM_PERFORMANCE).value, 0);
}

TEST_F(PowerItemsTest, SystemPerformanceSavesAndRestoresTheCoreVoltage) {
    CoreVoltageFixedAt(60);
    LoadGroups();
    ASSERT_EQ(Get(ID_OC_CPU_CORE_VOLTAGE).value, 60);
    // Nothing saved yet: mode 0 changes nothing.
    Ec().ClearAccesses();
    EXPECT_EQ(Set(ID_PWR_SYSTEM_PERFORMANCE, 0).status, STS_OK);
    EXPECT_EQ(Get(ID_PWR_SYSTEM_PERFORMANCE).value, 0);
    for (auto& a : Ec().Accesses()) EXPECT_FALSE(a.write && a.reg == 0x07);

    // Mode 1 saves 60 and applies 60 minus its own (zero) level-3 entry.
    Ec().ClearAccesses();
    EXPECT_EQ(Set(ID_PWR_SYSTEM_PERFORMANCE, 1).status, STS_OK);
    EXPECT_EQ(Get(ID_PWR_SYSTEM_PERFORMANCE).value, 1);
    bool applied = false;
    for (auto& a : Ec().Accesses()) applied = applied || (a.write && a.bank == 4 && a.reg == 0x08 && a.value == 171);
    EXPECT_TRUE(applied) << "index 60 re-applied as fixed code 171";
    EXPECT_EQ(CoreVoltageCode(), 60u + 111u);

    // The user moves the voltage; mode 0 puts the saved one back.
    CoreVoltageFixedAt(90);
    EXPECT_EQ(Set(ID_PWR_SYSTEM_PERFORMANCE, 0).status, STS_OK);
    EXPECT_EQ(Get(ID_PWR_SYSTEM_PERFORMANCE).value, 0);
    EXPECT_EQ(CoreVoltageCode(), 60u + 111u);
}

// A mode other than 0 and 1 re-applies the current voltage as it is and is
// taken as the mode; mode 1 from there saves the voltage of that moment.
TEST_F(PowerItemsTest, SystemPerformanceOtherModesReapplyTheCurrentVoltage) {
    CoreVoltageFixedAt(60);
    LoadGroups();
    Ec().ClearAccesses();
    EXPECT_EQ(Set(ID_PWR_SYSTEM_PERFORMANCE, 2).status, STS_OK);
    EXPECT_EQ(Get(ID_PWR_SYSTEM_PERFORMANCE).value, 2);
    bool applied = false;
    for (auto& a : Ec().Accesses()) applied = applied || (a.write && a.bank == 4 && a.reg == 0x08 && a.value == 171);
    EXPECT_TRUE(applied) << "index 60 re-applied as fixed code 171";

    CoreVoltageFixedAt(70);
    ASSERT_EQ(Set(ID_PWR_SYSTEM_PERFORMANCE, 1).status, STS_OK);   // saves 70
    CoreVoltageFixedAt(90);
    ASSERT_EQ(Set(ID_PWR_SYSTEM_PERFORMANCE, 0).status, STS_OK);
    EXPECT_EQ(CoreVoltageCode(), 70u + 111u);
}

// "System Performance" applies nothing it did not read: with the global lock
// held for the tries of the voltage read (and free again for the write), mode
// 1 answers failed and leaves the rail, the mode and the saved voltage alone.
TEST_F(PowerItemsTest, SystemPerformanceAppliesNothingWhenTheVoltageReadFails) {
    CoreVoltageFixedAt(60);
    LoadGroups();
    ASSERT_EQ(Set(ID_PWR_SYSTEM_PERFORMANCE, 1).status, STS_OK);   // saves 60
    ASSERT_EQ(Set(ID_PWR_SYSTEM_PERFORMANCE, 0).status, STS_OK);

    board().MutableFaults()["lock.hold"] = 3000;
    Ec().ClearAccesses();
    EXPECT_EQ(Set(ID_PWR_SYSTEM_PERFORMANCE, 1).status, STS_FAILED);
    for (auto& a : Ec().Accesses()) EXPECT_FALSE(a.write && a.bank == 4 && a.reg == 0x08) << a.value;
    EXPECT_EQ(CoreVoltageCode(), 60u + 111u);
    EXPECT_EQ(Get(ID_PWR_SYSTEM_PERFORMANCE).value, 0);

    // The saved voltage is still the one read: mode 0 puts it back.
    board().MutableFaults().erase("lock.hold");
    CoreVoltageFixedAt(90);
    EXPECT_EQ(Set(ID_PWR_SYSTEM_PERFORMANCE, 0).status, STS_OK);
    EXPECT_EQ(CoreVoltageCode(), 60u + 111u);
}

// A stand-in for "CPU Core Voltage" whose reads answer and whose writes do
// not reach the regulator.
class UnwritableCoreVoltage : public Item {
public:
    UnwritableCoreVoltage() : Item(ItemDescriptor{.id = ID_OC_CPU_CORE_VOLTAGE}) {}
    void get(ItemRequest* request) override {
        request->value = 60;
        request->status = STS_OK;
    }
    void set(ItemRequest* request) override {
        ++sets;
        request->status = writable ? STS_OK : STS_FAILED;
    }
    int sets = 0;
    bool writable = false;
};

// "System Performance" takes a mode only once the voltage was applied: a
// failed apply after a good read answers failed and keeps the mode and the
// saved voltage as they were.
TEST_F(PowerItemsTest, SystemPerformanceKeepsItsModeWhenTheVoltageIsNotApplied) {
    LoadGroups();
    UnwritableCoreVoltage core;
    Item* const loaded = group03::cpuCoreVoltage;
    group03::cpuCoreVoltage = &core;

    EXPECT_EQ(Set(ID_PWR_SYSTEM_PERFORMANCE, 1).status, STS_FAILED);
    EXPECT_EQ(core.sets, 1);
    EXPECT_EQ(Get(ID_PWR_SYSTEM_PERFORMANCE).value, 0);
    // Nothing was saved: mode 0 has nothing to put back.
    core.writable = true;
    EXPECT_EQ(Set(ID_PWR_SYSTEM_PERFORMANCE, 0).status, STS_OK);
    EXPECT_EQ(core.sets, 1);
    // Once applied, the mode takes.
    EXPECT_EQ(Set(ID_PWR_SYSTEM_PERFORMANCE, 1).status, STS_OK);
    EXPECT_EQ(Get(ID_PWR_SYSTEM_PERFORMANCE).value, 1);
    core.writable = false;
    EXPECT_EQ(Set(ID_PWR_SYSTEM_PERFORMANCE, 0).status, STS_FAILED);
    EXPECT_EQ(Get(ID_PWR_SYSTEM_PERFORMANCE).value, 1);
    group03::cpuCoreVoltage = loaded;
}

TEST_F(PowerItemsTest, PptLimitAppliesAndStagesWithStore) {
    UseProcessor(4, 105, 0x5);
    LoadGroups();
    Smu().ClearRequests();
    EXPECT_EQ(Set(ID_PWR_PPT_LIMIT, 120).status, STS_OK);
    EXPECT_EQ(Smu().PptMilliwatts(), 120000u);
    EXPECT_EQ(OcSetting(1131), 0u);
    EXPECT_EQ(OcSetting(1135, 4), 0u);
    EXPECT_TRUE(TraceHas("tempStatus.value (0)\n"));

    EXPECT_EQ(Set(ID_PWR_PPT_LIMIT, 120, ACTION_STORE).status, STS_OK);
    EXPECT_EQ(Smu().PptMilliwatts(), 120000u);
    EXPECT_EQ(OcSetting(1131), 2u);
    EXPECT_EQ(OcSetting(1135, 4), 121u);

    // Outside 0 ... 1000 W nothing reaches the SMU or the staged fields.
    for (i32 watts : {1001, -1, 0x10078}) {
        EXPECT_EQ(Set(ID_PWR_PPT_LIMIT, watts, ACTION_STORE).status, STS_BAD_INPUT) << watts;
        EXPECT_EQ(Smu().PptMilliwatts(), 120000u);
        EXPECT_EQ(OcSetting(1135, 4), 121u);
    }
    EXPECT_EQ(Set(ID_PWR_PPT_LIMIT, 1000).status, STS_OK);
    EXPECT_EQ(Smu().PptMilliwatts(), 1000000u);
}

TEST_F(PowerItemsTest, PptCtrlZeroRestoresTheMaximumAndClearsTheStagedFields) {
    UseProcessor(4, 105, 0x5);  // 105 W: maximum 142 W, power saving 90 W
    SetOcSetting(1131, 1, 2);
    SetOcSetting(1135, 4, 121);
    LoadGroups();
    ItemRequest r = Set(ID_PWR_PPT_CTRL, 0, ACTION_STORE);
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(Smu().PptMilliwatts(), 142000u);
    EXPECT_EQ(OcSetting(1131), 0u);
    EXPECT_EQ(OcSetting(1135, 4), 0u);
    EXPECT_EQ(Get(ID_PWR_PPT_CTRL).value, 0);
    EXPECT_TRUE(TraceHas(" Set PptCtrl (0)\n"));
    EXPECT_TRUE(TraceHas(" Get PptCtrl (0)\n"));

    EXPECT_EQ(Set(ID_PWR_PPT_CTRL, 1, ACTION_STORE).status, STS_OK);
    EXPECT_EQ(Smu().PptMilliwatts(), 90000u);
    EXPECT_EQ(OcSetting(1131), 2u);
    EXPECT_EQ(OcSetting(1135, 4), 91u);
    EXPECT_EQ(Get(ID_PWR_PPT_CTRL).value, 1);
    EXPECT_TRUE(TraceHas("CpuDefaultTDP (69)\n"));
    EXPECT_TRUE(TraceHas("CpuDefaultMaxTDP (8E)\n"));
    EXPECT_TRUE(TraceHas("VornPowerSavingTDP (5A)\n"));
}

// "PPT Ctrl" 1 without ACTION_STORE applies the power-saving limit and stages
// nothing; any value other than 0 and 1 is kept and does nothing more.
TEST_F(PowerItemsTest, PptCtrlOneWithoutStoreOnlyAppliesAndOtherValuesDoNothing) {
    UseProcessor(4, 105, 0x5);  // 105 W: maximum 142 W, power saving 90 W
    SetOcSetting(1131, 1, 2);
    SetOcSetting(1135, 4, 121);
    LoadGroups();
    EXPECT_EQ(Set(ID_PWR_PPT_CTRL, 1, ACTION_APPLY).status, STS_OK);
    EXPECT_EQ(Smu().PptMilliwatts(), 90000u);
    EXPECT_EQ(OcSetting(1131), 2u);
    EXPECT_EQ(OcSetting(1135, 4), 121u);

    Smu().ClearRequests();
    ItemRequest r = Set(ID_PWR_PPT_CTRL, 2, ACTION_STORE | ACTION_APPLY);
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(r.value, 2);
    EXPECT_EQ(Get(ID_PWR_PPT_CTRL).value, 2);
    for (auto& q : Smu().Requests()) EXPECT_FALSE(q.mailbox == 0 && q.message == 0x15) << "a package limit was sent";
    EXPECT_EQ(Smu().PptMilliwatts(), 90000u);
    EXPECT_EQ(OcSetting(1131), 2u);
    EXPECT_EQ(OcSetting(1135, 4), 121u);
}

// With the global lock held through the argument write, the SMU must not run
// the limit message on the previous argument: nothing is sent and the live
// limit stays; the item answers failed. Staging needs no SMU: the limit is
// staged all the same.
TEST_F(PowerItemsTest, PptLimitWhoseArgumentsCouldNotBeWrittenSendsNothing) {
    UseProcessor(4, 105, 0x5);
    LoadGroups();
    ASSERT_EQ(Set(ID_PWR_PPT_LIMIT, 200).status, STS_OK);
    ASSERT_EQ(Smu().PptMilliwatts(), 200000u);
    Smu().ClearRequests();
    board().MutableFaults()["lock.hold"] = 9000;   // the response read, its clear and argument 0
    EXPECT_EQ(Set(ID_PWR_PPT_LIMIT, 100, ACTION_STORE | ACTION_APPLY).status, STS_FAILED);
    for (auto& q : Smu().Requests()) EXPECT_FALSE(q.mailbox == 0 && q.message == 0x15) << q.in[0];
    EXPECT_EQ(Smu().PptMilliwatts(), 200000u);
    EXPECT_EQ(OcSetting(1131), 2u);
    EXPECT_EQ(OcSetting(1135, 4), 101u);

    board().MutableFaults().erase("lock.hold");
    EXPECT_EQ(Set(ID_PWR_PPT_LIMIT, 100).status, STS_OK);
    EXPECT_EQ(Smu().PptMilliwatts(), 100000u);
}

// A processor without an SMU mailbox row takes no live limit, but the limit
// is staged for the firmware to apply at the next boot. Only a request that
// asks for the live limit answers failed.
TEST_F(PowerItemsTest, PptLimitWithoutAMailboxStagesAndFailsOnlyTheLivePart) {
    UseProcessor(0, 65, 0x0);
    LoadGroups();
    struct Case {
        const char* what;
        u32 action;
        i32 status;
        i32 watts;
        u32 staged;   // the 4-byte field at 1135 afterwards
    };
    const Case cases[] = {
        {"staged only", ACTION_STORE, STS_OK, 120, 121},
        {"staged and applied", ACTION_STORE | ACTION_APPLY, STS_FAILED, 130, 131},
        {"applied", ACTION_APPLY, STS_FAILED, 140, 131},
        {"no action bit (applied)", 0, STS_FAILED, 150, 131},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Set(ID_PWR_PPT_LIMIT, c.watts, c.action).status, c.status);
        EXPECT_EQ(OcSetting(1131), 2u);
        EXPECT_EQ(OcSetting(1135, 4), c.staged);
    }
    EXPECT_TRUE(Smu().Requests().empty());
}

// "PPT Ctrl" switches only when its limit reached the SMU: a limit that did
// not leaves the switch and the staged fields as they were.
TEST_F(PowerItemsTest, PptCtrlWhoseLimitFailsChangesNothing) {
    UseProcessor(4, 105, 0x5);  // 105 W: maximum 142 W, power saving 90 W
    SetOcSetting(1131, 1, 2);
    SetOcSetting(1135, 4, 121);
    LoadGroups();
    FirmwareHoldsLock();
    for (i32 v : {1, 0}) {
        ItemRequest r = Set(ID_PWR_PPT_CTRL, v, ACTION_STORE | ACTION_APPLY);
        EXPECT_EQ(r.status, STS_FAILED) << v;
        EXPECT_EQ(Get(ID_PWR_PPT_CTRL).value, 0) << v;
        EXPECT_EQ(OcSetting(1131), 2u) << v;
        EXPECT_EQ(OcSetting(1135, 4), 121u) << v;
    }

    board().MutableFaults().erase("lock.holdForever");
    ASSERT_EQ(Set(ID_PWR_PPT_CTRL, 1, ACTION_STORE).status, STS_OK);
    ASSERT_EQ(OcSetting(1135, 4), 91u);
    FirmwareHoldsLock();
    EXPECT_EQ(Set(ID_PWR_PPT_CTRL, 0, ACTION_STORE).status, STS_FAILED);
    EXPECT_EQ(Get(ID_PWR_PPT_CTRL).value, 1);
    EXPECT_EQ(OcSetting(1131), 2u);
    EXPECT_EQ(OcSetting(1135, 4), 91u);
}

// A rated TDP without a row in the table (125 W) has no maximum: "PPT Ctrl" 0
// sends no limit (never 0 W) and still clears the staged fields.
TEST_F(PowerItemsTest, PptCtrlZeroWithoutAMaximumSendsNoLimit) {
    UseProcessor(4, 125, 0x5);
    SetOcSetting(1131, 1, 2);
    SetOcSetting(1135, 4, 201);
    LoadGroups();
    ASSERT_EQ(Set(ID_PWR_PPT_LIMIT, 200).status, STS_OK);
    Smu().ClearRequests();
    ItemRequest r = Set(ID_PWR_PPT_CTRL, 0, ACTION_STORE);
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(Smu().PptMilliwatts(), 200000u);
    for (auto& q : Smu().Requests()) EXPECT_FALSE(q.mailbox == 0 && q.message == 0x15) << "a package limit was sent";
    EXPECT_EQ(OcSetting(1131), 0u);
    EXPECT_EQ(OcSetting(1135, 4), 0u);
}

TEST_F(PowerItemsTest, PptReadingsComeFromTheMetricsTable) {
    UseProcessor(4, 105, 0x5);
    LoadGroups();
    Smu().SetMetric(8, 142.0f);
    Smu().SetMetric(12, 65.5f);
    EXPECT_EQ(Get(ID_PWR_PPT_LIMIT).value, 142);
    EXPECT_TRUE(TraceHas("pStatus->value (8E)\n"));
    EXPECT_EQ(Get(ID_PWR_PPT_VALUE).value, 655);
    EXPECT_TRUE(TraceHas("pStatus->value (28F)\n"));
    Set(ID_PWR_PPT_LIMIT, 120);
    EXPECT_EQ(Get(ID_PWR_PPT_LIMIT).value, 120);
    EXPECT_TRUE(TraceHas("AmdSmuMemoryLoItem GetItem (BE000000)\n"));
    EXPECT_TRUE(TraceHas("AmdSmuMemoryHiItem GetItem (0)\n"));
    // At the maximum with the power-saving flag clear the preset counts as on.
    Set(ID_PWR_PPT_LIMIT, 142);
    EXPECT_EQ(Get(ID_PWR_PPT_PS_FLAG).value, 1);
    Set(ID_PWR_PPT_LIMIT, 90);
    EXPECT_EQ(Get(ID_PWR_PPT_PS_FLAG).value, 1);
    Set(ID_PWR_PPT_LIMIT, 100);
    EXPECT_EQ(Get(ID_PWR_PPT_PS_FLAG).value, 0);
    EXPECT_EQ(Set(ID_PWR_PPT_PS_FLAG, 1).status, STS_OK);
    ItemRequest r = Set(ID_PWR_PPT_VALUE, 55);
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(r.value, 0);
}

// Without "AutoDetectData" the metrics table's address is 0: the readings
// answer 0 and physical page 0 is never mapped for them.
TEST_F(PowerItemsTest, PptReadingsWithoutATableAddressReadZeroAndMapNoPageZero) {
    UseProcessor(4, 105, 0x5);
    board().MutableFaults()["variables.unreadable"] = "AutoDetectData";
    const float watts = 142.0f;
    ASSERT_TRUE(board().WritePhys(8, &watts, 4));
    ASSERT_TRUE(board().WritePhys(12, &watts, 4));
    LoadGroups();
    board().ClearCallLog();
    board().SetCallLog(true);
    EXPECT_EQ(Get(ID_PWR_PPT_LIMIT).value, 0);
    EXPECT_EQ(Get(ID_PWR_PPT_VALUE).value, 0);
    for (auto& c : Calls("map")) EXPECT_GE(c.address, 0x1000u) << "page 0 mapped";
}

TEST_F(PowerItemsTest, PptReadsZeroOnTypeOneProcessors) {
    UseProcessor(1, 65, 0x5);
    LoadGroups();
    Smu().SetMetric(8, 88.0f);
    EXPECT_EQ(Get(ID_PWR_PPT_LIMIT).value, 0);
    EXPECT_EQ(Get(ID_PWR_PPT_VALUE).value, 0);
}

TEST_F(PowerItemsTest, PboSwitchWritesTheModeByteWithStore) {
    UseProcessor(4, 105, 0x5);
    LoadGroups();
    EXPECT_EQ(Set(ID_PWR_PBO_ENHANCEMENT, 1).status, STS_OK);
    EXPECT_EQ(OcSetting(1131), 0u);
    EXPECT_EQ(Set(ID_PWR_PBO_ENHANCEMENT, 1, ACTION_STORE).status, STS_OK);
    EXPECT_EQ(OcSetting(1131), 3u);
    EXPECT_EQ(Get(ID_PWR_PBO_ENHANCEMENT).value, 1);
    Set(ID_PWR_PBO_ENHANCEMENT, 0, ACTION_STORE);
    EXPECT_EQ(OcSetting(1131), 255u);
    EXPECT_EQ(Get(ID_PWR_PBO_ENHANCEMENT).value, 0);
    Set(ID_PWR_PBO_ENHANCEMENT, 2, ACTION_STORE);
    EXPECT_EQ(OcSetting(1131), 255u);
}

// Without the PBO capability (bit 2) "PBO Enhancement" and without ratio
// overclocking (bit 0) both Kavi switches answer OK and write nothing, value 0
// included (the plain switch leaves no status unset then).
TEST_F(PowerItemsTest, SwitchesTheProcessorDoesNotOfferWriteNothing) {
    UseProcessor(4, 105, 0x0);
    SetAutoDetect(70, 1, 0);   // no automatic overclocking to add a capability
    SetOcSetting(1131, 1, 7);
    SetOcSetting(1044, 1, 7);
    LoadGroups();
    for (i32 v : {0, 1}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(Set(ID_PWR_PBO_ENHANCEMENT, v, ACTION_STORE).status, STS_OK);
        EXPECT_EQ(OcSetting(1131), 7u);
        EXPECT_EQ(Set(ID_PWR_SET_KAVI_OPTIMIZED, v).status, STS_OK);
        std::vector<u8> block = TokenBlock(AcceptedToken(), {static_cast<u32>(v), BLOCK_END});
        EXPECT_EQ(Set(ID_PWR_SET_KAVI_OPTIMIZED_NEW, 0, 0, &block).status, STS_OK);
        EXPECT_EQ(OcSetting(1044), 7u);
    }
}

TEST_F(PowerItemsTest, KaviOptimizedWritesThreeAndLeavesZeroUnanswered) {
    UseProcessor(4, 105, 0x5);
    LoadGroups();
    EXPECT_EQ(Describe(ID_PWR_SET_KAVI_OPTIMIZED).flags, 0u);
    EXPECT_EQ(Set(ID_PWR_SET_KAVI_OPTIMIZED, 2).status, STS_OK);
    EXPECT_EQ(OcSetting(1044), 3u);
    EXPECT_EQ(Get(ID_PWR_SET_KAVI_OPTIMIZED).value, 1);
    SetOcSetting(1044, 1, 7);
    ItemRequest r = SetDirect(ID_PWR_SET_KAVI_OPTIMIZED, 0);
    EXPECT_EQ(r.status, STS_UNSET);
    EXPECT_EQ(OcSetting(1044), 7u);
    EXPECT_EQ(Set(ID_PWR_SET_KAVI_OPTIMIZED, 0).status, STS_FAILED);   // the dispatcher's answer
}

TEST_F(PowerItemsTest, KaviOptimizedNewExchangesTheSwitchThroughTheBlock) {
    UseProcessor(4, 105, 0x5);
    SetOcSetting(1044, 1, 3);
    LoadGroups();
    std::vector<u8> block = TokenBlock(AcceptedToken(), {0x55, 0x66});
    ItemRequest r = Get(ID_PWR_SET_KAVI_OPTIMIZED_NEW, &block);
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(r.value, 1);
    EXPECT_EQ(PayloadWord(block, 0), 1u);
    EXPECT_EQ(PayloadWord(block, 1), BLOCK_END);

    block = TokenBlock(AcceptedToken(), {0, BLOCK_END});
    EXPECT_EQ(Set(ID_PWR_SET_KAVI_OPTIMIZED_NEW, 9, 0, &block).status, STS_OK);
    EXPECT_EQ(OcSetting(1044), 0u);
    block = TokenBlock(AcceptedToken(), {1, BLOCK_END});
    EXPECT_EQ(Set(ID_PWR_SET_KAVI_OPTIMIZED_NEW, 0, 0, &block).status, STS_OK);
    EXPECT_EQ(OcSetting(1044), 3u);

    block = TokenBlock(AcceptedToken(), {0, 0x1234});
    EXPECT_EQ(Set(ID_PWR_SET_KAVI_OPTIMIZED_NEW, 0, 0, &block).status, STS_BAD_INPUT);
    EXPECT_EQ(OcSetting(1044), 3u);
    std::vector<u8> wrong = AcceptedToken();
    wrong[0] ^= 1;
    block = TokenBlock(wrong, {0, BLOCK_END});
    EXPECT_EQ(Set(ID_PWR_SET_KAVI_OPTIMIZED_NEW, 0, 0, &block).status, STS_INVALID_API_TOKEN);
    EXPECT_EQ(OcSetting(1044), 3u);
    block = TokenBlock(AcceptedToken(), {0});
    EXPECT_EQ(Get(ID_PWR_SET_KAVI_OPTIMIZED_NEW, &block).status, STS_BAD_INPUT);
}

TEST_F(PowerItemsTest, KaviOptimizedIsLockedOnTypeTwoWithAutoDetectBitTwo) {
    UseProcessor(2, 105, 0x5);
    SetAutoDetect(71, 4, 0x4);
    LoadGroups();
    EXPECT_EQ(Describe(ID_PWR_SET_KAVI_OPTIMIZED).flags, ITEM_HIDDEN);
    EXPECT_EQ(Describe(ID_PWR_SET_KAVI_OPTIMIZED_NEW).flags, ITEM_TOKEN_BLOCK | ITEM_HIDDEN);
    EXPECT_EQ(Set(ID_PWR_SET_KAVI_OPTIMIZED, 2).status, STS_OK);
    std::vector<u8> block = TokenBlock(AcceptedToken(), {1, BLOCK_END});
    EXPECT_EQ(Set(ID_PWR_SET_KAVI_OPTIMIZED_NEW, 0, 0, &block).status, STS_OK);
    EXPECT_EQ(OcSetting(1044), 0u);
    // Switching off is not locked: payload 0 writes 0.
    SetOcSetting(1044, 1, 3);
    block = TokenBlock(AcceptedToken(), {0, BLOCK_END});
    EXPECT_EQ(Set(ID_PWR_SET_KAVI_OPTIMIZED_NEW, 9, 0, &block).status, STS_OK);
    EXPECT_EQ(OcSetting(1044), 0u);
}

}  // namespace
