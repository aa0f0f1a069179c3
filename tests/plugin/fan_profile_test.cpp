// "Aeri Profile": every fan's stored profile read and written in one
// token-guarded block.
#include <algorithm>
#include <cstring>
#include <memory>

#include "cooling_fixture.h"
#include "items/fan_items.h"

using namespace tweaklink;

namespace {

// Checks how all four fan profiles travel in one block made of a token length, the token and
// 32-bit words, with pairs of name id and profile up to BLOCK_END. SetUp registers the items,
// obtains an accepted token and stores a different profile for each fan; Block and Payload depend
// on that token. Tests build a block, send it with GetBlock or SetBlock, then compare the answer
// words or the stored bytes read by Profiles. Refusals are also checked for what they leave
// unchanged and, for bad lengths, for stopping before the token exchange.
class FanProfileTest : public CoolingTest {
protected:
    void SetUp() override {
        CoolingTest::SetUp();
        Build(FAN_CHAIN);
        token_ = AcceptedToken();
        const u32 profiles[] = {1, 2, 3, 4};
        // The profile is byte 8 of each fan's 48-byte record. Four different nonzero values make
        // swapped fans and a stray write of 0 visible.
        for (u32 i = 0; i < 4; ++i) SetSetupByte("VornAeriSetupData", i * 48 + 8, static_cast<u8>(profiles[i]));
        board().ClearDebug();
    }

    // Token length, token, payload words, then `spare` zero bytes for answers.
    std::vector<u8> Block(const std::vector<u32>& payload, size_t spare = 0, const std::vector<u8>* token = nullptr) {
        // Another token can be passed in to build a block that is well formed but should be
        // rejected.
        std::vector<u8> block = TokenBlock(token ? *token : token_, payload);
        block.resize(block.size() + spare, 0);
        return block;
    }
    // The size is given apart from the vector, so a test can state fewer bytes than the block
    // really has.
    ItemRequest GetBlock(std::vector<u8>& block, u32 size) {
        // The value starts as 0x5A5A, so a 0 found afterwards was written by the item.
        ItemRequest r = MakeRequest(0x5A5A);
        r.block = block.empty() ? nullptr : block.data();
        r.blockSize = size;
        DispatchGet(Object(ID_FAN_PROFILE), &r);
        return r;
    }
    // Skips the length word and a token as long as token_, so it suits only blocks built with that
    // token. The caller must keep the word count inside the block.
    std::vector<u32> Payload(const std::vector<u8>& block, size_t words) {
        std::vector<u32> out(words);
        std::memcpy(out.data(), block.data() + 4 + token_.size(), words * 4);
        return out;
    }
    std::vector<u32> Profiles() {
        std::vector<u32> out;
        for (u32 i = 0; i < 4; ++i) out.push_back(SetupByte("VornAeriSetupData", i * 48 + 8));
        return out;
    }

