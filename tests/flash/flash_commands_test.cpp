// The flash service's commands as the firmware and the host see them: the
// request record, the port 0xE0 marker, the progress record and counter, and
// what validate mode leaves out.
#include <cstring>

#include "firmware/firmware_map.h"
#include "flash_fixture.h"
#include "flashpilot/call_state.h"
#include "flashpilot/flash_access.h"
#include "flashpilot/interface.h"
#include "flashpilot/smi_channel.h"
#include "support/stream_matchers.h"
#include "testdata/capsule_builder.h"

using namespace flashpilot;
using testing::_;
using testing::ElementsAre;
using vboard::u8;

namespace {

// Sends the flash commands through the library and compares the traces each one leaves: the SMI
// log, the port logs, the chip's command log and the progress reports gathered here. Setup opens
// flash access first and only then clears the logs, so a test sees just its own commands. Tests
// that expect reports install Collect as the host callback before their first command. RequestOf
// follows the last SMI of a command back to the request record in physical memory.
std::vector<FlashProgress> reports;
// Copies the record, so the reports can still be checked after the command has returned.
void Collect(FlashProgress* p) { reports.push_back(*p); }

class FlashCommandsTest : public FlashTest {
protected:
    void SetUp() override {
        FlashTest::SetUp();
        reports.clear();
        ASSERT_EQ(OpenFlashAccess(), UPDX_OK);
        board().ClearSmiLog();
        board().SetCallLog(true);
        Services().ClearPortLog();
        Flash().ClearCommandLog();
    }
    void TearDown() override { CloseFlashAccess(); }
    // The firmware programs only the capsule its method command accepted: has
    // it accept one whose image holds `data` at `offset`. Answers the image.
    std::vector<u8> AcceptCapsuleWith(u32 offset, const std::vector<u8>& data) {
        vboard::capsule::ImagePlan plan;
        plan.useOvmf = false;
        std::vector<u8> image = vboard::capsule::BuildImage(plan);
        std::memcpy(image.data() + offset, data.data(), data.size());
        std::vector<u8> capsule = vboard::capsule::BuildCapsule({}, image);
        EXPECT_TRUE(SecureLoad(capsule.data(), u32(capsule.size())));
        EXPECT_TRUE(SecureMethod(2, u32(capsule.size())));
        board().ClearSmiLog();
        board().ClearCallLog();
        return image;
    }
    // The FlashRequest the firmware was handed with the last SMI of a command.
    std::vector<u32> RequestOf(u8 command) {
        auto smis = Smis(command);
        std::vector<u32> words(4);
        if (!smis.empty()) board().ReadPhys(smis.back().regs.word[1], words.data(), 16);
        return words;
    }
};

TEST_F(FlashCommandsTest, EraseAndWriteReachTheChipWithTheirRecords) {
    gCallState.callback = reinterpret_cast<HostCallback>(&Collect);
    UPDX_block_count = 10;
    std::vector<u8> data(0x1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = u8(i);
    AcceptCapsuleWith(0x1B60000, data);
    FlashErase(0x1B60000, 0x1000);
    FlashWrite(0x1B60000, 0x1000, data.data());

    EXPECT_EQ(Flash().Read(0x1B60000, 0x1000), data);
    EXPECT_THAT(Flash().CommandLog(), ElementsAre(FlashCommand(0x22), FlashCommand(0x23)));
    // Request: buffer address (low half), zero, offset, length; the high half
    // of the register record stays 0 for the flash service.
    std::vector<u32> request = RequestOf(0x23);
    EXPECT_NE(request[0], 0u);
    EXPECT_EQ(request[1], 0u);
    EXPECT_EQ(request[2], 0x1B60000u);
    EXPECT_EQ(request[3], 0x1000u);
    EXPECT_EQ(Smis(0x23).back().regs.word[2], 0u);
    // Port 0xE0 carries the command value before each command is raised.
    ASSERT_EQ(Services().PortLog().size(), 2u);
    EXPECT_EQ(Services().PortLog()[0].port, 0xE0);
    EXPECT_EQ(Services().PortLog()[0].value, 0x22);
    EXPECT_EQ(Services().PortLog()[1].value, 0x23);
    // The write counts one block down and reports its check word.
    EXPECT_EQ(UPDX_block_count, 9u);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].command, 0x22);
    EXPECT_EQ(u32(reports[0].offset), 0x1B60000u);
    EXPECT_EQ(reports[1].command, 0x23);
    EXPECT_EQ(u32(reports[1].length), 0x1000u);
    u32 sum = 0;
    for (size_t i = 0; i < data.size(); i += 4) {
        u32 w;
        std::memcpy(&w, data.data() + i, 4);
        sum += w;
    }
    EXPECT_EQ(u32(reports[1].checkWord), ~sum);
    EXPECT_EQ(u32(reports[1].bufferLow), 0u) << "only begin and end set the buffer field";
}

