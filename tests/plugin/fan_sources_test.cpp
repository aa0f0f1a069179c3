// Temperature sources of the fans (hardware-monitor and EC fan-channel
// registers), the host-supplied temperatures, "Other Temperature" and the EC
// fan-channel tuning items.
#include "cooling_fixture.h"
#include "items/fan_items.h"

using namespace tweaklink;

namespace {

class FanSourcesTest : public CoolingTest {
protected:
    void SetUp() override {
        CoolingTest::SetUp();
        Build(FAN_CHAIN);
        // Bits 7-5 of the selector registers belong to other functions.
        for (u8 bank : {1, 2, 10, 11}) {
            hwm().SetReg(bank, 0x00, 0xE4);
            hwm().SetReg(bank, 0x1D, 0xA4);
            hwm().SetReg(bank, 0x1E, 0x64);
            hwm().SetReg(bank, 0x1F, 0x81);
        }
        for (u8 ch : {0, 1, 5, 6}) ecFan().SetChannel(ch, vboard::EC_FAN_FOLLOW, 0x81);
        ClearLogs();
    }
    void ClearLogs() {
        hwm().ClearWrites();
        sio().ClearWrites();
        ec().ClearAccesses();
        board().ClearDebug();
    }
    ItemRequest Sources(const std::vector<u32>& words) {
        std::vector<u8> block = Words(words);
        return SetBlock(ID_FAN_MULTI_SOURCE_SWITCH, block);
    }
    bool Untouched() { return hwm().Writes().empty() && sio().Writes().empty() && ec().Accesses().empty(); }
    u8 Channel(u8 ch, u8 reg) { return ecFan().Channel(ch, reg); }
};

TEST_F(FanSourcesTest, SingleSourceOnTheChassisFan) {
    ItemRequest r = Sources({1, ID_MON_CPU_PACKAGE_TEMPERATURE, BLOCK_END});
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(hwm().Reg(1, 0x00), 0xF0);        // selector 0x10, bits 7-5 kept
    EXPECT_EQ(hwm().Reg(1, 0x1F), 0x80);        // multi-source mode off
    EXPECT_EQ(hwm().Reg(1, 0x1D), 0xA4);        // the other slots untouched
    EXPECT_EQ(ec().Read(0, 0x43), 1);
    for (u8 reg : {0x44, 0x45, 0x46, 0x47}) EXPECT_EQ(Channel(1, reg), 0xFF) << int(reg);
    EXPECT_EQ(Channel(1, 0x48), 0);
    EXPECT_EQ(Channel(1, 0x49), 0);
    EXPECT_EQ(Channel(1, 0x5A), 0x80);
    EXPECT_EQ(Channel(0, 0x5A), 0x81);          // other channels keep theirs
    EXPECT_EQ(sio().Reg(0x07, 0x28) & 0x10, 0x10);
    // The source latch is released for the change and set again afterwards.
    auto& w = sio().Writes();
    ASSERT_GE(w.size(), 2u);
    bool cleared = false;
    for (auto& x : w)
        if (x.ldn == 0x07 && x.reg == 0x28 && !(x.value & 0x10)) cleared = true;
    EXPECT_TRUE(cleared);
    EXPECT_EQ(w.back().reg, 0x28);
    EXPECT_EQ(TraceText(),
              "Group04 MultiSource Switch - SetItem 0x40D002B.\r\n"
              "bSourceCnt = 00000002.\r\n"
              "FanId = 1, Source1 = 0x6030015.\r\n");
}

TEST_F(FanSourcesTest, TwoSourcesWithAnEcSuppliedOneOnTheCpuFan) {
    ItemRequest r = Sources({0, ID_FAN_GPU_TEMPERATURE, ID_MON_CPU_PACKAGE_TEMPERATURE, BLOCK_END});
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(hwm().Reg(2, 0x00), 0xEB);
    EXPECT_EQ(hwm().Reg(2, 0x1D), 0xB0);
    EXPECT_EQ(hwm().Reg(2, 0x1E), 0x7F);
    EXPECT_EQ(hwm().Reg(2, 0x1F), 0x81);
    EXPECT_EQ(ec().Read(0, 0x43), 0);
    EXPECT_EQ(Channel(0, 0x47), 0x00);
    EXPECT_EQ(Channel(0, 0x44), 0x24);
    EXPECT_EQ(Channel(0, 0x45), 0x01);
    EXPECT_EQ(Channel(0, 0x46), 0xFF);
    EXPECT_EQ(Channel(0, 0x5A), 0x81);
    EXPECT_NE(TraceText().find("FanId = 0, Source1 = 0x406002C, Source2 = 0x6030015.\r\n"), std::string::npos);

    // EC writes in their order: bank 0, channel, then the channel registers.
    std::vector<std::pair<u8, u8>> writes;
    for (auto& a : ec().Accesses())
        if (a.write) writes.push_back({a.reg, a.value});
    std::vector<std::pair<u8, u8>> want = {{0xFF, 0},    {0x43, 0},    {0x47, 0},    {0x48, 0},   {0x49, 0},
                                           {0x44, 0x24}, {0x45, 0x01}, {0x46, 0xFF}, {0x5A, 0x81}};
    EXPECT_EQ(writes, want);
}

TEST_F(FanSourcesTest, ThreeSourcesAndSingleEcSource) {
    EXPECT_EQ(
        Sources({2, ID_MON_CPU_TEMPERATURE, ID_MON_MOTHERBOARD_TEMPERATURE, ID_MON_T_SENSOR_TEMPERATURE, BLOCK_END})
            .status,
        STS_OK);
    EXPECT_EQ(hwm().Reg(10, 0x00) & 0x1F, 0x1C);
    EXPECT_EQ(hwm().Reg(10, 0x1D) & 0x1F, 0x01);
    EXPECT_EQ(hwm().Reg(10, 0x1E) & 0x1F, 0x06);
    EXPECT_EQ(hwm().Reg(10, 0x1F) & 1, 1);
    EXPECT_EQ(Channel(5, 0x44), 0xFF);          // no EC-supplied source
    EXPECT_EQ(Channel(5, 0x5A) & 1, 0);

    // One EC-supplied source on the pump: only source 1 reaches the EC.
    EXPECT_EQ(Sources({3, ID_MON_DIMM_TEMPERATURE, BLOCK_END}).status, STS_OK);
    EXPECT_EQ(hwm().Reg(11, 0x00) & 0x1F, FAN_SOURCE_EC);
    EXPECT_EQ(Channel(6, 0x47), 0xFF);
    EXPECT_EQ(Channel(6, 0x44), 0x17);
    EXPECT_EQ(Channel(6, 0x45), 0xFF);
    EXPECT_EQ(Channel(6, 0x5A) & 1, 1);

    // Four sources are taken as one.
    ClearLogs();
    EXPECT_EQ(Sources({1, ID_MON_MOTHERBOARD_TEMPERATURE, ID_MON_CPU_TEMPERATURE, ID_MON_CPU_TEMPERATURE,
                       ID_MON_CPU_TEMPERATURE, BLOCK_END})
                  .status,
              STS_OK);
    EXPECT_NE(TraceText().find("FanId = 1, Source1 = 0x6030020.\r\n"), std::string::npos);
    EXPECT_EQ(hwm().Reg(1, 0x1F) & 1, 0);
}

TEST_F(FanSourcesTest, UnknownSourceFillsItsSlotWithNone) {
    EXPECT_EQ(Sources({0, 0x12345678, ID_MON_CPU_PACKAGE_TEMPERATURE, BLOCK_END}).status, STS_OK);
    EXPECT_EQ(hwm().Reg(2, 0x00), 0xFF);   // FAN_SOURCE_NONE, bits 7-5 kept
    EXPECT_EQ(hwm().Reg(2, 0x1D) & 0x1F, 0x10);
    EXPECT_EQ(Channel(0, 0x44), 0xFF);
}

TEST_F(FanSourcesTest, TerminatorEndsTheList) {
    EXPECT_EQ(
        Sources({2, ID_MON_MOTHERBOARD_TEMPERATURE, BLOCK_END, ID_MON_CPU_TEMPERATURE, ID_MON_CPU_PACKAGE_TEMPERATURE})
            .status,
        STS_OK);
    EXPECT_NE(TraceText().find("bSourceCnt = 00000002.\r\n"), std::string::npos);
    EXPECT_EQ(hwm().Reg(10, 0x00) & 0x1F, 0x01);
    EXPECT_EQ(hwm().Reg(10, 0x1F) & 1, 0);
    // The end of the block ends it too.
    ClearLogs();
    EXPECT_EQ(Sources({0, ID_MON_MOTHERBOARD_TEMPERATURE}).status, STS_OK);
    EXPECT_NE(TraceText().find("bSourceCnt = 00000002.\r\n"), std::string::npos);
}

TEST_F(FanSourcesTest, RefusedBlocksTouchNoHardware) {
    // Too few words: accepted, nothing done.
    EXPECT_EQ(Sources({0, BLOCK_END}).status, STS_OK);
    EXPECT_EQ(Sources({}).status, STS_BAD_INPUT);   // no block at all
    EXPECT_EQ(Sources({4, ID_MON_CPU_PACKAGE_TEMPERATURE, BLOCK_END}).status, STS_BAD_INPUT);
    EXPECT_TRUE(Untouched());
    EXPECT_EQ(Sources({0x101, ID_MON_CPU_PACKAGE_TEMPERATURE, BLOCK_END}).status,
              STS_OK);   // only the low byte names the fan
    ClearLogs();
    std::vector<u32> endless(256, ID_MON_CPU_PACKAGE_TEMPERATURE);
    endless[0] = 0;
    EXPECT_EQ(Sources(endless).status, STS_BAD_INPUT);
    EXPECT_TRUE(Untouched());
    // 255 words that fill the block exactly are a list (one source is used).
    endless.resize(255);
    EXPECT_EQ(Sources(endless).status, STS_OK);
    EXPECT_NE(TraceText().find("bSourceCnt = 000000FF.\r\n"), std::string::npos);
}

TEST_F(FanSourcesTest, HostTemperaturesGoToEcBankOne) {
    EXPECT_EQ(Get(ID_FAN_GPU_TEMPERATURE).status, STS_FAILED);
    EXPECT_EQ(Set(ID_FAN_GPU_TEMPERATURE, 57, 0).status, STS_OK);   // the action word does not matter
    EXPECT_EQ(ec().Read(1, 0x14), 57);
    ItemRequest r = Get(ID_FAN_GPU_TEMPERATURE);
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(r.value, 57);
    EXPECT_EQ(ec().SelectedBank(), 0);

    EXPECT_EQ(Set(ID_FAN_M2_GEN5_TEMPERATURE, 0x1FF, ACTION_STORE).status, STS_OK);   // the low byte goes to the EC
    EXPECT_EQ(ec().Read(1, 0x16), 0xFF);
    EXPECT_EQ(Get(ID_FAN_M2_GEN5_TEMPERATURE).value, 0x1FF);
    EXPECT_EQ(Set(ID_FAN_DRAM_TEMPERATURE, 40, ACTION_STORE).status, STS_OK);
    EXPECT_EQ(ec().Read(1, 0x15), 40);
}

TEST_F(FanSourcesTest, OtherTemperatureHidesItself) {
    ItemDescriptor before;
    Object(ID_FAN_OTHER_TEMPERATURE)->describe(&before);
    EXPECT_EQ(before.flags, ITEM_SETTING);
    ItemRequest r = Get(ID_FAN_OTHER_TEMPERATURE);
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(r.value, 0);
    ItemDescriptor after;
    Object(ID_FAN_OTHER_TEMPERATURE)->describe(&after);
    EXPECT_EQ(after.flags, ITEM_SETTING | ITEM_INTERNAL);
    EXPECT_EQ(Set(ID_FAN_OTHER_TEMPERATURE, 1, ACTION_STORE).status, STS_UNSUPPORTED);
}

TEST_F(FanSourcesTest, EcFanChannelItemsFindNoChannel) {
    struct Case {
        u32 id;
        u32 blockSizeBack;   // 0: left as given
        bool bankReset;
    };
    const Case cases[] = {
        {ID_FAN_WEIGHTED_CURVE, 0, false}, {ID_FAN_STEP_UP_UNIT, 8, true},   {ID_FAN_STEP_DOWN_UNIT, 8, true},
        {ID_FAN_ENABLE_RPM_MODE, 8, true}, {ID_FAN_RPM_TOLERANCE, 12, true}, {ID_FAN_OFF, 0, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id);
        ClearLogs();
        std::vector<u8> block = Words({0, 3, 100, BLOCK_END, 0});
        ItemRequest r = SetBlock(c.id, block);
        EXPECT_EQ(r.status, STS_FAILED);
        EXPECT_EQ(r.blockSize, c.blockSizeBack ? c.blockSizeBack : 20u);
        // At most the bank reset reaches the EC; no fan-channel register is written.
        auto& accesses = ec().Accesses();
        ASSERT_EQ(accesses.size(), c.bankReset ? 1u : 0u);
        if (c.bankReset) {
            EXPECT_TRUE(accesses[0].write);
            EXPECT_EQ(accesses[0].reg, 0xFF);
            EXPECT_EQ(accesses[0].value, 0);
        }
        EXPECT_TRUE(hwm().Writes().empty() && sio().Writes().empty());

        // A block too short for what the item reads is refused untouched.
        ClearLogs();
        std::vector<u8> shortBlock(3, 0);
        r = SetBlock(c.id, shortBlock);
        EXPECT_EQ(r.status, STS_BAD_INPUT);
        EXPECT_TRUE(Untouched());
    }
    ClearLogs();
    std::vector<u8> eight(8, 0);
    EXPECT_EQ(SetBlock(ID_FAN_RPM_TOLERANCE, eight).status, STS_BAD_INPUT);   // tolerance reads words 1 and 2
    ItemRequest off = Get(ID_FAN_OFF);
    EXPECT_EQ(off.status, STS_OK);
    EXPECT_EQ(off.value, 0x5A5A);   // untouched
    EXPECT_EQ(Get(ID_FAN_WEIGHTED_CURVE).status, STS_UNSUPPORTED);
    EXPECT_EQ(LookupEcFanChannel(0), 0xFF);
    EXPECT_EQ(LookupEcFanChannel(16), 0xFF);
}

}  // namespace

