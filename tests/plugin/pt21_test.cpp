// The chipset temperature through the PCIe path and the sensor window.
#include "board_fixture.h"
#include "devices/pci.h"
#include "devices/pt21.h"
#include "nvram/variable_store.h"
#include "hw/pt21.h"
#include "trace_lines.h"

using namespace tweaklink;

namespace {

using nlohmann::json;

// Tests set up the simulated chip or a firmware field, call ReadPt21Temperature with a route
// number, and check the Celsius value. The optional bool tells a real answer apart from a read
// that failed, since both can return 0.
class Pt21Test : public BoardTest {
protected:
    vboard::Pt21& chip() { return *board().Get<vboard::Pt21>(vboard::Pt21::NAME); }
    // Overwrites part of the firmware variable that the read consults: offset 0, width 4 says
    // whether there is a sensor, offset 8, width 1 names a route's device.
    void SetField(u32 offset, u32 width, u32 value) {
        vboard::VariablesOf(board())->WriteField(vboard::Guid::Parse("4034591C-48EA-4CDC-864F-E7CB61CFD0F2"),
                                                 vboard::ToUtf16("Pt21TempPcdItem"), offset, width, value);
    }
};

TEST_F(Pt21Test, ConversionTable) {
    struct Case {
        u8 raw;
        u8 celsius;
    } cases[] = {{86, 0}, {93, 5}, {90, 2}, {197, 100}, {202, 105}, {121, 30}, {122, 30}, {192, 95}, {196, 99}};
    // Runs each row through the bare conversion and through a full chip read. The scale is not one
    // to one: raw 121 and 122 both give 30.
    for (const Case& c : cases) {
        EXPECT_EQ(Pt21RawToCelsius(c.raw), c.celsius) << int(c.raw);
        chip().SetRaw(c.raw);
        EXPECT_EQ(ReadPt21Temperature(1), c.celsius) << int(c.raw);
    }
}

TEST_F(Pt21Test, LowReadingsAreRetriedOnceThenAnswerZero) {
    // Both values lie below 86, the raw reading that converts to 0 in the table above.
    for (u8 raw : {0, 85}) {
        chip().SetRaw(raw);
        bool answered = false;
        EXPECT_EQ(ReadPt21Temperature(1, &answered), 0) << int(raw);
        EXPECT_TRUE(answered) << "the chip gave its reading";
    }
}

TEST_F(Pt21Test, SensorAddressIsWrittenLowByteFirst) {
    board().SetCallLog(true);
    chip().SetRaw(127);
    EXPECT_EQ(ReadPt21Temperature(1), 35);
    EXPECT_EQ(chip().Show()["chips"][0]["address"], "0x01E520");
    // One byte at a time, each once the chip is idle again (it drops a byte
    // written while busy), in one attempt.
    vboard::Pt21::AddressWrites expected = {{0x3000, 0x20}, {0x3001, 0xE5}, {0x3002, 0x01}};
    // Comparing the whole list also fails on a repeated attempt, which would add three more
    // entries.
    EXPECT_EQ(chip().TakenAddressBytes(), expected);
}

TEST_F(Pt21Test, RoutesReachTheirOwnChip) {
    // Different temperatures on the two chips make a mixed-up route visible.
    chip().SetCelsius(30, 0);
    chip().SetCelsius(40, 1);
    EXPECT_EQ(ReadPt21Temperature(1), 30);
    EXPECT_EQ(ReadPt21Temperature(2), 40);
    SetField(8, 1, 15);  // 15 stands for device 8
    EXPECT_EQ(ReadPt21Temperature(0), 40);
    SetField(8, 1, 9);   // nothing behind device 9
    // Starts as true, so the false below must have been written by the call.
    bool answered = true;
    EXPECT_EQ(ReadPt21Temperature(2, &answered), 0);
    EXPECT_FALSE(answered) << "no chipset on that route";
}

TEST_F(Pt21Test, SecondRouteChecksTheSwitchIdentifier) {
    chip().SetCelsius(40, 1);
    board().MutableFaults()["pt21.wrongId"] = true;
    EXPECT_EQ(ReadPt21Temperature(2), 0);
    // The fault is still set here, so the first route must work without the identifier that the
    // second one checks.
    chip().SetCelsius(30, 0);
    EXPECT_EQ(ReadPt21Temperature(1), 30);
}

TEST_F(Pt21Test, AbsentChipsetAndEmptyWindow) {
    SetField(0, 4, 0);
    bool answered = true;
    EXPECT_EQ(ReadPt21Temperature(1, &answered), 0);
    EXPECT_FALSE(answered) << "the firmware says there is no chipset sensor";
    // Puts the sensor back first; otherwise the read would end at the firmware field and not reach
    // the empty window.
    SetField(0, 4, 1);
    board().MutableFaults()["pt21.emptyWindow"] = true;
    EXPECT_EQ(ReadPt21Temperature(1, &answered), PT21_NO_DEVICE);
    EXPECT_TRUE(answered) << "an empty window answers the missing-sensor value";
}

TEST_F(Pt21Test, BusyChipTimesOutOnTheVirtualClock) {
    board().MutableFaults()["pt21.busy"] = true;
    u64 before = board().NowUs();
    bool answered = true;
    EXPECT_EQ(ReadPt21Temperature(1, &answered), 0);
    EXPECT_FALSE(answered) << "a chip that stayed busy gave no reading";
    u64 waited = board().NowUs() - before;
    // Called directly, the read waits out both attempts at about 1 s each.
    EXPECT_GE(waited, 2000000u);  // one bounded wait per attempt
    EXPECT_LT(waited, 2300000u);
    EXPECT_TRUE(Traced("Pt21 sensor window busy TIMEOUT!!\n"));
}

TEST_F(Pt21Test, NoWindowBaseWritesNothingToMemory) {
    auto& pci = *board().Get<vboard::PciConfig>(vboard::PciConfig::NAME);
    const auto& path = chip().Topology();
    // With a window base of 0, window offset 0x3000 would be physical address 0x3000, so address
    // bytes sent anyway would land in memory there.
    pci.SetConfig32(path.b2, 12, 0, 0x20, 0);
    bool answered = true;
    EXPECT_EQ(ReadPt21Temperature(1, &answered), 0);
    EXPECT_FALSE(answered) << "no window to read";
    // Filled with ones, so the zeros checked below must come from ReadPhys.
    u8 bytes[3] = {1, 1, 1};
    ASSERT_TRUE(board().ReadPhys(0x3000, bytes, 3));
    // The OR is 0 just when all three bytes are 0; a stray sensor address would leave 0x20 | 0xE5
    // | 0x01 = 0xE5.
    EXPECT_EQ(bytes[0] | bytes[1] | bytes[2], 0);
}

}  // namespace
