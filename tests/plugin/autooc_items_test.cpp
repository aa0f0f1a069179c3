// Group 09: the automatic-overclocking mode and the two capability queries,
// all behind a token-guarded block.
#include "devices/processor.h"
#include "items_fixture.h"

using namespace tweaklink;

namespace {

// Each test seeds simulated overclock settings, loads the item chains, hands a block from Good()
// or Wrong() to Get or Set, and compares the status, the returned value, the payload words and the
// stored settings. A block is a token followed by 32-bit words, here a value and a marker. Setting
// 0 holds the mode and setting 17 the memory profile switch, and the reported mode depends on
// both. Get writes its answer into the caller's block, so tests build a fresh block before a
// further call.
class AutoOcItemsTest : public ItemsTest {
protected:
    // Loads both chains, whereas the registration test loads AUTO_OC_CHAIN alone so that
    // ObjectIds() holds just its three ids.
    void LoadGroups() { Load({&OVERCLOCK_CHAIN, &AUTO_OC_CHAIN}); }
    // A block with the board's token and these payload words.
    std::vector<u8> Good(const std::vector<u32>& payload = {0, PAYLOAD}) {
        return TokenBlock(AcceptedToken(), payload);
    }
    std::vector<u8> Wrong(const std::vector<u32>& payload = {0, PAYLOAD}) {
        std::vector<u8> token = AcceptedToken();
        // XOR with a non-zero constant changes the byte whatever it held, so the token keeps its
        // length and differs in content alone. The token must have at least 18 bytes.
        token[17] ^= 0x5A;
        return TokenBlock(token, payload);
    }
    // The marker word: a Set without it is refused, and a successful Get leaves it in word 1. The
    // default arguments above may use it before this declaration because they are compiled as if
    // the class were complete.
    static constexpr u32 PAYLOAD = 0xFFFFFFFF;

