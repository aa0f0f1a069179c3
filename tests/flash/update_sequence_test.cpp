// The writing stage as the flash chip sees it: which blocks are erased and
// written in which order, what is carried over from the installed firmware,
// the block counter and progress reports, the CMOS mark and the variables.
#include <algorithm>

#include "flash/sequence_fixture.h"
#include "devices/flash_faults.h"

namespace {

constexpr u32 FV_BACKUP = 0x1B70000;
constexpr u32 FV_US_MAIN = 0x1B80000;
constexpr u32 NVRAM_BACKUP = 0x1BC0000;
constexpr u32 NVRAM = 0x1BE0000;
constexpr u32 VERIFY_FAILED = 0x80000040;

std::vector<u8> Bytes(const std::string& s) { return std::vector<u8>(s.begin(), s.end()); }

cap::ImagePlan Newer() {
    cap::ImagePlan plan;
    plan.minor = 68;
    return plan;
}

// Areas the sequence writes in a full update, and the areas it never touches.
const char* const WRITTEN_AREAS[] = {"VornRomReserved", "FchFirmwareHeader", "AmiPspData",
                                     "FV_MAIN", "NVRAM_BACKUP", "NVRAM", "SECOND_FV_BB_AMD_FEATURE_FV",
                                     "FV_BB_AMD_FEATURE_FV"};
const char* const UNTOUCHED_AREAS[] = {"AmdSpiArmorArea", "AmiPspNvram", "FV_BIOS_RECOVERY_PATH", "FV_EVENT_LOG"};

bool AreaEqual(const std::vector<u8>& a, const std::vector<u8>& b, const char* name) {
    const cap::FlashArea* area = cap::FindArea(name);
    return std::memcmp(a.data() + area->offset, b.data() + area->offset, area->size) == 0;
}

class UpdateSequenceTest : public SequenceTest {
protected:
    // The installed image with only its identity block newer: a short run.
    static std::vector<u8> WithNewerIdentity(const std::vector<u8>& installed) {
        std::vector<u8> image = installed;
        cap::PutBootEfiHeader(image, Newer());
        return image;
    }
    // Power returns after a loss: the chip answers again, no loss pending.
    void PowerReturns() {
        board().MutableFaults().erase("flash.powerLossAfter");
        vboard::FlashFaultsOf(board())->PowerOn();
    }
};

// Validate mode counts the blocks and writes no flash. The clear-NV request
// and the CMOS marks outlive the call, so they go out only where the
// firmware accepted the capsule in it (the method command, sent in
// validation with UPDX_F_METHOD4): a validation of a capsule the firmware
// would refuse leaves nothing behind.
TEST_F(UpdateSequenceTest, FullValidationCountsBlocksAndWritesNothing) {
    struct Case {
        bool withSicf;
        u32 flags;
        u32 blocks;
        bool accepted;
    } cases[] = {
        {true, UPDX_F_CLEAR_NVRAM, 8037, false},
        {false, UPDX_F_CLEAR_NVRAM, 8033, false},
        {true, UPDX_F_CLEAR_NVRAM | UPDX_F_METHOD4, 8037, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.withSicf ? "store with SICF" : "store without SICF") << ", flags "
                                        << std::hex << c.flags);
        cap::ImagePlan plan = Newer();
        plan.defaultSicf = false;
        if (c.withSicf) plan.sicf = {{cap::SICF_TAG, Bytes("new config")}};
        std::vector<u8> capsule = cap::BuildCapsule({plan});
        StartLogs();
        ASSERT_EQ(Check(capsule, c.flags), UPDX_OK);
        EXPECT_EQ(UPDX_block_count, c.blocks);
        EXPECT_EQ(Message(), "Image validation sucessfully completed. ");
        // No erase, no write, no progress report; the POST codes still go out.
        EXPECT_EQ(Commands(), c.accepted ? std::vector<std::string>{"clearnv"} : std::vector<std::string>{});
        EXPECT_TRUE(reports().empty());
        std::vector<u32> posts = c.withSicf
            ? std::vector<u32>{0xF0, 0xF1, 0xF2, 0xFC, 0xFD, 0xF3, 0xF4, 0xF5, 0xE0, 0xFE, 0xFF}
            : std::vector<u32>{0xF0, 0xF1, 0xF2, 0xFC, 0xFD, 0xF3, 0xF4, 0xF5, 0xFE, 0xFF};
        EXPECT_EQ(PostCodes(), posts);
        EXPECT_EQ(CmosWrites(0x6D), c.accepted ? (std::vector<u32>{0x5A, 0x00}) : std::vector<u32>{});
        EXPECT_EQ(CmosWrites(0x78), c.accepted ? (std::vector<u32>{0x00, 0x00}) : std::vector<u32>{});
        EXPECT_EQ(Installed(), cap::BuildImage({}));
    }
}

TEST_F(UpdateSequenceTest, ValidationMergesTheConfigurationStoreIdempotently) {
    std::vector<u8> installed = cap::BuildImage({});
    cap::PutSicfStore(installed, {{cap::TagFromText("MACA"), {1, 2, 3, 4, 5, 6}},
                                  {cap::SICF_TAG, Bytes("old config")},
                                  {cap::TagFromText("OEMX"), Bytes("x")}});
    Install(installed);
    cap::ImagePlan plan = Newer();
    plan.defaultSicf = false;
    plan.sicf = {{cap::TagFromText("JUNK"), Bytes("not kept")}, {cap::SICF_TAG, Bytes("new config!")}};
    std::vector<u8> capsule = cap::BuildCapsule({plan});

    ASSERT_EQ(Check(capsule), UPDX_OK);
    std::vector<u8> image(ImageIn(capsule), ImageIn(capsule) + cap::FLASH_SIZE);
    auto records = cap::ReadSicfStore(image);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].tag, cap::TagFromText("MACA"));
    EXPECT_EQ(records[1].tag, cap::TagFromText("OEMX"));
    EXPECT_EQ(records[2].tag, cap::SICF_TAG);
    EXPECT_EQ(records[2].data, Bytes("new config!"));
    EXPECT_EQ(std::memcmp(image.data() + cap::SICF_STORE_OFFSET, installed.data() + cap::SICF_STORE_OFFSET, 8), 0);

    std::vector<u8> once(ImageIn(capsule) + cap::SICF_STORE_OFFSET,
                         ImageIn(capsule) + cap::SICF_STORE_OFFSET + cap::SICF_STORE_SIZE);
    ASSERT_EQ(Check(capsule), UPDX_OK);
    EXPECT_EQ(0, std::memcmp(once.data(), ImageIn(capsule) + cap::SICF_STORE_OFFSET, cap::SICF_STORE_SIZE));
}

