// Memory PMIC items: field encodings in the PMIC registers, which PMICs a
// request reaches with and without a selection, and the presence block.
#include "overclock_fixture.h"

using namespace tweaklink;

namespace {

// Drives the memory PMIC items through their host callbacks and checks the result on a simulated
// SMBus. Each test may boot a differently equipped board, then loads the item chain, seeds
// registers directly and compares register contents or the recorded transfers. The selection set
// through one item decides which PMIC the later voltage requests reach, so the order of calls
// within a test matters. Transfer logs are cleared just before the request under test so that
// loading and earlier requests do not show up in the expected lists.
class OverclockPmicTest : public OverclockTest {
protected:
    vboard::SmbusRegisterFile& pmic(u8 address) { return smbusDevice(0, address); }
    // Addresses (8-bit form) of the transfers on controller 0.
    std::vector<u8> Addressed() {
        std::vector<u8> out;
        // In the 8-bit form bit 0 is the read/write direction, so masking it lets a read and a
        // write of one PMIC compare equal.
        for (auto& t : smbus().Transfers())
            if (t.controller == 0) out.push_back(t.address & 0xFE);
        return out;
    }
};

struct FieldCase {
    u32 id;
    u8 reg;
    u8 before;
    i32 index;
    u8 after;
};

// Each case seeds a register with bits outside the field set or clear, so a write that disturbs
// its neighbours fails. VDD index 40 over 0x01 gives 40 << 1 | 1 = 0x51, and VLDO index 2 over
// 0x3F gives 2 << 6 | 0x3F = 0xBF.
TEST_F(OverclockPmicTest, FieldsAreReadModifyWrittenInPlace) {
    Load();
    const FieldCase cases[] = {
        {ID_OC_MEMORY_VDD, 0x21, 0x01, 40, 0x51},   // 1000 mV; bit 0 kept
        {ID_OC_MEMORY_VDDQ, 0x25, 0x00, 127, 0xFE}, {ID_OC_MEMORY_VPP, 0x27, 0xFF, 0, 0x01},
        {ID_OC_SPD_HUB_VLDO, 0x2B, 0x3F, 2, 0xBF},    // bits 7-6
        {ID_OC_SPD_HUB_VDDIO, 0x2B, 0xFF, 0, 0xF9},   // bits 2-1
        {ID_OC_SPD_HUB_VDDIO, 0x2B, 0x00, 3, 0x06},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id << " index " << std::dec << c.index);
        pmic(0x92).SetReg(c.reg, c.before);
        EXPECT_EQ(Set(c.id, c.index, 0).status, STS_OK);   // live whatever the action bits
        EXPECT_EQ(pmic(0x92).Reg(c.reg), c.after);
        // Reading back through the item proves that decoding is the inverse of the encoding just
        // checked.
        ItemRequest g = Get(c.id);
        EXPECT_EQ(g.status, STS_OK);
        EXPECT_EQ(g.value, c.index);
    }
}

// One index lands in three two-bit fields: bits 5-4 of 0x29, then bits 5-4 and bits 1-0 of 0x2A.
// With index 2, 0xC5 becomes 0xE5, and 0xFF becomes 0xEF and then 0xEE.
TEST_F(OverclockPmicTest, SwitchingFrequencyReachesAllThreeBucks) {
    Load();
    pmic(0x92).SetReg(0x29, 0xC5);
    pmic(0x92).SetReg(0x2A, 0xFF);
    EXPECT_EQ(Set(ID_OC_MEMORY_SWITCHING_FREQUENCY, 2, ACTION_STORE).status, STS_OK);
    EXPECT_EQ(pmic(0x92).Reg(0x29), 0xE5);
    EXPECT_EQ(pmic(0x92).Reg(0x2A), 0xEE);
    EXPECT_EQ(SmbusWrites(0, 0x92, 0x2A), (std::vector<u8>{0xEF, 0xEE}));   // re-read before each write
    EXPECT_EQ(Get(ID_OC_MEMORY_SWITCHING_FREQUENCY).value, 2);
    EXPECT_EQ(Get(ID_OC_MEMORY_SWITCHING_FREQUENCY_2).value, 2);
    EXPECT_EQ(Get(ID_OC_MEMORY_SWITCHING_FREQUENCY_3).value, 2);
    // The two hidden copies only read.
    pmic(0x92).SetReg(0x2A, 0x31);
    // 0x31 holds 3 in bits 5-4 and 1 in bits 1-0, so different answers show which field each copy
    // reads.
    EXPECT_EQ(Get(ID_OC_MEMORY_SWITCHING_FREQUENCY_2).value, 3);
    EXPECT_EQ(Get(ID_OC_MEMORY_SWITCHING_FREQUENCY_3).value, 1);
    EXPECT_EQ(Set(ID_OC_MEMORY_SWITCHING_FREQUENCY_2, 0, ACTION_APPLY).status, STS_OK);
    EXPECT_EQ(Set(ID_OC_MEMORY_SWITCHING_FREQUENCY_3, 0, ACTION_APPLY).status, STS_OK);
    EXPECT_EQ(pmic(0x92).Reg(0x2A), 0x31);
}

