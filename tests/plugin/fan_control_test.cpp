// Group 04 registration, the fan-header table, the PWM/DC items and the
// low-speed switches, against the variables, Super I/O and GPIO of the board.
#include "cooling_fixture.h"
#include "items/fan_items.h"

using namespace tweaklink;

namespace {

// A low-speed switch id that names no fan header.
constexpr u32 NOT_AN_ITEM_LOW_SPEED = 0x040D00FF;

// Adds nothing to CoolingTest. A test that needs registered items calls Build(FAN_CHAIN) itself,
// so it can place setup bytes before or after registration; LowSpeedSetTest derives from this
// class to add its Super I/O helpers.
class FanControlTest : public CoolingTest {};

// Compares the chain by position, so moving, adding or dropping an item in FAN_CHAIN means
// changing the same row here.
TEST_F(FanControlTest, ChainRegistersTheTwentyFiveItemsInOrder) {
    Build(FAN_CHAIN);
    struct Row {
        u32 id;
        const char* name;
        u32 flags;
    };
    const Row rows[] = {
        {ID_FAN_GROUP_HEADER, nullptr, ITEM_HIDDEN},
        {ID_FAN_CPU, "CPU Fan", 0},
        {ID_FAN_SYS, "SYS Fan", 0},
        {ID_FAN_AUX3, "AUX3 Fan", 0},
        {ID_FAN_AUX4, "AUX4 Fan", 0},
        {ID_FAN_CPU_PWM_DC, "CPU fan PWM-DC", ITEM_SETTING},
        {ID_FAN_SYS_PWM_DC, "SYS fan PWM-DC", ITEM_SETTING},
        {ID_FAN_AUX3_PWM_DC, "AUX3 fan PWM-DC", ITEM_SETTING},
        {ID_FAN_AUX4_PWM_DC, "AUX4 fan PWM-DC", ITEM_SETTING},
        {ID_FAN_VRM_HS, "VRM HS Fan", ITEM_SETTING},
        {ID_FAN_CPU_LOW_SPEED, "CPU Fan Low Speed Control Switch", ITEM_SETTING},
        {ID_FAN_SYS_LOW_SPEED, "SYS Fan Low Speed Control Switch", ITEM_SETTING},
        {ID_FAN_AUX3_LOW_SPEED, "AUX3 Fan Low Speed Control Switch", ITEM_SETTING},
        {ID_FAN_MULTI_SOURCE_SWITCH, "AERI Multi Source Switch", ITEM_SETTING},
        {ID_FAN_WEIGHTED_CURVE, "Weighted Fan curve", ITEM_SETTING},
        {ID_FAN_STEP_UP_UNIT, "EC Fan Step Up Unit", ITEM_SETTING},
        {ID_FAN_STEP_DOWN_UNIT, "EC Fan Step Down Unit", ITEM_SETTING},
        {ID_FAN_ENABLE_RPM_MODE, "EC Fan Enable RPM Mode", ITEM_SETTING},
        {ID_FAN_RPM_TOLERANCE, "EC Fan RPM Tolerance", ITEM_SETTING},
        {ID_FAN_OFF, "Fan-off", ITEM_SETTING},
        {ID_FAN_GPU_TEMPERATURE, "GPU Temperature", ITEM_SETTING},
        {ID_FAN_DRAM_TEMPERATURE, "DRAM Temperature", ITEM_SETTING},
        {ID_FAN_M2_GEN5_TEMPERATURE, "M.2 Gen5 Temperature", ITEM_SETTING},
        {ID_FAN_OTHER_TEMPERATURE, "Other Temperature", ITEM_SETTING},
        {ID_FAN_PROFILE, "Aeri Profile", ITEM_SETTING | ITEM_TOKEN_BLOCK},
    };
    auto built = Built();
    // Must stop the test on a mismatch, because the loop runs to built.size() and indexes rows
    // with it; a longer chain would read past the array.
    ASSERT_EQ(built.size(), std::size(rows));
    for (size_t i = 0; i < built.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(built[i].id, rows[i].id);
        EXPECT_EQ(built[i].flags, rows[i].flags);
        // The group header is the one row without a name, and its descriptor must hold a null
        // pointer. The other names are compared as text.
        if (rows[i].name)
            EXPECT_STREQ(built[i].name, rows[i].name);
        else
            EXPECT_EQ(built[i].name, nullptr);
    }
    // 24 equals the number of rows that follow the header (25 - 1), and a get on the header
    // answers the same number.
    EXPECT_EQ(built[0].defaultValue, 24);
    EXPECT_EQ(built[1].step, 1);
    EXPECT_EQ(built[1].count, 2u);
    EXPECT_EQ(Get(ID_FAN_GROUP_HEADER).value, 24);
    EXPECT_NE(TraceText().find("register item 040DF000\r\n"), std::string::npos);
}

// A fan has three numbers that must not be mixed: its row in the table (0 to 3), its header number
// (0, 1, 5, 6) and its name id (0, 2, 14, 18). Both searches turn their number into the row.
TEST_F(FanControlTest, HeaderTableAndSearches) {
    const u8 headers[] = {0, 1, 5, 6};
    const u8 nameIds[] = {0, 2, 14, 18};
    for (u8 i = 0; i < FAN_HEADER_COUNT; ++i) {
        EXPECT_EQ(FanHeaderTable[i].signature, 0x006A);
        EXPECT_EQ(FanHeaderTable[i].index, i);
        EXPECT_EQ(FindFanByHeader(headers[i]), i);
        EXPECT_EQ(FindFanByNameId(nameIds[i]), i);
        // Every default curve ends at full duty.
        for (auto& curve : FanHeaderTable[i].defaultCurves) {
            EXPECT_EQ(curve.point[FAN_CURVE_POINTS - 1].temperature, 100);
            EXPECT_EQ(curve.point[FAN_CURVE_POINTS - 1].duty, 100);
        }
    }
    // 2 is the name id of row 1 but no header number, so this also fails if the header search
    // looks at name ids.
    EXPECT_EQ(FindFanByHeader(2), FAN_INDEX_NONE);
    EXPECT_EQ(FindFanByNameId(7), FAN_INDEX_NONE);
    EXPECT_STREQ(FanHeaderTable[2].displayName, "Extra Flow Fan");
    // Pair 3 repeats pair 0; the extra-flow fan's odd curves start stopped.
    EXPECT_EQ(std::memcmp(&FanHeaderTable[0].defaultCurves[6], &FanHeaderTable[0].defaultCurves[0], sizeof(FanCurve)), 0);
    // Two curves make a pair, so index 1 is the second curve of pair 0 and index 4 the first of
    // pair 2.
    EXPECT_EQ(FanHeaderTable[2].defaultCurves[1].point[0].duty, 0);
    EXPECT_EQ(FanHeaderTable[3].defaultCurves[4].point[0].duty, 85);
}

// The control mode of a fan is the byte at its row times 48 in VornAeriSetupData: 48 for SYS, 96
// for AUX3, 144 for AUX4.
TEST_F(FanControlTest, ControlModeItemsAreCachedVariableBytes) {
    // Set before Build so that the value is in place however early the item takes its cached copy.
    SetSetupByte("VornAeriSetupData", 48, 1);
    Build(FAN_CHAIN);
    // The CPU byte was not set and reads as the default, which adds STS_AT_DEFAULT; the 1 stored
    // for SYS leaves plain STS_OK.
    EXPECT_EQ(Get(ID_FAN_CPU).status, STS_OK | STS_AT_DEFAULT);
    ItemRequest sys = Get(ID_FAN_SYS);
    EXPECT_EQ(sys.value, 1);
    EXPECT_EQ(sys.status, STS_OK);
    EXPECT_EQ(Set(ID_FAN_AUX3, 1, ACTION_STORE).status, STS_OK);
    EXPECT_EQ(SetupByte("VornAeriSetupData", 96), 1u);
    EXPECT_EQ(Set(ID_FAN_AUX4, 1, 0).status, STS_OK);   // without ACTION_STORE nothing is written
    EXPECT_EQ(SetupByte("VornAeriSetupData", 144), 0u);
}

// A control byte of 0 means the detected mode decides; any other control value in the table
// overrides detection. A resulting mode of 1 gives 0 for the CPU fan and 1 for SYS, and other
// modes give 1 and 2. For example {0, 2} resolves to mode 2 and answers 1 and 2, while {7, 1}
// ignores the detected 1 and answers the same.
TEST_F(FanControlTest, PwmDcResolvesControlAndDetectedMode) {
    struct Case {
        u8 control, detect;
        i32 cpu, sys;
    };
    const Case cases[] = {
        {0, 1, 0, 1}, {0, 0, 1, 2}, {0, 2, 1, 2}, {1, 0, 0, 1}, {2, 1, 1, 2}, {7, 1, 1, 2},
    };
    Build(FAN_CHAIN);
    // The bytes change after Build and between rounds, so an item that kept an earlier reading
    // would fail here.
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.control) << "/" << int(c.detect));
        SetSetupByte("VornAeriSetupData", 0, c.control);
        SetSetupByte("VornAeriSetupData", 48, c.control);
        SetSetupByte("VornFanSetupFeatures", 0, c.detect);
        SetSetupByte("VornFanSetupFeatures", 1, c.detect);
        ItemRequest cpu = Get(ID_FAN_CPU_PWM_DC), sys = Get(ID_FAN_SYS_PWM_DC);
        EXPECT_EQ(cpu.status, STS_OK);
        EXPECT_EQ(cpu.value, c.cpu);
        EXPECT_EQ(sys.value, c.sys);
    }
    // The trace is compared as a whole below, so the lines from the loop's gets have to go first.
    board().ClearDebug();
    SetSetupByte("VornAeriSetupData", 144, 0);
    // Control bytes are placed by table row (3 * 48 = 144), detect bytes by header number, which
    // is 6 for the fan in row 3.
    SetSetupByte("VornFanSetupFeatures", 6, 1);
    EXPECT_EQ(Get(ID_FAN_AUX4_PWM_DC).value, 1);
    EXPECT_EQ(TraceText(),
              "Group04 Auto detect - GetItem 0x4070058.\r\n"
              "Group04 GetFanModeFromNVRAM DetectMode = 1, Control = 0\r\n");
}