// A new "SICF" record that does not fit behind the installed records is not
// dropped in silence: validation and update refuse the capsule alike, before
// anything is counted or written, and the host's store is left as it was.
TEST_F(UpdateSequenceTest, SicfRecordWithoutRoomRefusesTheCapsule) {
    std::vector<u8> installed = cap::BuildImage({});
    cap::PutSicfStore(installed, {{cap::TagFromText("OEMX"), std::vector<u8>(0x3E00, 0x5A)},
                                  {cap::SICF_TAG, Bytes("old config")}});
    Install(installed);
    cap::ImagePlan plan = Newer();
    plan.defaultSicf = false;
    plan.sicf = {{cap::SICF_TAG, std::vector<u8>(0x300, 0xC3)}};
    std::vector<u8> capsule = cap::BuildCapsule({plan});
    const std::vector<u8> sent = capsule;

    EXPECT_EQ(Check(capsule), UPDX_E_CAPSULE_FORMAT);
    EXPECT_EQ(Message(), "The file format is not correct. Ensure that the filename extension is .CAP.");
    EXPECT_EQ(UPDX_block_count, 0u);
    EXPECT_EQ(capsule, sent);

    // A partial validation plans no merge and passes; the full update then
    // meets the same refusal.
    ASSERT_EQ(Check(capsule, UPDX_F_PARTIAL), UPDX_OK);
    StartLogs();
    EXPECT_EQ(Update(capsule), UPDX_E_CAPSULE_FORMAT);
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(Installed(), installed);
    EXPECT_EQ(Cmos(0x6D), 0);
}

// Two edges of the merge: a new record that fills the installed store to its
// last byte fits (the walk then ends at the store's end, with no marker), and
// what follows the installed store's end marker is not a record: a stale
// record left behind it is not carried into the new store.
TEST_F(UpdateSequenceTest, SicfMergeFillsTheStoreWholeAndStopsAtTheMarker) {
    const u32 MACA = cap::TagFromText("MACA");
    struct Case {
        const char* what;
        u32 newLength;
        bool staleAfterMarker;
    } cases[] = {
        {"exact fit", 0x4000 - 8 - 16 - 8, false},
        {"stale record after the marker", 8, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> installed = cap::BuildImage({});
        cap::PutSicfStore(installed, {{MACA, Bytes("8 bytes!")}, {cap::TagFromText("OLDX"), Bytes("stale")}});
        // Without the stale case the second record goes; with it, its tag
        // becomes the end marker and its length and data stay behind it.
        const u32 marker = cap::SICF_STORE_OFFSET + 8 + 16;
        if (c.staleAfterMarker)
            std::memset(installed.data() + marker, 0xFF, 4);
        else
            std::memset(installed.data() + marker, 0xFF, 0x4000 - 24);
        Install(installed);
        cap::ImagePlan plan = Newer();
        plan.defaultSicf = false;
        plan.sicf = {{cap::SICF_TAG, std::vector<u8>(c.newLength, 0xC3)}};
        std::vector<u8> capsule = cap::BuildCapsule({plan});
        ASSERT_EQ(Check(capsule), UPDX_OK);
        std::vector<u8> image(ImageIn(capsule), ImageIn(capsule) + cap::FLASH_SIZE);
        auto records = cap::ReadSicfStore(image);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].tag, MACA);
        EXPECT_EQ(records[1].tag, cap::SICF_TAG);
        EXPECT_EQ(records[1].data.size(), c.newLength);
        const u32 end = cap::SICF_STORE_OFFSET + 8 + 16 + 8 + c.newLength;
        EXPECT_EQ(std::vector<u8>(image.begin() + end, image.begin() + cap::SICF_STORE_OFFSET + 0x4000),
                  std::vector<u8>(cap::SICF_STORE_OFFSET + 0x4000 - end, 0xFF));
    }
}

// A "SICF" record whose length claims more than its store holds is the new
// configuration lost as surely: refused like one without room, before
// anything is counted or written.
TEST_F(UpdateSequenceTest, SicfRecordRunningPastTheStoreRefusesTheCapsule) {
    const u32 lengths[] = {0x4000 - 16 + 1, 0x4000, 0xFFFFFFFF};
    for (u32 length : lengths) {
        SCOPED_TRACE(testing::Message() << std::hex << "length " << length);
        cap::ImagePlan plan = Newer();
        plan.defaultSicf = false;
        plan.sicf = {{cap::SICF_TAG, Bytes("new config")}};
        std::vector<u8> image = cap::BuildImage(plan);
        std::memcpy(image.data() + cap::SICF_STORE_OFFSET + 8 + 4, &length, 4);
        std::vector<u8> capsule = CapsuleOf(image);
        const std::vector<u8> sent = capsule;
        StartLogs();
        EXPECT_EQ(Check(capsule), UPDX_E_CAPSULE_FORMAT);
        EXPECT_EQ(Message(), "The file format is not correct. Ensure that the filename extension is .CAP.");
        EXPECT_EQ(UPDX_block_count, 0u);
        EXPECT_EQ(capsule, sent);
        EXPECT_TRUE(Commands().empty());
        EXPECT_EQ(Installed(), cap::BuildImage({}));
    }
}

