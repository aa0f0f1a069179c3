// The secure-flash channel: buffers from the mailbox or our own, the policy
// query, the piecewise load and the method command, against the firmware's
// service.
#include <cstring>

#include "firmware/acpi_tables.h"
#include "firmware/firmware_map.h"
#include "flash_fixture.h"
#include "flashpilot/flash_access.h"
#include "flashpilot/interface.h"
#include "flashpilot/smi_channel.h"
#include "testdata/capsule_builder.h"

using namespace flashpilot;
using vboard::u8;

namespace {

namespace cap = vboard::capsule;

class SecureFlashTest : public FlashTest {
protected:
    // The image of the given plan is always replaced by the default one without OVMF, so only the
    // other fields of the plan, such as goodGuid, have an effect.
    std::vector<u8> Capsule(const cap::CapsulePlan& plan = {}) {
        cap::ImagePlan image;
        image.useOvmf = false;
        cap::CapsulePlan s = plan;
        s.image = image;
        return cap::BuildCapsule(s);
    }
};

TEST_F(SecureFlashTest, WithoutMailboxFlashAccessAllocatesItsRecords) {
    // Without these two names the library finds no mailbox and has to allocate the records itself.
    BootWith({{"acpi", {{"omitNames", {"ASFH", "ANVM"}}}}});
    board().SetCallLog(true);
    ASSERT_EQ(OpenFlashAccess(), UPDX_OK);
    // Table buffer, the four secure-flash buffers, then the flash data buffer and request.
    EXPECT_EQ(AllocationSizes(), (std::vector<vboard::u32>{4096, 512, 256, 0x10000, 256, 0x20000, 17}));
    CloseFlashAccess();
    EXPECT_EQ(Calls("free").size(), 2u) << "only the flash buffers go; the secure-flash buffers stay";
    // Clearing the log limits the next check to the second open. That open allocates only the
    // flash data buffer and the request: the table buffer and the four secure-flash buffers of the
    // first open are not requested again.
    board().ClearCallLog();
    ASSERT_EQ(OpenFlashAccess(), UPDX_OK);
    EXPECT_EQ(AllocationSizes(), (std::vector<vboard::u32>{0x20000, 17}));
    CloseFlashAccess();
}

TEST_F(SecureFlashTest, FlashAccessFailsAsDriverErrorWithItsMessage) {
    std::strcpy(UPDX_message, "previous");
    // The flash view cannot be mapped.
    board().MutableFaults()["memory.mapFailsAt"] = u64(FLASH_VIEW_ADDRESS);
    EXPECT_EQ(OpenFlashAccess(), UPDX_E_DRIVER);
    EXPECT_STREQ(UPDX_message, "Driver shell error.");
    EXPECT_FALSE(FlashAccessOpen());
    // Our own buffers cannot be had.
    BootWith({{"acpi", {{"omitNames", {"ASFH", "ANVM"}}}}});
    // Leaving out the mailbox makes the library depend on its own allocations, so their failure
    // has to surface as the same driver error as a failed mapping.
    board().MutableFaults()["memory.allocFails"] = true;
    EXPECT_EQ(OpenFlashAccess(), UPDX_E_DRIVER);
}

// A question asked before flash access was opened is answered with false, and that answer is kept:
// opening afterwards does not change it and no policy SMI is raised. Code using the library must
// therefore open flash access before it first asks.
TEST_F(SecureFlashTest, PolicyIsAskedOnceAndNeedsTheBuffers) {
    EXPECT_FALSE(SecureFlashAvailable()) << "before the buffers exist the service stays unavailable";
    ASSERT_EQ(OpenFlashAccess(), UPDX_OK);
    EXPECT_FALSE(SecureFlashAvailable());
    EXPECT_TRUE(Smis(SMI_SECURE_POLICY).empty());
    CloseFlashAccess();
}

TEST_F(SecureFlashTest, PolicyAnswerIsRemembered) {
    ASSERT_EQ(OpenFlashAccess(), UPDX_OK);
    EXPECT_TRUE(SecureFlashAvailable());
    // From here the firmware would refuse, so a second true can only be the remembered answer. The
    // single SMI confirms it.
    board().MutableFaults()["secureFlash.unavailable"] = true;
    EXPECT_TRUE(SecureFlashAvailable());
    EXPECT_EQ(Smis(SMI_SECURE_POLICY).size(), 1u);
    CloseFlashAccess();
}

// The service is there only when both bytes of the answer say so: the
// service present (byte 0) and its capsule path on (byte 1).
TEST_F(SecureFlashTest, UnavailableServiceIsReported) {
    for (const char* fault : {"secureFlash.unavailable", "secureFlash.capsulePathOff"}) {
        SCOPED_TRACE(fault);
        Boot(vboard::LoadProfile("default"));
        board().MutableFaults()[fault] = true;
        ASSERT_EQ(OpenFlashAccess(), UPDX_OK);
        EXPECT_FALSE(SecureFlashAvailable());
        CloseFlashAccess();
    }
}

// The firmware's buffers hold whatever their last user left: the policy
// buffer is cleared up to byte 258 and the method record's 34 bytes are
// cleared before the library fills in its fields, so the service never reads
// a stale byte as part of the request.
TEST_F(SecureFlashTest, PolicyBufferAndMethodRecordAreClearedFirst) {
    const std::vector<u8> stale(512, 0xAA);
    board().WritePhys(vboard::fwmap::SECURE_POLICY_BUFFER, stale.data(), 512);
    board().WritePhys(vboard::fwmap::SECURE_METHOD_RECORD, stale.data(), 256);
    ASSERT_EQ(OpenFlashAccess(), UPDX_OK);
    ASSERT_TRUE(SecureFlashAvailable());
    std::vector<u8> policy(512);
    board().ReadPhys(vboard::fwmap::SECURE_POLICY_BUFFER, policy.data(), 512);
    EXPECT_EQ(std::vector<u8>(policy.begin() + 2, policy.begin() + 259), std::vector<u8>(257, 0));
    EXPECT_EQ(policy[259], 0xAA);

    SecureMethod(4, 0x2001000);
    std::vector<u8> method(35);
    board().ReadPhys(vboard::fwmap::SECURE_METHOD_RECORD, method.data(), 35);
    std::vector<u8> expected(35, 0);
    expected[0] = 4;
    expected[1] = 7;
    expected[21 + 1] = 0x10;   // 0x2001000, little-endian
    expected[21 + 3] = 0x02;
    expected[29] = method[29];   // the firmware's answer
    expected[34] = 0xAA;         // past the record: untouched
    EXPECT_EQ(method, expected);
    CloseFlashAccess();
}

TEST_F(SecureFlashTest, WholeCapsuleLoadsIn0x201PiecesAndTheMethodIsAccepted) {
    std::vector<u8> capsule = Capsule();
    ASSERT_EQ(OpenFlashAccess(), UPDX_OK);
    board().ClearSmiLog();
    ASSERT_TRUE(SecureLoad(capsule.data(), 0x2001000));
    auto pieces = Smis(SMI_SECURE_LOAD);
    // Pieces are 0x10000 bytes: 0x2001000 makes 0x200 full ones and a rest of 0x1000, hence 0x201.
    ASSERT_EQ(pieces.size(), 0x201u);
    EXPECT_EQ(Services().PiecesAccepted(), 0x201u);
    EXPECT_EQ(Services().SecureCopy().size(), 0x2001000u);
    EXPECT_EQ(0, std::memcmp(Services().SecureCopy().data(), capsule.data(), 0x2001000));
    // The last piece is 0x1000 bytes at 0x2000000.
    u8 record[17];
    // Words 1 and 2 of the SMI registers hold the low and high halves of the record's physical
    // address. The record is read after the load has ended, so it shows the last piece: offset at
    // byte 8, length at byte 12, and byte 16, which is 0 after an accepted piece.
    board().ReadPhys(u64(pieces.back().regs.word[1]) | u64(pieces.back().regs.word[2]) << 32, record, 17);
    u32 offset, length;
    std::memcpy(&offset, record + 8, 4);
    std::memcpy(&length, record + 12, 4);
    EXPECT_EQ(offset, 0x2000000u);
    EXPECT_EQ(length, 0x1000u);
    EXPECT_EQ(record[16], 0);
    EXPECT_TRUE(SecureMethod(2, 0x2001000));
    EXPECT_TRUE(Services().MethodAccepted());
    EXPECT_EQ(Services().Method(), 2);
    CloseFlashAccess();
}

TEST_F(SecureFlashTest, RefusedPieceEndsTheLoad) {
    std::vector<u8> capsule = Capsule();
    // Pieces are counted from 0: 0, 1 and 2 are accepted and 3 is refused, which makes the four
    // SMIs expected below.
    board().MutableFaults()["secureFlash.refusePiece"] = 3u;
    ASSERT_EQ(OpenFlashAccess(), UPDX_OK);
    board().ClearSmiLog();
    EXPECT_FALSE(SecureLoad(capsule.data(), 0x2001000));
    EXPECT_EQ(Smis(SMI_SECURE_LOAD).size(), 4u) << "pieces after the refused one are not sent";
    EXPECT_FALSE(SecureMethod(2, 0x2001000)) << "an incomplete copy is not accepted";
    CloseFlashAccess();
}

// A stated length equal to the loaded one is not enough: 0x2000000 loaded and stated is still
// refused, because the capsule is 0x2001000 long. The other refusals come from a length that
// differs from the load, a wrong GUID and a fault in the service.
TEST_F(SecureFlashTest, MethodNeedsACompleteWellFormedCapsuleOfTheStatedLength) {
    cap::CapsulePlan bad;
    bad.goodGuid = false;
    struct Case {
        std::vector<u8> capsule;
        // Bytes passed to SecureLoad; the stated length beside it goes to SecureMethod.
        u32 loaded;
        u32 stated;
        const char* fault;
        bool accepted;
    } cases[] = {
        {Capsule(), 0x2001000, 0x2001000, nullptr, true},
        {Capsule(), 0x2001000, 0x2000000, nullptr, false},
        {Capsule(), 0x2000000, 0x2000000, nullptr, false},
        {Capsule(bad), 0x2001000, 0x2001000, nullptr, false},
        {Capsule(), 0x2001000, 0x2001000, "secureFlash.refuseMethod", false},
    };
    ASSERT_EQ(OpenFlashAccess(), UPDX_OK);
    for (const Case& c : cases) {
        // Faults stay set until removed, so each case starts with none. Otherwise a case added
        // after the one that refuses the method would fail for the wrong reason.
        board().MutableFaults() = nlohmann::json::object();
        if (c.fault) board().MutableFaults()[c.fault] = true;
        // The load is expected to succeed even for the capsule with the wrong GUID, since the
        // contents are judged only at the method command.
        ASSERT_TRUE(SecureLoad(c.capsule.data(), c.loaded));
        EXPECT_EQ(SecureMethod(4, c.stated), c.accepted) << c.loaded << " loaded, " << c.stated << " stated";
    }
    CloseFlashAccess();
}

}  // namespace

