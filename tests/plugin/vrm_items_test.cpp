// Group 0E: the VRM command block of the first EC, bank 4, as the regulator
// items drive it, and "PCPU Value".
#include <utility>

#include "devices/ec.h"
#include "devices/ec_voltage.h"
#include "devices/ec_vrm.h"
#include "devices/hwm.h"
#include "items_fixture.h"

using namespace tweaklink;

namespace {

using vboard::EcVrm;

using Writes = std::vector<std::pair<u8, u8>>;  // register, value

// Loads the VRM chain on a fresh board and watches the controller from its side: ec records each
// register access, and vrm holds what the commands left in the regulator's settings.
class VrmItemsTest : public ItemsTest {
protected:
    void SetUp() override {
        ItemsTest::SetUp();
        Load({&VRM_CHAIN});
        ec = vboard::Ec1(board());
        vrm = board().Get<EcVrm>(EcVrm::NAME);
        ASSERT_NE(ec, nullptr);
        ASSERT_NE(vrm, nullptr);
        // Drops whatever loading the chain did, so a test sees only the accesses of its own
        // requests.
        ec->ClearAccesses();
    }
    // Register writes the item made to the EC, bank selections included.
    Writes EcWrites() const {
        Writes out;
        for (auto& a : ec->Accesses())
            if (a.write) out.emplace_back(a.reg, a.value);
        return out;
    }
    vboard::EmbeddedController* ec = nullptr;
    EcVrm* vrm = nullptr;
};

// The order of the identifiers is the order of registration, so moving a step in the chain fails
// here even if each item still works.
TEST_F(VrmItemsTest, ChainRegistersThirteenItemsInOrderWithTheirWords) {
    EXPECT_EQ(ObjectIds(),
              (std::vector<u32>{ID_VRM_GROUP_HEADER, ID_VRM_CPU_LOAD_LINE, ID_VRM_CPU_SWITCHING_FREQUENCY,
                                ID_VRM_CPU_FIXED_SWITCHING_FREQUENCY, ID_VRM_SPREAD_SPECTRUM, ID_VRM_CPU_POWER_DUTY,
                                ID_VRM_CPU_PHASE_CONTROL, ID_VRM_CPU_MANUAL_ADJUSTMENT, ID_VRM_SOC_SWITCHING_FREQUENCY,
                                ID_VRM_SOC_FIXED_SWITCHING_FREQUENCY, ID_VRM_SOC_PHASE_CONTROL,
                                ID_VRM_SOC_MANUAL_ADJUSTMENT, ID_VRM_PCPU_VALUE}));
    ItemDescriptor header = Describe(ID_VRM_GROUP_HEADER);
    EXPECT_EQ(header.flags, ITEM_HIDDEN);
    EXPECT_EQ(header.defaultValue, 3);
    ItemDescriptor ll = Describe(ID_VRM_CPU_LOAD_LINE);
    EXPECT_STREQ(ll.name, "CPU Load-line Calibration");
    // AUTO and eight levels, so valid indexes run from 0 to 8.
    ASSERT_EQ(ll.count, 9u);
    EXPECT_STREQ(ll.options[0], "AUTO");
    EXPECT_STREQ(ll.options[8], "Level 8");
    ItemDescriptor f = Describe(ID_VRM_CPU_FIXED_SWITCHING_FREQUENCY);
    EXPECT_EQ(f.flags, ITEM_SETTING);
    // An option's value is minimum + index * step: eight options from 30 to 65 here, and four from
    // 40 to 70 on the SOC rail below.
    EXPECT_EQ(f.minimum, 30u);
    EXPECT_EQ(f.step, 5);
    EXPECT_EQ(f.count, 8u);
    ItemDescriptor sf = Describe(ID_VRM_SOC_FIXED_SWITCHING_FREQUENCY);
    EXPECT_EQ(sf.minimum, 40u);
    EXPECT_EQ(sf.step, 10);
    EXPECT_EQ(sf.count, 4u);
    EXPECT_STREQ(Describe(ID_VRM_SOC_MANUAL_ADJUSTMENT).name, "Manual Adjustment");
    EXPECT_STREQ(Describe(ID_VRM_CPU_PHASE_CONTROL).options[2], "Power Phase Response");
    EXPECT_STREQ(Describe(ID_VRM_PCPU_VALUE).name, "PCPU Value");
    // A measured value has no options to choose from.
    EXPECT_EQ(Describe(ID_VRM_PCPU_VALUE).count, 0u);
}

// Follows one set from the first bank selection to the last. The parameters must be in place
// before the trigger in register 0x25 is written, and bank 0 is selected again at the end.
TEST_F(VrmItemsTest, LoadLineSetWritesBlockWordTriggerAndModeRefresh) {
    auto& rail = vboard::EcVoltageOf(board())->VoltageRail(0);
    rail.mode = 0x01;           // rail in fixed mode
    rail.modeSet = 0x50;
    // The new trigger must be merged with the pending bit, 0x10 | 0x01 = 0x11; writing a plain
    // 0x01 would lose the waiting command.
    vrm->HoldPending(0x10);     // a phase command still pending
    ec->ClearAccesses();

    ItemRequest r = Set(ID_VRM_CPU_LOAD_LINE, 3);
    EXPECT_EQ(r.status, STS_OK);

    // Bank 4, then the rail in register 0x02 and the command number in 0x29.
    Writes expected = {{0xFF, 4}, {0x02, 0}, {0x29, 0}};
    const u8 block[37] = {130, 30, 130, 99, 120, 20, 100, 99, 40, 1, 135, 30, 150, 34, 130, 30, 125, 131, 50,
                          1,   135, 65, 130, 131, 110, 50, 95, 131, 50, 1, 0,   0,  0,   1,  94,  1,  7};
    // The 37 bytes fill registers 0x2A to 0x4E, directly below the level's word in 0x4F and 0x50.
    for (u8 i = 0; i < 37; ++i) expected.emplace_back(0x2A + i, block[i]);
    // The last write before the bank is restored refreshes the rail mode. It keeps the high nibble
    // of modeSet and takes the low one from the current mode, so 0x50 with mode 1 gives 0x51.
    expected.insert(expected.end(), {{0x4F, 0x38}, {0x50, 0x00}, {0x25, 0x11}, {0x03, 0x51}, {0xFF, 0}});
    Writes all = EcWrites();
    EXPECT_EQ(all, expected);
    // The arguments are rail, command and register. The model keeps a separate set of registers
    // for each rail and command, so the same register number can hold different settings.
    EXPECT_EQ(vrm->SettingRegister(0, 0, 0x4F), 0x38);
    EXPECT_EQ(Get(ID_VRM_CPU_LOAD_LINE).value, 3);
}

// Only the low nibble of the mode counts, so 0x13 is mode 3. The refresh zeroes both offset bytes,
// 0x09 and 0x0A, before it writes the mode, and asks for mode 2 rather than 3: 0xA1 becomes 0xA2.
TEST_F(VrmItemsTest, ModeRefreshOfARailInModeThreeClearsTheOffset) {
    auto& rail = vboard::EcVoltageOf(board())->VoltageRail(0);
    rail.mode = 0x13;
    rail.modeSet = 0xA1;
    rail.offset = 0x1234;
    Set(ID_VRM_CPU_LOAD_LINE, 1);
    Writes all = EcWrites();
    // A load-line set makes over forty writes, so stepping back five from the end stays inside the
    // list. The tail starts at the trigger.
    Writes tail(all.end() - 5, all.end());
    EXPECT_EQ(tail, (Writes{{0x25, 0x01}, {0x09, 0}, {0x0A, 0}, {0x03, 0xA2}, {0xFF, 0}}));
    EXPECT_EQ(rail.offset, 0);
    EXPECT_EQ(rail.modeSet & 0x0F, 2);
}

// The trigger is 1 shifted left by the command number: command 2 gives 0x04, as command 0 gives
// 0x01 for the load line. The frequency word goes high byte first into 0x2B and 0x2C, so 0x09 and
// 0x13 are 2323. The two rails write the same registers in a different order, and none of these
// commands refreshes the rail mode.
TEST_F(VrmItemsTest, FrequencyAndSpreadCommandsWriteTheirRegistersInOrder) {
    Set(ID_VRM_CPU_FIXED_SWITCHING_FREQUENCY, 5);
    EXPECT_EQ(EcWrites(), (Writes{{0xFF, 4}, {0x02, 0}, {0x29, 2}, {0x31, 0x82}, {0x32, 0x87}, {0x2A, 0}, {0x2B, 0x09},
                                  {0x2C, 0x13}, {0x25, 0x04}, {0xFF, 0}}));
    ec->ClearAccesses();
    Set(ID_VRM_SOC_FIXED_SWITCHING_FREQUENCY, 3);   // 2398
    EXPECT_EQ(EcWrites(), (Writes{{0xFF, 4}, {0x02, 1}, {0x29, 2}, {0x2A, 0}, {0x2B, 0x09}, {0x2C, 0x5E}, {0x31, 0x82},
                                  {0x32, 0x87}, {0x25, 0x04}, {0xFF, 0}}));
    ec->ClearAccesses();
    Set(ID_VRM_SPREAD_SPECTRUM, 1);
    EXPECT_EQ(EcWrites(), (Writes{{0xFF, 4}, {0x02, 0}, {0x29, 2}, {0x2A, 1}, {0x2D, 1}, {0x2E, 0x0A}, {0x2F, 0x0C},
                                  {0x30, 0xE5}, {0x25, 0x04}, {0xFF, 0}}));
}

// The duty, phase and manual-adjustment rows as the controller takes them,
// byte by byte, and the mode refresh that follows the phase and manual
// commands (not the duty command): the rail's mode nibble picks the low
// nibble of register 3, whose high nibble is kept.
TEST_F(VrmItemsTest, DutyPhaseAndManualCommandsWriteTheirRowBytes) {
    struct Case {
        u32 id;
        int index;
        u8 rail, function, trigger;
        u8 first;
        std::vector<u8> row;
        bool refresh;
    };
    const Case cases[] = {
        {ID_VRM_CPU_POWER_DUTY, 0, 0, 3, 0x08, 0x2A, {0, 0, 0, 0, 0, 0, 0, 1}, false},
        {ID_VRM_CPU_POWER_DUTY, 1, 0, 3, 0x08, 0x2A, {0, 0, 0, 0, 0, 0, 0, 0}, false},
        {ID_VRM_CPU_PHASE_CONTROL, 0, 0, 4, 0x10, 0x2B, {0x00, 0xC0, 0x00, 0x07}, true},
        {ID_VRM_CPU_PHASE_CONTROL, 1, 0, 4, 0x10, 0x2B, {0, 0, 0, 0}, true},
        {ID_VRM_CPU_MANUAL_ADJUSTMENT, 0, 0, 4, 0x10, 0x2B, {0x00, 0x00, 0x00, 0xE7}, true},
        {ID_VRM_CPU_MANUAL_ADJUSTMENT, 1, 0, 4, 0x10, 0x2B, {0x00, 0x00, 0x01, 0x07}, true},
        {ID_VRM_CPU_MANUAL_ADJUSTMENT, 2, 0, 4, 0x10, 0x2B, {0x00, 0x00, 0x01, 0x27}, true},
        {ID_VRM_CPU_MANUAL_ADJUSTMENT, 3, 0, 4, 0x10, 0x2B, {0x00, 0x00, 0x01, 0x47}, true},
        {ID_VRM_SOC_PHASE_CONTROL, 0, 1, 4, 0x10, 0x2B, {0, 0, 0, 0x03, 0}, true},
        {ID_VRM_SOC_PHASE_CONTROL, 1, 1, 4, 0x10, 0x2B, {0, 0, 0, 0, 0}, true},
        {ID_VRM_SOC_MANUAL_ADJUSTMENT, 0, 1, 4, 0x10, 0x2B, {0, 0, 0, 0x0D}, true},
        {ID_VRM_SOC_MANUAL_ADJUSTMENT, 1, 1, 4, 0x10, 0x2B, {0, 0, 0, 0x06}, true},
        {ID_VRM_SOC_MANUAL_ADJUSTMENT, 2, 1, 4, 0x10, 0x2B, {0, 0, 0, 0x05}, true},
        {ID_VRM_SOC_MANUAL_ADJUSTMENT, 3, 1, 4, 0x10, 0x2B, {0, 0, 0, 0x02}, true},
    };
    auto* voltage = vboard::EcVoltageOf(board());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id << " index " << c.index);
        // CPU rail in mode 2 (low nibble 2), SOC rail in mode 0 (nothing added).
        voltage->VoltageRail(0) = {.modeSet = 0x71, .mode = 0x12};
        voltage->VoltageRail(1) = {.modeSet = 0xA5, .mode = 0x20};
        ec->ClearAccesses();
        EXPECT_EQ(Set(c.id, c.index).status, STS_OK);
        Writes expected = {{0xFF, 4}, {0x02, c.rail}, {0x29, c.function}};
        for (size_t i = 0; i < c.row.size(); ++i) expected.emplace_back(static_cast<u8>(c.first + i), c.row[i]);
        // The trigger adds the function's bit to what the controller reports
        // pending (an earlier command may still be running).
        u8 pending = 0;
        for (auto& a : ec->Accesses())
            if (!a.write && a.reg == 0x27) pending = a.value;
        expected.emplace_back(0x25, pending | c.trigger);
        if (c.refresh) expected.emplace_back(0x03, c.rail == 0 ? 0x72 : 0xA0);
        expected.emplace_back(0xFF, 0);
        EXPECT_EQ(EcWrites(), expected);
    }
}