TEST_F(FanControlTest, VrmHeatsinkFanAnswersTwoWithoutReading) {
    Build(FAN_CHAIN);
    // Cleared after Build, so that only an exchange made by the get itself could appear in the
    // log.
    board().ClearSmiLog();
    ItemRequest r = Get(ID_FAN_VRM_HS);
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(r.value, 2);
    EXPECT_TRUE(board().SmiLog().empty());   // no variable exchange
    EXPECT_EQ(Set(ID_FAN_VRM_HS, 1, ACTION_STORE).status, STS_UNSUPPORTED);
}

TEST_F(FanControlTest, LowSpeedGetReadsTheModeInput) {
    Build(FAN_CHAIN);
    fch().SetFanModeWords(0, 1u << 12);   // CPU input high, chassis (8) low
    ItemRequest cpu = Get(ID_FAN_CPU_LOW_SPEED);
    EXPECT_EQ(cpu.status, STS_OK);
    EXPECT_EQ(cpu.value, 1);
    EXPECT_EQ(Get(ID_FAN_SYS_LOW_SPEED).value, 0);
    EXPECT_NE(TraceText().find("Group04 EQ mode - GetItem 0x40D001D, Mode 1 (PWM=1, DC=0).\r\n"), std::string::npos);

    fch().SetFanModeWords(1u << 16, 0xFFFFFFFF);   // the extra-flow input cannot be read
    EXPECT_EQ(Get(ID_FAN_AUX3_LOW_SPEED).status, STS_FAILED);
    EXPECT_EQ(Get(ID_FAN_CPU_LOW_SPEED).value, 1);

    // Words the driver cannot map give no mode (not a low input's DC).
    fch().SetFanModeWords(0, 0);
    board().MutableFaults()["memory.mapFailsAt"] = u64{0xFEC40000};
    EXPECT_EQ(Get(ID_FAN_SYS_LOW_SPEED).status, STS_FAILED);
}