namespace {

class MailboxTest : public FlashTest {};

// The product's secure-flash state lasts for the process, so each route gets a test of its own.
class PublishedMailboxTest : public FlashTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PublishedMailboxTest, GivesTheFirmwareRecords) {
    // The parameter switches the operating system's firmware table service on or off. Without it
    // the library has to find the tables by walking physical memory, and both routes must lead to
    // the same records.
    BootWith({{"os", {{"getSystemFirmwareTable", GetParam()}}}});
    board().SetCallLog(true);
    ASSERT_EQ(OpenFlashAccess(), UPDX_OK);
    EXPECT_EQ(AllocationSizes(), (std::vector<u32>{4096})) << "only the table buffer";
    ASSERT_TRUE(SecureFlashAvailable());
    // Sent only to raise an SMI whose registers show which flash request record is in use.
    FlashBegin();
    ASSERT_EQ(Smis(SMI_SECURE_POLICY).size(), 1u);
    // Word 1 is the low half of the record address, so these two values show that the commands use
    // the firmware's memory and not buffers of the library.
    EXPECT_EQ(Smis(SMI_SECURE_POLICY)[0].regs.word[1], 0x7F041000u);
    EXPECT_EQ(Smis(SMI_FLASH_BEGIN)[0].regs.word[1], 0x7F040000u);
    CloseFlashAccess();
    EXPECT_TRUE(Calls("free").empty()) << "nothing of the firmware's is freed";
}
INSTANTIATE_TEST_SUITE_P(TableRoute, PublishedMailboxTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "FirmwareTableService" : "PhysicalWalk"; });

