// The thin driver operations: physical accesses through a mapping of the page
// that holds the address, and PCI configuration reads through the
// memory-mapped window.
#include "devices/pci.h"
#include "hw/driver.h"
#include "support/board_fixture.h"

using namespace tweaklink;

namespace {

using ::testing::ElementsAre;
using ::testing::Field;

auto MapOf(u64 address, u32 size) {
    return AllOf(Field(&vboard::CallRecord::kind, "map"), Field(&vboard::CallRecord::address, address),
                 Field(&vboard::CallRecord::size, size));
}
auto UnmapOf(u64 address) {
    return AllOf(Field(&vboard::CallRecord::kind, "unmap"), Field(&vboard::CallRecord::address, address));
}

class DriverTest : public BoardTest {
protected:
    std::vector<vboard::CallRecord> Mappings() {
        std::vector<vboard::CallRecord> out;
        for (auto& c : board().CallLog())
            if (c.kind == "map" || c.kind == "unmap") out.push_back(c);
        return out;
    }
    // A page of ordinary memory from the board's pool.
    u32 Page() {
        Handle allocation = nullptr;
        const u32 page = static_cast<u32>(AllocatePhysMemory(4096, &allocation));
        EXPECT_NE(page, 0u);
        EXPECT_EQ(page & 0xFFF, 0u);
        return page;
    }
};

// Each access maps the whole page that holds the address, touches the value
// at its offset there and unmaps the page again: nothing stays mapped.
TEST_F(DriverTest, EveryPhysicalAccessMapsAndUnmapsTheHoldingPage) {
    const u32 page = Page();
    board().SetCallLog(true);
    EXPECT_EQ(PhysWrite32(page + 0x123, 0x11223344), EFI_SUCCESS);
    u8 byte = 0;
    EXPECT_EQ(PhysRead8(page + 0x124, &byte), EFI_SUCCESS);
    EXPECT_EQ(byte, 0x33);
    EXPECT_EQ(PhysWrite8(page + 0xFFF, 0xA5), EFI_SUCCESS);
    u32 word = 0;
    EXPECT_EQ(PhysRead32(page + 0xFFC, &word), EFI_SUCCESS);
    EXPECT_EQ(word, 0xA5000000u);
    EXPECT_THAT(Mappings(), ElementsAre(MapOf(page, 4096), UnmapOf(page), MapOf(page, 4096), UnmapOf(page),
                                        MapOf(page, 4096), UnmapOf(page), MapOf(page, 4096), UnmapOf(page)));
    u32 stored = 0;
    ASSERT_TRUE(board().ReadPhys(page + 0x123, &stored, 4));
    EXPECT_EQ(stored, 0x11223344u);
}

// A page that cannot be mapped, or a value that would run past the page's
// end, answers the invalid-parameter status and leaves the caller's value
// and the memory as they were.
TEST_F(DriverTest, AccessThatCannotBeMadeAnswersInvalidParameterAndTouchesNothing) {
    const u32 page = Page();
    struct Case {
        const char* what;
        u32 address;
        bool mapFails;
        u32 bytesInPage;
    };
    const Case cases[] = {
        {"the page cannot be mapped", page + 0x10, true, 4},
        {"the word runs past the page", page + 0xFFD, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        board().MutableFaults()["memory.mapFails"] = c.mapFails;
        u32 word = 0xDEADBEEF;
        EXPECT_EQ(PhysRead32(c.address, &word), EFI_INVALID_PARAMETER);
        EXPECT_EQ(word, 0xDEADBEEFu);
        EXPECT_EQ(PhysWrite32(c.address, 0x01020304), EFI_INVALID_PARAMETER);
        u8 byte = 0x5A;
        EXPECT_EQ(PhysRead8(c.address, &byte), c.mapFails ? EFI_INVALID_PARAMETER : EFI_SUCCESS);
        EXPECT_EQ(byte, c.mapFails ? 0x5A : 0);
        board().MutableFaults().erase("memory.mapFails");
        u8 bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        ASSERT_TRUE(board().ReadPhys(c.address, bytes, c.bytesInPage));
        for (u32 i = 0; i < c.bytesInPage; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
    }
}

// The configuration address carries bus, device, function and register in
// their own bits; a device, function or register that does not fit its bits
// would name another function's registers, so it is refused without a read.
TEST_F(DriverTest, PciReadsTheNamedFunctionAndRefusesWhatDoesNotFitItsBits) {
    auto& pci = *board().Get<vboard::PciConfig>(vboard::PciConfig::NAME);
    pci.AddFunction(3, 4, 2);
    pci.SetConfig32(3, 4, 2, 0x40, 0xCAFEF00D);
    // The functions a value spilling into the next field would reach.
    pci.AddFunction(4, 0, 0);
    pci.SetConfig32(4, 0, 0, 0x40, 0x11111111);
    pci.AddFunction(3, 5, 0);
    pci.SetConfig32(3, 5, 0, 0x40, 0x22222222);
    pci.AddFunction(3, 4, 3);
    pci.SetConfig32(3, 4, 3, 0x000, 0x33333333);

    board().SetCallLog(true);
    u32 word = 0;
    EXPECT_EQ(PciRead32(3, 4, 2, 0x40, &word), EFI_SUCCESS);
    EXPECT_EQ(word, 0xCAFEF00Du);
    u8 byte = 0;
    EXPECT_EQ(PciRead8(3, 4, 2, 0x42, &byte), EFI_SUCCESS);
    EXPECT_EQ(byte, 0xFE);
    EXPECT_THAT(Mappings(), ElementsAre(MapOf(0xE0322000, 4096), UnmapOf(0xE0322000), MapOf(0xE0322000, 4096),
                                        UnmapOf(0xE0322000)));

    struct Case {
        const char* what;
        u32 device, function, reg;
    };
    const Case refused[] = {
        {"device 32", 32, 0, 0x40},
        {"function 8", 4, 8, 0x40},
        {"register 0x1000", 4, 2, 0x1000},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        board().ClearCallLog();
        u32 value = 0xA5A5A5A5;
        EXPECT_EQ(PciRead32(3, c.device, c.function, c.reg, &value), EFI_INVALID_PARAMETER);
        EXPECT_EQ(value, 0xA5A5A5A5u);
        u8 small = 0x5A;
        EXPECT_EQ(PciRead8(3, c.device, c.function, c.reg, &small), EFI_INVALID_PARAMETER);
        EXPECT_EQ(small, 0x5A);
        EXPECT_TRUE(Mappings().empty());
    }
}

}  // namespace