// One register write: logical device, register, value. The defaulted comparison lets whole write
// lists be checked in order.
struct SioWrite {
    u8 ldn, reg, value;
    bool operator==(const SioWrite&) const = default;
};

// SetSwitch sends one switch block and SioWrites lists the register writes it caused. Tests seed
// registers with SetReg before calling SetSwitch, which empties the write log and the trace first.
class LowSpeedSetTest : public FanControlTest {
protected:
    // Register 0x07 selects the logical device. Tests that must also rule out a bare select look
    // at sio().Writes() directly.
    std::vector<SioWrite> SioWrites() {
        std::vector<SioWrite> out;
        for (auto& w : sio().Writes())
            if (w.reg != 0x07) out.push_back({w.ldn, w.reg, w.value});   // leave out the device selects
        return out;
    }
    // Byte 0 is the switch and byte 1 the mode (1 PWM, 0 DC). A size below 2 leaves out what does
    // not fit, which gives the short blocks.
    ItemRequest SetSwitch(u32 id, u8 on, u8 pwm, u32 size = 18) {
        std::vector<u8> block(size, 0);
        if (size > 0) block[0] = on;
        if (size > 1) block[1] = pwm;
        sio().ClearWrites();
        board().ClearDebug();
        return SetBlock(id, block);
    }
};

TEST_F(LowSpeedSetTest, SwitchOnSetsOnlyTheSuperIoBit) {
    Build(FAN_CHAIN);
    // Bit 0x40 stands for a neighbour's setting: turning the CPU switch on adds 0x02 and must keep
    // it, giving 0x42.
    sio().SetReg(0x0D, 0xE1, 0x40);
    // Two bytes are enough to be accepted, though the item still reports 18 as its block size.
    ItemRequest r = SetSwitch(ID_FAN_CPU_LOW_SPEED, 1, 0, 2);
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(r.blockSize, 18u);
    EXPECT_EQ(sio().Reg(0x0D, 0xE1), 0x42);
    std::vector<SioWrite> want = {{0x0D, 0xE1, 0x42}};
    EXPECT_EQ(SioWrites(), want);
    EXPECT_EQ(TraceText().find("ConfigSioGpio"), std::string::npos);
}