    // This overload hides the base one, so the call inside must be qualified to reach the version
    // that takes a model callback.
    void UseProcessor(u16 cpuType, u32 smuCapability) {
        ItemsTest::UseProcessor(cpuType, [&](vboard::ProcessorModel& m) { m.overclockCap = smuCapability; });
    }
};

TEST_F(AutoOcItemsTest, ChainRegistersThreeTokenItems) {
    Load({&AUTO_OC_CHAIN});
    EXPECT_EQ(ObjectIds(), (std::vector<u32>{ID_AOC_OVERCLOCKING, ID_AOC_XMP_CAPABILITY, ID_AOC_KAVIOC_CAPABILITY}));
    ItemDescriptor mode = Describe(ID_AOC_OVERCLOCKING);
    EXPECT_STREQ(mode.name, "Kavi Overclocking New");
    EXPECT_EQ(mode.flags, ITEM_TOKEN_BLOCK);
    ASSERT_EQ(mode.count, 6u);
    EXPECT_STREQ(mode.options[0], "Auto");
    EXPECT_STREQ(mode.options[1], "Manual");
    // An option's index is its mode value, so unnamed modes stay as null entries; dropping them
    // would move "Memory EPP" away from 5.
    EXPECT_EQ(mode.options[2], nullptr);
    EXPECT_STREQ(mode.options[3], "Profile");
    EXPECT_EQ(mode.options[4], nullptr);
    EXPECT_STREQ(mode.options[5], "Memory EPP");
    EXPECT_STREQ(Describe(ID_AOC_XMP_CAPABILITY).name, "Get XMP Capability New");
    EXPECT_EQ(Describe(ID_AOC_XMP_CAPABILITY).flags, ITEM_HIDDEN | ITEM_TOKEN_BLOCK);
    EXPECT_STREQ(Describe(ID_AOC_KAVIOC_CAPABILITY).name, "Get KaviOC Capability New");
    EXPECT_EQ(Describe(ID_AOC_KAVIOC_CAPABILITY).flags, ITEM_HIDDEN | ITEM_TOKEN_BLOCK);
}

TEST_F(AutoOcItemsTest, WrongTokenIsRefusedAndTouchesNothing) {
    SetOcSetting(0, 1, 3);
    LoadGroups();
    for (u32 id : {ID_AOC_OVERCLOCKING, ID_AOC_XMP_CAPABILITY, ID_AOC_KAVIOC_CAPABILITY}) {
        // Recognisable words instead of the defaults, so that any answer written despite the
        // refusal would show.
        std::vector<u8> block = Wrong({0x1111, 0x2222});
        EXPECT_EQ(Get(id, &block).status, STS_INVALID_API_TOKEN) << std::hex << id;
        EXPECT_EQ(PayloadWord(block, 0), 0x1111u);
        EXPECT_EQ(PayloadWord(block, 1), 0x2222u);
    }
    std::vector<u8> set = Wrong({1, PAYLOAD});
    EXPECT_EQ(Set(ID_AOC_OVERCLOCKING, 0, ACTION_STORE, &set).status, STS_INVALID_API_TOKEN);
    EXPECT_EQ(OcSetting(0), 3u);
    // Never seeded, so still 0; an accepted store of mode 1 would have left 2 here.
    EXPECT_EQ(OcSetting(17), 0u);
    // A token of the wrong length never reaches the firmware's comparison.
    std::vector<u8> token = AcceptedToken();
    token.pop_back();
    std::vector<u8> shortToken = TokenBlock(token, {0, PAYLOAD});
    EXPECT_EQ(Get(ID_AOC_OVERCLOCKING, &shortToken).status, STS_INVALID_API_TOKEN);
}

TEST_F(AutoOcItemsTest, MissingOrShortBlockIsBadInputWithoutATokenExchange) {
    LoadGroups();
    // Cleared after loading, so the check for an empty log at the end covers the requests below
    // alone.
    board().ClearSmiLog();
    for (u32 id : {ID_AOC_OVERCLOCKING, ID_AOC_XMP_CAPABILITY, ID_AOC_KAVIOC_CAPABILITY}) {
        EXPECT_EQ(Get(id).status, STS_BAD_INPUT);
        // The token is the accepted one, so the refusal comes from the block's size.
        std::vector<u8> oneWord = Good({PAYLOAD});  // no room for value and marker
        EXPECT_EQ(Get(id, &oneWord).status, STS_BAD_INPUT);
        std::vector<u8> tiny = {4, 1, 0};
        EXPECT_EQ(Get(id, &tiny).status, STS_BAD_INPUT);
    }
    EXPECT_EQ(Set(ID_AOC_OVERCLOCKING, 0, ACTION_STORE).status, STS_BAD_INPUT);
    std::vector<u8> oneWord = Good({1});   // the mode without its marker word
    EXPECT_EQ(Set(ID_AOC_OVERCLOCKING, 0, ACTION_STORE, &oneWord).status, STS_BAD_INPUT);
    EXPECT_TRUE(board().SmiLog().empty());
}

// mode goes to setting 0 and profileSwitch to setting 17; expected is both the returned value and
// payload word 0.
struct ModeCase {
    u32 mode, profileSwitch;
    i32 expected;
};
class OcModeReadTest : public AutoOcItemsTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(OcModeReadTest, FieldWithTheMemoryProfileRule) {
    const ModeCase& c = GetParam();
    SetOcSetting(0, 1, c.mode);
    SetOcSetting(17, 1, c.profileSwitch);
    LoadGroups();
    // No case expects 0x77 and 0x88 isn't the marker, so both words must have been written by Get.
    // It also shows that Get doesn't require the marker on input.
    std::vector<u8> block = Good({0x77, 0x88});
    ItemRequest r = Get(ID_AOC_OVERCLOCKING, &block);
    EXPECT_EQ(r.status, STS_OK);  // never STS_AT_DEFAULT
    EXPECT_EQ(r.value, c.expected);
    EXPECT_EQ(PayloadWord(block, 0), static_cast<u32>(c.expected));
    EXPECT_EQ(PayloadWord(block, 1), PAYLOAD);
}

// Mode 3 with another mode chosen reads "Profile"; modes run as a memory
// profile and the EPP switch read 5.
INSTANTIATE_TEST_SUITE_P(Modes, OcModeReadTest,
                         ::testing::Values(ModeCase{3, 2, 3}, ModeCase{7, 2, 5}, ModeCase{1, 1, 5}, ModeCase{0, 0, 0},
                                           ModeCase{11, 0, 5}, ModeCase{13, 2, 5}, ModeCase{10, 2, 10},
                                           ModeCase{4, 0, 4}));

TEST_F(AutoOcItemsTest, SetMemoryEppSwitchesTheProfileOnly) {
    SetOcSetting(0, 1, 3);
    SetOcSetting(17, 1, 2);
    LoadGroups();
    std::vector<u8> get = Good();
    EXPECT_EQ(Get(ID_AOC_OVERCLOCKING, &get).value, 3);
    std::vector<u8> set = Good({5, PAYLOAD});
    EXPECT_EQ(Set(ID_AOC_OVERCLOCKING, 0, ACTION_STORE, &set).status, STS_OK);
    // Mode 5 isn't stored as a mode: the switch goes from 2 to 1 while setting 0 keeps 3, and the
    // next Get reports 5 because switch 1 overrides mode 3.
    EXPECT_EQ(OcSetting(17), 1u);
    EXPECT_EQ(OcSetting(0), 3u);
    get = Good();
    EXPECT_EQ(Get(ID_AOC_OVERCLOCKING, &get).value, 5);
}

TEST_F(AutoOcItemsTest, SetOtherModeStagesWithStoreAndAlwaysLeavesEpp) {
    SetOcSetting(0, 1, 3);
    SetOcSetting(17, 1, 1);
    LoadGroups();
    std::vector<u8> set = Good({1, PAYLOAD});
    EXPECT_EQ(Set(ID_AOC_OVERCLOCKING, 0, 0, &set).status, STS_OK);
    EXPECT_EQ(OcSetting(0), 3u);  // without ACTION_STORE the mode field stays
    // The switch goes from 1 to 2 even without ACTION_STORE; the flag governs the mode field
    // alone.
    EXPECT_EQ(OcSetting(17), 2u);
    set = Good({1, PAYLOAD});
    EXPECT_EQ(Set(ID_AOC_OVERCLOCKING, 0, ACTION_STORE, &set).status, STS_OK);
    EXPECT_EQ(OcSetting(0), 1u);
    EXPECT_EQ(OcSetting(17), 2u);
    std::vector<u8> get = Good();
    EXPECT_EQ(Get(ID_AOC_OVERCLOCKING, &get).value, 1);
}

TEST_F(AutoOcItemsTest, SetWithoutMarkerIsBadInputAndWritesNothing) {
    SetOcSetting(0, 1, 3);
    LoadGroups();
    std::vector<u8> set = Good({1, 0x12345678});
    EXPECT_EQ(Set(ID_AOC_OVERCLOCKING, 0, ACTION_STORE, &set).status, STS_BAD_INPUT);
    EXPECT_EQ(OcSetting(0), 3u);
    // Still unseeded 0, so the marker is checked before the switch is written as well as before
    // the mode.
    EXPECT_EQ(OcSetting(17), 0u);
    // Token and marker are both good, so the refusals below come from the items, which can't be
    // set.
    std::vector<u8> other = Good({1, PAYLOAD});
    EXPECT_EQ(Set(ID_AOC_XMP_CAPABILITY, 0, ACTION_STORE, &other).status, STS_UNSUPPORTED);
    EXPECT_EQ(Set(ID_AOC_KAVIOC_CAPABILITY, 0, ACTION_STORE, &other).status, STS_UNSUPPORTED);
}

TEST_F(AutoOcItemsTest, XmpCapabilityWhenAnyProfileByteIsSet) {
    LoadGroups();
    std::vector<u8> block = Good();
    EXPECT_EQ(Get(ID_AOC_XMP_CAPABILITY, &block).value, 0);
    EXPECT_EQ(PayloadWord(block, 0), 0u);
    for (u32 offset : {10u, 13u, 15u}) {
        SetOcSetting(offset, 1, 2);
        block = Good();
        ItemRequest r = Get(ID_AOC_XMP_CAPABILITY, &block);
        EXPECT_EQ(r.status, STS_OK);
        EXPECT_EQ(r.value, 1) << offset;
        EXPECT_EQ(PayloadWord(block, 0), 1u);
        EXPECT_EQ(PayloadWord(block, 1), PAYLOAD);
        // Reset so that the next offset has to raise the capability by itself.
        SetOcSetting(offset, 1, 0);
    }
}

// autoDetect70 and autoDetect71 are stored at auto-detection offsets 70 and 71; expected is 1 when
// the capability is reported.
struct CapabilityCase {
    u16 cpuType;
    u32 smuCapability;
    u32 autoDetect70, autoDetect71;
    i32 expected;
};
class KaviCapabilityTest : public AutoOcItemsTest, public ::testing::WithParamInterface<CapabilityCase> {};

TEST_P(KaviCapabilityTest, OnEachProcessorType) {
    const CapabilityCase& c = GetParam();
    UseProcessor(c.cpuType, c.smuCapability);
    SetAutoDetect(70, 1, c.autoDetect70);
    SetAutoDetect(71, 4, c.autoDetect71);
    LoadGroups();
    std::vector<u8> block = Good();
    ItemRequest r = Get(ID_AOC_KAVIOC_CAPABILITY, &block);
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(r.value, c.expected);
    EXPECT_EQ(PayloadWord(block, 0), static_cast<u32>(c.expected));
    EXPECT_EQ(PayloadWord(block, 1), PAYLOAD);
}

// Bit 0 of the capability word decides: 0x5 has it and gives 1, 0x4 lacks it and gives 0. Type 4
// starts from 0x0 and still gives 1 once offset 70 is 1, while type 8 then needs bit 0 in its own
// word. The last case repeats the offset 71 lock on type 16, where it has no effect.
INSTANTIATE_TEST_SUITE_P(
    Processors, KaviCapabilityTest,
    ::testing::Values(CapabilityCase{1, 0x5, 0, 0, 1}, CapabilityCase{1, 0x4, 0, 0, 0},  // no board bits on type 1
                      CapabilityCase{2, 0x5, 0, 0, 1}, CapabilityCase{2, 0x5, 0, 0x4, 0},  // offset 71 bit 2 locks type 2
                      CapabilityCase{2, 0x4, 0, 0, 0}, CapabilityCase{4, 0x0, 1, 0, 1},    // auto detection: 0x67 on type 4
                      CapabilityCase{4, 0x0, 0, 0, 0}, CapabilityCase{8, 0x0, 1, 0, 0},    // type 8 gets 0x66: no bit 0
                      CapabilityCase{8, 0x1, 1, 0, 1}, CapabilityCase{16, 0x4, 0, 0, 0},
                      CapabilityCase{16, 0x5, 0, 0x4, 1}));

}  // namespace