// A read-back selects the rail and the function, reads the item's registers
// in order and nothing else, and puts the controller back in bank 0; it
// writes no data register.
TEST_F(VrmItemsTest, ReadBackSelectsRailAndFunctionAndReadsTheItemsRegisters) {
    struct Case {
        u32 id;
        u8 rail, function;
        u8 first, count;
    };
    const Case cases[] = {
        {ID_VRM_CPU_LOAD_LINE, 0, 0, 0x4F, 2},
        {ID_VRM_CPU_FIXED_SWITCHING_FREQUENCY, 0, 2, 0x2B, 2},
        {ID_VRM_SPREAD_SPECTRUM, 0, 2, 0x2F, 2},
        {ID_VRM_CPU_POWER_DUTY, 0, 3, 0x2A, 8},
        {ID_VRM_CPU_PHASE_CONTROL, 0, 4, 0x2B, 4},
        {ID_VRM_CPU_MANUAL_ADJUSTMENT, 0, 4, 0x2B, 5},   // 0x2F read and ignored
        {ID_VRM_SOC_FIXED_SWITCHING_FREQUENCY, 1, 2, 0x2B, 2},
        {ID_VRM_SOC_PHASE_CONTROL, 1, 4, 0x2B, 5},
        {ID_VRM_SOC_MANUAL_ADJUSTMENT, 1, 4, 0x2B, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id);
        ec->ClearAccesses();
        EXPECT_EQ(Get(c.id).status, STS_OK);
        std::vector<std::pair<bool, u8>> seen;   // write?, register
        for (auto& a : ec->Accesses()) seen.emplace_back(a.write, a.reg);
        std::vector<std::pair<bool, u8>> expected = {{true, 0xFF}, {true, 0x02}, {true, 0x29}};
        for (u8 i = 0; i < c.count; ++i) expected.emplace_back(false, static_cast<u8>(c.first + i));
        expected.emplace_back(true, 0xFF);
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(EcWrites(), (Writes{{0xFF, 4}, {0x02, c.rail}, {0x29, c.function}, {0xFF, 0}}));
    }
}

