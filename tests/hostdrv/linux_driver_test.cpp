// The Linux hardware driver on this machine, with its system calls replaced
// by a recording fake and its kernel files by a folder of the test's own:
// the board guard (no call at all on a foreign board), the mapping rule
// (tables cached, device registers with O_SYNC), the pool, the MSR file of
// the running processor, the port fallback and the firmware tables.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_access.h"

namespace fs = std::filesystem;

namespace {

struct Call {
    std::string what;
    std::string path;
    int flags = 0;
    long long offset = 0;
};
std::vector<Call> calls;
std::vector<std::string> openPaths;  // by fake fd - 100
std::vector<unsigned char> memory(64 * 1024);
bool ioplGranted = false;

int FakeOpen(const char* path, int flags) {
    calls.push_back({"open", path, flags, 0});
    openPaths.push_back(path);
    return 100 + static_cast<int>(openPaths.size()) - 1;
}
int FakeClose(int) { return 0; }
ssize_t FakePread(int fd, void* buffer, size_t size, off_t offset) {
    calls.push_back({"pread", openPaths.at(fd - 100), 0, static_cast<long long>(offset)});
    std::memset(buffer, 0x5A, size);
    return static_cast<ssize_t>(size);
}
ssize_t FakePwrite(int fd, const void*, size_t size, off_t offset) {
    calls.push_back({"pwrite", openPaths.at(fd - 100), 0, static_cast<long long>(offset)});
    return static_cast<ssize_t>(size);
}
void* FakeMmap(void*, size_t length, int, int, int fd, off_t offset) {
    calls.push_back({"mmap", openPaths.at(fd - 100), 0, static_cast<long long>(offset)});
    return length <= memory.size() ? memory.data() : MAP_FAILED;
}
int FakeMunmap(void*, size_t) {
    calls.push_back({"munmap", "", 0, 0});
    return 0;
}
int FakeIopl(int) {
    calls.push_back({"iopl", "", 0, 0});
    return ioplGranted ? 0 : -1;
}

class LinuxDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostdrv::ResetForTests();
        calls.clear();
        openPaths.clear();
        ioplGranted = false;
        std::memset(memory.data(), 0xCC, memory.size());
        root = fs::temp_directory_path() / ("hostdrv-test-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "sys/class/dmi/id");
        fs::create_directories(root / "sys/firmware/acpi/tables");
        fs::create_directories(root / "sys/firmware/dmi/tables");
        hostdrv::Paths& p = hostdrv::CurrentPaths();
        p.sys = (root / "sys").string();
        p.dev = "/fake-dev";
        p.cmdline = (root / "cmdline").string();
        p.iomem = (root / "iomem").string();
        p.poolLock = (root / "pool.lock").string();
        hostdrv::Os() = {FakeOpen, FakeClose, FakePread, FakePwrite, FakeMmap, FakeMunmap, FakeIopl};
        Write("cmdline", "BOOT_IMAGE=/vmlinuz root=/dev/sda1 iomem=relaxed memmap=2M$0x10000000 quiet\n");
        Write("iomem",
              "00000000-00000fff : Reserved\n"
              "000e0000-000fffff : Reserved\n"
              "  000f0000-000fffff : System ROM\n"
              "00100000-0fffffff : System RAM\n"
              "10000000-101fffff : Reserved\n"
              "1ffe0000-1fffffff : ACPI Tables\n"
              "b0000000-bfffffff : Reserved\n"
              "  b0000000-bfffffff : PCI MMCONFIG 0000 [bus 00-ff]\n"
              "fed80000-fed80fff : pnp 00:01\n");
    }
    void TearDown() override {
        hostdrv::ResetForTests();
        fs::remove_all(root);
    }
    void Write(const std::string& relative, const std::string& text) {
        std::ofstream(root / relative, std::ios::binary) << text;
    }
    void Board(const std::string& vendor, const std::string& name) {
        Write("sys/class/dmi/id/board_vendor", vendor + "\n");
        Write("sys/class/dmi/id/board_name", name + "\n");
    }
    const Call* Opened(const std::string& path) const {
        for (auto& c : calls)
            if (c.what == "open" && c.path == path) return &c;
        return nullptr;
    }
    fs::path root;
};

