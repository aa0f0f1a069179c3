// Group 06: the registered readings, their constructors' descriptor changes
// and the conversions of port, EC, chipset, fan-count and voltage readings.
#include "cooling_fixture.h"
#include "items/monitor_items.h"

using namespace tweaklink;

namespace {

// A temperature id no item and no sensor row has.
constexpr u32 NOT_AN_ITEM_TEMPERATURE = 0x06030099;

class MonitorTest : public CoolingTest {
protected:
    // Call this before Build, because the CPU temperature item takes its limits from this byte
    // while it is being constructed. A failed ASSERT here only leaves the helper; the calling test
    // runs on.
    void SetLimit(u8 celsius) {
        ASSERT_TRUE(vars().WriteField(PlatformGuid(), vboard::ToUtf16("CpuTempMaxLimit"), 0, 1, celsius));
    }
};

TEST_F(MonitorTest, ChainRegistersTheTwentyReadings) {
    Build(MONITOR_CHAIN);
    auto built = Built();
    ASSERT_EQ(built.size(), 20u);
    // The order is part of the check, and the fixed indexes further down rely on it: built[8] is
    // the CPU fan and built[18] the VDDIO reading. The ASSERT on 20 keeps the loop from running
    // past this array, so the number and the list have to change together.
    const u32 ids[] = {ID_MON_GROUP_HEADER,
                       ID_MON_CPU_TEMPERATURE,
                       ID_MON_CPU_PACKAGE_TEMPERATURE,
                       ID_MON_MOTHERBOARD_TEMPERATURE,
                       ID_MON_VRM_TEMPERATURE,
                       ID_MON_CHIPSET_TEMPERATURE,
                       ID_MON_T_SENSOR_TEMPERATURE,
                       ID_MON_DIMM_TEMPERATURE,
                       ID_MON_CPU_FAN,
                       ID_MON_CHASSIS_FAN,
                       ID_MON_EXTRA_FLOW_FAN,
                       ID_MON_AIO_PUMP,
                       ID_MON_VRM_HS_FAN,
                       ID_MON_CPU_CORE_VOLTAGE,
                       ID_MON_CPU_SOC_VOLTAGE,
                       ID_MON_12V,
                       ID_MON_5V,
                       ID_MON_3V3,
                       ID_MON_VDDIO_MC_VOLTAGE,
                       ID_MON_MISC_VOLTAGE};
    for (size_t i = 0; i < built.size(); ++i) {
        EXPECT_EQ(built[i].id, ids[i]) << i;
        EXPECT_EQ(built[i].flags, i == 0 ? ITEM_HIDDEN : ITEM_SENSOR) << i;
    }
    EXPECT_EQ(built[0].defaultValue, 3);
    EXPECT_STREQ(built[18].name, "CPU VDDIO / MC Voltage");
    // The default board: CPU limit 85 °C, the CPU and chassis fans with a 200 rpm floor.
    EXPECT_EQ(built[1].defaultValue, 850);
    // The high limit lies 30 degrees above the firmware limit, in tenths: (85 + 30) * 10 = 1150.
    EXPECT_EQ(built[1].highLimit, 1150);
    EXPECT_EQ(built[1].count, 501u);
    EXPECT_EQ(built[8].minimum, 200u);
    EXPECT_EQ(built[9].minimum, 200u);
    EXPECT_EQ(built[10].minimum, 0u);
    EXPECT_EQ(built[12].minimum, 200u);
    // A reading takes no value, so a set is turned down even with the store action.
    EXPECT_EQ(Set(ID_MON_CPU_TEMPERATURE, 1, ACTION_STORE).status, STS_UNSUPPORTED);
}

TEST_F(MonitorTest, DefaultBoardReadsPlausibleValues) {
    Build(MONITOR_CHAIN);
    struct Expect {
        u32 id;
        i32 low, high;
    };
    // Both bounds are inclusive. Temperatures are in tenths of a degree, fans in rpm and voltages
    // in millivolts, so a lost scale factor fails here: a CPU at 45 instead of 450 falls below
    // 400.
    const Expect expect[] = {
        {ID_MON_CPU_TEMPERATURE, 400, 500},
        {ID_MON_CPU_PACKAGE_TEMPERATURE, 400, 550},
        {ID_MON_MOTHERBOARD_TEMPERATURE, 250, 450},
        {ID_MON_VRM_TEMPERATURE, 300, 700},
        {ID_MON_CHIPSET_TEMPERATURE, 300, 700},
        {ID_MON_T_SENSOR_TEMPERATURE, 200, 450},
        {ID_MON_DIMM_TEMPERATURE, 250, 500},
        {ID_MON_CPU_FAN, 1000, 1400},
        {ID_MON_CHASSIS_FAN, 900, 1400},
        {ID_MON_EXTRA_FLOW_FAN, 900, 1400},
        {ID_MON_AIO_PUMP, 1500, 3500},
        {ID_MON_VRM_HS_FAN, 1500, 5000},
        {ID_MON_CPU_CORE_VOLTAGE, 900, 1400},
        {ID_MON_CPU_SOC_VOLTAGE, 900, 1300},
        {ID_MON_12V, 12000, 12300},
        {ID_MON_5V, 4900, 5100},
        {ID_MON_3V3, 3200, 3400},
        {ID_MON_VDDIO_MC_VOLTAGE, 1000, 1300},
        {ID_MON_MISC_VOLTAGE, 500, 1399},
    };
    for (auto& e : expect) {
        ItemRequest r = Get(e.id);
        EXPECT_EQ(r.status, STS_OK) << std::hex << e.id;
        EXPECT_GE(r.value, e.low) << std::hex << e.id;
        EXPECT_LE(r.value, e.high) << std::hex << e.id;
    }
    // This is the value raw 127 converts to in VoltageConversions; one raw step less would already
    // give 12076.
    EXPECT_EQ(Get(ID_MON_12V).value, 12172);
}

TEST_F(MonitorTest, CpuLimitsFollowTheFirmwareLimit) {
    SetLimit(95);
    Build(MONITOR_CHAIN);
    ItemDescriptor d;
    Object(ID_MON_CPU_TEMPERATURE)->describe(&d);
    EXPECT_EQ(d.defaultValue, 950);
    EXPECT_EQ(d.highLimit, 1250);
    // One step for each tenth of a degree from the minimum to the default, both ends included: 950
    // - 350 + 1 = 601. At the default board's limit of 85 the same sum gives 501.
    EXPECT_EQ(d.count, 601u);
    EXPECT_EQ(d.minimum, 350u);
    Object(ID_MON_CPU_PACKAGE_TEMPERATURE)->describe(&d);   // only "CPU" follows the limit
    EXPECT_EQ(d.defaultValue, 1500);
}

TEST_F(MonitorTest, FanFloorsAndTheMissingChassisFan) {
    // The floor codes sit 48 bytes apart, one for each fan, and must be written before Build. The
    // expected floors fit (code + 1) * 100 rpm, so 3 gives 400 and 9 gives 1000, except that code
    // 0 means no floor.
    SetSetupByte("VornAeriSetupData", 7, 3);
    SetSetupByte("VornAeriSetupData", 55, 0);
    SetSetupByte("VornAeriSetupData", 103, 9);
    SetSetupByte("VornAeriSetupData", 151, 1);
    // This marks the chassis fan as missing. Its item is still registered and keeps ITEM_SENSOR;
    // ITEM_HIDDEN is added to it. A floor of 0 alone does not hide a fan, as the extra flow fan on
    // the default board shows.
    SetSetupByte("VornHwmDeviceStatus", 16, 2);
    Build(MONITOR_CHAIN);
    struct Expect {
        u32 id;
        u32 minimum;
        u32 flags;
    };
    const Expect expect[] = {
        {ID_MON_CPU_FAN, 400, ITEM_SENSOR},         {ID_MON_CHASSIS_FAN, 0, ITEM_SENSOR | ITEM_HIDDEN},
        {ID_MON_EXTRA_FLOW_FAN, 1000, ITEM_SENSOR}, {ID_MON_AIO_PUMP, 200, ITEM_SENSOR},
        {ID_MON_VRM_HS_FAN, 200, ITEM_SENSOR},
    };
    for (auto& e : expect) {
        ItemDescriptor d;
        Object(e.id)->describe(&d);
        EXPECT_EQ(d.minimum, e.minimum) << std::hex << e.id;
        EXPECT_EQ(d.flags, e.flags) << std::hex << e.id;
    }
}

TEST_F(MonitorTest, PortTemperatures) {
    Build(MONITOR_CHAIN);
    struct Case {
        u8 raw;
        i32 value;
    };
    // The raw byte is a signed number of degrees, so 0xF6 is -10 and gives -100. The codes 0xC1 to
    // 0xC7 stand for a missing sensor and give -3000, while their neighbours 0xC0 (-64) and 0xC8
    // (-56) still convert as ordinary temperatures.
    const Case cases[] = {{0x2D, 450}, {0xF6, -100}, {0xC4, -3000}, {0xC1, -3000}, {0xC7, -3000},
                          {0xC0, -640}, {0xC8, -560}, {0x00, 0},    {0x7F, 1270}};
    for (auto& c : cases) {
        // The CPU and T sensor readings come from different registers but share one conversion, so
        // each raw byte goes to both.
        hwm().SetWindow(0x71, c.raw);
        hwm().SetWindow(0x15, c.raw);
        EXPECT_EQ(Get(ID_MON_CPU_TEMPERATURE).value, c.value) << int(c.raw);
        EXPECT_EQ(Get(ID_MON_T_SENSOR_TEMPERATURE).value, c.value) << int(c.raw);
    }
}

TEST_F(MonitorTest, EcTemperatures) {
    Build(MONITOR_CHAIN);
    struct Case {
        u8 raw;
        i32 value;
    };
    // Signed degrees again, but with other missing-sensor codes than the port readings. 0xCE is
    // -50 and still valid, 0xCD is one degree lower and gives -3000, and so does 0xD8 although -40
    // lies inside the valid range.
    const Case cases[] = {{0xD8, -3000}, {0xCD, -3000}, {0xCE, -500}, {0x30, 480}, {0xFF, -10}};
    for (auto& c : cases) {
        ec().Write(0, 0x33, c.raw);
        ec().Write(1, 0x07, c.raw);
        EXPECT_EQ(Get(ID_MON_VRM_TEMPERATURE).value, c.value) << int(c.raw);
        EXPECT_EQ(Get(ID_MON_DIMM_TEMPERATURE).value, c.value) << int(c.raw);
    }
    // The thermal inputs are enabled, the reading's bank selected and bank 0 restored.
    ec().Write(0, 0x41, 0x10);
    // The write to 0x41 above is setup; clearing the log after it leaves only the accesses of the
    // reading itself.
    ec().ClearAccesses();
    Get(ID_MON_DIMM_TEMPERATURE);
    std::vector<std::tuple<bool, u8, u8>> seen;
    // Read values are replaced by 0, so the comparison covers the order of accesses and the bytes
    // written, not what the registers held.
    for (auto& a : ec().Accesses()) seen.emplace_back(a.write, a.reg, a.write ? a.value : 0);
    std::vector<std::tuple<bool, u8, u8>> want = {{true, 0xFF, 0}, {false, 0x41, 0}, {true, 0x41, 0x9F},
                                                  {true, 0xFF, 1}, {false, 0x07, 0}, {true, 0xFF, 0}};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(ec().SelectedBank(), 0);
}

TEST_F(MonitorTest, ChipsetTemperature) {
    Build(MONITOR_CHAIN);
    pt21().SetRaw(127);   // 35 °C
    EXPECT_EQ(Get(ID_MON_CHIPSET_TEMPERATURE).value, 350);
    ASSERT_TRUE(vars().WriteField(PlatformGuid(), vboard::ToUtf16("Pt21TempPcdItem"), 0, 4, 0));
    // The firmware says there is no chipset sensor: no reading, not 0 °C.
    ItemRequest r = Get(ID_MON_CHIPSET_TEMPERATURE);
    EXPECT_EQ(r.status, STS_FAILED);
    // The number the request came with is left alone, so a failed reading cannot pass for a
    // temperature.
    EXPECT_EQ(r.value, 0x5A5A);
    // A window that reads all ones has no device behind it: the missing-sensor value.
    ASSERT_TRUE(vars().WriteField(PlatformGuid(), vboard::ToUtf16("Pt21TempPcdItem"), 0, 4, 1));
    board().MutableFaults()["pt21.emptyWindow"] = true;
    r = Get(ID_MON_CHIPSET_TEMPERATURE);
    // Here the status is OK, so a caller recognises the missing sensor by the value and not by the
    // status.
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(r.value, -3000);
}

TEST_F(MonitorTest, FanCounts) {
    Build(MONITOR_CHAIN);
    struct Case {
        u8 high, low;
        i32 rpm;
    };
    // The two bytes form one count, high byte first: 0x04 and 0xB0 give 0x04B0 = 1200. Counts
    // below 165 read as a standing fan, hence the pair 0xA4 (164, gives 0) and 0xA5 (165, kept).
    const Case cases[] = {{0x00, 0xA4, 0}, {0x00, 0xA5, 165}, {0x04, 0xB0, 1200}, {0x1C, 0x20, 7200}};
    for (auto& c : cases) {
        hwm().SetWindow(0x44, c.high);
        hwm().SetWindow(0x45, c.low);
        EXPECT_EQ(Get(ID_MON_EXTRA_FLOW_FAN).value, c.rpm) << int(c.high) << "/" << int(c.low);
    }
    // The VRM heatsink fan is EC fan channel 16.
    ecFan().SetFanRpm(16, 2345);
    // A different speed on channel 0 exposes a reading that fails to select channel 16.
    ecFan().SetFanRpm(0, 999);
    ec().ClearAccesses();
    EXPECT_EQ(Get(ID_MON_VRM_HS_FAN).value, 2345);
    // This look at the channel register is the test's own and does not appear in the access log
    // compared below.
    EXPECT_EQ(ec().Read(0, 0x43), 16);
    // Bank 0 is selected again before each byte of the count.
    std::vector<std::tuple<bool, u8, u8>> seen;
    for (auto& a : ec().Accesses()) seen.emplace_back(a.write, a.reg, a.write ? a.value : 0);
    std::vector<std::tuple<bool, u8, u8>> want = {{true, 0xFF, 0}, {true, 0x43, 16}, {true, 0xFF, 0},
                                                  {false, 0x57, 0}, {true, 0xFF, 0},  {false, 0x58, 0}};
    EXPECT_EQ(seen, want);
    // A low count from the EC is also reported as 0, not as 100 rpm.
    ecFan().SetFanRpm(16, 100);
    EXPECT_EQ(Get(ID_MON_VRM_HS_FAN).value, 0);
}

TEST_F(MonitorTest, VoltageConversions) {
    Build(MONITOR_CHAIN);
    struct Case {
        u32 id;
        u8 reg, raw;
        i32 mv;
    };
    // One raw step is 8 mV on the 12V, 5V, core and SOC inputs and 16 mV on the other three: 206 *
    // 16 = 3296. The 12V and 5V inputs are then scaled up for their divider, so 125 * 8 = 1000 mV
    // becomes 5020.
    const Case cases[] = {
        {ID_MON_12V, 0x04, 127, 12172},   // 1016 mV through 10980/1000, rounded up
        {ID_MON_12V, 0x04, 126, 12076},
        {ID_MON_5V, 0x01, 125, 5020},
        {ID_MON_3V3, 0x03, 206, 3296},
        {ID_MON_VDDIO_MC_VOLTAGE, 0x0A, 69, 1104},
        {ID_MON_MISC_VOLTAGE, 0x0B, 56, 896},
        {ID_MON_CPU_CORE_VOLTAGE, 0x00, 138, 1104},
        {ID_MON_CPU_SOC_VOLTAGE, 0x67, 131, 1048},
        {ID_MON_12V, 0x04, 0, 0},
    };
    for (auto& c : cases) {
        hwm().SetWindow(c.reg, c.raw);
        EXPECT_EQ(Get(c.id).value, c.mv) << std::hex << c.id << std::dec << " raw " << int(c.raw);
    }
}

TEST_F(MonitorTest, SensorTableRows) {
    EXPECT_EQ(std::size(SensorTable), 37u);
    const SensorEntry* twelve = FindSensor(ID_MON_12V);
    ASSERT_NE(twelve, nullptr);
    // The divider multiplies by (r1 + r2) / r2, here 11.98. Raw 127 is 1016 mV, and 1016 * 11.98 =
    // 12171.68 is reported as 12172.
    EXPECT_EQ(twelve->r1, 10980u);
    EXPECT_EQ(twelve->r2, 1000u);
    EXPECT_EQ(twelve->displayMaximum, 13200u);
    EXPECT_EQ(FindSensor(ID_MON_CHIPSET_TEMPERATURE)->kind, SENSOR_SRC_PT21);
    EXPECT_EQ(FindSensor(ID_MON_VRM_HS_FAN)->kind, SENSOR_SRC_EC);
    // An id without a row gives null, so a caller has to check the result before using it.
    EXPECT_EQ(FindSensor(NOT_AN_ITEM_TEMPERATURE), nullptr);
    EXPECT_EQ(FindSensor(SENSOR_UNUSED), nullptr);   // free rows are never an item's
}

}  // namespace

namespace {

TEST_F(MonitorTest, NoReadingWithoutTheLock) {
    Build(MONITOR_CHAIN);
    board().MutableFaults()["lock.holdForever"] = true;
    ec().ClearAccesses();
    // The ids cover a port temperature, an EC temperature, an EC fan and a port voltage, so both
    // ways to the hardware are tried.
    for (u32 id : {ID_MON_CPU_TEMPERATURE, ID_MON_VRM_TEMPERATURE, ID_MON_VRM_HS_FAN, ID_MON_12V})
        EXPECT_EQ(Get(id).status, STS_FAILED) << std::hex << id;
    // The lock has to be taken before the first EC access. Even a bank select without it would
    // show up here.
    EXPECT_TRUE(ec().Accesses().empty());
}

}  // namespace