    std::vector<u8> token_;
};

TEST_F(FanProfileTest, GetAnswersEveryFanInTableOrder) {
    // 36 bytes hold the answer exactly: four pairs and the terminator are nine words of 4 bytes.
    std::vector<u8> block = Block({}, 36);
    ItemRequest r = GetBlock(block, static_cast<u32>(block.size()));
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(r.value, 0);
    std::vector<u32> want = {0, 1, 2, 2, 14, 3, 18, 4, BLOCK_END};
    EXPECT_EQ(Payload(block, 9), want);
    // Searching backwards from position 0 can match only there, so this asks whether the trace
    // begins with the line.
    EXPECT_EQ(TraceText().rfind("SW Call GetItem 0x040DF000.\r\n", 0), 0u);
}

TEST_F(FanProfileTest, SetWritesEachNamedFan) {
    // Name id 14 is row 2, so {1, 2, 3, 4} becomes {3, 2, 1, 4}; fans not named keep their
    // profile.
    std::vector<u8> block = Block({0, 3, 14, 1, BLOCK_END});
    ItemRequest r = SetBlock(ID_FAN_PROFILE, block);
    EXPECT_EQ(r.status, STS_OK);
    std::vector<u32> want = {3, 2, 1, 4};
    EXPECT_EQ(Profiles(), want);
    EXPECT_NE(TraceText().find("NameId / FanIndex / FanProfile = 14 / 2 / 1.\r\n"), std::string::npos);
    // Only the low byte of each word counts.
    block = Block({0x1200, 0x100, BLOCK_END});
    // 0x1200 counts as name id 0 and 0x100 as profile 0, so the CPU fan goes from 3 to 0.
    EXPECT_EQ(SetBlock(ID_FAN_PROFILE, block).status, STS_OK);
    EXPECT_EQ(Profiles()[0], 0u);
}

TEST_F(FanProfileTest, BadPairsEndTheRequest) {
    // The fan is known but profile 5 is one above the highest stored in these tests, 4.
    std::vector<u8> block = Block({2, 5, BLOCK_END});
    EXPECT_EQ(SetBlock(ID_FAN_PROFILE, block).status, STS_BAD_INPUT);
    EXPECT_NE(TraceText().find("NameId / FanIndex / FanProfile = 2 / 1 / 5.\r\n"
                               "Error: FanIndex / FanProfile is not correct. 1 / 5\r\n"),
              std::string::npos);
    std::vector<u32> unchanged = {1, 2, 3, 4};
    EXPECT_EQ(Profiles(), unchanged);

    // The first pair is written before the unknown NameId stops the request.
    block = Block({0, 3, 7, 1, BLOCK_END});
    EXPECT_EQ(SetBlock(ID_FAN_PROFILE, block).status, STS_BAD_INPUT);
    // 255 is the fan index the search gives for name id 7, which no fan has.
    EXPECT_NE(TraceText().find("Error: FanIndex / FanProfile is not correct. 255 / 1\r\n"), std::string::npos);
    // Pairs are applied one by one and not rolled back, so the CPU fan keeps its new 3 after the
    // request failed.
    std::vector<u32> want = {3, 2, 3, 4};
    EXPECT_EQ(Profiles(), want);
}

TEST_F(FanProfileTest, WordCountMustBeEven) {
    board().ClearDebug();
    std::vector<u8> block = Block({0, BLOCK_END});
    EXPECT_EQ(SetBlock(ID_FAN_PROFILE, block).status, STS_BAD_INPUT);
    // The count leaves out the terminator: the lone name id is one word.
    EXPECT_NE(TraceText().find("Error: Wrong input buffer size = 1.\r\n"), std::string::npos);
    block = Block({BLOCK_END});
    EXPECT_EQ(SetBlock(ID_FAN_PROFILE, block).status, STS_OK);   // nothing to do
    std::vector<u32> unchanged = {1, 2, 3, 4};
    EXPECT_EQ(Profiles(), unchanged);
    // Without a terminator the block's end ends the list; a partial word does not count.
    block = Block({0, 4});
    block.push_back(0x07);
    // Nine payload bytes make two whole words, an even count, so the pair {0, 4} is applied.
    EXPECT_EQ(SetBlock(ID_FAN_PROFILE, block).status, STS_OK);
    EXPECT_EQ(Profiles()[0], 4u);
}

TEST_F(FanProfileTest, RejectedTokenTouchesNothing) {
    std::vector<u8> wrong(token_);
    // Changes one byte and keeps the length, so only the token's content can cause the rejection.
    wrong[10] ^= 0x55;
    std::vector<u8> block = Block({0, 3, BLOCK_END}, 0, &wrong);
    ItemRequest r = SetBlock(ID_FAN_PROFILE, block);
    EXPECT_EQ(r.status, STS_INVALID_API_TOKEN);
    EXPECT_NE(TraceText().find("pStatus->status = STS_INVALID_API_TOKEN.\r\n"), std::string::npos);
    EXPECT_EQ(Profiles()[0], 1u);
    std::vector<u8> getBlock = Block({}, 36, &wrong);
    EXPECT_EQ(GetBlock(getBlock, static_cast<u32>(getBlock.size())).status, STS_INVALID_API_TOKEN);
    // Here the stated length fits the block, so a token of the wrong size is an invalid token and
    // not bad input.
    std::vector<u8> shortToken(100, 1);
    block = Block({0, 3, BLOCK_END}, 0, &shortToken);
    EXPECT_EQ(SetBlock(ID_FAN_PROFILE, block).status, STS_INVALID_API_TOKEN);
}

TEST_F(FanProfileTest, ShortBlocksAreRefusedBeforeTheToken) {
    // The token exchange would show in this log; that it is still empty at the end proves each
    // refusal came earlier.
    board().ClearSmiLog();
    std::vector<u8> none;
    EXPECT_EQ(GetBlock(none, 0).status, STS_BAD_INPUT);
    EXPECT_EQ(SetBlock(ID_FAN_PROFILE, none).status, STS_BAD_INPUT);
    // A get needs room for its nine answer words after the token.
    std::vector<u8> block = Block({}, 36);
    // 299 bytes are one short of the 300 needed for length word, 260-byte token and nine answer
    // words.
    EXPECT_EQ(GetBlock(block, 4 + 260 + 35).status, STS_BAD_INPUT);
    // A set block that ends inside the token.
    block = Block({});
    EXPECT_EQ(GetBlock(block, 200).status, STS_BAD_INPUT);
    ItemRequest r = MakeRequest();
    r.block = block.data();
    // Length word and token take 264 bytes, so 262 cuts the token. The request is made by hand to
    // state a size smaller than the vector.
    r.blockSize = 262;
    DispatchSet(Object(ID_FAN_PROFILE), &r);
    EXPECT_EQ(r.status, STS_BAD_INPUT);
    EXPECT_TRUE(board().SmiLog().empty());
}

// A stated token length that runs past the block is refused before the
// token exchange, as every token item refuses it, whatever the length says.
TEST_F(FanProfileTest, StatedLengthPastTheBlockIsRefusedBeforeTheExchange) {
    // The block has 312 bytes, 308 of them after the length word, so 310 catches a check that
    // forgets those 4 bytes. With 0xFFFFFFF0, adding 4 and 36 in 32 bits would wrap round to 24
    // and seem to fit.
    for (u32 stated : {310u, 4000u, 0xFFFFFFF0u}) {
        SCOPED_TRACE(stated);
        board().ClearSmiLog();
        std::vector<u8> block = Block({0, 3, BLOCK_END}, 36);
        std::memcpy(block.data(), &stated, 4);
        EXPECT_EQ(SetBlock(ID_FAN_PROFILE, block).status, STS_BAD_INPUT);
        EXPECT_EQ(GetBlock(block, static_cast<u32>(block.size())).status, STS_BAD_INPUT);
        EXPECT_TRUE(board().SmiLog().empty());
        EXPECT_EQ(Profiles()[0], 1u);
    }
}

// The firmware takes the global lock for itself once the first fan's
// profile byte has been exchanged: the fans after it cannot be reached.
TEST_F(FanProfileTest, AProfileByteTheLockKeepsOutFailsTheRequest) {
    // The observer stays with the board after the test body; it owns its flag.
    auto armed = std::make_shared<bool>(true);
    board().AddPortObserver([this, armed](vboard::u16 port, vboard::u32 value, vboard::u8, bool write) {
        if (*armed && write && port == board().SmiPort() && value == 0x90) {
            *armed = false;
            board().MutableFaults()["lock.holdForever"] = true;
        }
    });
    // A get answers no fan's profile with the one read before it.
    std::vector<u8> block = Block({}, 36);
    EXPECT_EQ(GetBlock(block, static_cast<u32>(block.size())).status, STS_FAILED);
    board().MutableFaults().erase("lock.holdForever");

    // A set stops at the write it could not make; the pair before it stays written.
    *armed = true;
    block = Block({0, 3, 2, 0, BLOCK_END});
    EXPECT_EQ(SetBlock(ID_FAN_PROFILE, block).status, STS_FAILED);
    board().MutableFaults().erase("lock.holdForever");
    std::vector<u32> want = {3, 2, 3, 4};
    EXPECT_EQ(Profiles(), want);
}

TEST_F(FanProfileTest, EndlessPayloadIsRefused) {
    std::vector<u32> words;
    const u32 names[] = {0, 2, 14, 18};   // every fan, each set to profile 0
    // 128 pairs make 256 words without a terminator. The count is even, the fans exist and profile
    // 0 is accepted elsewhere, so only the length can be the reason for the refusal.
    for (int i = 0; i < 128; ++i) words.insert(words.end(), {names[i % 4], 0});
    const std::vector<u32> before = Profiles();
    ASSERT_EQ(std::count(before.begin(), before.end(), 0u), 0) << "a write of 0 must show";
    std::vector<u8> block = Block(words);
    EXPECT_EQ(SetBlock(ID_FAN_PROFILE, block).status, STS_BAD_INPUT);
    // Unlike a bad pair, which leaves earlier pairs written, an overlong list is refused before
    // the first write.
    EXPECT_EQ(Profiles(), before) << "no fan's profile byte is written";
}

}  // namespace