TEST_F(UpdateSequenceTest, FullUpdateWritesTheNewImageAndKeepsTheBoardsData) {
    std::vector<u8> installed = cap::BuildImage({});
    std::vector<u8> ownBsa = Bytes("installed owner record");
    ownBsa.resize(64, 0);
    cap::PutBsa(installed, ownBsa);
    Install(installed);
    std::vector<u8> capsule = cap::BuildCapsule({Newer()});
    const std::vector<u8> fresh = cap::BuildImage(Newer());

    ASSERT_EQ(CheckAndUpdate(capsule, UPDX_F_MARK_SWVAR), UPDX_OK);
    EXPECT_EQ(Message(), "BIOS update successfully completed. ");
    EXPECT_EQ(UPDX_block_count, 0u);
    EXPECT_EQ(Cmos(0x6D), 0);
    const std::vector<u8> now = Installed();
    for (const char* name : WRITTEN_AREAS) EXPECT_TRUE(AreaEqual(now, fresh, name)) << name;
    for (const char* name : UNTOUCHED_AREAS) EXPECT_TRUE(AreaEqual(now, installed, name)) << name;
    // Of FV_BACKUP only the store is rewritten: the board's records with the new "SICF".
    std::vector<u8> backup = installed;
    std::memcpy(backup.data() + cap::SICF_STORE_OFFSET, fresh.data() + cap::SICF_STORE_OFFSET, cap::SICF_STORE_SIZE);
    EXPECT_TRUE(AreaEqual(now, backup, "FV_BACKUP"));
    // FV_US_MAIN is the new volume, signed, with the board's own BSA_ data.
    std::vector<u8> expected = fresh;
    cap::PutBsa(expected, ownBsa);
    EXPECT_TRUE(AreaEqual(now, expected, "FV_US_MAIN"));
    EXPECT_EQ(std::memcmp(now.data() + FV_US_MAIN + 40, "_FVH", 4), 0);
    // The signature is committed last, on its own, without an erase.
    EXPECT_THAT(Last(2, Commands()), testing::ElementsAre("write:1b80028:4", "end"));
    EXPECT_EQ(CountCommands("erase:1bc0000:20000"), 1u);
    EXPECT_EQ(CountCommands("erase:1be0000:20000"), 1u);
    // The reports count down to the last block.
    ASSERT_FALSE(reports().empty());
    EXPECT_EQ(reports().back().command, 0x24);
    const vboard::Variable* sw = Var(MBSWVAR_GUID, u"MbSwVar");
    ASSERT_NE(sw, nullptr);
    ASSERT_EQ(sw->data.size(), 4u);
    EXPECT_EQ(sw->data[0] & 1, 1);
}

// The order in which a full update reaches the board, one token per change of
// what it touches: POST codes, CMOS writes, the flash commands (a write or
// erase by the area it falls in, "erase-all" for one erase over a whole
// area of more than one block). Every area differs from the installed one, so each is written.
TEST_F(UpdateSequenceTest, FullUpdateVisitsTheAreasInTheirOrder) {
    const std::vector<u8> installed = cap::BuildImage({});
    Install(installed);
    std::vector<u8> image = installed;
    for (const char* name : {"VornRomReserved", "FchFirmwareHeader", "AmiPspData", "FV_MAIN", "FV_BACKUP",
                             "FV_US_MAIN", "NVRAM_BACKUP", "NVRAM", "SECOND_FV_BB_AMD_FEATURE_FV",
                             "FV_BB_AMD_FEATURE_FV"}) {
        const cap::FlashArea* area = cap::FindArea(name);
        image[area->offset + area->size / 2] ^= 0x5A;
    }
    std::vector<u8> capsule = CapsuleOf(image);
    const u32 flags = UPDX_F_CLEAR_NVRAM | UPDX_F_WRITE_BACKUP;
    ASSERT_EQ(Check(capsule, flags), UPDX_OK);
    StartLogs();
    // What the host reads from UPDX_message while the flash is written.
    static std::string during;
    during.clear();
    auto first = [](FlashProgress*) {
        if (during.empty()) during = UPDX_message;
    };
    ASSERT_EQ(UPDX_update_bios_firmware(capsule.data(), reinterpret_cast<HostCallback>(+first), flags), UPDX_OK);
    EXPECT_EQ(during, "Image outdated. ");

    auto areaOf = [](u32 offset) -> std::string {
        for (const auto& a : vboard::flashmap::FLASH_AREAS)
            if (offset >= a.offset && offset - a.offset < a.size) return a.name;
        return "outside";
    };
    std::vector<std::string> tokens;
    auto add = [&](const std::string& t) {
        if (tokens.empty() || tokens.back() != t) tokens.push_back(t);
    };
    const auto& chip = flash().CommandLog();
    size_t nextCommand = 0;
    int cmosIndex = -1;
    char text[32];
    for (const auto& c : board().CallLog()) {
        if (c.kind == "out" && c.address == 0x80) {
            std::snprintf(text, sizeof text, "post:%02x", unsigned(c.value));
            add(text);
        } else if (c.kind == "out" && c.address == 0x70) {
            cmosIndex = int(c.value);
        } else if (c.kind == "out" && c.address == 0x71) {
            std::snprintf(text, sizeof text, "cmos:%02x=%02x", cmosIndex, unsigned(c.value));
            add(text);
        } else if (c.kind == "smi" && c.value >= 0x20 && c.value <= 0x24) {
            ASSERT_LT(nextCommand, chip.size());
            const auto& command = chip[nextCommand++];
            ASSERT_EQ(command.command, c.value);
            if (command.command == 0x20) add("begin");
            if (command.command == 0x21) add("clearnv");
            if (command.command == 0x24) add("end");
            const std::string area = areaOf(command.offset);
            const cap::FlashArea* whole = cap::FindArea(area);
            if (command.command == 0x22 && whole && whole->size > 0x1000 && command.length == whole->size)
                add("erase-all:" + area);
            else if (command.command == 0x22 || command.command == 0x23)
                add(area);
        }
    }
    EXPECT_EQ(nextCommand, chip.size());
    const std::vector<std::string> expected = {
        "post:f0", "begin", "clearnv", "cmos:6d=5a",
        "post:f1", "FV_US_MAIN", "erase-all:NVRAM", "erase-all:NVRAM_BACKUP",
        "post:f2", "SECOND_FV_BB_AMD_FEATURE_FV", "FV_BB_AMD_FEATURE_FV",
        "post:fc", "NVRAM_BACKUP", "post:fd", "NVRAM",
        "cmos:78=00", "end", "begin",
        "post:f3", "FV_MAIN", "post:f4", "FchFirmwareHeader", "AmiPspData", "post:f5", "VornRomReserved",
        "post:e0", "FV_BACKUP",   // the configuration store, merged
        "post:e0", "FV_BACKUP",   // the whole area
        "post:fe", "FV_US_MAIN",  // its signature, last
        "cmos:78=00", "end", "post:ff", "cmos:6d=00",
    };
    EXPECT_EQ(tokens, expected);
    EXPECT_EQ(Installed(), image);
}

TEST_F(UpdateSequenceTest, BsaBlockIsCarriedOnlyAtEqualLengthAndWithoutWriteUsMain) {
    struct Case {
        const char* installedBsa;
        u32 flags;
        bool carried;
    } cases[] = {
        {"same length as the capsule's data!", 0, true},
        {"shorter", 0, false},
        {"same length as the capsule's data!", UPDX_F_WRITE_US_MAIN, false},
    };
    cap::ImagePlan plan = Newer();
    plan.bsa = Bytes("capsule data of the same length!!!");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.installedBsa);
        std::vector<u8> installed = cap::BuildImage({});
        cap::PutBsa(installed, Bytes(c.installedBsa));
        Install(installed);
        std::vector<u8> capsule = cap::BuildCapsule({plan});
        ASSERT_EQ(CheckAndUpdate(capsule, c.flags), UPDX_OK);
        std::vector<u8> expected = cap::BuildImage(plan);
        if (c.carried) cap::PutBsa(expected, Bytes(c.installedBsa));
        EXPECT_TRUE(AreaEqual(Installed(), expected, "FV_US_MAIN"));
    }
}

