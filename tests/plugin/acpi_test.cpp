// The ACPI table fetch, the DSDT names and the global lock against the
// board's firmware tables.
#include <cstring>

#include "firmware/acpi_tables.h"
#include "firmware/firmware_map.h"
#include "hw/acpi.h"
#include "support/board_fixture.h"
#include "support/stream_matchers.h"

using namespace tweaklink;

namespace {

using namespace vboard::fwmap;

const nlohmann::json NO_FIRMWARE_TABLE_SERVICE = {{"os", {{"getSystemFirmwareTable", false}}}};

class AcpiTest : public BoardTest {
protected:
    vboard::AcpiFirmware& acpi() { return *vboard::AcpiOf(board()); }
    std::vector<u8> Phys(u64 address, u32 length) {
        std::vector<u8> out(length);
        EXPECT_TRUE(board().ReadPhys(address, out.data(), length));
        return out;
    }
    unsigned MapsOf(u64 address) {
        unsigned n = 0;
        for (auto& c : Calls("map")) n += c.address == address;
        return n;
    }
    unsigned Sleeps() { return static_cast<unsigned>(Calls("sleep").size()); }
    std::vector<std::string> SignalNames() {
        std::vector<std::string> out;
        for (auto& s : acpi().Signals()) out.push_back(s.what);
        return out;
    }
};

TEST_F(AcpiTest, FirmwareTableServiceCopiesTheFadtWithoutTouchingMemory) {
    board().SetCallLog(true);
    u8 buffer[FADT_COPY_SIZE] = {};
    ASSERT_TRUE(ReadAcpiTable("FACP", buffer, sizeof buffer));
    EXPECT_EQ(Calls("fwtable").size(), 1u);
    EXPECT_TRUE(Calls("map").empty());
    std::vector<u8> fadt = Phys(FADT, 276);
    EXPECT_EQ(0, std::memcmp(buffer, fadt.data(), fadt.size()));
    u32 smiCmd, pm1a;
    std::memcpy(&smiCmd, buffer + FADT_SMI_CMD, 4);
    std::memcpy(&pm1a, buffer + FADT_PM1A_EVT_BLK, 4);
    EXPECT_EQ(smiCmd, 0xB2u);
    EXPECT_EQ(pm1a, 0x800u);
}

TEST_F(AcpiTest, PhysicalWalkFindsTheFadtFromTheRsdp) {
    BootWith(NO_FIRMWARE_TABLE_SERVICE);
    board().SetCallLog(true);
    u8 buffer[FADT_COPY_SIZE] = {};
    ASSERT_TRUE(ReadAcpiTable("FACP", buffer, sizeof buffer));
    EXPECT_TRUE(Calls("fwtable").empty());
    EXPECT_EQ(MapsOf(0xE0000), 1u);
    EXPECT_EQ(MapsOf(RSDT), 1u);
    EXPECT_EQ(0, std::memcmp(buffer, Phys(FADT, 276).data(), 276));
    EXPECT_EQ(buffer[276], 0);   // only the table's own length is copied
    EXPECT_EQ(FindAcpiTable("HPET"), acpi().TableAddress("HPET"));
    EXPECT_EQ(MapsOf(0xE0000), 1u);   // the RSDT address is cached
    EXPECT_EQ(FindAcpiTable("XXXX"), 0u);
}

// A service that is offered but answers 0 (as Wine's does for 'ACPI') fails
// the copy: the plug-in does not fall back to the physical walk, and without
// the FADT there is no global lock to take.
TEST_F(AcpiTest, FirmwareTableServiceThatAnswersNothingFailsWithoutAWalk) {
    BootWith({{"os", {{"getSystemFirmwareTable", "fails"}}}});
    board().SetCallLog(true);
    u8 buffer[FADT_COPY_SIZE] = {};
    EXPECT_FALSE(ReadAcpiTable("FACP", buffer, sizeof buffer));
    EXPECT_EQ(Calls("fwtable").size(), 1u);
    EXPECT_EQ(MapsOf(0xE0000), 0u);
    EXPECT_FALSE(AcquireGlobalLock(3000));
    EXPECT_EQ(Sleeps(), 0u);
}

TEST_F(AcpiTest, FadtIsFoundByItsDsdtPointerWhenItsSignatureIsWrong) {
    BootWith(NO_FIRMWARE_TABLE_SERVICE);
    board().WritePhys(FADT, "FACX", 4);
    EXPECT_EQ(FindAcpiTable("FACP"), FADT);
}

TEST_F(AcpiTest, RsdtWithoutEntriesFindsNothing) {
    BootWith({{"os", {{"getSystemFirmwareTable", false}}}, {"acpi", {{"rsdt", nlohmann::json::array()}}}});
    u32 length;
    board().ReadPhys(RSDT + 4, &length, 4);
    ASSERT_EQ(length, 36u);
    u8 buffer[FADT_COPY_SIZE];
    EXPECT_EQ(FindAcpiTable("FACP"), 0u);
    EXPECT_EQ(FindAcpiTable("APIC"), 0u);
    EXPECT_FALSE(ReadAcpiTable("FACP", buffer, sizeof buffer));
    EXPECT_EQ(FindDsdtName("RAMB"), 0u);
    EXPECT_FALSE(AcquireGlobalLock(3000));
}

TEST_F(AcpiTest, DsdtNamesGiveTheRegionsAndAreCached) {
    board().SetCallLog(true);
    EXPECT_EQ(FindDsdtName("AAKP"), AAKP_REGION);
    EXPECT_EQ(FindDsdtName("RAMB"), RAMB_REGION);
    EXPECT_EQ(AcpiSmiCommandPort(), 0xB2);
    const unsigned maps = static_cast<unsigned>(Calls("map").size());
    EXPECT_EQ(FindDsdtName("AAKP"), AAKP_REGION);
    EXPECT_EQ(FindDsdtName("RAMB"), RAMB_REGION);
    EXPECT_EQ(Calls("map").size(), maps);
}

TEST_F(AcpiTest, DsdtWithoutRambIsAskedAgainEveryTime) {
    BootWith({{"acpi", {{"omitNames", {"RAMB"}}}}});
    board().SetCallLog(true);
    EXPECT_EQ(FindDsdtName("RAMB"), 0u);
    const unsigned first = MapsOf(DSDT);
    EXPECT_GE(first, 2u);   // header, then the whole table
    EXPECT_EQ(FindDsdtName("RAMB"), 0u);
    EXPECT_EQ(MapsOf(DSDT), 2 * first);
    u8 byte = 0;
    EXPECT_FALSE(RambWrite(0, &byte, 1));
    EXPECT_EQ(FindDsdtName("AAKP"), AAKP_REGION);   // the other names stay
}

// The tables of a virtual machine's firmware: a hardware-reduced FADT without
// FACS whose DSDT is named only by X_DSDT, an RSDP without RSDT. The names are
// found through X_DSDT where the FADT can be reached ("AAKP" through the
// firmware-table service, "RAMB" through the RSDT walk, so only when an RSDT
// is named), there is no lock to take, and no zero address is ever mapped as
// a table.
TEST_F(AcpiTest, ReducedTablesUseXDsdtAndNeverMapPageZero) {
    struct Case {
        const char* what;
        bool service, rsdt;
        u32 aakp, ramb;
    } cases[] = {
        {"firmware-table service, no RSDT", true, false, AAKP_REGION, 0},
        {"no service, no RSDT", false, false, 0, 0},
        {"firmware-table service and an RSDT", true, true, AAKP_REGION, RAMB_REGION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nlohmann::json profile = vboard::LoadProfile("vm-reduced-acpi");
        profile["os"]["getSystemFirmwareTable"] = c.service;
        profile["acpi"]["rsdpWithoutRsdt"] = !c.rsdt;
        Boot(profile);
        ForgetAcpiFindings();
        board().SetCallLog(true);
        EXPECT_EQ(FindDsdtName("AAKP"), c.aakp);
        EXPECT_EQ(FindDsdtName("RAMB"), c.ramb);
        EXPECT_FALSE(AcquireGlobalLock(1));
        u8 byte = 0x5A;
        EXPECT_EQ(RambWrite(0, &byte, 1), c.ramb != 0);
        for (auto& m : Calls("map")) EXPECT_GE(m.address, 0x1000u) << "page 0 mapped for " << m.size << " bytes";
    }
}

TEST_F(AcpiTest, FreeLockIsTakenAtOnceAndReleasedWithoutSignalling) {
    board().SetCallLog(true);
    ASSERT_TRUE(AcquireGlobalLock(3000));
    EXPECT_EQ(acpi().LockWord(), 2u);
    EXPECT_EQ(Sleeps(), 0u);
    ReleaseGlobalLock();
    EXPECT_EQ(acpi().LockWord(), 0u);
    EXPECT_TRUE(acpi().Signals().empty());
    EXPECT_TRUE(Calls("out").empty());
}

TEST_F(AcpiTest, LockOwnedByTheFirmwareIsTakenOnceTheFirmwareLetsGo) {
    board().MutableFaults()["lock.hold"] = 5;
    board().SetCallLog(true);
    ASSERT_TRUE(AcquireGlobalLock(3000));
    EXPECT_EQ(acpi().FirmwareAcquisitions(), 1u);
    // Five sleeps while the firmware held it, one after the exchange that
    // found it freed; the next attempt wrote 2.
    EXPECT_EQ(Sleeps(), 6u);
    EXPECT_EQ(acpi().LockWord(), 2u);
    // Our attempts left pending set, so the firmware signalled its release.
    EXPECT_EQ(SignalNames(), std::vector<std::string>{"FIRMWARE_RELEASE"});
    EXPECT_EQ(acpi().Signals()[0].value, 3u);
    acpi().ClearSignals();
    ReleaseGlobalLock();
    EXPECT_EQ(acpi().LockWord(), 0u);
    EXPECT_TRUE(acpi().Signals().empty());   // pending was clear
}

TEST_F(AcpiTest, ReleaseWithPendingSignalsTheFirmware) {
    ASSERT_TRUE(AcquireGlobalLock(3000));
    acpi().SetLockWord(3);   // the firmware asked for the lock meanwhile
    acpi().SetPm1Status(0x20);
    board().SetCallLog(true);
    ReleaseGlobalLock();
    EXPECT_EQ(acpi().LockWord(), 0u);
    EXPECT_EQ(SignalNames(), (std::vector<std::string>{"GBL_EN", "GBL_STS", "FCH_RELEASE"}));
    EXPECT_THAT(Calls("out"), testing::ElementsAre(PortWriteSetting(0x802, 0x20), PortWriteSetting(0x800, 0x20)));
    EXPECT_EQ(acpi().Pm1Status() & 0x20, 0);   // GBL_STS cleared by writing 1
}

TEST_F(AcpiTest, LockThatStaysOwnedGivesUpAfterTheTries) {
    board().MutableFaults()["lock.hold"] = true;
    board().SetCallLog(true);
    EXPECT_FALSE(AcquireGlobalLock(3000));
    EXPECT_EQ(Sleeps(), 3000u);
    EXPECT_EQ(acpi().LockWord(), 3u);   // firmware owns it, our request pending
    EXPECT_TRUE(acpi().FirmwareHoldsLock());
}

// A try count of 0 has no limit: the caller waits for as long as the firmware
// keeps the lock, even past the 3000 tries of the items.
TEST_F(AcpiTest, TryCountZeroWaitsForTheFirmwareWithoutLimit) {
    struct Case {
        const char* what;
        u32 tries;
        int firmwareHolds;   // attempts the firmware keeps the lock for; -1: free
        bool taken;
        unsigned sleeps;
    };
    const Case cases[] = {
        {"free lock, no limit", 0, -1, true, 0},
        {"held for 5000 attempts, no limit", 0, 5000, true, 5001},
        {"held for one attempt, no limit", 0, 1, true, 2},
        {"held for 5000 attempts, 3000 tries", 3000, 5000, false, 3000},
        {"held for 5000 attempts, one try", 1, 5000, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Boot(vboard::LoadProfile("default"));
        if (c.firmwareHolds >= 0) board().MutableFaults()["lock.hold"] = c.firmwareHolds;
        board().SetCallLog(true);
        EXPECT_EQ(AcquireGlobalLock(c.tries), c.taken);
        EXPECT_EQ(Sleeps(), c.sleeps);
        if (c.taken) {
            EXPECT_EQ(acpi().LockWord(), 2u);
            ReleaseGlobalLock();
            EXPECT_EQ(acpi().LockWord(), 0u);
        } else {
            EXPECT_EQ(acpi().LockWord(), 3u);   // the firmware's, our request pending
        }
    }
}

TEST_F(AcpiTest, LockNeverEnabledByTheFirmwareIsNotTried) {
    board().MutableFaults()["lock.enableNever"] = true;
    board().SetCallLog(true);
    EXPECT_FALSE(AcquireGlobalLock(3000));
    EXPECT_EQ(Sleeps(), 10000u);
    EXPECT_EQ(MapsOf(FACS), 0u);
    EXPECT_EQ(acpi().LockWord(), 0u);
}

}  // namespace
