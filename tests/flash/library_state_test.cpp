// The update library's reset: a call after it behaves as the first call of a
// fresh process, on the board of its own.
#include <cstring>
#include <string>
#include <vector>

#include "flash_fixture.h"
#include "flashpilot/flash_access.h"
#include "flashpilot/interface.h"
#include "flashpilot/smi_channel.h"
#include "flashpilot/state.h"

using namespace flashpilot;

namespace {

class LibraryStateTest : public FlashTest {
protected:
    // Flash access with the policy question, then the pre-check's variable
    // read: every record the library keeps is set up once. Returns what the
    // board saw, in order.
    std::vector<std::string> FirstCalls() {
        board().ClearCallLog();
        board().SetCallLog(true);
        EXPECT_EQ(OpenFlashAccess(), UPDX_OK);
        EXPECT_TRUE(SecureFlashAvailable());
        CloseFlashAccess();
        u32 bits = 0;
        EXPECT_EQ(UPDX_platform_specific_update_pre_check(3, &bits), 0u);
        board().SetCallLog(false);
        std::vector<std::string> seen;
        for (auto& c : board().CallLog())
            seen.push_back(c.kind + " " + std::to_string(c.address) + " " + std::to_string(c.value) + " " +
                           std::to_string(c.size));
        return seen;
    }
};

TEST_F(LibraryStateTest, ACallAfterTheResetRepeatsTheFirstCall) {
    const std::vector<std::string> first = FirstCalls();
    const size_t policyQuestions = Smis(SMI_SECURE_POLICY).size();
    ASSERT_EQ(policyQuestions, 1u);

    UPDX_caller_id = 0x0102;
    UPDX_block_count = 7;
    std::strcpy(UPDX_message, "left over");
    Boot(vboard::LoadProfile("default"));
    EXPECT_EQ(UPDX_caller_id, CALLER_ID_AT_LOAD);
    EXPECT_EQ(UPDX_block_count, 0u);
    EXPECT_STREQ(UPDX_message, "");
    EXPECT_FALSE(FlashAccessOpen());
    EXPECT_FALSE(SecureFlashBuffersOpen());
    EXPECT_FALSE(VariableChannelOpen());

    // The policy is asked again, on this board: the answer of the last one is gone.
    EXPECT_EQ(FirstCalls(), first);
    EXPECT_EQ(Smis(SMI_SECURE_POLICY).size(), policyQuestions);
}

}  // namespace