// A validation hands the capsule back as it came, header included, except for
// the configuration store it merges: the installed "BSA_" data is carried
// into the image only by the update that writes it, and the signature of
// FV_US_MAIN is not taken out.
TEST_F(UpdateSequenceTest, ValidationLeavesTheCapsuleAloneButForTheStore) {
    std::vector<u8> installed = cap::BuildImage({});
    cap::PutBsa(installed, Bytes("installed data of the same length!"));
    Install(installed);
    cap::ImagePlan plan = Newer();
    plan.bsa = Bytes("capsule data of the same length!!!");
    const std::vector<u8> pristine = cap::BuildCapsule({plan});
    const std::size_t storeStart = cap::CAPSULE_HEADER_SIZE + cap::SICF_STORE_OFFSET;
    const std::size_t storeEnd = storeStart + cap::SICF_STORE_SIZE;
    struct Case {
        const char* what;
        u32 flags;
    } cases[] = {
        {"full", 0},
        {"full, clearing NVRAM", UPDX_F_CLEAR_NVRAM},
        {"full, marking the software variable", UPDX_F_MARK_SWVAR},
        {"partial", UPDX_F_PARTIAL},
        {"partial with FV_US_MAIN", UPDX_F_PARTIAL | UPDX_F_WRITE_US_MAIN},
        {"partial with the backup", UPDX_F_PARTIAL | UPDX_F_WRITE_BACKUP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> capsule = pristine;
        ASSERT_EQ(Check(capsule, c.flags), UPDX_OK);
        ASSERT_EQ(capsule.size(), pristine.size());
        // Offset of the first changed byte in [from, to), or `to`.
        auto firstChange = [&](std::size_t from, std::size_t to) {
            return static_cast<std::size_t>(
                std::mismatch(capsule.begin() + from, capsule.begin() + to, pristine.begin() + from).first -
                capsule.begin());
        };
        const std::size_t before = firstChange(0, storeStart);
        const std::size_t after = firstChange(storeEnd, capsule.size());
        EXPECT_EQ(before, storeStart) << "changed at capsule offset 0x" << std::hex << before;
        EXPECT_EQ(after, capsule.size()) << "changed at capsule offset 0x" << std::hex << after;
    }
}

// FV_BACKUP is 16 blocks; a partial update with UPDX_F_WRITE_BACKUP writes it alone.
TEST_F(UpdateSequenceTest, UnchangedAreaIsPassedOverBlockByBlock) {
    std::vector<u8> capsule = CapsuleOf(cap::BuildImage({}));
    const u32 flags = UPDX_F_PARTIAL | UPDX_F_WRITE_BACKUP;
    ASSERT_EQ(Check(capsule, flags), UPDX_OK);
    EXPECT_EQ(UPDX_block_count, 16u);
    StartLogs();
    ASSERT_EQ(Update(capsule, flags), UPDX_OK);
    EXPECT_EQ(Commands(), (std::vector<std::string>{"begin", "end", "begin", "end"}));
    // begin, end, begin; then one report before each of the 16 steps and one
    // more; then the final end.
    std::vector<u32> counts;
    for (auto& r : reports()) counts.push_back(r.blockCount);
    std::vector<u32> expected = {16, 16, 16};
    for (u32 k = 16; k > 0; --k) expected.push_back(k);
    expected.push_back(0);
    expected.push_back(0);
    EXPECT_EQ(counts, expected);
}

// The counter belongs to the host between the calls: one that holds fewer
// blocks than an unchanged area is left alone there (only the final report is
// made), and a real update still ends with it at 0.
TEST_F(UpdateSequenceTest, UpdateEndsWithTheCounterAtZeroWhateverItStartedFrom) {
    std::vector<u8> capsule = CapsuleOf(cap::BuildImage({}));
    const u32 flags = UPDX_F_PARTIAL | UPDX_F_WRITE_BACKUP;
    ASSERT_EQ(Check(capsule, flags), UPDX_OK);
    StartLogs();
    UPDX_block_count = 3;
    ASSERT_EQ(Update(capsule, flags), UPDX_OK);
    EXPECT_EQ(UPDX_block_count, 0u);
    std::vector<u32> counts;
    for (auto& r : reports()) counts.push_back(r.blockCount);
    EXPECT_EQ(counts, (std::vector<u32>{3, 3, 3, 3, 0}));
}

TEST_F(UpdateSequenceTest, AreaDifferingInItsFirstBlockWritesFirstAndLastBlock) {
    std::vector<u8> image = cap::BuildImage({});
    image[FV_BACKUP + 0x200] ^= 0x55;
    std::vector<u8> capsule = CapsuleOf(image);
    const u32 flags = UPDX_F_PARTIAL | UPDX_F_WRITE_BACKUP;
    ASSERT_EQ(CheckAndUpdate(capsule, flags), UPDX_OK);
    EXPECT_EQ(Commands(), (std::vector<std::string>{"begin", "end", "begin", "erase:1b70000:1000",
                                                    "write:1b70000:1000", "erase:1b7f000:1000",
                                                    "write:1b7f000:1000", "end"}));
    EXPECT_EQ(Installed(), image);
    // One count per block: the write of block 1, 14 compared blocks, the last write.
    // Reports after the first write keep its command: 15 after the write of
    // block 1, 14..1 for the compared blocks, 0 after the last write.
    std::vector<u32> counts, expected;
    for (auto& r : reports())
        if (r.command == 0x23) counts.push_back(r.blockCount);
    for (u32 k = 16; k-- > 0;) expected.push_back(k);
    EXPECT_EQ(counts, expected);
}

TEST_F(UpdateSequenceTest, BlockThatNeverVerifiesCostsTwentyOneWritesAndFailsTheUpdate) {
    std::vector<u8> image = cap::BuildImage({});
    image[FV_BACKUP + 0x200] ^= 0x55;
    std::vector<u8> capsule = CapsuleOf(image);
    board().MutableFaults()["flash.badBlock"] = FV_BACKUP + 0x800;
    const u32 flags = UPDX_F_PARTIAL | UPDX_F_WRITE_BACKUP | UPDX_F_MARK_SWVAR;
    EXPECT_EQ(CheckAndUpdate(capsule, flags), VERIFY_FAILED);
    EXPECT_EQ(Message(), "Flash verification failed.");
    EXPECT_EQ(CountCommands("erase:1b70000:1000"), 21u);
    EXPECT_EQ(CountCommands("write:1b70000:1000"), 21u);
    // The sequence goes on: the last block, the end command, CMOS cleared.
    EXPECT_THAT(Last(3, Commands()), testing::ElementsAre("erase:1b7f000:1000", "write:1b7f000:1000", "end"));
    // The flash does not hold the image: the mark of an unfinished update stays.
    EXPECT_EQ(Cmos(0x6D), 0x5A);
    EXPECT_EQ(Var(MBSWVAR_GUID, u"MbSwVar") == nullptr || (Var(MBSWVAR_GUID, u"MbSwVar")->data[0] & 1) == 0, true);
    // The retries were added back: the last write still counts down to 0.
    u32 lastWrite = ~0u;
    for (auto& r : reports())
        if (r.command == 0x23) lastWrite = r.blockCount;
    EXPECT_EQ(lastWrite, 0u);
}

// The signature is the last write of the stage and the firmware's proof of a
// whole FV_US_MAIN: it is read back and retried like a block, and a flash that
// never takes it fails the update with the volume unsigned and the mark set.
TEST_F(UpdateSequenceTest, SignatureWriteIsReadBackAndRetried) {
    std::vector<u8> capsule = cap::BuildCapsule({Newer()});
    const u32 flags = UPDX_F_PARTIAL | UPDX_F_WRITE_US_MAIN | UPDX_F_MARK_SWVAR;
    board().MutableFaults()["flash.dropWrite"] = FV_US_MAIN + 40;
    EXPECT_EQ(CheckAndUpdate(capsule, flags), VERIFY_FAILED);
    EXPECT_EQ(Message(), "Flash verification failed.");
    size_t signatureWrites = 0;
    for (const auto& c : flash().CommandLog())
        signatureWrites += c.command == 0x23 && c.offset == FV_US_MAIN + 40 && c.length == 4;
    EXPECT_EQ(signatureWrites, 21u);
    EXPECT_EQ(std::memcmp(Installed().data() + FV_US_MAIN + 40, "\xFF\xFF\xFF\xFF", 4), 0);
    EXPECT_EQ(Cmos(0x6D), 0x5A);
    EXPECT_EQ(Var(MBSWVAR_GUID, u"MbSwVar"), nullptr);
    EXPECT_EQ(UPDX_block_count, 0u);
}

// A verify failure inside FV_US_MAIN: the other areas are still written, but
// the volume stays unsigned and CMOS 0x6D keeps its mark for the next boot.
TEST_F(UpdateSequenceTest, VerifyFailureLeavesTheVolumeUnsignedAndTheMarkSet) {
    std::vector<u8> fresh = cap::BuildImage(Newer());
    fresh[FV_US_MAIN + 0x3100] ^= 0x55;
    std::vector<u8> capsule = CapsuleOf(fresh);
    board().MutableFaults()["flash.badBlock"] = FV_US_MAIN + 0x3200;
    EXPECT_EQ(CheckAndUpdate(capsule, UPDX_F_MARK_SWVAR), VERIFY_FAILED);
    EXPECT_EQ(Message(), "Flash verification failed.");
    const std::vector<u8> now = Installed();
    for (const char* name : {"FV_MAIN", "NVRAM", "NVRAM_BACKUP", "FV_BB_AMD_FEATURE_FV"})
        EXPECT_TRUE(AreaEqual(now, fresh, name)) << name;
    EXPECT_EQ(std::memcmp(now.data() + FV_US_MAIN + 40, "\xFF\xFF\xFF\xFF", 4), 0);
    EXPECT_EQ(CountCommands("write:1b80028:4"), 0u);
    EXPECT_EQ(Cmos(0x6D), 0x5A);
    EXPECT_EQ(CmosWrites(0x6D), (std::vector<u32>{0x5A}));
    EXPECT_EQ(Var(MBSWVAR_GUID, u"MbSwVar"), nullptr);
    EXPECT_THAT(Last(1, Commands()), testing::ElementsAre("end"));
}

// The verify of a volume's first block leaves out what the flash service may
// rewrite on its own: the volume header, its extended header and the first
// file header. A stuck cell in the last byte left out passes; one in the next
// byte fails the block.
TEST_F(UpdateSequenceTest, VerifyOfAVolumesFirstBlockLeavesOutItsHeaders) {
    std::vector<u8> image = cap::BuildImage({});
    image[FV_BACKUP + 0x200] ^= 0x55;
    const u8* fv = image.data() + FV_BACKUP;
    ASSERT_EQ(std::memcmp(fv + 40, "_FVH", 4), 0);
    u32 skip = (fv[48] | fv[49] << 8) + 24;
    if (u32 ext = fv[52] | fv[53] << 8) skip += fv[ext + 16] | fv[ext + 17] << 8 | fv[ext + 18] << 16 | fv[ext + 19] << 24;
    ASSERT_LT(skip, 0x200u);
    const u32 flags = UPDX_F_PARTIAL | UPDX_F_WRITE_BACKUP;
    std::vector<u8> capsule = CapsuleOf(image);
    board().MutableFaults()["flash.badBlock"] = FV_BACKUP + skip - 1;
    EXPECT_EQ(CheckAndUpdate(capsule, flags), UPDX_OK);
    EXPECT_EQ(CountCommands("write:1b70000:1000"), 1u);

    Install(cap::BuildImage({}));
    board().MutableFaults()["flash.badBlock"] = FV_BACKUP + skip;
    EXPECT_EQ(CheckAndUpdate(capsule, flags), VERIFY_FAILED);
    EXPECT_EQ(CountCommands("write:1b70000:1000"), 21u);

    // Only the first block of a write leaves the headers out: the next one
    // is compared whole.
    std::vector<u8> second = image;
    second[FV_BACKUP + 0x1200] ^= 0x55;
    Install(cap::BuildImage({}));
    board().MutableFaults()["flash.badBlock"] = FV_BACKUP + 0x1000 + skip - 1;
    std::vector<u8> secondCapsule = CapsuleOf(second);
    EXPECT_EQ(CheckAndUpdate(secondCapsule, flags), VERIFY_FAILED);
    EXPECT_EQ(CountCommands("write:1b71000:1000"), 21u);

    // A volume without an extended header leaves out its header and the
    // first file header alone.
    std::vector<u8> plain = cap::BuildImage({});
    ASSERT_NE(plain[FV_BACKUP + 52] | plain[FV_BACKUP + 53], 0) << "the case above had an extended header";
    plain[FV_BACKUP + 52] = plain[FV_BACKUP + 53] = 0;
    Install(plain);
    std::vector<u8> changed = plain;
    changed[FV_BACKUP + 0x200] ^= 0x55;
    const u32 plainSkip = (fv[48] | fv[49] << 8) + 24;
    board().MutableFaults()["flash.badBlock"] = FV_BACKUP + plainSkip;
    std::vector<u8> plainCapsule = CapsuleOf(changed);
    EXPECT_EQ(CheckAndUpdate(plainCapsule, flags), VERIFY_FAILED);
    EXPECT_EQ(CountCommands("write:1b70000:1000"), 21u);
}

TEST_F(UpdateSequenceTest, BitFlippedOnceIsRewrittenOnce) {
    std::vector<u8> image = cap::BuildImage({});
    image[FV_BACKUP + 0x200] ^= 0x55;
    std::vector<u8> capsule = CapsuleOf(image);
    board().MutableFaults()["flash.flipOnce"] = FV_BACKUP + 0x900;
    ASSERT_EQ(CheckAndUpdate(capsule, UPDX_F_PARTIAL | UPDX_F_WRITE_BACKUP), UPDX_OK);
    EXPECT_EQ(CountCommands("write:1b70000:1000"), 2u);
    EXPECT_EQ(Installed(), image);
}

TEST_F(UpdateSequenceTest, PartialUpdateWithoutFlagsWritesNoArea) {
    std::vector<u8> capsule = cap::BuildCapsule({Newer()});
    ASSERT_EQ(CheckAndUpdate(capsule, UPDX_F_PARTIAL), UPDX_OK);
    EXPECT_EQ(Commands(), (std::vector<std::string>{"begin", "end", "begin", "end"}));
    EXPECT_EQ(Message(), "BIOS update successfully completed. ");
    EXPECT_EQ(Installed(), cap::BuildImage({}));
}

TEST_F(UpdateSequenceTest, PartialClearNvRewritesNvramBlockByBlock) {
    std::vector<u8> image = cap::BuildImage({});
    image[NVRAM_BACKUP + 0x3100] ^= 0x0F;
    image[NVRAM + 0x5100] ^= 0x0F;
    std::vector<u8> capsule = CapsuleOf(image);
    ASSERT_EQ(CheckAndUpdate(capsule, UPDX_F_PARTIAL | UPDX_F_CLEAR_NVRAM), UPDX_OK);
    EXPECT_EQ(Commands(),
              (std::vector<std::string>{"begin", "clearnv", "erase:1bc3000:1000", "write:1bc3000:1000",
                                        "erase:1bdf000:1000", "write:1bdf000:1000", "erase:1be5000:1000",
                                        "write:1be5000:1000", "erase:1bff000:1000", "write:1bff000:1000", "end",
                                        "begin", "end"}));
    EXPECT_EQ(Installed(), image);
}

TEST_F(UpdateSequenceTest, PowerLossLeavesTheMarkAndASecondUpdateCompletes) {
    // The new image differs from the installed one only in its identity block,
    // so the run is short. Power fails after the 10th command, while the
    // erased NVRAM_BACKUP is being rewritten.
    std::vector<u8> installed = cap::BuildImage({});
    std::vector<u8> image = WithNewerIdentity(installed);
    std::vector<u8> capsule = CapsuleOf(image);
    board().MutableFaults()["flash.powerLossAfter"] = 10;
    Check(capsule);
    StartLogs();
    Update(capsule);
    EXPECT_TRUE(vboard::FlashFaultsOf(board())->PowerLost());
    EXPECT_EQ(CountCommands("erase:1bcf000"), 1u);
    EXPECT_EQ(Cmos(0x6D), 0x5A);
    // FV_US_MAIN lost its signature while it was being written.
    EXPECT_EQ(std::memcmp(Installed().data() + FV_US_MAIN + 40, "\xFF\xFF\xFF\xFF", 4), 0);

    PowerReturns();
    ASSERT_EQ(CheckAndUpdate(capsule), UPDX_OK);
    EXPECT_EQ(Cmos(0x6D), 0);
    EXPECT_EQ(Installed(), image);
}

// Power fails after each flash command of a short update in turn (in the ia32
// build, which rewrites every block below its view, each command in the top
// 16 MB and each begin and end): once anything was erased CMOS 0x6D keeps the
// mark, and a second update after power returns completes the new image. The
// one loss it cannot mend is between the erase and the write of the identity
// header's block: the installed firmware then has no header, and the second
// update is refused as the validation requires.
TEST_F(UpdateSequenceTest, PowerLossAtEveryCommandIsMendedByASecondUpdate) {
    std::vector<u8> installed = cap::BuildImage({});
    std::vector<u8> image = WithNewerIdentity(installed);
    std::vector<u8> capsule = CapsuleOf(image);
    Install(installed);
    ASSERT_EQ(CheckAndUpdate(capsule), UPDX_OK);
    const std::vector<std::string> commands = Commands();
    char headerErase[32];
    std::snprintf(headerErase, sizeof headerErase, "erase:%x:1000", cap::ANCHOR_OFFSET & ~0xFFFu);
    ASSERT_EQ(std::count(commands.begin(), commands.end(), headerErase), 1);
    for (size_t n = 1; n <= commands.size(); ++n) {
        const std::string& last = commands[n - 1];
        size_t colon = last.find(':');
        if (colon != std::string::npos && std::stoul(last.substr(colon + 1), nullptr, 16) < 0x1000000) continue;
        SCOPED_TRACE("power lost after command " + std::to_string(n) + ", " + last);
        Install(installed);
        vboard::FlashFaultsOf(board())->PowerOn();
        board().MutableFaults()["flash.powerLossAfter"] = n;
        Check(capsule);
        Update(capsule);
        EXPECT_TRUE(vboard::FlashFaultsOf(board())->PowerLost());
        if (n > 1) {
            EXPECT_EQ(Cmos(0x6D), 0x5A);
        }
        PowerReturns();
        if (last == headerErase) {
            EXPECT_EQ(CheckAndUpdate(capsule), UPDX_E_NO_ROM_HEADER);
            continue;
        }
        ASSERT_EQ(CheckAndUpdate(capsule), UPDX_OK);
        EXPECT_EQ(Cmos(0x6D), 0);
        EXPECT_EQ(Installed(), image);
    }
}

TEST_F(UpdateSequenceTest, UnchangedLowAreasDependOnTheView) {
    // The ia32 view shows flash offsets 0x1000000 and up only: below it every
    // block is erased and written without compare; the x64 view sees them all.
    std::vector<u8> capsule = CapsuleOf(cap::BuildImage({}));
    ASSERT_EQ(CheckAndUpdate(capsule), UPDX_OK);
#if UINTPTR_MAX == 0xFFFFFFFFu
    EXPECT_EQ(CountCommands("erase:10000:1000"), 1u);
    EXPECT_EQ(CountCommands("erase:ff000:1000"), 1u);   // inside AmiPspData
#else
    EXPECT_EQ(CountCommands("erase:10000:1000"), 0u);
    EXPECT_EQ(CountCommands("erase:ff000:1000"), 0u);
#endif
    EXPECT_EQ(Installed(), cap::BuildImage({}));
}

struct GateCase {
    u32 caller;
    u32 flags;
    u32 result;
    bool writes;
};

TEST_F(UpdateSequenceTest, CallerGate) {
    const GateCase cases[] = {
        {0x0102, UPDX_F_PARTIAL | UPDX_F_WRITE_BACKUP, UPDX_OK, true},
        {0x0101, UPDX_F_PARTIAL | UPDX_F_WRITE_BACKUP, UPDX_OK, false},
        {0x0200, UPDX_F_PARTIAL | UPDX_F_WRITE_BACKUP, UPDX_OK, false},
        {0x0300, UPDX_F_PARTIAL | UPDX_F_WRITE_BACKUP, UPDX_OK, false},
        {0x0102, UPDX_F_METHOD4 | UPDX_F_PARTIAL | UPDX_F_WRITE_BACKUP, UPDX_OK, true},
        {0x0202, UPDX_F_METHOD4 | UPDX_F_PARTIAL | UPDX_F_WRITE_BACKUP, UPDX_OK, true},
        {0x0202, UPDX_F_METHOD4 | UPDX_F_PARTIAL | UPDX_F_CLEAR_NVRAM, UPDX_OK, true},
        {0x0202, UPDX_F_METHOD4 | UPDX_F_PARTIAL | UPDX_F_WRITE_US_MAIN, UPDX_OK, true},
        {0x0202, UPDX_F_METHOD4 | UPDX_F_PARTIAL, UPDX_E_CALLER_MODE, false},
        {0x0202, UPDX_F_METHOD4 | UPDX_F_WRITE_BACKUP, UPDX_E_CALLER_MODE, false},
        {0x0300, UPDX_F_METHOD4 | UPDX_F_PARTIAL | UPDX_F_WRITE_BACKUP, UPDX_E_CALLER_MODE, false},
    };
    std::vector<u8> image = cap::BuildImage({});
    image[FV_BACKUP + 0x200] ^= 0x55;
    image[NVRAM + 0x200] ^= 0x55;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "caller " << c.caller << " flags " << c.flags);
        Install(cap::BuildImage({}));
        std::vector<u8> capsule = CapsuleOf(image);
        StartLogs();
        UPDX_caller_id = c.caller;
        EXPECT_EQ(CheckAndUpdate(capsule, c.flags), c.result);
        EXPECT_EQ(CountCommands("write:") > 0, c.writes);
        if (c.result == UPDX_OK && !c.writes) { EXPECT_EQ(Message(), "Image integrity check failed."); }
    }
}