// Every row of every table reads back as the index that wrote it.
TEST_F(VrmItemsTest, EveryRowReadsBackAsItsIndex) {
    // The number is the count of rows, written from the last down to 0. A fresh controller may
    // already read as 0, so starting there would pass without any write having worked.
    const std::pair<u32, int> items[] = {{ID_VRM_CPU_LOAD_LINE, 9},         {ID_VRM_CPU_FIXED_SWITCHING_FREQUENCY, 8},
                                         {ID_VRM_SPREAD_SPECTRUM, 2},       {ID_VRM_CPU_POWER_DUTY, 2},
                                         {ID_VRM_CPU_MANUAL_ADJUSTMENT, 4}, {ID_VRM_SOC_FIXED_SWITCHING_FREQUENCY, 4},
                                         {ID_VRM_SOC_MANUAL_ADJUSTMENT, 4}};
    for (auto [id, count] : items)
        for (int index = count - 1; index >= 0; --index) {
            EXPECT_EQ(Set(id, index).status, STS_OK);
            ItemRequest r = Get(id);
            EXPECT_EQ(r.status, STS_OK);
            EXPECT_EQ(r.value, index) << std::hex << id;
        }
    // Phase control has only two rows that can be written, 0 and 1; its further indexes are
    // covered by a test of their own.
    for (u32 phase : {ID_VRM_CPU_PHASE_CONTROL, ID_VRM_SOC_PHASE_CONTROL})
        for (int index : {1, 0}) {
            Set(phase, index);
            EXPECT_EQ(Get(phase).value, index) << std::hex << phase;
        }
}

