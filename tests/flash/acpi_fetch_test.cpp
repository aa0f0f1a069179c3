// The shared ACPI table fetch as the update library builds it: without the
// firmware-table service, the 64-bit library walks the XSDT and the 32-bit one
// the RSDT.
#include <cstring>

#include "firmware/acpi_tables.h"
#include "firmware/firmware_map.h"
#include "common/acpi_fetch.h"
#include "support/board_fixture.h"

namespace {

using namespace vboard::fwmap;

class AcpiFetchTest : public BoardTest {};

// The two root tables list different tables, so the answer shows which one
// was walked.
TEST_F(AcpiFetchTest, PhysicalRouteWalksTheRootTableOfTheBuild) {
    BootWith({{"os", {{"getSystemFirmwareTable", false}}},
              {"acpi", {{"rsdt", {"APIC", "HPET"}}, {"xsdt", {"MCFG", "FACP"}}}}});
    board().SetCallLog(true);
    u8 buffer[4096] = {};
    const bool found = ReadAcpiTable("FACP", buffer, sizeof buffer);
    unsigned xsdtMaps = 0, rsdtMaps = 0;
    for (auto& c : Calls("map")) {
        xsdtMaps += c.address == XSDT;
        rsdtMaps += c.address == RSDT;
    }
    if (sizeof(void*) == 8) {
        ASSERT_TRUE(found);
        EXPECT_EQ(0, std::memcmp(buffer, "FACP", 4));
        EXPECT_EQ(FindAcpiTable("MCFG"), vboard::AcpiOf(board())->TableAddress("MCFG"));
        EXPECT_EQ(FindAcpiTable("APIC"), 0u);
        EXPECT_GE(xsdtMaps, 1u);
        EXPECT_EQ(rsdtMaps, 0u);
        for (auto& c : Calls("map"))
            if (c.address == XSDT) {
                EXPECT_EQ(c.size, 2084u);
            }
    } else {
        EXPECT_FALSE(found);
        EXPECT_EQ(FindAcpiTable("HPET"), vboard::AcpiOf(board())->TableAddress("HPET"));
        EXPECT_EQ(xsdtMaps, 0u);
        EXPECT_GE(rsdtMaps, 1u);
    }
}

TEST_F(AcpiFetchTest, ServiceRouteCopiesTheTableWhenItFits) {
    u8 buffer[4096] = {};
    ASSERT_TRUE(ReadAcpiTable("FACP", buffer, sizeof buffer));
    u32 dsdt;
    std::memcpy(&dsdt, buffer + FADT_DSDT, 4);
    EXPECT_EQ(dsdt, DSDT);
    u8 small[64];
    EXPECT_FALSE(ReadAcpiTable("FACP", small, sizeof small));   // 276 bytes do not fit
    EXPECT_FALSE(ReadAcpiTable("XXXX", buffer, sizeof buffer));
}

}  // namespace