// With no caller every flags word acts as 0: the update of a capsule the
// firmware has loaded answers OK once the secure-flash handshake is done, and
// writes nothing.
TEST_F(UpdateSequenceTest, CallerZeroUpdatesNothing) {
    std::vector<u8> image = cap::BuildImage({});
    image[FV_BACKUP + 0x200] ^= 0x55;
    Install(cap::BuildImage({}));
    std::vector<u8> capsule = CapsuleOf(image);
    UPDX_caller_id = 0x0102;
    ASSERT_EQ(Check(capsule, UPDX_F_PARTIAL | UPDX_F_WRITE_BACKUP), UPDX_OK);
    StartLogs();
    UPDX_caller_id = 0;
    EXPECT_EQ(Update(capsule, UPDX_F_METHOD4 | UPDX_F_PARTIAL | UPDX_F_WRITE_BACKUP), UPDX_OK);
    EXPECT_EQ(CountCommands("write:"), 0u);
    EXPECT_EQ(CountCommands("erase:"), 0u);
    EXPECT_EQ(Installed(), cap::BuildImage({}));
}

// The update-flag variable marks an update the firmware accepted: it is
// written once the method command took the capsule, so a refused update (no
// validated capsule, or another one) leaves none.
TEST_F(UpdateSequenceTest, UpdateFlagVariableForFamiliesTwoAndThree) {
    struct Case {
        u32 caller;
        u32 flags;
        const char* capsule;   // "validated", "unvalidated", "changed"
        bool written;
    } cases[] = {
        {0x0300, UPDX_F_PARTIAL, "validated", true},
        {0x0202, UPDX_F_PARTIAL | UPDX_F_CLEAR_NVRAM, "validated", true},
        {0x0300, UPDX_F_PARTIAL | UPDX_F_METHOD4, "validated", false},
        {0x0102, UPDX_F_PARTIAL, "validated", false},
        {0x0300, UPDX_F_PARTIAL, "unvalidated", false},
        {0x0200, UPDX_F_PARTIAL, "changed", false},
    };
    const std::vector<u8> built = cap::BuildCapsule({Newer()});
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "caller " << c.caller << ", " << c.capsule);
        Boot(vboard::LoadProfile("default"));
        std::vector<u8> capsule = built;
        UPDX_caller_id = c.caller;
        if (std::string(c.capsule) != "unvalidated") {
            ASSERT_EQ(UPDX_check_bios_image(capsule.data(), 0, c.flags & ~UPDX_F_METHOD4), UPDX_OK);
        }
        if (std::string(c.capsule) == "changed") ImageIn(capsule)[0x1000000] ^= 1;
        const u32 result = UPDX_update_bios_firmware(capsule.data(), 0, c.flags);
        EXPECT_EQ(result == UPDX_E_SECURITY, std::string(c.capsule) != "validated");
        const vboard::Variable* v = Var(UPDATE_FLAG_GUID, u"BiosUpdateFlag");
        ASSERT_EQ(v != nullptr, c.written);
        if (!v) continue;
        EXPECT_EQ(v->attributes, 7u);
        u32 value = 0;
        ASSERT_EQ(v->data.size(), 4u);
        std::memcpy(&value, v->data.data(), 4);
        EXPECT_EQ(value, c.flags);
    }
    // Validation never writes it.
    vboard::VariablesOf(board())->Erase(vboard::Guid::Parse(UPDATE_FLAG_GUID), u"BiosUpdateFlag");
    UPDX_caller_id = 0x0300;
    std::vector<u8> capsule = built;
    UPDX_check_bios_image(capsule.data(), 0, UPDX_F_PARTIAL);
    EXPECT_EQ(Var(UPDATE_FLAG_GUID, u"BiosUpdateFlag"), nullptr);
}