// Settings are planted directly in the model, as if something other than these items had written
// them. A read must still answer a valid index with nothing in the tables to match.
TEST_F(VrmItemsTest, ReadBackOfUnknownContentAnswersTheFirstOptionOrOneForManual) {
    vrm->SetSettingRegister(0, 0, 0x4F, 77);  // no level has word 77
    EXPECT_EQ(Get(ID_VRM_CPU_LOAD_LINE).value, 0);
    vrm->SetSettingRegister(0, 0, 0x4F, 0);
    vrm->SetSettingRegister(0, 0, 0x50, 0);
    EXPECT_EQ(Get(ID_VRM_CPU_LOAD_LINE).value, 0);
    vrm->SetSettingRegister(0, 2, 0x2B, 0x55);
    EXPECT_EQ(Get(ID_VRM_CPU_FIXED_SWITCHING_FREQUENCY).value, 0);
    // Manual adjustment and phase control read the same command 4 registers, so this one value
    // exercises both fallbacks: 1 for manual, 0 for phase.
    vrm->SetSettingRegister(0, 4, 0x2E, 0x99);
    EXPECT_EQ(Get(ID_VRM_CPU_MANUAL_ADJUSTMENT).value, 1);
    EXPECT_EQ(Get(ID_VRM_CPU_PHASE_CONTROL).value, 0);
}