TEST_F(LinuxDriverTest, TheGuardKnowsTheBoardByItsDmiIdentity) {
    struct Case {
        const char* vendor;
        const char* name;
        bool board;
    } cases[] = {
        {"VORN", "TALON Z9 MINI PLAY WIFI", true},
        {"VORN COMPUTER INC.", "TALON-Z9-MINI-PLAY-WIFI", true},
        {"Vorn", "Talon Z9 Mini Play WiFi", true},
        {"VORNADO", "TALON Z9 MINI PLAY WIFI", false},
        {"VORN", "TALON Z9 MINI PLAY", false},
        {"VORN", "TALON Z9 MINI PLAY WIFI 2", false},
        {"QEMU", "Standard PC (Q35 + ICH9, 2009)", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        hostdrv::BoardIdentity id{true, c.vendor, c.name, ""};
        EXPECT_EQ(hostdrv::IsThisBoard(id), c.board) << c.vendor << " / " << c.name;
        EXPECT_EQ(hostdrv::RefusalText(id).empty(), c.board) << c.vendor << " / " << c.name;
    }
    Board("VORN", "TALON Z9 MINI PLAY WIFI");
    EXPECT_TRUE(hostdrv::IsThisBoard(hostdrv::ReadBoardIdentity()));
    fs::remove(root / "sys/class/dmi/id/board_name");
    hostdrv::BoardIdentity missing = hostdrv::ReadBoardIdentity();
    EXPECT_FALSE(hostdrv::IsThisBoard(missing));
    EXPECT_NE(hostdrv::RefusalText(missing).find("cannot read"), std::string::npos);
}

// On any other machine (or one whose identity cannot be read) not one system
// call reaches a port, /dev/mem, the pool or an MSR.
TEST_F(LinuxDriverTest, AForeignBoardSeesNoSystemCallAtAll) {
    for (bool named : {true, false}) {
        hostdrv::ResetForTests();
        SetUp();
        ioplGranted = true;
        if (named) Board("Another Maker", "Another Board");
        std::uint32_t value = 7;
        std::uint32_t words[7] = {};
        void* handle = nullptr;
        std::uint64_t msr = 9;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(hostdrv::PortRead(0x71, 1, value));
        EXPECT_FALSE(hostdrv::PortWrite(0x70, 0x7E, 1));
        EXPECT_FALSE(hostdrv::PortWriteWithRegisters(0xB2, 0x99, words));
        EXPECT_EQ(hostdrv::Map(0x1FFE0000, 64, &handle), nullptr);
        EXPECT_EQ(hostdrv::Allocate(4096, &handle), 0u);
        EXPECT_FALSE(hostdrv::MsrRead(0x10, msr));
        EXPECT_FALSE(hostdrv::MsrWrite(0xC0000103, 0x5A));
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(value, 7u);
        EXPECT_EQ(msr, 9u);
        EXPECT_TRUE(calls.empty()) << calls.size() << " calls, the first " << calls.front().what;
        EXPECT_EQ(hostdrv::HardwareAccesses(), 0u);
        // Said once, naming what was found and that nothing was touched.
        EXPECT_NE(said.find(named ? "\"Another Maker\" \"Another Board\"" : "cannot read"), std::string::npos) << said;
        EXPECT_NE(said.find("no port, memory or MSR was touched"), std::string::npos);
        EXPECT_EQ(said.find("touched", said.find("touched") + 1), std::string::npos) << said;
    }
}

TEST_F(LinuxDriverTest, TablesAreMappedCachedAndDeviceRegistersWithOSync) {
    Board("VORN", "TALON Z9 MINI PLAY WIFI");
    struct Case {
        std::uint64_t address;
        bool sync;
    } cases[] = {
        {0x1FFE0040, false},  // ACPI tables
        {0x000E0010, false},  // the BIOS area, where the RSDP is
        {0x000E8010, false},  // ... also where the kernel lists nothing
        {0x000A0000, true},   // the VGA window
        {0x10000000, false},  // the reserved pool
        {0xB0000000, true},   // PCI configuration space, inside a reserved range
        {0xFED80374, true},   // a chipset register page
        {0xE0000000, true},   // nothing the kernel knows of
    };
    for (const Case& c : cases) {
        calls.clear();
        void* handle = nullptr;
        auto* p = static_cast<unsigned char*>(hostdrv::Map(c.address, 16, &handle));
        ASSERT_NE(p, nullptr);
        // The mapping starts at the page and the pointer at the address in it.
        EXPECT_EQ(p, memory.data() + (c.address & 0xFFF));
        const Call* mmapCall = nullptr;
        for (auto& call : calls)
            if (call.what == "mmap") mmapCall = &call;
        ASSERT_NE(mmapCall, nullptr);
        EXPECT_EQ(mmapCall->offset, static_cast<long long>(c.address & ~0xFFFull));
        EXPECT_EQ(mmapCall->path, "/fake-dev/mem");
        EXPECT_TRUE(hostdrv::Unmap(handle, p));
    }
    // One file each way, opened with and without O_SYNC.
    int withSync = 0, without = 0;
    hostdrv::ResetForTests();
    SetUp();
    Board("VORN", "TALON Z9 MINI PLAY WIFI");
    for (const Case& c : cases) {
        calls.clear();
        void* handle = nullptr;
        void* p = hostdrv::Map(c.address, 16, &handle);
        hostdrv::Unmap(handle, p);
        for (auto& call : calls)
            if (call.what == "open") (call.flags & O_SYNC) == O_SYNC ? ++withSync : ++without;
    }
    EXPECT_EQ(withSync, 1);
    EXPECT_EQ(without, 1);
    // The whole BIOS area in one mapping, as the RSDP search makes it.
    EXPECT_TRUE(hostdrv::IsMemoryRange(0xE0000, 0x20000));
    for (const Case& c : cases) EXPECT_EQ(hostdrv::IsMemoryRange(c.address & ~0xFFFull, 4096), !c.sync) << std::hex << c.address;
}

TEST_F(LinuxDriverTest, ThePoolIsTheMemoryTheCommandLineReserves) {
    struct Case {
        const char* cmdline;
        std::uint64_t base, size;
    } cases[] = {
        {"memmap=2M$0x10000000", 0x10000000, 2u << 20},
        {"quiet memmap=2M\\$0x10000000 splash", 0x10000000, 2u << 20},
        {"memmap=64K$1G", 1ull << 30, 64u << 10},
        {"memmap=2M!0x10000000", 0, 0},  // persistent memory, not a reservation
        {"memmap=exactmap memmap=640K@0", 0, 0},
        {"memmap=0$0x10000000", 0, 0},
        {"root=/dev/sda1", 0, 0},
    };
    for (const Case& c : cases) {
        hostdrv::Pool p = hostdrv::PoolFromCommandLine(c.cmdline);
        EXPECT_EQ(p.base, c.base) << c.cmdline;
        EXPECT_EQ(p.size, c.size) << c.cmdline;
    }
}

TEST_F(LinuxDriverTest, AllocationsAreZeroedPagesOfThePoolHandedOutFirstFit) {
    Board("VORN", "TALON Z9 MINI PLAY WIFI");
    void *a = nullptr, *b = nullptr, *c = nullptr;
    EXPECT_EQ(hostdrv::Allocate(5000, &a), 0x10000000u);
    EXPECT_EQ(memory[0], 0);
    EXPECT_EQ(memory[4999], 0);
    EXPECT_EQ(memory[5000], 0xCC);  // only the block asked for is zeroed
    EXPECT_EQ(hostdrv::Allocate(16, &b), 0x10002000u);
    EXPECT_TRUE(hostdrv::Free(a));
    EXPECT_EQ(hostdrv::Allocate(4096, &c), 0x10000000u);
    EXPECT_TRUE(hostdrv::Free(b));
    EXPECT_TRUE(hostdrv::Free(c));
    // More than the pool holds.
    EXPECT_EQ(hostdrv::Allocate(3u << 20, &a), 0u);

    hostdrv::ResetForTests();
    SetUp();
    Board("VORN", "TALON Z9 MINI PLAY WIFI");
    Write("cmdline", "root=/dev/sda1\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(hostdrv::Allocate(4096, &a), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("memmap=2M$0x10000000"), std::string::npos);
}

TEST_F(LinuxDriverTest, MsrsAreReadFromTheFileOfTheRunningProcessor) {
    Board("VORN", "TALON Z9 MINI PLAY WIFI");
    std::uint64_t value = 0;
    ASSERT_TRUE(hostdrv::MsrRead(0xC0010064, value));
    EXPECT_EQ(value, 0x5A5A5A5A5A5A5A5Aull);
    ASSERT_TRUE(hostdrv::MsrWrite(0xC0000103, 1));
    const std::string file = "/fake-dev/cpu/" + std::to_string(sched_getcpu()) + "/msr";
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].path, file);
    EXPECT_EQ(calls[1].what, "pread");
    EXPECT_EQ(calls[1].offset, 0xC0010064);
    EXPECT_EQ(calls[2].what, "pwrite");
    EXPECT_EQ(calls[2].offset, 0xC0000103);
}

