// The embedded-controller mailbox against the board's two controllers.
#include "devices/ec.h"
#include "hw/ec.h"
#include "support/board_fixture.h"
#include "support/stream_matchers.h"

using namespace tweaklink;

namespace {

using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Matches;

class EcTest : public BoardTest {
protected:
    vboard::EmbeddedController& ec1() { return *vboard::Ec1(board()); }
    vboard::EmbeddedController& ec2() { return *vboard::Ec2(board()); }

    std::vector<vboard::CallRecord> Traffic() { return PortTraffic(board().CallLog()); }
    // Every byte written to the controller must follow a status read that
    // showed the input buffer free (bits 1 and 2 clear).
    void ExpectEachWriteAfterInputFree(u16 statusPort) {
        std::vector<vboard::CallRecord> t = Traffic();
        for (std::size_t i = 0; i < t.size(); ++i) {
            if (t[i].kind != "out") continue;
            ASSERT_GT(i, 0u);
            EXPECT_THAT(t[i - 1], PortReadClearing(statusPort, 0x06)) << "byte " << i << " written while busy";
        }
    }
};

TEST_F(EcTest, ReadSendsCommandThenRegisterAndReturnsTheAnswer) {
    ec1().Write(0, 0x41, 0x5A);
    board().SetCallLog(true);
    EXPECT_EQ(EcRead(0x41), 0x5A);
    EXPECT_THAT(Calls("out"), ElementsAre(PortWrite(0x66, 0x90), PortWrite(0x62, 0x41)));
    // Output full before the data read.
    EXPECT_THAT(Last(2, Traffic()), ElementsAre(PortReadSetting(0x66, 0x01), PortRead(0x62, 0x5A)));
}

TEST_F(EcTest, BankedWriteReachesTheSelectedBankAndEachByteWaitsForTheInputBuffer) {
    board().MutableFaults()["ec1.slow"] = 7;   // the controller takes 7 µs per byte
    board().SetCallLog(true);
    EcWrite(0xFF, 2);
    EcWrite(0x10, 0x33);
    EcWrite(0xFF, 0);
    EXPECT_THAT(Calls("out"), ElementsAre(PortWrite(0x66, 0x91), PortWrite(0x62, 0xFF), PortWrite(0x62, 0x02),
                                          PortWrite(0x66, 0x91), PortWrite(0x62, 0x10), PortWrite(0x62, 0x33),
                                          PortWrite(0x66, 0x91), PortWrite(0x62, 0xFF), PortWrite(0x62, 0x00)));
    ExpectEachWriteAfterInputFree(0x66);
    EXPECT_EQ(ec1().Read(2, 0x10), 0x33);
    EXPECT_EQ(ec1().Read(0, 0x10), 0x00);
    EXPECT_EQ(ec1().SelectedBank(), 0);
}

TEST_F(EcTest, SecondControllerUsesItsOwnPorts) {
    ec2().Write(0, 0x20, 0x77);
    board().SetCallLog(true);
    EXPECT_EQ(Ec2Read(0x20), 0x77);
    Ec2Write(0x21, 0x05);
    EXPECT_THAT(Calls("out"), ElementsAre(PortWrite(0x6C, 0x90), PortWrite(0x68, 0x20), PortWrite(0x6C, 0x91),
                                          PortWrite(0x68, 0x21), PortWrite(0x68, 0x05)));
    EXPECT_THAT(Traffic(), Each(AnyOf(PortIo(0x68), PortIo(0x6C))));
    EXPECT_EQ(ec2().Read(0, 0x21), 0x05);
    EXPECT_EQ(ec1().Read(0, 0x21), 0x00);
}

TEST_F(EcTest, StatusBitTwoAloneCountsAsBusy) {
    board().MutableFaults()["ec1.busy"] = 30;   // bit 2 stays set 30 µs after each byte
    ec1().Write(0, 0x41, 0x99);
    board().SetCallLog(true);
    EXPECT_EQ(EcRead(0x41), 0x99);
    ExpectEachWriteAfterInputFree(0x66);
    EXPECT_THAT(Traffic(), Contains(PortRead(0x66, 0x04)));
}

TEST_F(EcTest, HooksGiveRegistersBehaviour) {
    int writes = 0;
    ec1().OnRead(2, 0x30, 0x31, [](u8 bank, u8 reg, u8 stored) { return static_cast<u8>(bank + reg + stored); });
    ec1().OnWrite(2, 0x40, 0x40, [&](u8, u8, u8 value) { writes += value; });
    ec1().Write(2, 0x31, 1);
    EcWrite(0xFF, 2);
    EXPECT_EQ(EcRead(0x30), 0x32);
    EXPECT_EQ(EcRead(0x31), 0x34);
    EcWrite(0x40, 5);
    EcWrite(0xFF, 0);
    EXPECT_EQ(EcRead(0x30), 0x00);   // bank 0 has no hook
    EXPECT_EQ(writes, 5);
    ASSERT_FALSE(ec1().Accesses().empty());
    auto last = ec1().Accesses().back();
    EXPECT_EQ(last.write, false);
    EXPECT_EQ(last.reg, 0x30);
}

// A controller that needs several polls (100 µs each) to take each byte and
// to answer, or that stays busy (bit 2 alone) as long after each byte: no
// byte is written before a status read has shown bits 1 and 2 clear, and the
// data port is read only after a status read has shown the answer there. The
// controller puts its answer in the data port only when it raises
// output-full; until then the port still holds the previous answer (0x11).
TEST_F(EcTest, SlowOrBusyControllerIsWaitedForOnEveryByte) {
    for (const char* fault : {"ec1.slow", "ec1.busy"}) {
        SCOPED_TRACE(fault);
        board().MutableFaults() = nlohmann::json::object();
        ec1().Write(0, 0x40, 0x11);
        ec1().Write(0, 0x41, 0x99);
        ASSERT_EQ(EcRead(0x40), 0x11);
        board().MutableFaults()[fault] = 500;
        board().ClearCallLog();
        board().SetCallLog(true);
        EXPECT_EQ(EcRead(0x41), 0x99);
        EcWrite(0x42, 0x5A);
        board().SetCallLog(false);
        ExpectEachWriteAfterInputFree(0x66);
        std::vector<vboard::CallRecord> t = Traffic();
        int notReady = 0;
        for (std::size_t i = 0; i < t.size(); ++i) {
            if (Matches(AnyOf(PortReadSetting(0x66, 0x02), PortReadSetting(0x66, 0x04)))(t[i])) ++notReady;
            if (!Matches(PortRead(0x62))(t[i])) continue;
            ASSERT_GT(i, 0u);
            EXPECT_THAT(t[i - 1], PortReadSetting(0x66, 0x01)) << "data port read before output-full";
        }
        EXPECT_GE(notReady, 5 * 5);   // five bytes, each not taken for several polls
        EXPECT_EQ(ec1().Read(0, 0x42), 0x5A);
    }
}

// The tick count wraps to 0 every 2^32 ms. A wait that starts in the last
// seconds before the wrap still gives a slow controller its full 4000 ms
// (time is measured from the wait's start), and neither cuts the read short
// nor runs on past its timeout across the wrap.
TEST_F(EcTest, WaitsAcrossTheTickCountWrapKeepTheirTimeout) {
    ec1().Write(0, 0x40, 0x11);
    ec1().Write(0, 0x41, 0x99);
    ASSERT_EQ(EcRead(0x40), 0x11);
    for (u32 beforeWrapMs : {1000u, 3u}) {
        SCOPED_TRACE(beforeWrapMs);
        board().MutableFaults() = nlohmann::json::object();
        const u32 now = GetTickCount();
        board().Advance(u64(0xFFFFFFFFu - now - beforeWrapMs + 1) * 1000);
        ASSERT_EQ(GetTickCount(), 0u - beforeWrapMs);
        board().MutableFaults()["ec1.slow"] = 5000;   // 5 ms for each byte and the answer
        EXPECT_EQ(EcRead(0x41), 0x99);
        EXPECT_EQ(EcRead(0x40), 0x11);
        board().MutableFaults()["ec1.dead"] = true;
        const u32 before = GetTickCount();
        EcRead(0x41);
        const u32 elapsed = GetTickCount() - before;
        EXPECT_GE(elapsed, 4 * 4000u);
        EXPECT_LE(elapsed, 5 * (4000u + 10u));
    }
}

// Outside a host request nothing is remembered between waits: a controller
// that never takes a byte makes every wait of the sequence run into its
// 4000 ms timeout on the tick count, ten for a read and a write (the read's
// first wait finds the input buffer still empty), and the read still answers
// a byte.
TEST_F(EcTest, DeadControllerOutsideARequestWaitsOutEveryWaitOfTheSequence) {
    board().MutableFaults()["ec1.dead"] = true;
    const u32 before = GetTickCount();
    EcRead(0x41);
    EcWrite(0x41, 1);
    const u32 elapsed = GetTickCount() - before;
    constexpr u32 POLL_MS = 10;   // one status poll of a stuck controller
    EXPECT_GE(elapsed, 10 * 4000u);
    EXPECT_LE(elapsed, 10 * (4000u + POLL_MS) + 1);
    EXPECT_TRUE(ec1().Accesses().empty());
}

}  // namespace
