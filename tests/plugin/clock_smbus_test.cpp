// Clock generator, SMBus transfers and CMOS bytes on the virtual board.
#include <cstring>

#include "board_fixture.h"
#include "devices/cmos.h"
#include "devices/fch.h"
#include "devices/smbus.h"
#include "hw/clock_gen.h"
#include "hw/cmos.h"
#include "hw/smbus.h"
#include "hw/driver.h"

using namespace tweaklink;

namespace {

using nlohmann::json;

// Checks base clock programming, SMBus transfers and CMOS reads by calling the product code on a
// virtual board and comparing what the board's devices recorded. A test boots or adjusts the
// board, makes the call, then looks at register writes, port writes or transfers, often as an
// exact ordered list, so the order of hardware accesses is part of what is checked. Tests that
// inspect port writes switch the call log on first, and faults are set before the call they
// disturb.
constexpr u32 FREQ = 0xFED80E10;

// Code 4 with fraction 0x1000 and low 0 packs to 0x02000040. The default low of 3 makes a booted
// register start with low bits set, so expected words built with low 0 show that SetBclk clears
// them.
u32 FrequencyWord(u32 code, u32 fraction, u32 low = 3) { return fraction << 13 | code << 4 | low; }

class ClockTest : public BoardTest {
protected:
    void BootAt(u32 code, u32 fraction) {
        char reg[16];
        std::snprintf(reg, sizeof reg, "0x%08X", FREQ);
        BootWith({{"fch", {{"registers", {{reg, FrequencyWord(code, fraction)}}}}}});
    }
    vboard::Fch& fch() { return *board().Get<vboard::Fch>(vboard::Fch::NAME); }
};

TEST_F(ClockTest, ReadsWholeMegahertzCodeAndFraction) {
    // Frequencies are in units of 100 Hz. Code bit 2 takes 4 MHz away while the other bits add
    // their value: 23 is 16+4+3, so 100+16-4+3 = 115 MHz. The fraction counts 65536ths of a MHz
    // and the result is cut, not rounded: 0xFFFF on code 3 gives 1039999.
    struct Case {
        u32 code, fraction, expected;
    } cases[] = {
        {0, 0, 1000000}, {4, 0x8000, 965000}, {4, 0x1000, 960625}, {7, 0, 990000},
        {8, 0, 1080000}, {23, 0, 1150000},    {3, 0xFFFF, 1039999},
    };
    for (const Case& c : cases) {
        BootAt(c.code, c.fraction);
        EXPECT_EQ(GetBclk(), c.expected) << c.code << "/" << c.fraction;
    }
}

TEST_F(ClockTest, ProgramsCodeAndFractionThenLatches) {
    struct Case {
        u32 frequency, code, fraction;
    } cases[] = {{1000000, 0, 0}, {960625, 4, 0x1000}, {1195000, 19, 0x8000}, {1040000, 12, 0}};
    for (const Case& c : cases) {
        BootAt(9, 0x2000);  // 109.125 MHz, a frequency none of the cases has
        SetBclk(c.frequency);
        EXPECT_EQ(fch().Reg(FREQ), FrequencyWord(c.code, c.fraction, 0)) << c.frequency;
        EXPECT_EQ(fch().BclkLatches(), 1u);
        EXPECT_EQ(fch().BclkFrequency(), c.frequency);
        EXPECT_EQ(GetBclk(), c.frequency);
    }
}

TEST_F(ClockTest, WriteOrderClearsControlThenCodeFractionAndBothLatchBits) {
    BootAt(9, 0x2000);
    SetBclk(960625);
    // Code and fraction change in separate writes, each keeping the other field: 9/0x2000,
    // 4/0x2000, then 4/0x1000. Bit 25 is written alone before bit 30 joins it, and the comparison
    // fails if a write is added, dropped or moved.
    std::vector<std::pair<u64, u32>> expected = {
        {0xFED80E08, 0},
        {FREQ, FrequencyWord(9, 0x2000, 0)},
        {FREQ, FrequencyWord(4, 0x2000, 0)},
        {FREQ, FrequencyWord(4, 0x1000, 0)},
        {0xFED80E40, 1u << 25},
        {0xFED80E40, 1u << 25 | 1u << 30},
    };
    EXPECT_EQ(fch().Writes(), expected);
}

TEST_F(ClockTest, OutOfRangeOrUnchangedFrequencyWritesNothing) {
    // 1000000 is programmed when the clock runs at 109.125 MHz, as above, so here it is skipped
    // for matching the current clock; the other two are refused for their range.
    for (u32 f : {1200000u, 950000u, 1000000u}) {
        SetBclk(f);
        EXPECT_TRUE(fch().Writes().empty()) << f;
    }
}

class SmbusTest : public BoardTest {
protected:
    vboard::SmbusHosts& hosts() { return *board().Get<vboard::SmbusHosts>(vboard::SmbusHosts::NAME); }
    vboard::SmbusRegisterFile& target(unsigned controller, u8 address) {
        return *hosts().TargetAs<vboard::SmbusRegisterFile>(controller, address);
    }
    // Writes the product made to a set of ports, in order.
    std::vector<std::pair<u64, u64>> Outs(std::initializer_list<u16> ports) {
        std::vector<std::pair<u64, u64>> out;
        // The outer loop follows the calls, so the result keeps their order whatever the order of
        // the port list; a port listed twice would be counted twice.
        for (auto& c : Calls("out"))
            for (u16 p : ports)
                if (c.address == p) out.push_back({c.address, c.value});
        return out;
    }
};

TEST_F(SmbusTest, WriteByteSequenceOnTheWire) {
    board().SetCallLog(true);
    EXPECT_EQ(SmbusWriteByte(0, 0x92, 0x25, 0x5A), 0u);
    // 0x48 is protocol 0x08 with start bit 0x40, so register, address and data must already be in
    // place when it is written.
    std::vector<std::pair<u64, u64>> expected = {{0x0B03, 0x25}, {0x0B04, 0x92}, {0x0B05, 0x5A},
                                                 {0x0B02, 0x08}, {0x0B02, 0x48}, {0x0B02, 0x00}};
    EXPECT_EQ(Outs({0x0B02, 0x0B03, 0x0B04, 0x0B05}), expected);
    EXPECT_EQ(target(0, 0x92).Reg(0x25), 0x5A);
    // Semaphore claimed first and released last.
    auto sem = Outs({0x0B08});
    ASSERT_GE(sem.size(), 2u);
    EXPECT_EQ(sem.front().second & 0x10, 0x10u);
    EXPECT_EQ(sem.back().second & 0x20, 0x20u);
    ASSERT_EQ(hosts().Transfers().size(), 1u);
    EXPECT_EQ(hosts().Transfers()[0].protocol, 0x08);
    EXPECT_FALSE(hosts().Transfers()[0].pec);
}

TEST_F(SmbusTest, ReadByteAndWordDataReturnTheDeviceBytes) {
    target(0, 0x96).SetReg(0x21, 0x7A);
    target(0, 0x96).SetReg(0x22, 0x3C);
    EXPECT_EQ(SmbusReadByte(0, 0x96, 0x21), 0x7Au);
    // The caller passes the write address 0x96; the transfer itself sets bit 0 for a read.
    EXPECT_EQ(hosts().Transfers().back().address, 0x97);
    u8 word[2] = {};
    EXPECT_EQ(SmbusTransfer(0, 0x96, SMBUS_READ_WORD_DATA, 0x21, word), 0u);
    EXPECT_EQ(word[0], 0x7A);
    EXPECT_EQ(word[1], 0x3C);
    u8 out[2] = {0x11, 0x22};
    EXPECT_EQ(SmbusTransfer(0, 0x96, SMBUS_WRITE_WORD_DATA, 0x30, out), 0u);
    EXPECT_EQ(target(0, 0x96).Reg(0x30), 0x11);
    EXPECT_EQ(target(0, 0x96).Reg(0x31), 0x22);
    EXPECT_EQ(hosts().Transfers().back().protocol, 0x0C);
}

TEST_F(SmbusTest, RequestLayerRefusesOtherKindsAndEmptyCounts) {
    u8 byte = 0;
    EXPECT_EQ(SmbusTransfer(0, 0x92, 8, 0x21, &byte), EFI_INVALID_PARAMETER);
    EXPECT_EQ(SmbusTransfer(0, 0x92, 3, 0x21, &byte), EFI_INVALID_PARAMETER);
    EXPECT_EQ(SmbusHostTransfer(SMBUS_BASE_0, 0x93, 0x21, SMBUS_PROTOCOL_BYTE_DATA, false, 0, &byte),
              EFI_INVALID_PARAMETER);
    EXPECT_TRUE(hosts().Transfers().empty());
}

TEST_F(SmbusTest, AbsentOrSilentDeviceReadsAsDeviceError) {
    BootWith({{"smbus", {{"pmics", {0x92, 0x90}}}}});
    EXPECT_EQ(SmbusReadByte(0, 0x92, 0x29), 0x10u);   // present: vendor register
    // Failure is told by the top bit, which no data byte can set, so callers can test the result
    // for a negative signed value.
    EXPECT_EQ(SmbusReadByte(0, 0x96, 0x29), 0x80000000u);
    EXPECT_EQ(SmbusWriteByte(0, 0x94, 0x21, 1), EFI_DEVICE_ERROR);
    board().MutableFaults()["smbus.0.nack"] = 0x90;
    EXPECT_EQ(SmbusWriteByte(0, 0x90, 0x21, 1), EFI_DEVICE_ERROR);
    EXPECT_EQ(SmbusWriteByte(0, 0x92, 0x21, 1), 0u);
    EXPECT_EQ(static_cast<i32>(SmbusReadByte(0, 0x90, 0x29)) < 0, true);
}

TEST_F(SmbusTest, HostThatNeverFinishesGivesUpAfterThePollLimit) {
    board().MutableFaults()["smbus.0.hang"] = true;
    // Time is read from the board's virtual clock; the bound below comes to 262144 microseconds.
    u64 before = board().NowUs();
    EXPECT_EQ(SmbusWriteByte(0, 0x92, 0x21, 1), EFI_DEVICE_ERROR);
    // 0x20000 polls of one delay read and one status read each.
    EXPECT_GE(board().NowUs() - before, 2u * 0x20000u);
}

// A transfer that never ended leaves the host busy. The next transfer clears
// the status 101 times, kills the stuck one through the control register,
// finds the host idle in its second round and then goes through.
TEST_F(SmbusTest, HostLeftBusyIsKilledBeforeTheNextTransfer) {
    board().MutableFaults()["smbus.0.hang"] = true;
    EXPECT_EQ(SmbusWriteByte(0, 0x92, 0x21, 1), EFI_DEVICE_ERROR);
    board().MutableFaults().erase("smbus.0.hang");
    board().SetCallLog(true);
    EXPECT_EQ(SmbusWriteByte(0, 0x92, 0x21, 0x55), 0u);
    EXPECT_EQ(target(0, 0x92).Reg(0x21), 0x55);

    std::vector<std::pair<u64, u64>> expected(101, {0x0B00, 0xFF});
    expected.push_back({0x0B02, 0x02});   // the kill
    expected.push_back({0x0B00, 0xFF});   // second round: no longer busy
    expected.push_back({0x0B00, 0xFF});   // the status of the killed transfer cleared
    expected.push_back({0x0B03, 0x21});
    auto outs = Outs({0x0B00, 0x0B02, 0x0B03});
    ASSERT_GE(outs.size(), expected.size());
    outs.resize(expected.size());
    EXPECT_EQ(outs, expected);
}

// A host whose slave part is stuck stays busy through three rounds of
// clearing and killing; the transfer then clears the slave status the same
// way, resets the slave with 2, finds it idle in its second round and goes
// through.
TEST_F(SmbusTest, StuckSlaveIsResetAfterThreeRoundsOfHostClearing) {
    hosts().StickSlave(0);
    board().SetCallLog(true);
    EXPECT_EQ(SmbusWriteByte(0, 0x92, 0x21, 0x55), 0u);
    EXPECT_EQ(target(0, 0x92).Reg(0x21), 0x55);

    std::vector<std::pair<u64, u64>> expected;
    for (int round = 0; round < 3; ++round) {
        expected.insert(expected.end(), 101, {0x0B00, 0xFF});
        expected.push_back({0x0B02, 0x02});
    }
    expected.insert(expected.end(), 101, {0x0B01, 0x3F});
    expected.push_back({0x0B01, 0x02});   // the slave reset
    expected.push_back({0x0B01, 0x3F});   // second round: no longer busy
    expected.push_back({0x0B00, 0xFF});
    expected.push_back({0x0B03, 0x21});
    auto outs = Outs({0x0B00, 0x0B01, 0x0B02, 0x0B03});
    ASSERT_GE(outs.size(), expected.size());
    outs.resize(expected.size());
    EXPECT_EQ(outs, expected);
}

TEST_F(SmbusTest, SemaphoreNeverGrantedDoesNotStopTheTransfer) {
    board().MutableFaults()["smbus.0.semaphoreDenied"] = true;
    board().SetCallLog(true);
    EXPECT_EQ(SmbusWriteByte(0, 0x92, 0x21, 0x55), 0u);
    EXPECT_EQ(target(0, 0x92).Reg(0x21), 0x55);
    // 100 claims, and no host clearing (no 0xFF written to host status before the command).
    EXPECT_EQ(Outs({0x0B08}).size(), 101u);
}

TEST_F(SmbusTest, ControllerOneSwitchesItsPinsBeforeStarting) {
    auto& fch = *board().Get<vboard::Fch>(vboard::Fch::NAME);
    std::vector<std::pair<size_t, std::string>> events;
    // The hook stores the log length at the moment of the write, which is the index the next port
    // access will get; this puts register writes and port accesses on one time line.
    fch.Hook(0xFED80300, nullptr, [&](u32 v) { events.push_back({board().CallLog().size(), "300=" + std::to_string(v)}); });
    fch.Hook(0xFED802A8, nullptr, [&](u32 v) { events.push_back({board().CallLog().size(), "2A8=" + std::to_string(v)}); });
    board().SetCallLog(true);
    EXPECT_EQ(SmbusReadByte(1, 0x26, 1), u32{target(1, 0x26).Reg(1)});   // whatever the regulator holds

    auto& log = board().CallLog();
    size_t protocol = 0, start = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].kind != "out" || log[i].address != 0x0B22) continue;
        // Index 0 doubles as "not found", which holds because the semaphore claim is logged
        // earlier.
        if (log[i].value == 0x08 && !protocol) protocol = i;
        if (log[i].value == 0x48) start = i;
    }
    ASSERT_TRUE(protocol && start > protocol);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].second, "300=65536");  // bit 16 set before the protocol byte
    EXPECT_LE(events[0].first, protocol);  // the register write lands before the next port access
    EXPECT_EQ(events[1].second, "2A8=0");      // bits 27-26 cleared after it
    EXPECT_GT(events[1].first, protocol);
    EXPECT_LT(events[1].first, start);
    size_t pinA = 0, pinB = 0;
    for (size_t i = protocol; i < start; ++i) {
        if (log[i].kind == "out" && log[i].address == 0x0B29) pinA = i;
        if (log[i].kind == "out" && log[i].address == 0x0B35) pinB = i;
    }
    EXPECT_TRUE(pinA && pinB && pinA < pinB);
    EXPECT_EQ(log[pinA].value & 0x01, 0u);
    EXPECT_EQ(log[pinB].value & 0x02, 0u);
}