// Only an AML name object names the mailbox: the same four characters
// elsewhere in the DSDT (here its header's OEM table id, not behind a name
// opcode) are not taken for it.
TEST_F(MailboxTest, OnlyANameObjectNamesTheMailbox) {
    const u64 dsdt = vboard::AcpiOf(board())->TableAddress("DSDT");
    ASSERT_NE(dsdt, 0u);
    const u8 oem[9] = {0x00, 'A', 'S', 'F', 'H', 0x00, 0x12, 0x34, 0x56};   // OEM id's last byte, table id
    ASSERT_TRUE(board().WritePhys(dsdt + 15, oem, sizeof oem));
    board().SetCallLog(true);
    ASSERT_EQ(OpenFlashAccess(), UPDX_OK);
    EXPECT_EQ(AllocationSizes(), (std::vector<u32>{4096})) << "the firmware's records, found by the name object";
    ASSERT_TRUE(SecureFlashAvailable());
    EXPECT_EQ(Smis(SMI_SECURE_POLICY)[0].regs.word[1], 0x7F041000u);
    CloseFlashAccess();
}

TEST_F(MailboxTest, WithoutTheServiceOnlyTheX64BuildReachesTablesListedInTheXsdtAlone) {
    BootWith({{"os", {{"getSystemFirmwareTable", false}}}, {"acpi", {{"rsdt", nlohmann::json::array()}}}});
    board().SetCallLog(true);
    ASSERT_EQ(OpenFlashAccess(), UPDX_OK);
    // With the service off and the RSDT empty, the mailbox can be reached only through the XSDT.
    // The x64 build finds it and needs just the table buffer, while the 32-bit build falls back to
    // the same seven allocations as without a mailbox.
    if (sizeof(void*) == 8)
        EXPECT_EQ(AllocationSizes(), (std::vector<u32>{4096}));
    else
        EXPECT_EQ(AllocationSizes(), (std::vector<u32>{4096, 512, 256, 0x10000, 256, 0x20000, 17}));
    CloseFlashAccess();
}

}  // namespace
