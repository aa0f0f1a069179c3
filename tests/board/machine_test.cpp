// The machine core of the virtual board, through the same stand-in functions
// the product imports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "seam/platform.h"
#include "support/board_fixture.h"

namespace {

// A register page that records what reached it.
class RecordingPage : public vboard::MmioDevice {
public:
    // The live register contents. A test can change them behind a mapping's back to tell a
    // snapshot from a view.
    u8 regs[4096] = {};
    // One entry for each MmioWrite call, so the number of entries is the number of separate runs
    // the board sent.
    std::vector<std::pair<u64, std::vector<u8>>> writes;
    // The low 12 bits of the address choose the register, so the page must be claimed on a 4 KiB
    // boundary and an access must end within it.
    void MmioRead(u64 address, u8* out, u32 length) override { std::memcpy(out, regs + (address & 0xFFF), length); }
    void MmioWrite(u64 address, const u8* data, u32 length) override {
        writes.push_back({address, std::vector<u8>(data, data + length)});
        std::memcpy(regs + (address & 0xFFF), data, length);
    }
};

// A port device whose answers depend only on the port and not on the access size, which leaves any
// narrowing to the board. It keeps all writes in order but only the registers of the latest one.
class Ports : public vboard::PortDevice {
public:
    std::vector<std::pair<u16, u32>> outs;
    vboard::Registers lastRegs;
    u32 PortRead(u16 port, u8) override { return port == 0x300 ? 0x5A : 0x12345678; }
    void PortWrite(u16 port, u32 value, u8, const vboard::Registers& regs) override {
        outs.push_back({port, value});
        lastRegs = regs;
    }
};

class MachineTest : public BoardTest {};

TEST_F(MachineTest, PortsReachTheirDevicesAndUnclaimedPortsFloat) {
    Ports dev;
    // Claims two ports, 0x300 and 0x301.
    board().ClaimPorts(0x300, 2, &dev);
    u32 v = 0;
    EXPECT_EQ(GetPortVal(0x300, &v, 1), 1);
    EXPECT_EQ(v, 0x5Au);
    GetPortVal(0x301, &v, 4);
    EXPECT_EQ(v, 0x12345678u);
    GetPortVal(0x3F0, &v, 1);
    // An unclaimed port reads as all ones in the width asked for.
    EXPECT_EQ(v, 0xFFu);
    SetPortVal(0x301, 0xAB, 1);
    // A value that could not come from the port write itself, so finding it in the device proves
    // that the caller's registers travelled along.
    PioxRegisters regs{{0, 0, 0, 0, 0xCAFE0000, 0, 0}};
    SetPortValReg(0x300, 0x99, 1, regs);
    ASSERT_EQ(dev.outs.size(), 2u);
    EXPECT_EQ(dev.outs[1], (std::pair<u16, u32>{0x300, 0x99}));
    EXPECT_EQ(dev.lastRegs.word[4], 0xCAFE0000u);
    EXPECT_EQ(GetPortVal(0x300, &v, 3), 0);   // only sizes 1, 2 and 4
}

TEST_F(MachineTest, MappedRegisterPageHandsBackOnlyChangedRuns) {
    RecordingPage page;
    page.regs[0x10] = 0x11;
    board().ClaimMmio(0xFED80000, 0x1000, &page);
    Handle h = nullptr;
    auto* p = static_cast<u8*>(MapPhysToLin(0xFED80000, 4096, &h));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0x10], 0x11);
    page.regs[0x10] = 0x22;   // the snapshot stays what the mapping showed
    EXPECT_EQ(p[0x10], 0x11);
    p[0x374] = 0x80;
    p[0x375] = 0x01;
    p[0x20] = 0x00;            // unchanged byte: not a write
    EXPECT_TRUE(page.writes.empty());
    EXPECT_EQ(UnmapPhysicalMemory(h, p), 1);
    // The two neighbouring bytes arrive as one write. Changes are found against the snapshot, not
    // the live registers: otherwise offset 0x10, which the device has since moved to 0x22, would
    // be overwritten with the old 0x11.
    ASSERT_EQ(page.writes.size(), 1u);
    EXPECT_EQ(page.writes[0].first, 0xFED80374u);
    EXPECT_EQ(page.writes[0].second, (std::vector<u8>{0x80, 0x01}));
    EXPECT_EQ(UnmapPhysicalMemory(h, p), 0);   // a handle is released once
}

TEST_F(MachineTest, RamMappingsShareMemoryAndUnbackedAddressesFail) {
    Handle a = nullptr, b = nullptr;
    auto* p = static_cast<u32*>(MapPhysToLin(0xE0000, 16, &a));
    auto* q = static_cast<u32*>(MapPhysToLin(0xE0000, 16, &b));
    ASSERT_TRUE(p && q);
    *p = 0xDEADBEEF;
    // Unlike a register page, RAM is mapped directly: a store through one mapping shows in the
    // other at once, before either is released.
    EXPECT_EQ(*q, 0xDEADBEEFu);
    UnmapPhysicalMemory(a, p);
    UnmapPhysicalMemory(b, q);
    Handle c = nullptr;
    EXPECT_EQ(MapPhysToLin(0x00200000, 16, &c), nullptr);   // nothing there
}

