// The chipset and processor models of the virtual board, driven through the
// machine's bus as any agent would.
#include "board_fixture.h"
#include "devices/fch.h"
#include "devices/hwm.h"
#include "devices/pci.h"
#include "devices/processor.h"
#include "devices/pt21.h"
#include "devices/smbus.h"
#include "devices/smu.h"
#include "devices/superio.h"
#include "firmware/acpi_tables.h"

namespace {

using namespace vboard;

// Drives the chipset and processor models with physical memory and port accesses, then checks what
// the bus gives back or what the model object itself recorded. The one-argument Phys32 reads and
// the two-argument one writes, both as 32-bit words. Several devices sit behind an index and data
// register pair, so the tests write the index first and the data second. Get fetches a model from
// the current board when a test needs to hook it or look at its state.
class ChipsetDevicesTest : public BoardTest {
protected:
    u32 Phys32(u64 address) {
        u32 v = 0;
        EXPECT_TRUE(board().ReadPhys(address, &v, 4));
        return v;
    }
    void Phys32(u64 address, u32 value) { EXPECT_TRUE(board().WritePhys(address, &value, 4)); }
    u8 In(u16 port) { return static_cast<u8>(board().PortRead(port, 1)); }
    void Out(u16 port, u8 value) { board().PortWrite(port, value, 1); }
};

TEST_F(ChipsetDevicesTest, PciFunctionsAndTheSmnPair) {
    EXPECT_EQ(Phys32(0xE0000000), 0x14D81022u);          // root complex
    // The bus number starts at bit 20 of the address, so bus 7 is at 0xE0700000. An absent
    // function reads as all ones.
    EXPECT_EQ(Phys32(0xE0000000 | 7u << 20), 0xFFFFFFFFu);  // nothing on bus 7
    // 0xB8 chooses the SMN address and 0xBC carries the data for it, so this write has to come
    // first.
    Phys32(0xE00000B8, 0x03B10998);
    Phys32(0xE00000BC, 0x1234);
    auto& pci = *board().Get<PciConfig>(PciConfig::NAME);
    EXPECT_EQ(pci.SmnIndex(), 0x03B10998u);
    EXPECT_EQ(Phys32(0xE00000BC), 0x1234u);
    // A mapping that changes one byte of the data word writes the whole word.
    Mapping* m = board().Map(0xE0000000, 4096);
    ASSERT_NE(m, nullptr);
    // 0x1234 lies in memory as 34 12 00 00 from 0xBC on. Offset 0xBD is therefore its second byte,
    // and changing 0x12 to 0x56 gives 0x5634.
    m->linear[0xBD] = 0x56;
    board().Unmap(m);
    EXPECT_EQ(Phys32(0xE00000BC), 0x5634u);
}

TEST_F(ChipsetDevicesTest, SmuAnswersThroughItsMailboxAndAcceptsNewMessages) {
    auto& smu = *board().Get<Smu>(Smu::NAME);
    // The handler gets the argument words in place: it reads word 0 and leaves its answer in word
    // 1, which the caller finds 4 bytes higher, at 0x03B1099C.
    smu.AddMessageHandler(0, 0x30, [](Smu::Arguments& a) {
        a[1] = a[0] + 1;
        return SMU_RESPONSE_OK;
    });
    // Both helpers set the index again on each access, because the pair has one index and the
    // previous access left it elsewhere.
    auto smn = [&](u32 address, u32 value) {
        Phys32(0xE00000B8, address);
        Phys32(0xE00000BC, value);
    };
    auto smnRead = [&](u32 address) {
        Phys32(0xE00000B8, address);
        return Phys32(0xE00000BC);
    };
    // The argument must be in place before the message number is written, since that write runs
    // the handler.
    smn(0x03B10998, 41);
    smn(0x03B10528, 0x30);  // type 4: mailbox-0 message register
    EXPECT_EQ(smnRead(0x03B10578), SMU_RESPONSE_OK);
    EXPECT_EQ(smnRead(0x03B1099C), 42u);
    EXPECT_EQ(smnRead(0x03B10528), 0u);  // a doorbell, not a store
    // Clearing the response first shows that the next value belongs to the second message and is
    // not left over.
    smn(0x03B10578, 0);
    smn(0x03B10528, 0x31);
    EXPECT_EQ(smnRead(0x03B10578), 0xFEu);  // not understood
    // The message without a handler is recorded too, so there are two requests.
    ASSERT_EQ(smu.Requests().size(), 2u);
    EXPECT_EQ(smu.Requests()[0].in[0], 41u);
}

TEST_F(ChipsetDevicesTest, SmbusHostRunsOneTransferAtATime) {
    auto& hosts = *board().Get<SmbusHosts>(SmbusHosts::NAME);
    Out(0x0B08, 0x10);
    EXPECT_EQ(In(0x0B08) & 0x10, 0x10);
    // 0x93 is the 7-bit address 0x49 with the read bit set. The write to 0x0B02 comes last because
    // it starts the transfer with the registers as they stand.
    Out(0x0B03, 0x29);
    Out(0x0B04, 0x93);
    Out(0x0B02, 0x48);
    EXPECT_EQ(In(0x0B00) & 0x01, 0x01);  // busy at first
    u8 status = 0;
    // Polls until one of bits 1 to 4 reports an end. The limit of 100 makes a stuck host fail the
    // test instead of hanging it.
    for (int i = 0; i < 100 && !(status & 0x1E); ++i) status = In(0x0B00);
    EXPECT_EQ(status, 0x02);
    EXPECT_EQ(In(0x0B05), 0x10);  // PMIC vendor register
    // Status bits are cleared by writing ones to them.
    Out(0x0B00, 0xFF);
    EXPECT_EQ(In(0x0B00), 0x00);
    Out(0x0B08, 0x20);
    EXPECT_EQ(In(0x0B08) & 0x10, 0x00);
    ASSERT_EQ(hosts.Transfers().size(), 1u);
    EXPECT_TRUE(hosts.Transfers()[0].acknowledged);
}

TEST_F(ChipsetDevicesTest, KillEndsAHungTransferAsFailed) {
    // The fault must be set before the transfer starts. This test uses the second host, whose
    // registers begin at 0x0B20.
    board().MutableFaults()["smbus.1.hang"] = true;
    Out(0x0B24, 0x4D);
    Out(0x0B22, 0x48);
    board().Sleep(10);
    EXPECT_EQ(In(0x0B20) & 0x01, 0x01);
    Out(0x0B22, 0x02);
    // The exact value shows that the busy bit has gone as well as that the failure bit is set.
    EXPECT_EQ(In(0x0B20), 0x10);
}

// The chipset sensor takes one address byte at a time: a byte written before
// the busy bit of the previous one has cleared is lost.
TEST_F(ChipsetDevicesTest, ChipsetSensorTakesAddressBytesOnlyWhenIdle) {
    auto& chip = *board().Get<Pt21>(Pt21::NAME);
    const u64 base = chip.WindowBase();
    chip.SetRaw(127);
    auto put = [&](u32 offset, u8 value) { EXPECT_TRUE(board().WritePhys(base + offset, &value, 1)); };
    auto get = [&](u32 offset) {
        u8 value = 0;
        EXPECT_TRUE(board().ReadPhys(base + offset, &value, 1));
        return value;
    };
    put(0x3000, 0x20);
    EXPECT_EQ(get(0x3009) & 0x80, 0x80);
    put(0x3001, 0xE5);   // still busy: dropped
    board().Advance(10);
    EXPECT_EQ(get(0x3009) & 0x80, 0);
    EXPECT_EQ(chip.Show()["chips"][0]["address"], "0x000020");
    for (u32 i = 1; i < 3; ++i) {
        put(0x3000 + i, i == 1 ? 0xE5 : 0x01);
        board().Advance(10);
    }
    EXPECT_EQ(chip.Show()["chips"][0]["address"], "0x01E520");
    EXPECT_EQ(get(0x3008), 127);
}

TEST_F(ChipsetDevicesTest, SuperIoStateSurvivesSaveAndLoad) {
    auto& sio = *board().Get<SuperIo>(SuperIo::NAME);
    sio.SetReg(0x09, 0xE5, 0x3C);
    sio.SetPinInput(35, false);
    json state;
    board().SaveState(state);
    json profile = board().Profile();  // copied: the old board goes away
    Machine& fresh = Boot(profile);
    fresh.LoadState(state);
    // The model is fetched again because the earlier reference belonged to the board that Boot
    // replaced.
    auto& again = *fresh.Get<SuperIo>(SuperIo::NAME);
    EXPECT_EQ(again.Reg(0x09, 0xE5), 0x3C);
    EXPECT_FALSE(again.PinLevel(35));
    EXPECT_TRUE(again.PinLevel(36));
}

TEST_F(ChipsetDevicesTest, MonitorBankRegisterSelectsTheBank) {
    auto& hwm = *board().Get<HardwareMonitor>(HardwareMonitor::NAME);
    int hooked = 0;
    hwm.AddHook(3, 0x20, [](u8) { return u8(0x77); }, [&](u8 v) { hooked = v; });
    Out(0x295, 0x4E);
    // Register 0x4E holds the bank number, here 3, and stays in force for the accesses that
    // follow.
    Out(0x296, 0x83);
    Out(0x295, 0x20);
    EXPECT_EQ(In(0x296), 0x77);
    Out(0x296, 0x12);
    EXPECT_EQ(hooked, 0x12);
    // The hook changes what a bus read returns, not what is stored: the register holds the 0x12
    // just written although the port read gave 0x77.
    EXPECT_EQ(hwm.Reg(3, 0x20), 0x12);
    EXPECT_EQ(hwm.Reg(0, 0x20), 0x00);
    Out(0x0A10, 0x99);  // the window is read-only
    EXPECT_NE(In(0x0A10), 0x99);
}

TEST_F(ChipsetDevicesTest, ProcessorModelChangesCpuidAndProfile) {
    auto& cpu = *board().Get<Processor>(Processor::NAME);
    cpu.SetModel(*FindProcessorModel("f1am40"));
    u32 r[4];
    board().Cpuid(0x80000001, 0, r);
    EXPECT_EQ(r[0], 0x00B40F40u);
    EXPECT_EQ(board().Profile()["processor"]["model"], "f1am40");
    u64 msr = 0;
    EXPECT_TRUE(board().ReadMsr(0xC0010064, msr));
    // Only the low 12 bits are compared; 940 is 0x3AC.
    EXPECT_EQ(msr & 0xFFF, 940u);
    EXPECT_FALSE(board().ReadMsr(0xC0010065, msr));
}

TEST_F(ChipsetDevicesTest, FanModeWordsAndClockLatch) {
    auto& fch = *board().Get<Fch>(Fch::NAME);
    fch.SetFanModeWords(0x4, 0x3);
    EXPECT_EQ(Phys32(0xFEC40000), 0x4u);
    EXPECT_EQ(Phys32(0xFEC40004), 0x3u);
    Phys32(0xFED80E10, 4u << 4);
    EXPECT_EQ(fch.BclkFrequency(), 1000000u);  // not latched yet
    // The new setting needs two writes in this order: bit 25 alone, then bit 25 together with bit
    // 30.
    Phys32(0xFED80E40, 1u << 25);
    Phys32(0xFED80E40, 1u << 25 | 1u << 30);
    EXPECT_EQ(fch.BclkFrequency(), 960000u);
    EXPECT_EQ(Phys32(0xFED80E40), 0u);  // the latch bits clear themselves
}

// A host that runs for days (the service samples every second) does not grow
// the records the board keeps of what it saw: the trace lines, the SMN writes
// and the lock signals keep their most recent entries.
TEST_F(ChipsetDevicesTest, RecordsOfALongRunningHostStayBounded) {
    constexpr u32 N = 140000;   // more than twice what the records keep
    auto& pci = *board().Get<PciConfig>(PciConfig::NAME);
    auto& acpi = *AcpiOf(board());
    for (u32 i = 0; i < N; ++i) {
        board().DebugOutput("a trace line\r\n");
        Phys32(0xE00000BC, i);   // an SMN data write
        Out(0x800, 0x20);        // the PM1 status write that clears GBL_STS
    }
    struct Row {
        const char* record;
        size_t size;
    } rows[] = {{"trace lines", board().DebugLines().size()},
                {"SMN writes", pci.SmnLog().size()},
                {"lock signals", acpi.Signals().size()}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.record);
        EXPECT_GE(r.size, 65536u);
        EXPECT_LT(r.size, 2 * 65536u);
    }
    EXPECT_EQ(pci.SmnLog().back().value, N - 1) << "the most recent write is kept";
}

}  // namespace