TEST_F(SmbusTest, ControllerZeroLeavesTheFchPinsAlone) {
    auto& fch = *board().Get<vboard::Fch>(vboard::Fch::NAME);
    EXPECT_EQ(SmbusReadByte(0, 0x26, 1), 0u);
    EXPECT_TRUE(fch.Writes().empty());
}

TEST_F(SmbusTest, BlockReadOnControllerOneWithPacketErrorChecking) {
    auto& reg = target(1, 0x26);
    for (u8 i = 0; i < 4; ++i) reg.SetReg(static_cast<u8>(0x10 + i), static_cast<u8>(0xA0 + i));
    u8 data[4] = {};
    board().SetCallLog(true);
    EXPECT_EQ(SmbusHostTransfer(SMBUS_BASE_1, 0x27, 0x10, SMBUS_PROTOCOL_BLOCK, true, 4, data), 0u);
    EXPECT_EQ(data[0], 0xA0);
    EXPECT_EQ(data[3], 0xA3);
    EXPECT_TRUE(hosts().Transfers().back().pec);
    // Packet error checking: bit 0 of the auxiliary control, bits 7 and 5 of
    // the protocol byte, before and with the start bit.
    EXPECT_EQ(hosts().HostRegister(1, 0x0D) & 0x01, 0x01);
    auto control = Outs({0x0B22});
    ASSERT_GE(control.size(), 2u);
    EXPECT_EQ(control[0].second, 0xB4u);
    EXPECT_EQ(control[1].second, 0xF4u);
    auto& fch = *board().Get<vboard::Fch>(vboard::Fch::NAME);
    // The block path hands the pins back: bit 16 cleared, bits 27-26 = 01.
    EXPECT_EQ(fch.Reg(0xFED80300) & (1u << 16), 0u);
    EXPECT_EQ(fch.Reg(0xFED802A8) & (3u << 26), 1u << 26);
}

TEST_F(SmbusTest, BlockWriteSendsCountAndBytes) {
    u8 data[3] = {1, 2, 3};
    EXPECT_EQ(SmbusHostTransfer(SMBUS_BASE_0, 0x26, 0x40, SMBUS_PROTOCOL_BLOCK, false, 3, data), 0u);
    // The count byte is not stored as data: register 0x40 holds the first data byte, 1, not 3.
    EXPECT_EQ(target(0, 0x26).Reg(0x40), 1);
    EXPECT_EQ(target(0, 0x26).Reg(0x42), 3);
}

TEST_F(SmbusTest, CmosReadUsesIndexAndDataPorts) {
    board().Get<vboard::Cmos>("cmos")->SetByte(0x75, 0x5C);
    board().SetCallLog(true);
    EXPECT_EQ(CmosRead(0x75), 0x5C);
    auto outs = Calls("out");
    ASSERT_FALSE(outs.empty());
    EXPECT_EQ(outs.back().address, 0x70u);
    // Bit 7 of the index port is not part of the CMOS index on a PC, so it is masked before
    // comparing.
    EXPECT_EQ(outs.back().value & 0x7F, 0x75u);
}

}  // namespace
