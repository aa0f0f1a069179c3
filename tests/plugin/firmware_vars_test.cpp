// Variable fields through the "RAMB" block and SMI 0x90, and the token check
// through the "AAKP" region and SMI 0x99.
#include <cstring>

#include "firmware/acpi_tables.h"
#include "firmware/exchange_services.h"
#include "firmware/firmware_map.h"
#include "nvram/variable_store.h"
#include "hw/firmware_vars.h"
#include "items/fan_items.h"
#include "support/board_fixture.h"
#include "support/item_host_test.h"

using namespace tweaklink;

namespace {

using namespace vboard::fwmap;

class FirmwareVarsTest : public BoardTest {
protected:
    vboard::VariableStore& store() { return *vboard::VariablesOf(board()); }
    vboard::ExchangeServices& exchange() { return *vboard::ExchangeOf(board()); }
    const vboard::Variable& Var(const char* guid, const char* name) {
        const vboard::Variable* v = store().Find(vboard::Guid::Parse(guid), vboard::ToUtf16(name));
        EXPECT_NE(v, nullptr);
        return *v;
    }
    // Reads the board's memory directly and not through the plug-in's mappings, so a test can
    // inspect a region first and still count the plug-in's own maps with MapsOf afterwards.
    std::vector<u8> Region(u64 address, u32 length) {
        std::vector<u8> out(length);
        board().ReadPhys(address, out.data(), length);
        return out;
    }
    // The copy avoids any alignment demand on the offset. The caller has to leave four bytes from
    // that offset on, as nothing is checked here.
    static u32 Word(const std::vector<u8>& bytes, std::size_t at) {
        u32 v;
        std::memcpy(&v, &bytes[at], 4);
        return v;
    }
    // Counts only mappings that start exactly at the address. One that merely covers it is not
    // counted, which is why the token tests ask for AAKP_REGION and AAKP_REGION + 6 separately.
    unsigned MapsOf(u64 address) {
        unsigned n = 0;
        for (auto& c : Calls("map")) n += c.address == address;
        return n;
    }
    // A write to the SMI command port 0xB2 counts whether it was logged as a plain port write or
    // as an SMI, so an empty result means that no SMI was requested through it.
    std::vector<vboard::CallRecord> SmiPortWrites() {
        std::vector<vboard::CallRecord> out;
        for (auto& c : board().CallLog())
            if ((c.kind == "out" || c.kind == "smi") && c.address == 0xB2) out.push_back(c);
        return out;
    }
};

TEST_F(FirmwareVarsTest, AutoDetectReadLeavesTheRequestBlockAndAnswersTheFirmwaresValue) {
    vboard::Guid setup = vboard::Guid::Parse(vboard::SETUP_GUID_TEXT);
    // Two bytes are stored, 0xA5 at offset 70 and 0x11 at offset 71. The one-byte read below must
    // answer 0xA5, and an answer of 0x11A5 would show that the width was ignored.
    ASSERT_TRUE(store().WriteField(setup, u"AutoDetectData", 70, 2, 0x11A5));
    board().SetCallLog(true);

    EXPECT_EQ(GetVariableField(AUTO_DETECT_VARIABLE, &SETUP_VARIABLE_GUID, 70, 1), 0xA5u);

    auto smi = SmiPortWrites();
    ASSERT_EQ(smi.size(), 1u);
    EXPECT_EQ(smi[0].value, 0x90u);
    ASSERT_EQ(exchange().FieldRequests().size(), 1u);
    const auto& request = exchange().FieldRequests()[0];
    EXPECT_EQ(request.command, 0x80000006u);
    EXPECT_EQ(request.guid, "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");
    EXPECT_EQ(request.name, "AutoDetectData");
    EXPECT_EQ(request.offset, 70u);
    EXPECT_EQ(request.width, 1u);
    EXPECT_EQ(request.value, 0xA5u);   // what the firmware read

    // The block holds the offset at byte 0, the width at 4, the value at 8, the command at 12, the
    // GUID at 16 and the UTF-16 name from 32 to the end at 272. The firmware overwrites the value
    // word with its answer, and the other words stay as the plug-in sent them.
    std::vector<u8> block = Region(RAMB_REGION, 272);
    EXPECT_EQ(Word(block, 0), 70u);
    EXPECT_EQ(Word(block, 4), 1u);
    EXPECT_EQ(Word(block, 8), 0xA5u);   // the firmware's answer
    EXPECT_EQ(Word(block, 12), 0x80000006u);
    EXPECT_EQ(0, std::memcmp(&block[16], &SETUP_VARIABLE_GUID, 16));
    const char16_t name[] = u"AutoDetectData";
    EXPECT_EQ(0, std::memcmp(&block[32], name, 28));
    // The name takes 14 characters of 2 bytes, so everything from byte 60 on has to be zero. That
    // covers the terminator and shows that no remains of a longer name are left behind it.
    for (std::size_t i = 32 + 28; i < 272; ++i) ASSERT_EQ(block[i], 0) << "byte " << i;
}

TEST_F(FirmwareVarsTest, WriteStoresTheFieldAndDoesNotReadBack) {
    board().SetCallLog(true);
    SetVariableField(OC_SETTINGS_VARIABLE, &OC_SETTINGS_GUID, 1044, 2, 0xBEEF);
    const auto& oc = Var(vboard::OC_SETTINGS_GUID_TEXT, "VARSTORE_OCMR_SETTINGS_NAME");
    // The field is stored low byte first, and the byte after it must stay 0 because the width is
    // 2.
    EXPECT_EQ(oc.data[1044], 0xEF);
    EXPECT_EQ(oc.data[1045], 0xBE);
    EXPECT_EQ(oc.data[1046], 0x00);
    std::vector<u8> block = Region(RAMB_REGION, 272);
    EXPECT_EQ(Word(block, 8), 0xBEEFu);
    // A write uses command 0x80000007 where a read uses 0x80000006. The value word still holds
    // what was sent.
    EXPECT_EQ(Word(block, 12), 0x80000007u);
    EXPECT_EQ(MapsOf(RAMB_REGION), 1u);   // written once, never read back
    EXPECT_TRUE(board().Dirty());
}

// The product keeps what it found for the life of the process, so each board
// variant gets a case (a fresh load) of its own.
class UnreachableFirmwareTest : public FirmwareVarsTest {
protected:
    // Tries one read and one write on a board where the exchange cannot complete. The read has to
    // answer 0 and the write has to leave the variable alone. blockWritten tells whether the
    // plug-in still got as far as filling the request block.
    void ExpectNoExchange(const nlohmann::json& overlay, bool blockWritten) {
        BootWith(overlay);
        vboard::Guid setup = vboard::Guid::Parse(vboard::SETUP_GUID_TEXT);
        // The value goes straight into the store, past the plug-in. Being neither 0 nor 7, it can
        // be told apart from the answer of a failed read and from the value the write tries to
        // store.
        store().WriteField(setup, u"AutoDetectData", 70, 1, 0x42);
        board().SetCallLog(true);
        EXPECT_EQ(GetVariableField(AUTO_DETECT_VARIABLE, &SETUP_VARIABLE_GUID, 70, 1), 0u);
        SetVariableField(AUTO_DETECT_VARIABLE, &SETUP_VARIABLE_GUID, 70, 1, 7);
        EXPECT_TRUE(SmiPortWrites().empty());
        EXPECT_TRUE(exchange().FieldRequests().empty());
        EXPECT_EQ(Var(vboard::SETUP_GUID_TEXT, "AutoDetectData").data[70], 0x42);
        // The set comes after the get, so a block that was filled ends up with the write command
        // in its command word. With no block found, that word stays 0.
        EXPECT_EQ(Word(Region(RAMB_REGION, 16), 12), blockWritten ? 0x80000007u : 0u);
    }
};

TEST_F(UnreachableFirmwareTest, DsdtWithoutRambWritesNothing) {
    // Without the name the plug-in has no address for the block, so it gives up before writing
    // anything.
    ExpectNoExchange({{"acpi", {{"omitNames", {"RAMB"}}}}}, false);
}

TEST_F(UnreachableFirmwareTest, FadtWithoutSmiCommandPortLeavesTheBlockUnanswered) {
    // The block can still be found and filled here, but with a command port of 0 there is nowhere
    // to raise the SMI.
    ExpectNoExchange({{"acpi", {{"smiCmd", 0}}}}, true);
}

// Every kind of variable-backed item, registered as the load registers it, on
// a board whose firmware the exchange cannot reach: none answers a value it
// never got, and none answers OK for a field the firmware never stored.
TEST_F(UnreachableFirmwareTest, VariableBackedItemsFailWhenTheFirmwareIsNotReached) {
    struct Request {
        const char* what;
        u32 id;
        bool set;
        i32 value;
        bool token;
        std::vector<u32> payload = {};   // empty: the value and the marker
    };
    const Request requests[] = {
        {"CPU Fan get", ID_FAN_CPU, false, 0, false},
        {"CPU Fan store", ID_FAN_CPU, true, 1, false},
        {"LUMO WDL get (read at load)", ID_LED_LUMO_WDL, false, 0, false},
        {"S0 switch get (read at load)", ID_LED_S0_SWITCH, false, 0, false},
        {"S0 switch set", ID_LED_S0_SWITCH, true, 0, false},
        {"APU Multiplier store", ID_OC_APU_MULTIPLIER, true, 4, false},
        {"VDDIO store", ID_OC_VDDIO_MC_VOLTAGE, true, 3, false},
        {"Chipset 1.05V store", ID_OC_CHIPSET_1V05, true, 3, false},
        {"OC mode get", ID_AOC_OVERCLOCKING, false, 0, true},
        {"OC mode set", ID_AOC_OVERCLOCKING, true, 1, true},
        {"OC mode set to the memory profile", ID_AOC_OVERCLOCKING, true, 5, true},
        {"CPU fan PWM-DC get", ID_FAN_CPU_PWM_DC, false, 0, false},
        {"SYS fan PWM-DC get", ID_FAN_SYS_PWM_DC, false, 0, false},
        {"XMP capability get", ID_AOC_XMP_CAPABILITY, false, 0, true},
        {"Fan profile get", ID_FAN_PROFILE, false, 0, true, std::vector<u32>(2 * FAN_HEADER_COUNT + 1, 0)},
        // Last: the block it leaves in the region is the first pair's.
        {"Fan profile set", ID_FAN_PROFILE, true, 0, true, {0, 3, 14, 1, itemhost::BLOCK_END}},
    };
    for (const nlohmann::json& overlay : {nlohmann::json{{"acpi", {{"omitNames", {"RAMB"}}}}},
                                          nlohmann::json{{"acpi", {{"smiCmd", 0}}}}}) {
        SCOPED_TRACE(overlay.dump());
        BootWith(overlay);
        RunRegistrationChains();
        for (const Request& q : requests) {
            SCOPED_TRACE(q.what);
            itemhost::Found<itemhost::HostedItem> found = itemhost::FindRegistration(q.id);
            ASSERT_EQ(found.matches, 1u);
            std::vector<u32> payload = q.payload.empty() ? std::vector<u32>{u32(q.value), itemhost::BLOCK_END} : q.payload;
            std::vector<u8> block = itemhost::TokenBlock(itemhost::AcceptedToken(), payload);
            ItemRequest r = itemhost::Request(q.value, q.set ? ACTION_STORE : 0, q.token ? &block : nullptr);
            (q.set ? found.item.set : found.item.get)(&r);
            EXPECT_EQ(r.status, STS_FAILED);
        }
        EXPECT_TRUE(exchange().FieldRequests().empty());
        // No pair is written after one the firmware never took.
        if (overlay["acpi"].contains("smiCmd")) {
            EXPECT_EQ(Word(Region(RAMB_REGION, 16), 8), 3u);
        }
    }
}

TEST_F(FirmwareVarsTest, NameLongerThanTheBlockIsNotSent) {
    // The name area is 272 - 32 = 240 bytes, or 120 UTF-16 units including the terminator. One
    // character over the limit needs 121 units, and such a name is refused whole, not cut short.
    std::u16string name(VARIABLE_NAME_MAX_CHARS + 1, u'A');
    std::u16string fits(VARIABLE_NAME_MAX_CHARS, u'B');
    store().Define(vboard::Guid::Parse(vboard::SETUP_GUID_TEXT), fits, 8);
    board().SetCallLog(true);
    EXPECT_EQ(GetVariableField(name.c_str(), &SETUP_VARIABLE_GUID, 0, 4), 0u);
    SetVariableField(name.c_str(), &SETUP_VARIABLE_GUID, 0, 4, 1);
    // The refusal comes before the block is even mapped, so an overlong name leaves no
    // half-written request.
    EXPECT_EQ(MapsOf(RAMB_REGION), 0u);
    EXPECT_TRUE(SmiPortWrites().empty());
    // 119 characters and the terminator still fit.
    SetVariableField(fits.c_str(), &SETUP_VARIABLE_GUID, 0, 4, 0x01020304);
    // Reading the value back proves that the longest allowed name reached the firmware intact in
    // both directions, since the store finds a variable by its full name.
    EXPECT_EQ(GetVariableField(fits.c_str(), &SETUP_VARIABLE_GUID, 0, 4), 0x01020304u);
}

// --- access tokens ----------------------------------------------------------------------

class TokenTest : public FirmwareVarsTest {
protected:
    void SetUp() override {
        FirmwareVarsTest::SetUp();
        // The step of 7 makes the byte values repeat only after 256 positions, so a token copied
        // with a small shift does not match. Byte 259, for example, is 1816 modulo 256 = 24.
        for (unsigned i = 0; i < TOKEN_LENGTH; ++i) secret_.push_back(static_cast<u8>(i * 7 + 3));
        exchange().SetAccessToken(secret_);
    }
    // u32 length, the token, payload words, 0xFFFFFFFF.
    std::vector<u8> Block(u32 length, const std::vector<u8>& token, std::size_t size) {
        // The length word is written as given and need not agree with the token or the size, which
        // lets a test build malformed blocks. The size must be at least 4. At 264 the token fills
        // the block exactly, and at 272 the last 8 bytes stay 0xEE as payload.
        std::vector<u8> block(size, 0xEE);
        std::memcpy(block.data(), &length, 4);
        std::memcpy(block.data() + 4, token.data(), std::min(token.size(), size - 4));
        return block;
    }
    // The region as an accepted exchange leaves it when nobody clears it: the
    // verdict 0, the length 260 and the accepted token.
    void LeaveAcceptedTokenInTheRegion() {
        const u32 accepted = 0;
        const u16 length = TOKEN_LENGTH;
        // The verdict takes 4 bytes at offset 0 and the length only 2 bytes at offset 4, so the
        // token starts at offset 6.
        board().WritePhys(AAKP_REGION, &accepted, 4);
        board().WritePhys(AAKP_REGION + 4, &length, 2);
        board().WritePhys(AAKP_REGION + 6, secret_.data(), TOKEN_LENGTH);
    }
    std::vector<u8> secret_;
};

TEST_F(TokenTest, OnlyAWholeMatchingTokenIsAccepted) {
    std::vector<u8> wrong = secret_;
    // A single flipped bit in the last of the 260 bytes is enough to be rejected, so the
    // comparison has to run to the end of the token.
    wrong[259] ^= 1;
    struct Case {
        const char* what;
        u32 length;
        bool right;
        std::size_t blockSize;
        u32 answer;
        u32 lengthSeen;   // the length word the firmware found
    };
    // A block is passed on only if its length word is exactly 260 and its size at least 4 + 260 =
    // 264. Otherwise the firmware finds length 0 and rejects it. The last case is well formed, so
    // the firmware sees 260 and rejects the token on its contents.
    const Case cases[] = {
        {"the token and a payload", 260, true, 272, 0, 260},
        {"the length word and the token, nothing more", 260, true, 264, 0, 260},
        {"block ends inside the token", 260, true, 260, 1, 0},
        {"block one byte short of the token", 260, true, 263, 1, 0},
        {"length 259", 259, true, 264, 1, 0},
        {"length 261", 261, true, 300, 1, 0},
        {"wrong last byte", 260, false, 264, 1, 260},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Resetting the length makes sure that a 260 found by the firmware was put there by this
        // exchange and not left by the case before.
        const u16 noLength = 0;
        board().WritePhys(AAKP_REGION + 4, &noLength, 2);
        const std::size_t checks = exchange().TokenChecks().size();
        // The buffer is at least 264 bytes even when a smaller size is passed. In the 260 and 263
        // cases the whole token really lies in memory, so only the stated size can cause the
        // refusal.
        std::vector<u8> block = Block(c.length, c.right ? secret_ : wrong, std::max<std::size_t>(c.blockSize, 264));
        EXPECT_EQ(VerifyApiToken(block.data(), static_cast<u32>(c.blockSize)), c.answer);
        // The firmware is asked once for every block, malformed ones included, so the answer is
        // its verdict in each case.
        ASSERT_EQ(exchange().TokenChecks().size(), checks + 1);
        EXPECT_EQ(exchange().TokenChecks().back().length, c.lengthSeen);
        EXPECT_EQ(exchange().TokenChecks().back().accepted, c.answer == 0);
        // The token never stays in the region, nor does the lock.
        EXPECT_EQ(Region(AAKP_REGION + 6, 260), std::vector<u8>(260, 0));
        EXPECT_EQ(vboard::AcpiOf(board())->LockWord(), 0u);
    }
}

// A token left in the region by an exchange that never cleared it (length 260
// and the accepted bytes) must not stand in for a block that carries no
// whole token: the area is emptied before the firmware looks.
TEST_F(TokenTest, StaleAcceptedTokenInTheRegionDoesNotPassAMalformedBlock) {
    struct Case {
        const char* what;
        u32 length;
        std::size_t blockSize;
    };
    const Case cases[] = {
        {"length 259", 259, 264},
        {"length 261", 261, 300},
        {"block one byte short of the token", 260, 263},
        {"block of the length word alone", 260, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Planted anew for each case, because every exchange empties the token area when it ends.
        LeaveAcceptedTokenInTheRegion();
        // The block carries the right token in full each time. Only the length word or the stated
        // size is wrong, so an acceptance could come from the stale region or from a skipped size
        // check.
        std::vector<u8> block = Block(c.length, secret_, 300);
        EXPECT_EQ(VerifyApiToken(block.data(), static_cast<u32>(c.blockSize)), 1u);
        ASSERT_FALSE(exchange().TokenChecks().empty());
        EXPECT_FALSE(exchange().TokenChecks().back().accepted);
        EXPECT_EQ(Region(AAKP_REGION + 6, 260), std::vector<u8>(260, 0));
    }
}

// Whatever the firmware or an earlier exchange left in the SMI buffer, each
// exchange hands over the signature and 44 zero bytes behind it.
TEST_F(TokenTest, TokenSmiBufferIsClearedBeforeEachExchange) {
    std::vector<u8> block = Block(260, secret_, 264);
    ASSERT_EQ(VerifyApiToken(block.data(), 264), 0u);
    ASSERT_FALSE(board().SmiLog().empty());
    // The first exchange is made to learn where the buffer lies: its physical address travels in a
    // register word of the SMI.
    const u32 buffer = board().SmiLog().back().regs.word[TOKEN_SMI_BUFFER_REGISTER];
    struct Case {
        const char* what;
        u32 offset;
        u32 length;
        u8 fill;
    };
    // The signature is the four bytes 99 99 00 00, so offset 2 is its zero half and offset 4 the
    // first byte behind it. Offset 47 is the last of the 48 cleared bytes, where a loop ending one
    // short would show.
    const Case cases[] = {
        {"the whole cleared part", 0, 48, 0xFF},
        {"the signature's high half", 2, 2, 0x5A},
        {"the first byte after the signature", 4, 1, 0x01},
        {"the last cleared byte", 47, 1, 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> dirt(c.length, c.fill);
        ASSERT_TRUE(board().WritePhys(buffer + c.offset, dirt.data(), c.length));
        EXPECT_EQ(VerifyApiToken(block.data(), 264), 0u);
        // The buffer must be the one that was dirtied. With a new buffer the zero bytes below
        // would prove nothing about clearing.
        ASSERT_EQ(board().SmiLog().back().regs.word[TOKEN_SMI_BUFFER_REGISTER], buffer);
        u8 seen[TOKEN_SMI_BUFFER_CLEARED];
        ASSERT_TRUE(board().ReadPhys(buffer, seen, sizeof seen));
        EXPECT_EQ(seen[0], 0x99);
        EXPECT_EQ(seen[1], 0x99);
        for (unsigned i = 2; i < sizeof seen; ++i) ASSERT_EQ(seen[i], 0) << "byte " << i;
    }
}

TEST_F(TokenTest, TokenSmiCarriesItsBufferInRegisterWordFour) {
    std::vector<u8> block = Block(260, secret_, 268);
    board().SetCallLog(true);
    ASSERT_EQ(VerifyApiToken(block.data(), 268), 0u);
    ASSERT_FALSE(board().SmiLog().empty());
    const auto smi = board().SmiLog().back();
    EXPECT_EQ(smi.command, 0x99);
    // The handler gets its argument in word 4 alone, and the other six register words must be
    // zero.
    for (unsigned w = 0; w < 7; ++w)
        if (w != 4) {
            EXPECT_EQ(smi.regs.word[w], 0u) << "word " << w;
        }
    u8 buffer[48];
    ASSERT_TRUE(board().ReadPhys(smi.regs.word[4], buffer, sizeof buffer));
    EXPECT_EQ(buffer[0], 0x99);
    EXPECT_EQ(buffer[1], 0x99);
    for (unsigned i = 2; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0);
    // A second check reuses the buffer.
    VerifyApiToken(block.data(), 268);
    // The log was switched on before the first check, so this one allocation covers both
    // exchanges.
    EXPECT_EQ(Calls("alloc").size(), 1u);
    EXPECT_EQ(board().SmiLog().back().regs.word[4], smi.regs.word[4]);
}

TEST_F(TokenTest, WithoutTheLockNothingIsTouched) {
    board().MutableFaults()["lock.hold"] = true;
    std::vector<u8> block = Block(260, secret_, 264);
    board().SetCallLog(true);
    // Signals from before this point are dropped, so an empty list afterwards means that this
    // check released nothing.
    vboard::AcpiOf(board())->ClearSignals();
    // Failing to get the lock gives the same answer, 1, as a rejected token.
    EXPECT_EQ(VerifyApiToken(block.data(), 264), 1u);
    // A lock not taken is not released: still owned, and no release signalled.
    EXPECT_TRUE(vboard::AcpiOf(board())->LockWord() & 2);
    EXPECT_TRUE(vboard::AcpiOf(board())->Signals().empty());
    EXPECT_EQ(MapsOf(AAKP_REGION + 6), 0u);
    EXPECT_EQ(MapsOf(AAKP_REGION), 0u);
    EXPECT_TRUE(board().SmiLog().empty());
    EXPECT_TRUE(exchange().TokenChecks().empty());
}

// A firmware that takes the SMI but never handles it writes no verdict: the
// 0 an earlier, accepted exchange left must not pass the next token, even the
// board's own one.
TEST_F(TokenTest, FirmwareThatDoesNotAnswerRejectsEveryToken) {
    std::vector<u8> block = Block(260, secret_, 264);
    ASSERT_EQ(VerifyApiToken(block.data(), 264), 0u);
    board().MutableFaults()["token.unavailable"] = true;
    EXPECT_EQ(VerifyApiToken(block.data(), 264), 1u);
    u32 verdict = 0;
    board().ReadPhys(AAKP_REGION, &verdict, 4);
    EXPECT_EQ(verdict, TOKEN_REJECTED);
    board().MutableFaults().erase("token.unavailable");
    EXPECT_EQ(VerifyApiToken(block.data(), 264), 0u);   // the firmware's own verdict again
}

// The driver's answer to the port write that raises the token SMI says
// nothing about the firmware: with a driver that answers 0 the SMI was still
// raised, and the firmware's own verdict decides, either way.
TEST_F(TokenTest, VerdictIsTheFirmwaresWhateverTheDriverAnswers) {
    board().MutableFaults()["driver.resultsZero"] = true;
    std::vector<u8> wrong = secret_;
    wrong[0] ^= 1;
    EXPECT_EQ(VerifyApiToken(Block(260, secret_, 264).data(), 264), 0u);
    ASSERT_FALSE(exchange().TokenChecks().empty());
    EXPECT_TRUE(exchange().TokenChecks().back().accepted);
    EXPECT_EQ(VerifyApiToken(Block(260, wrong, 264).data(), 264), 1u);
    EXPECT_FALSE(exchange().TokenChecks().back().accepted);
}

// Without the "AAKP" name in the DSDT there is nowhere to hand a token over or
// read a verdict from: every block is rejected, even with an accepted token
// and a verdict of 0 lying at the firmware's usual address.
TEST_F(TokenTest, RegionNotFoundRejectsEveryToken) {
    BootWith({{"acpi", {{"omitNames", {"AAKP"}}}}});
    // The token is set again because the call in SetUp came before this boot. With it in place, a
    // missing token on the firmware's side cannot be the reason for the rejections.
    exchange().SetAccessToken(secret_);
    LeaveAcceptedTokenInTheRegion();
    struct Case {
        const char* what;
        u32 length;
        std::size_t blockSize;
    };
    const Case cases[] = {
        {"the accepted token and a payload", 260, 272},
        {"the accepted token, nothing more", 260, 264},
        {"length 259", 259, 264},
        {"no block", 260, 0},
    };
    board().SetCallLog(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> block = Block(c.length, secret_, 272);
        // Size 0 goes with a null pointer, so the check has to cope with having no block at all.
        EXPECT_EQ(VerifyApiToken(c.blockSize ? block.data() : nullptr, static_cast<u32>(c.blockSize)), 1u);
        EXPECT_EQ(vboard::AcpiOf(board())->LockWord(), 0u);
    }
    // The log has been on since before the loop, so these counts cover all four cases: the
    // region's usual address is never used as a fallback.
    EXPECT_EQ(MapsOf(AAKP_REGION), 0u);
    EXPECT_EQ(MapsOf(AAKP_REGION + 6), 0u);
}

// A token check whose SMI was never raised (the SMI buffer could not be
// allocated) has no verdict of its own: the 0 an earlier exchange left in the
// region must not pass it. Every token item then refuses the request, even
// with the board's own token, and leaves its payload and the variables alone.
class UncheckedTokenTest : public ItemHostTest {
protected:
    UncheckedTokenTest() : ItemHostTest(Reach::REGISTRATIONS) {}
};

TEST_F(UncheckedTokenTest, EveryTokenItemRefusesATokenTheFirmwareNeverSaw) {
    RunRegistrationChains();
    vboard::ExchangeServices& exchange = *vboard::ExchangeOf(board());
    const u32 accepted = 0;
    board().WritePhys(AAKP_REGION, &accepted, 4);
    board().MutableFaults()["memory.allocFailsSize"] = 128;   // the token SMI buffer

    std::vector<u32> payload = {1, BLOCK_END};
    payload.resize(40, 0);
    unsigned tokenItems = 0;
    for (const HostedItem& h : itemhost::Registrations()) {
        const ItemDescriptor d = h.Describe();
        if (!(d.flags & ITEM_TOKEN_BLOCK)) continue;
        ++tokenItems;
        for (bool set : {false, true}) {
            SCOPED_TRACE(::testing::Message() << std::hex << d.id << (set ? " set" : " get"));
            std::vector<u8> block = TokenBlock(AcceptedToken(), payload);
            const std::vector<u8> sent = block;
            const std::size_t requests = exchange.FieldRequests().size();
            ItemRequest r = itemhost::Request(1, ACTION_STORE | ACTION_APPLY, &block);
            (set ? h.set : h.get)(&r);
            // The capability items take no value: their set is refused
            // before any token is looked at.
            if (!(set && r.status == STS_UNSUPPORTED)) {
                EXPECT_EQ(r.status, STS_INVALID_API_TOKEN);
            }
            EXPECT_TRUE(block == sent) << "the payload was touched";
            for (std::size_t i = requests; i < exchange.FieldRequests().size(); ++i)
                EXPECT_NE(exchange.FieldRequests()[i].command, 0x80000007u) << "a variable was written";
        }
    }
    EXPECT_EQ(tokenItems, 5u);
    EXPECT_TRUE(exchange.TokenChecks().empty());
}

}  // namespace
