// Group 13: "LUMO WDL" and the four-state S0 lighting switch over "SetupLedData".
#include "cooling_fixture.h"
#include "items/lighting_items.h"

using namespace tweaklink;

namespace {

// The tests share one path: Load seeds the variable, the chain builds both items from it, and Get
// and Set then go through the host. State() reads the stored byte back, so a test can tell what an
// item reports from what was written.
class LightingTest : public CoolingTest {
protected:
    // Both bytes must be in place before Build, because the items take their starting values from
    // the variable while they are built.
    void Load(u8 wdl, u8 state) {
        SetSetupByte("SetupLedData", 3, wdl);
        SetSetupByte("SetupLedData", 4, state);
        Build(LIGHTING_CHAIN);
    }
    u32 State() { return SetupByte("SetupLedData", 4); }
};

TEST_F(LightingTest, ChainRegistersBothSwitchesWithoutGroupItem) {
    Load(0, 2);
    auto built = Built();
    ASSERT_EQ(built.size(), 2u);
    EXPECT_EQ(built[0].id, ID_LED_LUMO_WDL);
    EXPECT_STREQ(built[0].name, "LUMO WDL");
    EXPECT_EQ(built[1].id, ID_LED_S0_SWITCH);
    EXPECT_STREQ(built[1].name, "RGB LED S0 Switch");
    for (auto& d : built) {
        EXPECT_EQ(d.flags, 0u);
        EXPECT_EQ(d.defaultValue, 1);
        EXPECT_EQ(d.step, 1);
        EXPECT_EQ(d.count, 2u);
    }
}

// The variable changes to 1 after the build, yet Get goes on answering the 0 that was read at
// load.
TEST_F(LightingTest, WdlKeepsTheByteReadAtLoad) {
    Load(0, 0);
    SetSetupByte("SetupLedData", 3, 1);
    EXPECT_EQ(Get(ID_LED_LUMO_WDL).value, 0);
    EXPECT_EQ(Set(ID_LED_LUMO_WDL, 1, ACTION_STORE).status, STS_OK);
    EXPECT_EQ(Get(ID_LED_LUMO_WDL).value, 0);
    EXPECT_EQ(SetupByte("SetupLedData", 3), 1u);
}

TEST_F(LightingTest, WithWdlOnTheS0SwitchWritesNothing) {
    Load(1, 2);
    EXPECT_EQ(Get(ID_LED_LUMO_WDL).status, STS_OK);   // not a cached read: never "at default"
    // Cleared just before the two sets, so any entry found later is theirs. Storing 1 over state 2
    // could leave the byte at 2 anyway, so the empty log is what shows that nothing was written.
    board().ClearSmiLog();
    EXPECT_EQ(Set(ID_LED_S0_SWITCH, 0, ACTION_STORE).status, STS_OK);
    EXPECT_EQ(Set(ID_LED_S0_SWITCH, 1, ACTION_STORE).status, STS_OK);
    EXPECT_TRUE(board().SmiLog().empty());
    EXPECT_EQ(State(), 2u);
}

TEST_F(LightingTest, StatesShowTheValueAndKeepTheCompanion) {
    struct Case {
        u8 state;
        i32 value;
    };
    // States 0 and 2 read as value 1, states 1 and 3 as value 0.
    for (const Case& c : {Case{0, 1}, Case{1, 0}, Case{2, 1}, Case{3, 0}}) {
        Boot(vboard::LoadProfile("default"));   // each state as a load of its own
        Load(0, c.state);
        ItemRequest r = Get(ID_LED_S0_SWITCH);
        EXPECT_EQ(r.status, STS_OK) << int(c.state);
        EXPECT_EQ(r.value, c.value) << int(c.state);
    }
}

TEST_F(LightingTest, SetCombinesTheValueWithTheCompanion) {
    // State 3 (value 0, companion 1): a get, then set 1 stores state 0.
    Load(0, 3);
    EXPECT_EQ(Get(ID_LED_S0_SWITCH).value, 0);
    EXPECT_EQ(Set(ID_LED_S0_SWITCH, 1, 0).status, STS_OK);   // the action word does not matter
    EXPECT_EQ(State(), 0u);
    EXPECT_EQ(Get(ID_LED_S0_SWITCH).value, 1);
    EXPECT_EQ(Set(ID_LED_S0_SWITCH, 0, ACTION_STORE).status, STS_OK);   // value 0 with companion 1
    // The companion 1 picked up by the gets selects the pair 0/3; with companion 0 the same set
    // would have stored state 1.
    EXPECT_EQ(State(), 3u);
}

// With companion 0, value 0 is stored as state 1 and value 1 as state 2; 0x101 is cut to 0x01 and
// so stores 2.
TEST_F(LightingTest, SetBeforeAnyGetUsesCompanionZero) {
    Load(0, 2);
    EXPECT_EQ(Set(ID_LED_S0_SWITCH, 0, ACTION_STORE).status, STS_OK);
    EXPECT_EQ(State(), 1u);
    EXPECT_EQ(Set(ID_LED_S0_SWITCH, 0x101, ACTION_STORE).status, STS_OK);   // only the low byte counts
    EXPECT_EQ(State(), 2u);
    EXPECT_EQ(Get(ID_LED_S0_SWITCH).value, 1);
}

// The byte's other setting is known from the state read at load: a set that
// comes first (as an import's does) changes the value and keeps it.
TEST_F(LightingTest, SetBeforeAnyGetKeepsTheStoredCompanion) {
    struct Case {
        u8 loaded;
        i32 value;
        u32 stored;
    };
    for (const Case& c : {Case{3, 1, 0}, Case{0, 1, 0}, Case{0, 0, 3}, Case{1, 1, 2}}) {
        SCOPED_TRACE(testing::Message() << "state " << int(c.loaded) << ", set " << c.value);
        Boot(vboard::LoadProfile("default"));
        Load(0, c.loaded);
        EXPECT_EQ(Set(ID_LED_S0_SWITCH, c.value, ACTION_STORE).status, STS_OK);
        EXPECT_EQ(State(), c.stored);
    }
}

TEST_F(LightingTest, StateOutsideTheTableLeavesTheValue) {
    Load(0, 7);
    ItemRequest r = Get(ID_LED_S0_SWITCH);
    EXPECT_EQ(r.status, STS_OK);
    // No switch position has this value, so finding it shows that the get left the request's value
    // alone.
    EXPECT_EQ(r.value, 0x5A5A);
    EXPECT_EQ(Set(ID_LED_S0_SWITCH, 1, ACTION_STORE).status, STS_OK);   // companion still 0
    EXPECT_EQ(State(), 2u);
}

}  // namespace

namespace {

TEST_F(LightingTest, S0SetWithoutTheLockKeepsTheState) {
    Load(0, 2);
    board().MutableFaults()["lock.holdForever"] = true;
    EXPECT_EQ(Set(ID_LED_S0_SWITCH, 0, ACTION_STORE).status, STS_FAILED);
    EXPECT_EQ(State(), 2u);
    // The fault is lifted first so that the get runs normally; a value of 1 shows that the failed
    // set did not change the item's own copy either.
    board().MutableFaults().erase("lock.holdForever");
    EXPECT_EQ(Get(ID_LED_S0_SWITCH).value, 1);   // still the state read at load
}

}  // namespace