// The two items share one setting in the controller. Whatever level manual adjustment writes,
// phase control has to recognise it as not its own and answer 3, which is a read-only state:
// setting 3 writes nothing.
TEST_F(VrmItemsTest, ManualAdjustmentMakesPhaseControlReadThree) {
    for (int level = 0; level < 4; ++level) {
        Set(ID_VRM_CPU_MANUAL_ADJUSTMENT, level);
        EXPECT_EQ(Get(ID_VRM_CPU_PHASE_CONTROL).value, 3);
        Set(ID_VRM_SOC_MANUAL_ADJUSTMENT, level);
        EXPECT_EQ(Get(ID_VRM_SOC_PHASE_CONTROL).value, 3);
    }
    // On the SOC rail register 0x2F must be clear as well.
    vrm->SetSettingRegister(1, 4, 0x2F, 1);
    EXPECT_EQ(Get(ID_VRM_SOC_PHASE_CONTROL).value, 0);
    // The CPU rail's manual item reads 0x2F too and ignores it.
    vrm->SetSettingRegister(0, 4, 0x2F, 1);
    Set(ID_VRM_CPU_MANUAL_ADJUSTMENT, 2);
    EXPECT_EQ(Get(ID_VRM_CPU_MANUAL_ADJUSTMENT).value, 2);
}