// The read-only copies choose their PMICs as every field item does (without a
// selection, a presence probe of each in turn) and then write nothing.
TEST_F(OverclockPmicTest, ReadOnlyCopiesProbeButNeverWrite) {
    BootWith({{"smbus", {{"pmics", {0x92, 0x96}}}}});
    Load();
    for (u32 id : {ID_OC_MEMORY_SWITCHING_FREQUENCY_2, ID_OC_MEMORY_SWITCHING_FREQUENCY_3}) {
        SCOPED_TRACE(testing::Message() << std::hex << id);
        smbus().ClearTransfers();
        EXPECT_EQ(Set(id, 1, ACTION_APPLY).status, STS_OK);
        EXPECT_EQ(Addressed(), (std::vector<u8>{0x92, 0x96, 0x90, 0x94}));
        for (auto& t : smbus().Transfers()) {
            EXPECT_EQ(t.command, 0x29);
            EXPECT_TRUE(t.address & 1);   // reads only
        }
    }
    Set(ID_OC_PMIC_SELECT, 0, 0);
    smbus().ClearTransfers();
    EXPECT_EQ(Set(ID_OC_MEMORY_SWITCHING_FREQUENCY_2, 1, ACTION_APPLY).status, STS_OK);
    EXPECT_TRUE(smbus().Transfers().empty());
}

// The field is bits 7-2 and holds index + 1, with bits 1-0 kept. Index 0 over 0xFF gives 1 << 2 |
// 3 = 0x07, and index 62 gives 63 << 2 | 3 = 0xFF.
TEST_F(OverclockPmicTest, CurrentCapabilityHoldsIndexPlusOne) {
    Load();
    for (u8 reg : {0x1C, 0x1E, 0x1F}) pmic(0x92).SetReg(reg, 0xFF);
    EXPECT_EQ(Set(ID_OC_MEMORY_CURRENT_CAPABILITY, 0, ACTION_APPLY).status, STS_OK);
    for (u8 reg : {0x1C, 0x1E, 0x1F}) EXPECT_EQ(pmic(0x92).Reg(reg), 0x07) << int(reg);
    Set(ID_OC_MEMORY_CURRENT_CAPABILITY, 62, ACTION_APPLY);
    EXPECT_EQ(pmic(0x92).Reg(0x1F), 0xFF);
    EXPECT_EQ(Get(ID_OC_MEMORY_CURRENT_CAPABILITY).value, 62);
    // A field of 0 has no index of its own; it reads as index 0, the same as field 1, instead of
    // going to -1.
    for (u8 field : {0, 1}) {
        pmic(0x92).SetReg(0x1C, static_cast<u8>(field << 2 | 3));
        EXPECT_EQ(Get(ID_OC_MEMORY_CURRENT_CAPABILITY).value, 0) << int(field);
    }
}