TEST_F(UpdateSequenceTest, MbSwVarKeepsItsBitsAndAttributes) {
    vboard::VariablesOf(board())->Set(vboard::Guid::Parse(MBSWVAR_GUID), u"MbSwVar", 3, {0x10, 0, 0, 0x80});
    std::vector<u8> capsule = CapsuleOf(cap::BuildImage({}));
    ASSERT_EQ(CheckAndUpdate(capsule, UPDX_F_PARTIAL | UPDX_F_MARK_SWVAR), UPDX_OK);
    const vboard::Variable* v = Var(MBSWVAR_GUID, u"MbSwVar");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->data, (std::vector<u8>{0x11, 0, 0, 0x80}));
    EXPECT_EQ(v->attributes, 3u);

    // Absent: created as 1 with attributes 7. Validation never marks it.
    vboard::VariablesOf(board())->Erase(vboard::Guid::Parse(MBSWVAR_GUID), u"MbSwVar");
    ASSERT_EQ(Check(capsule, UPDX_F_PARTIAL | UPDX_F_MARK_SWVAR), UPDX_OK);
    EXPECT_EQ(Var(MBSWVAR_GUID, u"MbSwVar"), nullptr);
    ASSERT_EQ(Update(capsule, UPDX_F_PARTIAL | UPDX_F_MARK_SWVAR), UPDX_OK);
    v = Var(MBSWVAR_GUID, u"MbSwVar");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->data, (std::vector<u8>{1, 0, 0, 0}));
    EXPECT_EQ(v->attributes, 7u);
}