namespace {

TEST_F(FanSourcesTest, FirmwareHoldingTheLockLeavesTheHardwareAlone) {
    board().MutableFaults()["lock.holdForever"] = true;
    // Host temperature: remembered, but the EC is not written and the request is not done.
    EXPECT_EQ(Set(ID_FAN_DRAM_TEMPERATURE, 61, ACTION_STORE).status, STS_FAILED);
    EXPECT_EQ(ec().Read(1, 0x15), 0);
    // The multi-source set programmed nothing, and says so.
    EXPECT_EQ(Sources({0, ID_FAN_GPU_TEMPERATURE, ID_MON_CPU_PACKAGE_TEMPERATURE, BLOCK_END}).status, STS_FAILED);
    EXPECT_EQ(Sources({1, ID_MON_CPU_PACKAGE_TEMPERATURE, BLOCK_END}).status, STS_FAILED);
    EXPECT_EQ(Get(ID_FAN_CPU_PWM_DC).status, STS_FAILED);
    std::vector<u8> block = {1, 1};
    ItemRequest r = SetBlock(ID_FAN_CPU_LOW_SPEED, block);
    EXPECT_EQ(r.status, STS_FAILED);
    EXPECT_EQ(r.blockSize, 18u);
    EXPECT_TRUE(Untouched());

    board().MutableFaults().erase("lock.holdForever");
    ItemRequest g = Get(ID_FAN_DRAM_TEMPERATURE);
    EXPECT_EQ(g.status, STS_OK);
    EXPECT_EQ(g.value, 61);
}

}  // namespace