// With no selection made, a set probes the four addresses in the order 0x92, 0x96, 0x90, 0x94. A
// PMIC that answers gets its probe, a register read and a write before the next address is probed,
// hence three entries against one for an empty slot.
TEST_F(OverclockPmicTest, WithoutASelectionEveryPmicIsProgrammedAndTheFirstRead) {
    BootWith({{"smbus", {{"pmics", {0x92, 0x96}}}}});
    Load();
    pmic(0x92).SetReg(0x27, 0x10);
    pmic(0x96).SetReg(0x27, 0x20);
    smbus().ClearTransfers();
    EXPECT_EQ(Set(ID_OC_MEMORY_VPP, 60, ACTION_APPLY).status, STS_OK);
    EXPECT_EQ(pmic(0x92).Reg(0x27), 0x78);
    EXPECT_EQ(pmic(0x96).Reg(0x27), 0x78);
    // Probe all four, program the two that answer.
    EXPECT_EQ(Addressed(), (std::vector<u8>{0x92, 0x92, 0x92, 0x96, 0x96, 0x96, 0x90, 0x94}));
    // The two PMICs are made to differ again, so the value 60 can only have come from 0x92. The
    // get stops there after one probe and one read.
    pmic(0x96).SetReg(0x27, 0x20);
    smbus().ClearTransfers();
    EXPECT_EQ(Get(ID_OC_MEMORY_VPP).value, 60);
    EXPECT_EQ(Addressed(), (std::vector<u8>{0x92, 0x92}));
}

TEST_F(OverclockPmicTest, SelectionAddressesOnePmicWithoutProbing) {
    Load();   // all four slots fitted
    const struct {
        i32 selection;
        u8 address;
    } cases[] = {{0, 0x92}, {1, 0x96}, {2, 0x94}, {3, 0x96}};
    for (auto& c : cases) {
        EXPECT_EQ(Set(ID_OC_PMIC_SELECT, c.selection, 0).status, STS_OK);
        EXPECT_EQ(Get(ID_OC_PMIC_SELECT).value, c.selection);
        smbus().ClearTransfers();
        // Clearing all four registers lets the loop below show that the write reached the selected
        // PMIC and left the others at 0.
        for (u8 a : {0x90, 0x92, 0x94, 0x96}) pmic(a).SetReg(0x21, 0);
        Set(ID_OC_MEMORY_VDD, 10, ACTION_APPLY);
        // The two transfers are the read and the write of the register; a get needs just the read.
        EXPECT_EQ(Addressed(), (std::vector<u8>{c.address, c.address})) << c.selection;
        for (u8 a : {0x90, 0x92, 0x94, 0x96}) EXPECT_EQ(pmic(a).Reg(0x21), a == c.address ? 0x14 : 0) << int(a);
        smbus().ClearTransfers();
        Get(ID_OC_MEMORY_VDD);
        EXPECT_EQ(Addressed(), (std::vector<u8>{c.address}));
    }
}

// A selected PMIC is addressed without a presence test; one that does not
// answer the read of its register is not written (the byte to merge into is
// not known) and the set answers failed.
TEST_F(OverclockPmicTest, SelectedPmicIsAddressedEvenWhenItDoesNotAnswer) {
    BootWith({{"smbus", {{"pmics", {0x92, 0x96}}}}});
    Load();
    Set(ID_OC_PMIC_SELECT, 2, 0);   // 0x94: no module
    smbus().ClearTransfers();
    EXPECT_EQ(Set(ID_OC_MEMORY_VDD, 10, ACTION_APPLY).status, STS_FAILED);
    EXPECT_EQ(Addressed(), (std::vector<u8>{0x94}));
}

// With no PMIC answering, a set reaches none (failed) and a get reads the last
// one tried, gets no byte and keeps the value it came with (failed).
TEST_F(OverclockPmicTest, NoPmicAnswering) {
    BootWith({{"smbus", {{"pmics", nlohmann::json::array()}}}});
    Load();
    smbus().ClearTransfers();
    EXPECT_EQ(Set(ID_OC_MEMORY_VDDQ, 10, ACTION_APPLY).status, STS_FAILED);
    for (auto& t : smbus().Transfers()) EXPECT_EQ(t.command, 0x29);   // probes only
    smbus().ClearTransfers();
    ItemRequest g = Get(ID_OC_MEMORY_VDDQ, 77);
    EXPECT_EQ(g.status, STS_FAILED);
    EXPECT_EQ(g.value, 77);
    ASSERT_FALSE(smbus().Transfers().empty());
    EXPECT_EQ(smbus().Transfers().back().address & 0xFE, 0x94);   // the last one tried
    EXPECT_EQ(smbus().Transfers().back().command, 0x25);
}

