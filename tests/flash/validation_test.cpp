// Validation of a capsule against the installed firmware: the identity header
// search, the identity, rollback and volume checks and the capsule stage's
// refusals, each with the result code and the message the host reads.
#include "flash/sequence_fixture.h"
#include "firmware/firmware_map.h"
#include "firmware/flash_services.h"
#include "flashpilot/flash_access.h"

namespace {

cap::ImagePlan Newer() {
    cap::ImagePlan plan;
    plan.minor = 68;
    return plan;
}

class ValidationTest : public SequenceTest {
protected:
    // The message a failing check must leave alone.
    void MarkMessage() { std::strcpy(UPDX_message, "previous"); }
    void SetRollback(std::vector<u8> data) {
        vboard::VariablesOf(board())->Set(vboard::Guid::Parse(vboard::SETUP_GUID_TEXT), u"ImageRollbackSetting", 7,
                                          std::move(data));
    }
    void EraseRollback() {
        vboard::VariablesOf(board())->Erase(vboard::Guid::Parse(vboard::SETUP_GUID_TEXT), u"ImageRollbackSetting");
    }
};

TEST_F(ValidationTest, NewerCapsuleValidates) {
    std::vector<u8> capsule = cap::BuildCapsule({Newer()});
    EXPECT_EQ(Check(capsule), UPDX_OK);
    EXPECT_EQ(Message(), "Image validation sucessfully completed. ");
}

TEST_F(ValidationTest, InstalledIdentityRefusals) {
    struct Case {
        const char* what;
        cap::ImagePlan installed;
        u32 flags;
        u32 result;
    };
    auto with = [](auto change) {
        cap::ImagePlan s;
        change(s);
        return s;
    };
    const Case cases[] = {
        {"board tag", with([](cap::ImagePlan& s) { s.tag = "K7291"; }), 0, UPDX_E_BOARD_TAG},
        {"model with more characters", with([](cap::ImagePlan& s) { s.model += "-X"; }), 0, UPDX_E_MODEL},
        {"customer", with([](cap::ImagePlan& s) { s.customer = "VORNX"; }), 0, UPDX_E_CUSTOMER},
        {"hardware version 9", with([](cap::ImagePlan& s) { s.hwVersion = 9; }), 0, UPDX_E_HW_VERSION},
        {"hardware version 9, check skipped", with([](cap::ImagePlan& s) { s.hwVersion = 9; }),
         UPDX_F_NO_HWVER_CHECK, UPDX_OK},
        {"identity skipped", with([](cap::ImagePlan& s) { s.tag = "XXXXX"; s.hwVersion = 9; }),
         UPDX_F_NO_IDENTITY_CHECK, UPDX_OK},
        {"tag first", with([](cap::ImagePlan& s) { s.tag = "XXXXX"; s.customer = "Y"; }), 0, UPDX_E_BOARD_TAG},
        {"model before customer", with([](cap::ImagePlan& s) { s.model += "-X"; s.customer = "Y"; }), 0,
         UPDX_E_MODEL},
        {"customer before hardware version", with([](cap::ImagePlan& s) { s.customer = "Y"; s.hwVersion = 9; }), 0,
         UPDX_E_CUSTOMER},
        {"hardware version skipped, customer still checked",
         with([](cap::ImagePlan& s) { s.customer = "Y"; s.hwVersion = 9; }), UPDX_F_NO_HWVER_CHECK, UPDX_E_CUSTOMER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Install(cap::BuildImage(c.installed));
        std::vector<u8> capsule = cap::BuildCapsule({Newer()});
        MarkMessage();
        EXPECT_EQ(Check(capsule, c.flags), c.result);
        if (c.result != UPDX_OK) { EXPECT_EQ(Message(), "previous"); }
    }
    // The identity checks come before the rollback rule, which would refuse
    // this newer installed firmware with its own message.
    SetRollback({2});
    Install(cap::BuildImage(with([](cap::ImagePlan& s) { s.minor = 68; s.tag = "K7291"; })));
    std::vector<u8> capsule = cap::BuildCapsule({Newer()});
    MarkMessage();
    EXPECT_EQ(Check(capsule), UPDX_E_BOARD_TAG);
    EXPECT_EQ(Message(), "previous");
}

TEST_F(ValidationTest, IdentityHeaderSearch) {
    std::vector<u8> capsule = cap::BuildCapsule({Newer()});
    // A second anchored header higher up wins.
    std::vector<u8> image = cap::BuildImage({});
    cap::ImagePlan other;
    other.tag = "Z0000";
    cap::PutBootEfiHeader(image, other, 0x1F80000);
    Install(image);
    EXPECT_EQ(Check(capsule), UPDX_E_BOARD_TAG);
    // Without an anchor there is no header.
    image = cap::BuildImage({});
    image[cap::ANCHOR_OFFSET] ^= 0xFF;
    Install(image);
    MarkMessage();
    EXPECT_EQ(Check(capsule), UPDX_E_NO_ROM_HEADER);
    EXPECT_EQ(Message(), "previous");
    // The reader stands alone and makes the tag test too.
    u32 size = cap::FLASH_SIZE;
    std::vector<u8> buffer(cap::FLASH_SIZE);
    EXPECT_EQ(UPDX_get_bios_image(buffer.data(), &size), UPDX_E_NO_ROM_HEADER);
}

// The edges of the search through the top 16 MB of the flash (window position
// p is flash offset 16 MB + p): the anchor is looked for from the topmost
// 16-byte slot down to, but not including, the window's first byte, and the
// 157-byte header must lie wholly inside the window.
TEST_F(ValidationTest, IdentityHeaderSearchEdges) {
    constexpr u32 WINDOW_BASE = cap::FLASH_SIZE - 0x1000000;
    constexpr u32 WINDOW = 0x1000000;
    constexpr int NONE = -1;
    struct Case {
        const char* what;
        bool builderHeader;   // keep the builder's anchor and header
        int anchor;           // window position of an extra anchor
        int header;           // window position of an extra "$BOOTEFI$" header
        u32 result;
    };
    const Case cases[] = {
        {"anchor at the window's first byte does not count", false, 0, 0x18, UPDX_E_NO_ROM_HEADER},
        {"anchor in the lowest slot that counts", false, 8, 0x20, UPDX_OK},
        {"anchor in the topmost slot is the highest, no header follows it", true, WINDOW - 16, NONE,
         UPDX_E_NO_ROM_HEADER},
        {"header that ends at the window's end is read", false, WINDOW - 256, WINDOW - 157, UPDX_OK},
        {"header one byte past the window's end is not", false, WINDOW - 256, WINDOW - 156, UPDX_E_NO_ROM_HEADER},
    };
    // A valid header's bytes, as the builder lays them out behind its anchor.
    const std::vector<u8> reference = cap::BuildImage({});
    const u8* validHeader = reference.data() + cap::BOOTEFI_OFFSET;
    std::vector<u8> capsule = cap::BuildCapsule({Newer()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> image = reference;
        if (!c.builderHeader) {
            image[cap::ANCHOR_OFFSET] ^= 0xFF;
            image[cap::BOOTEFI_OFFSET] ^= 0xFF;
        }
        if (c.anchor != NONE) std::memcpy(image.data() + WINDOW_BASE + c.anchor, cap::ANCHOR_GUID, 16);
        if (c.header != NONE)
            std::memcpy(image.data() + WINDOW_BASE + c.header, validHeader,
                        std::min<u32>(cap::BOOTEFI_HEADER_SIZE, WINDOW - u32(c.header)));
        Install(image);
        MarkMessage();
        EXPECT_EQ(Check(capsule), c.result);
        if (c.result != UPDX_OK) { EXPECT_EQ(Message(), "previous"); }
    }
}

TEST_F(ValidationTest, RollbackRule) {
    struct Case {
        const char* what;
        u8 installedMinor;
        int setting;          // -1: no ImageRollbackSetting
        int setupByte;        // -1: leave Setup alone
        u32 result;
    } cases[] = {
        {"setting 2, installed 10.67", 67, 2, -1, UPDX_OK},
        {"setting 2, installed 10.68", 68, 2, -1, UPDX_E_SECURITY},
        {"setting 1, installed 10.68", 68, 1, -1, UPDX_OK},
        {"setting 0, installed 10.99", 99, 0, -1, UPDX_OK},
        {"from Setup byte 297", 68, -1, 2, UPDX_E_SECURITY},
        {"Setup byte 297 is 1", 68, -1, 1, UPDX_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cap::ImagePlan installed;
        installed.minor = c.installedMinor;
        Install(cap::BuildImage(installed));
        if (c.setting >= 0) SetRollback({u8(c.setting)});
        else EraseRollback();
        if (c.setupByte >= 0) {
            std::vector<u8> setup(339, 0);
            setup[297] = u8(c.setupByte);
            vboard::VariablesOf(board())->Set(vboard::Guid::Parse(vboard::SETUP_GUID_TEXT), u"Setup", 7, setup);
        }
        std::vector<u8> capsule = cap::BuildCapsule({Newer()});
        EXPECT_EQ(Check(capsule), c.result);
        if (c.result == UPDX_E_SECURITY) { EXPECT_EQ(Message(), "Security verification failed."); }
    }
}

// Byte 297 of "Setup" counts only when the firmware delivered it: a variable
// of 297 bytes has no setting there (the setting is then 1), whatever an
// earlier read left in the buffer behind it.
TEST_F(ValidationTest, SetupRollbackByteCountsOnlyWhenDelivered) {
    struct Case {
        const char* what;
        u32 setupSize;
        u32 result;
    } cases[] = {
        {"298 bytes, byte 297 is 2", 298, UPDX_E_SECURITY},
        {"297 bytes, right after a read of a 2", 297, UPDX_OK},
        {"339 bytes, byte 297 is 2", 339, UPDX_E_SECURITY},
        {"297 bytes again", 297, UPDX_OK},
        {"larger than asked, byte 297 is 2", 400, UPDX_E_SECURITY},
        {"297 bytes after the larger read", 297, UPDX_OK},
        {"296 bytes", 296, UPDX_OK},
    };
    cap::ImagePlan installed;
    installed.minor = 68;
    Install(cap::BuildImage(installed));
    EraseRollback();
    std::vector<u8> capsule = cap::BuildCapsule({Newer()});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every byte the variable has is 2, so any byte read past its end
        // that still holds an earlier answer would refuse the update.
        vboard::VariablesOf(board())->Set(vboard::Guid::Parse(vboard::SETUP_GUID_TEXT), u"Setup", 7,
                                          std::vector<u8>(c.setupSize, 2));
        EXPECT_EQ(Check(capsule), c.result);
    }
}

TEST_F(ValidationTest, RollbackSettingLargerThanAskedIsReadAgain) {
    cap::ImagePlan installed;
    installed.minor = 68;
    Install(cap::BuildImage(installed));
    SetRollback({2, 0, 0, 0, 0, 0, 0, 0});
    std::vector<u8> capsule = cap::BuildCapsule({Newer()});
    EXPECT_EQ(Check(capsule), UPDX_E_SECURITY);
}

TEST_F(ValidationTest, NeitherRollbackVariableReadableAllowsTheUpdate) {
    cap::ImagePlan installed;
    installed.minor = 99;
    Install(cap::BuildImage(installed));
    EraseRollback();
    vboard::VariablesOf(board())->Erase(vboard::Guid::Parse(vboard::SETUP_GUID_TEXT), u"Setup");
    std::vector<u8> capsule = cap::BuildCapsule({Newer()});
    vboard::FlashServices& services = *vboard::FlashServicesOf(board());
    const size_t before = services.VariableCalls().size();
    EXPECT_EQ(Check(capsule), UPDX_OK);
    // Each is asked for the size the setting lives in: one byte, and 339
    // bytes of "Setup".
    std::vector<std::pair<std::string, u32>> gets;
    for (size_t i = before; i < services.VariableCalls().size(); ++i) {
        const auto& call = services.VariableCalls()[i];
        if (call.subFunction == 1) gets.emplace_back(call.name, call.size);
    }
    EXPECT_EQ(gets, (std::vector<std::pair<std::string, u32>>{{"ImageRollbackSetting", 1}, {"Setup", 339}}));
}

TEST_F(ValidationTest, CapsuleHeaderRefusals) {
    struct Case {
        const char* what;
        cap::CapsulePlan plan;
        u32 result;
        const char* message;
    };
    auto with = [](auto change) {
        cap::CapsulePlan s;
        s.image = Newer();
        change(s);
        return s;
    };
    const char* format = "The file format is not correct. Ensure that the filename extension is .CAP.";
    const Case cases[] = {
        {"unknown GUID", with([](cap::CapsulePlan& s) { s.goodGuid = false; }), UPDX_E_CAPSULE_FORMAT, format},
        {"header size 4097", with([](cap::CapsulePlan& s) { s.headerSize = 4097; }), UPDX_E_CAPSULE_FORMAT, format},
        {"image offset past the header", with([](cap::CapsulePlan& s) { s.imageOffset = 4097; }),
         UPDX_E_CAPSULE_FORMAT, format},
        {"image size 0x2000000", with([](cap::CapsulePlan& s) { s.imageSize = 0x2000000; }), UPDX_E_SECURE_LOAD,
         "Failed to securely load BIOS."},
        {"image offset inside the header", with([](cap::CapsulePlan& s) { s.imageOffset = 2048; }), UPDX_OK,
         "Image validation sucessfully completed. "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> capsule = cap::BuildCapsule(c.plan);
        EXPECT_EQ(Check(capsule), c.result);
        EXPECT_EQ(Message(), c.message);
        EXPECT_FALSE(flashpilot::FlashAccessOpen()) << "closed on every path that opened it";
    }
}

TEST_F(ValidationTest, SecureLoadAndMethod) {
    std::vector<u8> capsule = cap::BuildCapsule({Newer()});
    board().ClearSmiLog();
    ASSERT_EQ(Check(capsule), UPDX_OK);
    auto count = [&](u8 command) {
        size_t n = 0;
        for (auto& s : board().SmiLog()) n += s.command == command;
        return n;
    };
    // Validation loads the whole capsule in 0x201 pieces and sends no method.
    EXPECT_EQ(count(0x1D), 0x201u);
    EXPECT_EQ(count(0x1F), 0u);
    // With method 4 both are sent; the update sends only the method.
    board().ClearSmiLog();
    ASSERT_EQ(Check(capsule, UPDX_F_METHOD4), UPDX_OK);
    EXPECT_EQ(count(0x1D), 0x201u);
    EXPECT_EQ(count(0x1F), 1u);
    EXPECT_EQ(vboard::FlashServicesOf(board())->Method(), 4);
    board().ClearSmiLog();
    ASSERT_EQ(Update(capsule, UPDX_F_PARTIAL), UPDX_OK);
    EXPECT_EQ(count(0x1D), 0u);
    EXPECT_EQ(count(0x1F), 1u);
    EXPECT_EQ(vboard::FlashServicesOf(board())->Method(), 2) << "without UPDX_F_METHOD4 the method is 2";
}

TEST_F(ValidationTest, FirmwareRefusals) {
    struct Case {
        const char* what;
        nlohmann::json faults;
        u32 result;
        const char* message;
        size_t pieces;
    } cases[] = {
        {"third piece refused", {{"secureFlash.refusePiece", 2u}}, UPDX_E_SECURE_LOAD,
         "Failed to securely load BIOS.", 3},
        {"method refused", {{"secureFlash.refuseMethod", true}}, UPDX_E_SECURITY, "Security verification failed.",
         0x201},
        // The variable channel cannot be opened: its request buffer can be
        // neither mapped (firmware mailbox) nor allocated (our own).
        {"variable channel closed",
         {{"memory.mapFailsAt", vboard::fwmap::VARIABLE_REQUEST}, {"memory.allocFailsSize", 128u}},
         UPDX_E_SECURITY, "Security verification failed.", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board().MutableFaults() = c.faults;
        std::vector<u8> capsule = cap::BuildCapsule({Newer()});
        board().ClearSmiLog();
        EXPECT_EQ(Check(capsule, UPDX_F_METHOD4), c.result);
        EXPECT_EQ(Message(), c.message);
        // Pieces after a refused one are not sent.
        size_t pieces = 0;
        for (auto& smi : board().SmiLog()) pieces += smi.command == 0x1D;
        EXPECT_EQ(pieces, c.pieces);
    }
}

TEST_F(ValidationTest, SecureFlashUnavailable) {
    board().MutableFaults()["secureFlash.unavailable"] = true;
    std::vector<u8> capsule = cap::BuildCapsule({Newer()});
    EXPECT_EQ(Check(capsule), UPDX_E_SECURITY);
    EXPECT_EQ(Message(), "Image integrity check failed.");
    // The answer is kept for the process.
    board().MutableFaults() = nlohmann::json::object();
    EXPECT_EQ(Check(capsule), UPDX_E_SECURITY);
}

TEST_F(ValidationTest, UpdateWithoutValidationIsRefusedByTheFirmware) {
    std::vector<u8> capsule = cap::BuildCapsule({Newer()});
    EXPECT_EQ(Update(capsule), UPDX_E_SECURITY);
    EXPECT_EQ(Message(), "Security verification failed.");
}

#if UINTPTR_MAX != 0xFFFFFFFFu
TEST_F(ValidationTest, PartialUpdateNeedsSignedVolumes) {
    std::vector<u8> capsule = cap::BuildCapsule({Newer()});
    // Each volume a partial update relies on; the board carries no "FV_BB".
    for (const char* name : {"NVRAM", "FV_US_MAIN", "FV_BB_AMD_FEATURE_FV"}) {
        SCOPED_TRACE(name);
        std::vector<u8> image = cap::BuildImage({});
        std::memset(image.data() + cap::FindArea(name)->offset + 40, 0xFF, 4);
        Install(image);
        EXPECT_EQ(Check(capsule, UPDX_F_PARTIAL), UPDX_E_VOLUME_DAMAGED);
    }
    // An unsigned volume the check does not name passes.
    std::vector<u8> image = cap::BuildImage({});
    std::memset(image.data() + cap::FindArea("NVRAM_BACKUP")->offset + 40, 0xFF, 4);
    Install(image);
    EXPECT_EQ(Check(capsule, UPDX_F_PARTIAL), UPDX_OK);
    image = cap::BuildImage({});
    std::memset(image.data() + cap::FindArea("FV_MAIN")->offset + 40, 0xFF, 4);
    Install(image);
    MarkMessage();
    EXPECT_EQ(Check(capsule, UPDX_F_PARTIAL), UPDX_E_VOLUME_DAMAGED);
    EXPECT_EQ(Check(capsule, UPDX_F_PARTIAL | UPDX_F_NO_VOLUME_CHECK), UPDX_OK);
    EXPECT_EQ(Check(capsule, UPDX_F_PARTIAL | UPDX_F_NO_IDENTITY_CHECK), UPDX_OK);
    EXPECT_EQ(Check(capsule), UPDX_OK);
}
#endif

TEST_F(ValidationTest, CheckIsRefusedForUnknownCallers) {
    std::vector<u8> capsule = cap::BuildCapsule({Newer()});
    UPDX_block_count = 77;
    UPDX_caller_id = 0x0201;
    EXPECT_EQ(Check(capsule), UPDX_E_UNSUPPORTED);
    EXPECT_EQ(UPDX_block_count, 0u);
    // Every caller that may validate gets the whole count, also those whose
    // update then writes nothing.
    u32 blocks = 0;
    for (u32 caller : {0x0100u, 0x01FFu, 0x0101u, 0x0200u, 0x0202u, 0x2101u, 0x0300u}) {
        UPDX_caller_id = caller;
        EXPECT_EQ(Check(capsule), UPDX_OK) << std::hex << caller;
        if (!blocks) blocks = UPDX_block_count;
        EXPECT_EQ(UPDX_block_count, blocks) << std::hex << caller;
    }
    EXPECT_GT(blocks, 0u);
}

}  // namespace