// Without iopl the ports go through /dev/port, byte by byte; a wider write
// would reach the device as separate bytes, so it is refused.
TEST_F(LinuxDriverTest, WithoutIoplPortsGoThroughDevPort) {
    Board("VORN", "TALON Z9 MINI PLAY WIFI");
    std::uint32_t value = 0;
    ASSERT_TRUE(hostdrv::PortRead(0xCFC, 4, value));
    EXPECT_EQ(value, 0x5A5A5A5Au);
    EXPECT_TRUE(hostdrv::PortWrite(0x70, 0x7E, 1));
    EXPECT_FALSE(hostdrv::PortWrite(0xCF8, 0x80000000u, 4));
    std::uint32_t words[7] = {};
    EXPECT_FALSE(hostdrv::PortWriteWithRegisters(0xB2, 0x99, words));
    ASSERT_NE(Opened("/fake-dev/port"), nullptr);
    EXPECT_EQ(calls[0].what, "iopl");
    EXPECT_EQ(calls[2].what, "pread");
    EXPECT_EQ(calls[2].offset, 0xCFC);
    EXPECT_EQ(calls[3].what, "pwrite");
    EXPECT_EQ(calls[3].offset, 0x70);
    EXPECT_EQ(hostdrv::HardwareAccesses(), 3u);
}