// "MbSwVar" longer than the four bytes first asked for is marked whole:
// read again at its size (after "buffer too small", or after a firmware that
// answers success with the larger size), bit 0 set in place, written back at
// the same size. One too large for a set to carry is left as it was.
TEST_F(UpdateSequenceTest, LongerMbSwVarIsMarkedWhole) {
    std::vector<u8> eight = {0x10, 0, 0, 0x80, 0xA1, 0xA2, 0xA3, 0xA4};
    std::vector<u8> huge(0x1B000, 0x42);
    std::vector<u8> hugeAfter = huge;
    struct Case {
        const char* name;
        std::vector<u8> before;
        bool oversizeAnswer;
        std::vector<u8> after;
    } cases[] = {
        {"buffer too small", eight, false, {0x11, 0, 0, 0x80, 0xA1, 0xA2, 0xA3, 0xA4}},
        {"success with a larger size", eight, true, {0x11, 0, 0, 0x80, 0xA1, 0xA2, 0xA3, 0xA4}},
        {"one byte", {0x40}, false, {0x41}},
        {"larger than a set carries", huge, false, hugeAfter},
    };
    std::vector<u8> capsule = CapsuleOf(cap::BuildImage({}));
    ASSERT_EQ(Check(capsule, UPDX_F_PARTIAL | UPDX_F_MARK_SWVAR), UPDX_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vboard::VariablesOf(board())->Set(vboard::Guid::Parse(MBSWVAR_GUID), u"MbSwVar", 3, c.before);
        board().MutableFaults() = nlohmann::json::object();
        if (c.oversizeAnswer) board().MutableFaults()["variables.oversizeAnswer"] = "MbSwVar";
        ASSERT_EQ(Update(capsule, UPDX_F_PARTIAL | UPDX_F_MARK_SWVAR), UPDX_OK);
        const vboard::Variable* v = Var(MBSWVAR_GUID, u"MbSwVar");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->data, c.after);
        EXPECT_EQ(v->attributes, 3u);
    }
}

