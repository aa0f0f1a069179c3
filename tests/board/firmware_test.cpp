// The board's firmware side on its own: tables in memory, persistence of the
// variable store, CMOS, EC banks and the access token across a new open of the
// state directory, and that nothing shows the token.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "devices/cmos.h"
#include "devices/ec.h"
#include "firmware/acpi_tables.h"
#include "firmware/exchange_services.h"
#include "firmware/firmware_map.h"
#include "nvram/variable_store.h"
#include "support/board_fixture.h"

namespace {

using namespace vboard::fwmap;
using vboard::u8;

// Reads the firmware's tables out of physical memory and checks their checksums, addresses and
// names, then exercises the table service and the variable store through their own calls. Phys
// copies a range into a byte vector, which Sum and Word then inspect. A table's length stands in
// its header, so a table is read twice: 8 bytes to learn the length, then the whole. The
// persistence test works without the fixture on a directory of its own and must save before it
// opens that directory again.
std::vector<u8> Phys(vboard::Machine& m, u64 address, u32 length) {
    std::vector<u8> out(length);
    EXPECT_TRUE(m.ReadPhys(address, out.data(), length));
    return out;
}

// Adds modulo 256. An ACPI table carries a checksum byte chosen so that the sum over the whole
// table is 0.
u8 Sum(const std::vector<u8>& bytes) {
    u8 s = 0;
    for (u8 b : bytes) s = static_cast<u8>(s + b);
    return s;
}

// Copies instead of casting because the offset may be unaligned, as it is for values inside the
// DSDT. The caller must make sure that four bytes exist from the offset on.
u32 Word(const std::vector<u8>& bytes, std::size_t at) {
    u32 v;
    std::memcpy(&v, &bytes[at], 4);
    return v;
}

class FirmwareBoardTest : public BoardTest {};

TEST_F(FirmwareBoardTest, TablesAreWellFormedAndTheDsdtCarriesTheRegionAddresses) {
    std::vector<u8> rsdp = Phys(board(), RSDP, 36);
    EXPECT_EQ(std::string(rsdp.begin(), rsdp.begin() + 8), "RSD PTR ");
    // The RSDP has two checksums: one over its first 20 bytes, the older layout, and one over all
    // 36.
    EXPECT_EQ(Sum(std::vector<u8>(rsdp.begin(), rsdp.begin() + 20)), 0);
    EXPECT_EQ(Sum(rsdp), 0);
    EXPECT_EQ(Word(rsdp, 16), RSDT);
    for (u64 table : {RSDT, XSDT, FADT, DSDT}) {
        u32 length = Word(Phys(board(), table, 8), 4);
        EXPECT_EQ(Sum(Phys(board(), table, length)), 0) << std::hex << table;
    }
    std::vector<u8> dsdt = Phys(board(), DSDT, Word(Phys(board(), DSDT, 8), 4));
    const std::pair<const char*, u64> names[] = {
        {"RAMB", RAMB_REGION}, {"AAKP", AAKP_REGION}, {"ASFH", ASFH_RECORD}, {"ANVM", ANVM_RECORD}};
    for (auto& [name, value] : names) {
        SCOPED_TRACE(name);
        auto at = std::search(dsdt.begin(), dsdt.end(), name, name + 4);
        ASSERT_NE(at, dsdt.end());
        // The bytes around a name are 0x08, the four letters, 0x0C and then the value. With the
        // letters at i, the prefix is at i - 1, the constant's opcode at i + 4 and the value at i
        // + 5. The assertion above keeps these indexes from starting at the end of the table.
        std::size_t i = static_cast<std::size_t>(at - dsdt.begin());
        EXPECT_EQ(dsdt[i - 1], 0x08);   // NameOp
        EXPECT_EQ(dsdt[i + 4], 0x0C);   // DWordConst: the values do not fit 16 bits
        EXPECT_EQ(Word(dsdt, i + 5), value);
    }
    std::vector<u8> facs = Phys(board(), FACS, 64);
    EXPECT_EQ(std::string(facs.begin(), facs.begin() + 4), "FACS");
    // Offset 16 is the global lock; 0 means that nobody owns it or waits for it.
    EXPECT_EQ(Word(facs, 16), 0u);
}

TEST_F(FirmwareBoardTest, ProfileLeavesNamesAndTheServiceOut) {
    BootWith({{"os", {{"getSystemFirmwareTable", false}}}, {"acpi", {{"omitNames", {"ASFH", "ANVM"}}}}});
    EXPECT_FALSE(board().HasFirmwareTableService());
    std::vector<u8> dsdt = Phys(board(), DSDT, Word(Phys(board(), DSDT, 8), 4));
    std::string text(dsdt.begin(), dsdt.end());
    EXPECT_EQ(text.find("ASFH"), std::string::npos);
    EXPECT_EQ(text.find("ANVM"), std::string::npos);
    // RAMB is not on the omit list, so finding it shows that only the listed names were dropped.
    EXPECT_NE(text.find("RAMB"), std::string::npos);
    // The checksum has to match the shorter table, so it must be worked out after the names are
    // left out.
    EXPECT_EQ(Sum(dsdt), 0);
}

TEST_F(FirmwareBoardTest, FirmwareTableServiceAnswersTheSizeAndCopiesWhatFits) {
    u32 fadtId;
    // The table id keeps the signature's memory order, with F in the lowest byte. The provider
    // 0x41435049 is the other way round, with the A of ACPI in the highest byte.
    std::memcpy(&fadtId, "FACP", 4);
    u8 small[16] = {};
    // The return value is the size needed, 276, even when the buffer is too small, so a caller
    // must compare it with its buffer before using the contents.
    EXPECT_EQ(board().GetSystemFirmwareTable(0x41435049, fadtId, small, sizeof small), 276u);
    EXPECT_EQ(small[0], 0);   // too small: nothing copied
    std::vector<u8> buffer(512);
    EXPECT_EQ(board().GetSystemFirmwareTable(0x41435049, fadtId, buffer.data(), 512), 276u);
    EXPECT_EQ(std::memcmp(buffer.data(), "FACP", 4), 0);
    EXPECT_EQ(board().GetSystemFirmwareTable(0x52534D42, fadtId, buffer.data(), 512), 0u);   // 'RSMB'
}

TEST(FirmwareState, VariablesCmosEcBanksAndTokenSurviveANewOpen) {
    // The process id keeps test runs at the same time apart; removing the directory first clears
    // what an earlier run with the same id may have left.
    auto dir = std::filesystem::temp_directory_path() / ("vboard-fw-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const vboard::Guid setup = vboard::Guid::Parse(vboard::SETUP_GUID_TEXT);
    // Declared outside the block so that the token from the first open can be compared with the
    // one from the second.
    std::vector<u8> token;
    {
        vboard::Machine& m = vboard::Open(dir.string());
        token = vboard::ExchangeOf(m)->AccessToken();
        ASSERT_EQ(token.size(), 260u);
        ASSERT_TRUE(vboard::VariablesOf(m)->WriteField(setup, u"AutoDetectData", 71, 4, 0x12345678));
        vboard::VariablesOf(m)->Set(setup, u"NewOne", 3, {1, 2, 3});
        vboard::CmosOf(m)->SetByte(0x85, 0x5A);
        vboard::Ec1(m)->Write(2, 0x10, 0x33);
        vboard::Ec2(m)->Write(0, 0x20, 0x44);
        // Everything above has to be written out before the directory is opened again below.
        vboard::Save();
    }
    vboard::Machine& m = vboard::Open(dir.string());
    u32 value = 0;
    EXPECT_TRUE(vboard::VariablesOf(m)->ReadField(setup, u"AutoDetectData", 71, 4, value));
    EXPECT_EQ(value, 0x12345678u);
    const vboard::Variable* added = vboard::VariablesOf(m)->Find(setup, u"NewOne");
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->attributes, 3u);
    EXPECT_EQ(added->data, (std::vector<u8>{1, 2, 3}));
    EXPECT_EQ(vboard::CmosOf(m)->Byte(0x85), 0x5A);
    EXPECT_EQ(vboard::Ec1(m)->Read(2, 0x10), 0x33);
    EXPECT_EQ(vboard::Ec2(m)->Read(0, 0x20), 0x44);
    EXPECT_EQ(vboard::ExchangeOf(m)->AccessToken(), token);
    // Nothing a tool shows carries the token.
    std::string hex;
    // Two hex digits and the terminating zero.
    char cell[3];
    for (u8 b : token) {
        std::snprintf(cell, sizeof cell, "%02x", b);
        hex += cell;
    }
    // Looks for the first 32 hex digits, 16 bytes of the token, so a shortened print is found too.
    for (auto& d : m.Devices()) EXPECT_EQ(d->Show().dump().find(hex.substr(0, 32)), std::string::npos) << d->Name();
    std::filesystem::remove_all(dir);
}

TEST_F(FirmwareBoardTest, FieldsOutsideAVariableAreRefused) {
    vboard::VariableStore& store = *vboard::VariablesOf(board());
    const vboard::Guid setup = vboard::Guid::Parse(vboard::SETUP_GUID_TEXT);
    store.Set(setup, u"Small", 7, {1, 2, 3, 4});
    u32 value = 0;
    EXPECT_TRUE(store.ReadField(setup, u"Small", 0, 4, value));
    EXPECT_EQ(value, 0x04030201u);
    // Offset 1 plus 4 bytes ends at 5, one past the variable's 4 bytes.
    EXPECT_FALSE(store.ReadField(setup, u"Small", 1, 4, value));
    // A width of 3 is refused although the range would fit.
    EXPECT_FALSE(store.ReadField(setup, u"Small", 0, 3, value));
    // In 32 bits this offset plus 2 wraps round to 1, so a bounds check that added them that way
    // would let the write through.
    EXPECT_FALSE(store.WriteField(setup, u"Small", 0xFFFFFFFF, 2, 0));
    EXPECT_FALSE(store.WriteField(setup, u"Missing", 0, 1, 0));
    EXPECT_EQ(store.Find(setup, u"Small")->data, (std::vector<u8>{1, 2, 3, 4}));
    EXPECT_EQ(vboard::Guid::Parse("A3A3B874-7636-4182-BA1E-F52C584494E3").Text(),
              "A3A3B874-7636-4182-BA1E-F52C584494E3");
    // The last group has 11 digits instead of 12.
    EXPECT_THROW(vboard::Guid::Parse("A3A3B874-7636-4182-BA1E-F52C584494E"), std::invalid_argument);
}

}  // namespace