TEST_F(LinuxDriverTest, FirmwareTablesComeFromSysfsAsWindowsHandsThemOut) {
    std::string facp = "FACP" + std::string(112, 'x');
    Write("sys/firmware/acpi/tables/FACP", facp);
    constexpr std::uint32_t ACPI = 0x41435049, RSMB = 0x52534D42;
    std::uint32_t sig;
    std::memcpy(&sig, "FACP", 4);
    std::vector<char> buffer(200, 0);
    EXPECT_EQ(hostdrv::FirmwareTable(ACPI, sig, buffer.data(), 200), 116u);
    EXPECT_EQ(std::string(buffer.data(), 116), facp);
    // Too small a buffer: the size, nothing copied.
    std::vector<char> small(16, 0);
    EXPECT_EQ(hostdrv::FirmwareTable(ACPI, sig, small.data(), 16), 116u);
    EXPECT_EQ(small[0], 0);
    std::memcpy(&sig, "SSDT", 4);
    EXPECT_EQ(hostdrv::FirmwareTable(ACPI, sig, buffer.data(), 200), 0u);
    std::memcpy(&sig, "../x", 4);
    EXPECT_EQ(hostdrv::FirmwareTable(ACPI, sig, buffer.data(), 200), 0u);
    // The raw SMBIOS data behind its four-byte header and length.
    Write("sys/firmware/dmi/tables/smbios_entry_point", std::string("_SM3_\x18\x18\x03\x05\x01", 10) + std::string(14, '\0'));
    Write("sys/firmware/dmi/tables/DMI", std::string("\x02\x08\x00\x01", 4) + "abcd");
    ASSERT_EQ(hostdrv::FirmwareTable(RSMB, 0, buffer.data(), 200), 16u);
    EXPECT_EQ(buffer[1], 3);  // major
    EXPECT_EQ(buffer[2], 5);  // minor
    std::uint32_t length;
    std::memcpy(&length, buffer.data() + 4, 4);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(std::string(buffer.data() + 8, 8), std::string("\x02\x08\x00\x01" "abcd", 8));
    // No hardware is reached for the tables, on any board.
    EXPECT_TRUE(calls.empty());
}

// On the virtual clock of the test: 10000 polls of Sleep(1), each woken 80 us
// late (every hundredth 3 ms late) and spending 5 us before the next, end 10 s
// after the first began.
TEST(LinuxDriverSleep, BackToBackSleepsDoNotAddUpTheirOvershoot) {
    std::uint64_t now = 1000000000, deadline = 0;
    const std::uint64_t start = now;
    for (int i = 0; i < 10000; ++i) {
        deadline = hostdrv::NextSleepDeadline(now, deadline, 1);
        now = std::max(now, deadline) + (i % 100 == 99 ? 3000000 : 80000) + 5000;
    }
    EXPECT_EQ(deadline - start, 10000ull * 1000000u);
    // After other work (20 ms since the last one ended) a sleep starts afresh,
    // and so does one that comes before its predecessor's end (another thread's).
    EXPECT_EQ(hostdrv::NextSleepDeadline(deadline + 20000000, deadline, 5), deadline + 20000000 + 5000000);
    EXPECT_EQ(hostdrv::NextSleepDeadline(deadline - 10, deadline, 1), deadline - 10 + 1000000);
    EXPECT_EQ(hostdrv::NextSleepDeadline(now, 0, 3), now + 3000000);
}

}  // namespace