TEST_F(LowSpeedSetTest, SwitchOffConfiguresSecondPinThenFirst) {
    Build(FAN_CHAIN);
    // 0x23 has the extra-flow bit 0x20 and two others set; clearing only 0x20 leaves 0x03.
    sio().SetReg(0x0D, 0xE1, 0x23);
    ItemRequest r = SetSwitch(ID_FAN_AUX3_LOW_SPEED, 0, 1);   // extra-flow fan: mask 0x20, pins 3 and 71
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(sio().Reg(0x0D, 0xE1), 0x03);
    std::string t = TraceText();
    size_t pwm = t.find("PWM MODE\r\n");
    size_t second = t.find("OemLib::ConfigSioGpio, Pin = 71, InOut = 0, Level = 1.\r\n");
    size_t first = t.find("OemLib::ConfigSioGpio, Pin = 3, InOut = 1, Level = 0.\r\n");
    // These checks must come before the order is compared: npos is the largest size_t, so a
    // missing later line would otherwise pass as coming last.
    ASSERT_NE(pwm, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(pwm, second);
    EXPECT_LT(second, first);
    // InOut = 1 in the trace makes the pin an input and 0 an output, so in PWM mode pin 3 is
    // released and pin 71 driven high.
    EXPECT_TRUE(sio().PinIsInput(3));
    EXPECT_FALSE(sio().PinIsInput(71));
    EXPECT_TRUE(sio().PinLevel(71));

    r = SetSwitch(ID_FAN_CPU_LOW_SPEED, 0, 0);   // CPU fan, DC: pins 5 then 6 driven low
    EXPECT_EQ(r.status, STS_OK);
    // Read again because SetSwitch cleared the trace of the previous call.
    t = TraceText();
    EXPECT_LT(t.find("DC Mode\r\n"), t.find("Pin = 5, InOut = 0, Level = 0."));
    EXPECT_LT(t.find("Pin = 5, InOut = 0, Level = 0."), t.find("Pin = 6, InOut = 0, Level = 0."));
    EXPECT_FALSE(sio().PinLevel(5));
    EXPECT_FALSE(sio().PinLevel(6));

    // Another mode byte configures no pin; another switch byte touches nothing.
    r = SetSwitch(ID_FAN_SYS_LOW_SPEED, 0, 3);
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(TraceText().find("ConfigSioGpio"), std::string::npos);
    // 2 is neither on nor off; the request still succeeds, even with a valid PWM mode byte beside
    // it.
    r = SetSwitch(ID_FAN_SYS_LOW_SPEED, 2, 1);
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_TRUE(SioWrites().empty());
}

TEST_F(LowSpeedSetTest, ShortOrMissingBlockIsRefusedBeforeAnyAccess) {
    Build(FAN_CHAIN);
    // Both sizes lack the mode byte, so even a block that carries the switch byte is refused.
    for (u32 size : {0u, 1u}) {
        SCOPED_TRACE(size);
        ItemRequest r = SetSwitch(ID_FAN_CPU_LOW_SPEED, 1, 1, size);
        EXPECT_EQ(r.status, STS_BAD_INPUT);
        EXPECT_EQ(r.blockSize, 18u);
        // Looks at the raw log, so not even a device select may have happened.
        EXPECT_TRUE(sio().Writes().empty());
    }
}

// The item is built by hand and called directly because its id is not in the chain, so no
// dispatcher could find it.
TEST_F(LowSpeedSetTest, UnknownHeaderFailsAndStillReportsTheBlockSize) {
    ItemRequest r = MakeRequest();
    // Long enough and with a valid switch and mode, so the failure can only come from the unknown
    // header, hence STS_FAILED and not STS_BAD_INPUT.
    std::vector<u8> block(4, 1);
    r.block = block.data();
    r.blockSize = 4;
    FanLowSpeedSwitchItem item(ItemDescriptor{NOT_AN_ITEM_LOW_SPEED, "x", ITEM_SETTING});
    item.set(&r);
    EXPECT_EQ(r.status, STS_FAILED);
    EXPECT_EQ(r.blockSize, 18u);
    // A fresh request, so the failed status cannot be left over from the set.
    ItemRequest g = MakeRequest();
    item.get(&g);
    EXPECT_EQ(g.status, STS_FAILED);
}

}  // namespace