// Where a buffer of the library's own lies above 4 GiB: the flash service and
// the variable service are handed 32-bit addresses, so such a buffer is freed
// and refused instead of naming the firmware a truncated address; the
// secure-flash service takes whole 64-bit addresses, so its buffers work
// there and the update goes through.
TEST_F(UpdateSequenceTest, OwnBufferAbove4GiBIsRefusedOnlyWhereItsAddressIs32Bits) {
    if (sizeof(PhysAddr) < 8) GTEST_SKIP() << "the ia32 driver hands out 32-bit addresses only";
    struct Case {
        const char* buffer;
        u32 size;         // the allocation the fault moves above 4 GiB
        u32 result;
        const char* message;
    } cases[] = {
        {"secure-flash data buffer", 0x10000, UPDX_OK, "BIOS update successfully completed. "},
        {"secure-flash load and method records", 256, UPDX_OK, "BIOS update successfully completed. "},
        {"FlashRequest", 17, UPDX_E_DRIVER, "Driver shell error."},
        {"variable request and descriptor", 128, UPDX_E_SECURITY, "Security verification failed."},
        {"flash and variable data buffers", 0x20000, UPDX_E_SECURITY, "Security verification failed."},
    };
    std::vector<u8> image = WithNewerIdentity(Installed());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buffer);
        BootWith({{"acpi", {{"omitNames", {"ASFH", "ANVM"}}}}});
        UPDX_caller_id = CALLER;
        board().MutableFaults()["memory.allocAbove4G"] = c.size;
        std::vector<u8> capsule = CapsuleOf(image);
        StartLogs();
        const u32 checked = Check(capsule);
        // Above 4 GiB but below the flash view, which the x64 build maps up there too.
        auto high = [](const vboard::CallRecord& r) { return r.address > 0xFFFFFFFFull && r.address < 0xFD00000000ull; };
        size_t freedHigh = 0, mappedHigh = 0;
        for (auto& r : Calls("free")) freedHigh += high(r);
        for (auto& r : Calls("map")) mappedHigh += high(r);
        StartLogs();
        EXPECT_EQ(checked == UPDX_OK ? Update(capsule) : checked, c.result);
        EXPECT_EQ(Message(), c.message);
        if (c.result == UPDX_OK) {
            EXPECT_GE(mappedHigh, 1u) << "the buffer above 4 GiB was used";
            EXPECT_EQ(freedHigh, 0u) << "a secure-flash buffer stays for the process";
            EXPECT_EQ(Installed(), image);
        } else {
            EXPECT_GE(freedHigh, 1u);
            EXPECT_TRUE(Commands().empty());
        }
    }
}

}  // namespace