// The flash service takes from a write only the bytes of the capsule it
// accepted, at their own flash offsets; the configuration store, the "BSA_"
// data and bytes of 0xFF (which program nothing) are what the updater may
// rightly write otherwise. Anything else is refused: the block stays as the
// erase left it.
TEST_F(FlashCommandsTest, FlashServiceWritesOnlyTheAcceptedCapsule) {
    namespace cap = vboard::capsule;
    std::vector<u8> data(0x1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = u8(i * 7);
    std::vector<u8> other = data;
    other[0x123] ^= 0x01;
    std::vector<u8> erased(0x1000, 0xFF);
    std::vector<u8> foreign(0x1000, 0x5A);
    const u32 at = 0x1B60000;
    // The block of the "BSA_" data: the installed data in place of the
    // capsule's may be written, a byte past them may not.
    const u32 bsa = cap::FindArea("FV_US_MAIN")->offset + cap::BSA_AREA_OFFSET;
    const std::vector<u8> image = AcceptCapsuleWith(at, data);
    std::vector<u8> carried(image.begin() + bsa, image.begin() + bsa + 0x1000);
    u32 bsaLength;
    std::memcpy(&bsaLength, carried.data() + 4, 4);
    ASSERT_LT(8 + bsaLength, 0x1000u);
    std::fill(carried.begin() + 8, carried.begin() + 8 + bsaLength, 0x5A);
    std::vector<u8> pastBsa = carried;
    pastBsa[8 + bsaLength] = 0x5A;
    struct Case {
        const char* name;
        bool accepted;
        u32 offset;
        const std::vector<u8>* bytes;
        bool written;
    } cases[] = {
        {"the capsule's bytes", true, at, &data, true},
        {"one bit changed", true, at, &other, false},
        {"the capsule's bytes at another offset", true, at + 0x1000, &data, false},
        {"bytes of 0xFF", true, at, &erased, true},
        {"the configuration store", true, cap::SICF_STORE_OFFSET, &foreign, true},
        {"the BSA_ data", true, bsa, &carried, true},
        {"past the BSA_ data", true, bsa, &pastBsa, false},
        {"no capsule accepted", false, at, &data, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.accepted) {
            // A new load that never completes takes the accepted capsule away.
            ASSERT_TRUE(SecureLoad(foreign.data(), 0x1000));
            ASSERT_FALSE(SecureMethod(2, 0x2001000));
        }
        const u32 refused = Services().WritesRefused();
        Flash().ClearCommandLog();
        FlashErase(c.offset, 0x1000);
        FlashWrite(c.offset, 0x1000, c.bytes->data());
        ASSERT_EQ(Flash().CommandLog().size(), 2u);
        EXPECT_EQ(Flash().CommandLog()[1].executed, c.written);
        EXPECT_EQ(Services().WritesRefused(), refused + (c.written ? 0 : 1));
        if (c.written) {
            EXPECT_EQ(Flash().Read(c.offset, 0x1000), *c.bytes);
        } else {
            EXPECT_EQ(Flash().Read(c.offset, 0x1000), erased) << "the erase went through, the write did not";
        }
    }
}

TEST_F(FlashCommandsTest, BeginEndAndClearNv) {
    gCallState.callback = reinterpret_cast<HostCallback>(&Collect);
    // The data buffer still holds the last write's bytes: the request is the
    // text with its terminator.
    const std::vector<u8> stale(16, 0xAA);
    board().WritePhys(vboard::fwmap::FLASH_DATA_BUFFER, stale.data(), u32(stale.size()));
    FlashBegin();
    FlashClearNv();
    FlashEnd();
    EXPECT_THAT(board().SmiLog(), ElementsAre(Smi(0x20), Smi(0x21), Smi(0x24)));
    EXPECT_TRUE(Services().ClearNvRequested());
    EXPECT_EQ(RequestOf(0x21)[2], 0u);
    EXPECT_EQ(RequestOf(0x21)[3], 0u);
    // Begin and end report; clear NV does not.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].command, 0x20);
    EXPECT_EQ(reports[1].command, 0x24);
    EXPECT_EQ(u32(reports[0].bufferLow), RequestOf(0x21)[0]);
    // End first clears CMOS 0x78.
    EXPECT_THAT(First(2, Calls("out")), ElementsAre(PortWrite(0x70, 0x78), PortWrite(0x71, 0)));
}

TEST_F(FlashCommandsTest, ZeroCallbackMakesNoReport) {
    std::vector<u8> data(0x1000, 0);
    FlashBegin();
    FlashErase(0x1B60000, 0x1000);
    FlashWrite(0x1B60000, 0x1000, data.data());
    FlashEnd();
    EXPECT_TRUE(Calls("callback").empty());
    // Leaving the callback out stops only the reports: begin, erase, write and end still reach the
    // chip's log.
    EXPECT_EQ(Flash().CommandLog().size(), 4u);
}

TEST_F(FlashCommandsTest, ValidateModeOnlyCountsAndClearsNv) {
    gCallState.flags = UPDX_F_VALIDATE_ONLY;
    gCallState.callback = reinterpret_cast<HostCallback>(&Collect);
    std::vector<u8> data(0x1000, 0);
    FlashBegin();
    FlashErase(0x1B60000, 0x1000);
    FlashWrite(0x1B60000, 0x1000, data.data());
    FlashWrite(0x1B61000, 0x1000, data.data());
    FlashClearNv();
    FlashEnd();
    // In validate mode the counter goes up by one for each write, where a real write takes one
    // off. The erase does not count.
    EXPECT_EQ(UPDX_block_count, 2u);
    // Clear NV is the one command that still raises its SMI in this mode.
    EXPECT_THAT(board().SmiLog(), ElementsAre(Smi(0x21)));
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(Services().PortLog().empty()) << "no port 0xE0 marker without a command";
    EXPECT_EQ(Calls("out").size(), 2u) << "the end command's CMOS write still happens";
}

TEST_F(FlashCommandsTest, PostAndCmosWrites) {
    PostCode(0xF0);
    CmosWrite(0x6D, 0x5A);
    EXPECT_EQ(Services().PostCodes(), (std::vector<u8>{0xF0}));
    // Three port writes in all: one for the POST code, whose port is left open here, then the CMOS
    // index and the CMOS data in that order.
    EXPECT_THAT(Calls("out"), ElementsAre(_, PortWrite(0x70, 0x6D), PortWrite(0x71, 0x5A)));
}

TEST_F(FlashCommandsTest, ViewReadsStayInsideTheMapping) {
    // The last 4 KiB of the 32 MiB chip; 0x1FFF000 plus 0x1000 is exactly its end at 0x2000000, so
    // one byte more must be refused.
    const u8* top = InstalledFlash(0x1FFF000, 0x1000);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(0, std::memcmp(top, Flash().Data() + 0x1FFF000, 0x1000));
    EXPECT_EQ(InstalledFlash(0x1FFF000, 0x1001), nullptr);
    // In 32 bits the end of this range wraps round to 1, which a plain comparison with the chip
    // size would accept.
    EXPECT_EQ(InstalledFlash(0xFFFFFFFF, 2), nullptr);
    if (FLASH_VIEW_FIRST) {
        EXPECT_EQ(InstalledFlash(0xFFF000, 0x1000), nullptr) << "the ia32 view starts at 0x1000000";
        // This range straddles the start of the view. Its second byte is mapped, but a range must
        // lie wholly inside to be given out.
        EXPECT_EQ(InstalledFlash(0xFFFFFF, 2), nullptr);
    } else {
        // Here the view covers the whole chip, so all 32 MiB can be had in one piece.
        ASSERT_NE(InstalledFlash(0, 0x2000000), nullptr);
    }
}

}  // namespace