// These indexes are accepted with OK but have no row to send. Taking the global lock maps memory,
// so an empty list of map calls shows that the set returned before trying.
TEST_F(VrmItemsTest, PhaseIndexesWithoutARowTakeNoLockAndWriteNothing) {
    board().SetCallLog(true);
    for (u32 phase : {ID_VRM_CPU_PHASE_CONTROL, ID_VRM_SOC_PHASE_CONTROL})
        for (int index : {2, 3, 4}) {
            // Emptied for each index, so a mapping is blamed on the set that made it.
            board().ClearCallLog();
            EXPECT_EQ(Set(phase, index).status, STS_OK);
            EXPECT_TRUE(EcWrites().empty()) << index;
            EXPECT_TRUE(Calls("map").empty()) << "lock taken for index " << index;
        }
    // Only the low byte of the value counts: 0x101 is "Extreme".
    Set(ID_VRM_SOC_PHASE_CONTROL, 0x101);
    EXPECT_EQ(Get(ID_VRM_SOC_PHASE_CONTROL).value, 1);
}

// Apart from 200, each index is the first one past its table, where a bounds check that is off by
// one would read beyond the rows. The caller is told OK all the same, so only the access list
// shows that nothing was sent.
TEST_F(VrmItemsTest, IndexOutsideTheRowsWritesNothing) {
    for (auto [id, index] : {std::pair{ID_VRM_CPU_LOAD_LINE, 9},
                             {ID_VRM_CPU_FIXED_SWITCHING_FREQUENCY, 8},
                             {ID_VRM_SPREAD_SPECTRUM, 2},
                             {ID_VRM_CPU_POWER_DUTY, 200},
                             {ID_VRM_SOC_MANUAL_ADJUSTMENT, 4}}) {
        EXPECT_EQ(Set(id, index).status, STS_OK);
        EXPECT_TRUE(EcWrites().empty()) << std::hex << id;
    }
}

// The item keeps a flag and no number, so 5 reads back as 1. Even with ACTION_STORE neither the
// controller nor the settings byte changes, and the flag of the SOC rail is independent of the CPU
// one.
TEST_F(VrmItemsTest, SwitchingModeIsKeptInMemoryOnly) {
    u32 before = OcSetting(2339);
    EXPECT_EQ(Set(ID_VRM_CPU_SWITCHING_FREQUENCY, 5, ACTION_STORE | ACTION_APPLY).status, STS_OK);
    EXPECT_EQ(Get(ID_VRM_CPU_SWITCHING_FREQUENCY).value, 1);
    EXPECT_EQ(Get(ID_VRM_SOC_SWITCHING_FREQUENCY).value, 0);
    EXPECT_TRUE(EcWrites().empty());
    EXPECT_EQ(OcSetting(2339), before);
    Set(ID_VRM_CPU_SWITCHING_FREQUENCY, 0);
    EXPECT_EQ(Get(ID_VRM_CPU_SWITCHING_FREQUENCY).value, 0);
}

// Not derived from VrmItemsTest, whose SetUp loads the chain at once; here a setting has to be
// staged before the load.
class VrmLoadTest : public ItemsTest {};

// The third argument of SetOcSetting is the value. Changing the byte after the load has no effect,
// because the item answers from its own copy.
TEST_F(VrmLoadTest, SwitchingModesComeFromTheOcSettingsBytesAtLoad) {
    SetOcSetting(2351, 1, 1);  // staged: manual switching on the SOC rail
    Load({&VRM_CHAIN});
    EXPECT_EQ(Get(ID_VRM_SOC_SWITCHING_FREQUENCY).value, 1);
    EXPECT_EQ(Get(ID_VRM_CPU_SWITCHING_FREQUENCY).value, 0);
    SetOcSetting(2351, 1, 0);  // read once, at load
    EXPECT_EQ(Get(ID_VRM_SOC_SWITCHING_FREQUENCY).value, 1);
}