// A host that never ends a transfer, or a PMIC that stops acknowledging,
// gives no byte: gets keep their value and sets answer failed, and a
// register whose read failed is never written.
TEST_F(OverclockPmicTest, TransfersThatFailGiveNoValueAndWriteNothing) {
    Load();
    for (const char* fault : {"smbus.0.hang", "smbus.0.nack"}) {
        SCOPED_TRACE(fault);
        board().MutableFaults() = {{fault, true}};
        for (u32 id : {ID_OC_MEMORY_VDD, ID_OC_MEMORY_SWITCHING_FREQUENCY, ID_OC_MEMORY_CURRENT_CAPABILITY}) {
            ItemRequest g = Get(id, 77);
            EXPECT_EQ(g.status, STS_FAILED) << std::hex << id;
            EXPECT_EQ(g.value, 77) << std::hex << id;
        }
        Set(ID_OC_PMIC_SELECT, 0, 0);   // 0x92, written without a presence test
        const u8 before = pmic(0x92).Reg(0x21);
        EXPECT_EQ(Set(ID_OC_MEMORY_VDD, 10, ACTION_APPLY).status, STS_FAILED);
        EXPECT_EQ(pmic(0x92).Reg(0x21), before);
        Set(ID_OC_PMIC_SELECT, 0xFF, 0);
        EXPECT_EQ(Set(ID_OC_MEMORY_VDD, 10, ACTION_APPLY).status, STS_FAILED);
        board().MutableFaults() = nlohmann::json::object();
    }
}

TEST_F(OverclockPmicTest, PresenceBlock) {
    BootWith({{"smbus", {{"pmics", {0x96, 0x94}}}}});
    Load();
    Set(ID_OC_PMIC_SELECT, 1, 0);
    // The block is filled with 9 and is longer than blockSize, so the last two bytes reveal a
    // write past the stated size.
    u8 block[6] = {9, 9, 9, 9, 9, 9};
    ItemRequest r = MakeRequest(-1);
    r.block = block;
    r.blockSize = 4;
    Registered(ID_OC_PMIC_EXIST).get(&r);
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(r.value, 0xFF);   // its own selection, not "pmic select"'s
    EXPECT_EQ(std::vector<u8>(block, block + 6), (std::vector<u8>{0, 1, 0, 1, 9, 9}));   // 0x92 0x96 0x90 0x94
    EXPECT_EQ(Get(ID_OC_PMIC_SELECT).value, 1);
}

// The size is checked before any bus traffic: fewer than four bytes is refused, and both the block
// and the request value stay as they were.
TEST_F(OverclockPmicTest, PresenceBlockMissingOrShort) {
    Load();
    u8 block[3] = {9, 9, 9};
    for (u32 size : {0u, 3u}) {
        ItemRequest r = MakeRequest(-1);
        r.block = size ? block : nullptr;
        r.blockSize = size;
        smbus().ClearTransfers();
        Registered(ID_OC_PMIC_EXIST).get(&r);
        EXPECT_EQ(r.status, STS_BAD_INPUT);
        EXPECT_EQ(r.value, -1);
        EXPECT_TRUE(smbus().Transfers().empty());
    }
    EXPECT_EQ(std::vector<u8>(block, block + 3), (std::vector<u8>{9, 9, 9}));
}

TEST_F(OverclockPmicTest, MemoryVoltagesIn10mvSteps) {
    Boot(vboard::LoadProfile("oc-memory-10mv"));
    Load();
    // The register encoding stays the same: index 20 is 1000 mV and field 20.
    Set(ID_OC_MEMORY_VDD, 20, ACTION_APPLY);
    // The shift drops bit 0, which is not part of the voltage field.
    EXPECT_EQ(pmic(0x92).Reg(0x21) >> 1, 20);
    EXPECT_EQ(Describe(ID_OC_MEMORY_VDD).step, 10);
}

}  // namespace