TEST_F(MachineTest, AllocationsAreContiguousZeroedAndFaultable) {
    Handle h = nullptr;
    PhysAddr a = AllocatePhysMemory(0x20000, &h);
    ASSERT_NE(a, 0u);
    Handle m = nullptr;
    // One mapping over the whole 128 KiB reaches both the first and the last byte, so the block
    // has to be contiguous.
    auto* p = static_cast<u8*>(MapPhysToLin(a, 0x20000, &m));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[0x1FFFF], 0);
    UnmapPhysicalMemory(m, p);
    EXPECT_EQ(FreePhysMemory(h), 1);
    // The faults stay set for the rest of the test, so they come after the calls that must
    // succeed.
    board().MutableFaults()["memory.allocFails"] = true;
    EXPECT_EQ(AllocatePhysMemory(128, &h), 0u);
    board().MutableFaults()["memory.mapFails"] = true;
    // 0xE0000 is ordinary RAM that can be mapped, so the null result comes from the fault alone.
    EXPECT_EQ(MapPhysToLin(0xE0000, 16, &m), nullptr);
}

TEST_F(MachineTest, ClockAdvancesWithSleepAndPortAccess) {
    u32 t0 = GetTickCount();
    Sleep(1500);
    // An exact difference is possible because the board has its own clock, which Sleep moves
    // forward by the time asked for.
    EXPECT_EQ(GetTickCount() - t0, 1500u);
    u64 us = board().NowUs();
    u32 v;
    for (int i = 0; i < 1000; ++i) GetPortVal(0x80, &v, 1);
    // Each port access costs one microsecond, so 1000 reads add 1000.
    EXPECT_EQ(board().NowUs() - us, 1000u);
}

TEST_F(MachineTest, AffinityIsPerThreadWithinTheLogicalProcessors) {
    Handle t = GetCurrentThread();
    // One bit for each logical processor: 8 of them would give 0xFF.
    uintptr_t all = (uintptr_t(1) << board().LogicalProcessors()) - 1;
    // The call returns the previous mask, which starts out as all processors. Mask 0x4 has only
    // bit 2 set, hence processor 2.
    EXPECT_EQ(SetThreadAffinityMask(t, 0x4), all);
    EXPECT_EQ(board().CurrentProcessor(), 2u);
    EXPECT_EQ(SetThreadAffinityMask(t, uintptr_t(1) << board().LogicalProcessors()), 0u);   // no such processor
    // The previous mask is still 0x4, so the refused call above changed nothing.
    EXPECT_EQ(SetThreadAffinityMask(t, 0x1), 0x4u);
}

TEST_F(MachineTest, SmiCommandPortRunsTheHandlerBeforeTheWriteReturns) {
    u32 seen = 0;
    // Packs the command into the top byte and the register word below it: 0x99 and 0x1234 give
    // 0x99001234. One comparison then covers both.
    board().AddSmiHandler(0x99, [&](u8 command, const vboard::Registers& regs) { seen = command << 24 | regs.word[4]; });
    PioxRegisters regs{{0, 0, 0, 0, 0x1234, 0, 0}};
    SetPortValReg(0xB2, 0x99, 1, regs);
    EXPECT_EQ(seen, 0x99001234u);
    ASSERT_EQ(board().SmiLog().size(), 1u);
    EXPECT_EQ(board().SmiLog()[0].command, 0x99);
}

TEST_F(MachineTest, FirmwareTableServiceFollowsTheProfile) {
    Handle k = LoadLibraryA("kernel32.dll");
    ASSERT_NE(k, nullptr);
    // A service is installed under both profiles, so only the profile can make the lookup fail the
    // second time.
    board().SetFirmwareTableService([](u32, u32, void*, u32) { return 0u; });
    EXPECT_NE(GetProcAddress(k, "GetSystemFirmwareTable"), nullptr);
    BootWith({{"os", {{"getSystemFirmwareTable", false}}}});
    // BootWith brings up a new board, so the service has to be installed again.
    board().SetFirmwareTableService([](u32, u32, void*, u32) { return 0u; });
    EXPECT_EQ(GetProcAddress(k, "GetSystemFirmwareTable"), nullptr);
    EXPECT_EQ(GetProcAddress(k, "NoSuchFunction"), nullptr);
}

TEST(BoardState, ChangesSurviveANewOpenOfTheDirectory) {
    auto dir = std::filesystem::temp_directory_path() / ("vboard-state-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    vboard::Machine& m = vboard::Open(dir.string());
    m.MutableFaults()["ec1.dead"] = true;
    // The fault is set straight in the map, so Touch marks the state as changed before Save.
    m.Touch();
    vboard::Save();
    vboard::Machine& again = vboard::Open(dir.string());
    EXPECT_TRUE(again.Fault("ec1.dead"));
    std::filesystem::remove_all(dir);
}

// A fault name made at run time (a controller's own) must be one of the
// catalogue: a device that names another fails when it is built, not silently.
TEST(FaultCatalogue, NamesMadeAtRunTimeAreCheckedAgainstIt) {
    EXPECT_EQ(vboard::FaultName::Of("ec2.busy").Name(), "ec2.busy");
    EXPECT_THROW(vboard::FaultName::Of("ec3.busy"), std::logic_error);
    const vboard::FaultInfo* dropWrite = vboard::FindFault("flash.dropWrite");
    ASSERT_NE(dropWrite, nullptr);
    EXPECT_EQ(vboard::FaultValueProblem(*dropWrite, 0x1B80028), "");
    EXPECT_NE(vboard::FaultValueProblem(*dropWrite, true), "");
    EXPECT_EQ(vboard::FindFault("flash.dropwrite"), nullptr);
}

}  // namespace