TEST_F(VrmItemsTest, PcpuValueIsInputCurrentTimesInputVoltage) {
    vrm->SetInputCurrent(30);
    board().Get<vboard::HardwareMonitor>(vboard::HardwareMonitor::NAME)->SetWindow(0x00, 150);
    ItemRequest r = Get(ID_VRM_PCPU_VALUE);
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(r.value, 36000);
    // The current is read with the CPU rail selected, in bank 4.
    std::vector<std::pair<bool, u8>> seen;   // write?, register
    for (auto& a : ec->Accesses()) seen.emplace_back(a.write, a.reg);
    EXPECT_EQ(seen, (std::vector<std::pair<bool, u8>>{{true, 0xFF}, {true, 0x02}, {false, 0x1A}, {true, 0xFF}}));
    EXPECT_EQ(EcWrites(), (Writes{{0xFF, 4}, {0x02, 0}, {0xFF, 0}}));
    EXPECT_TRUE(TraceHas("C_EC_VRM_IPV_VALUE::GetItem start\n"));
    EXPECT_TRUE(TraceHas("bCurrent = 30\n"));
    EXPECT_TRUE(TraceHas("nVoltage = 1200\n"));
    EXPECT_TRUE(TraceHas("nPower = 36000\n"));
    EXPECT_EQ(Set(ID_VRM_PCPU_VALUE, 1).status, STS_UNSUPPORTED);
}

TEST_F(VrmItemsTest, WithoutTheGlobalLockNothingReachesTheController) {
    // Puts a setting in place that would read back as 2, so the 0 below proves that the get did
    // not reach the controller.
    Set(ID_VRM_CPU_MANUAL_ADJUSTMENT, 2);
    ec->ClearAccesses();
    FirmwareHoldsLock();
    EXPECT_EQ(Set(ID_VRM_CPU_LOAD_LINE, 4).status, STS_OK);
    ItemRequest r = Get(ID_VRM_CPU_MANUAL_ADJUSTMENT);
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(r.value, 0);
    // The list includes reads, so not even a bank selection or a status query of a register got
    // through.
    EXPECT_TRUE(ec->Accesses().empty());
    // "PCPU Value" leaves its status unset; the dispatcher answers it.
    ItemRequest direct{};
    direct.status = STS_UNSET;
    Object(ID_VRM_PCPU_VALUE)->get(&direct);
    EXPECT_EQ(direct.status, STS_UNSET);
    // Unlike the other items, which answer OK with 0 when the lock is refused, this one ends as a
    // failure the host can see.
    EXPECT_EQ(Get(ID_VRM_PCPU_VALUE).status, STS_FAILED);
    // The refused load-line set left the word at its initial 0.
    EXPECT_EQ(vrm->SettingRegister(0, 0, 0x4F), 0);
}

}  // namespace

namespace {

// A controller that drops every command: the set still answers OK (nothing
// comes back to tell), the trigger was written, and the read-back keeps showing
// the controller's old setting.
TEST_F(VrmItemsTest, ControllerThatDropsCommandsShowsOnlyInTheReadBack) {
    // Establishes a known setting while commands still work, so the final read can tell the old
    // level 4 from the dropped 7.
    EXPECT_EQ(Set(ID_VRM_CPU_LOAD_LINE, 4).status, STS_OK);
    EXPECT_EQ(Get(ID_VRM_CPU_LOAD_LINE).value, 4);
    board().MutableFaults()["ecVrm.ignoreCommands"] = true;
    // The model records a trigger even when it ignores the command, so a growing count separates a
    // dropped command from one that was never sent.
    size_t triggers = vrm->Triggers().size();
    EXPECT_EQ(Set(ID_VRM_CPU_LOAD_LINE, 7).status, STS_OK);
    EXPECT_GT(vrm->Triggers().size(), triggers) << "the command was sent";
    EXPECT_EQ(Get(ID_VRM_CPU_LOAD_LINE).value, 4);
}

}  // namespace
