// CPU, chipset and board voltages: the EC voltage interface in both
// regulation modes, the SMBus regulator's offset bytes, the EC rail, and the
// three paths of the misc rail, asserted at the registers.
#include "overclock_fixture.h"

#include "items/voltage_items.h"

using namespace tweaklink;

namespace {

using vboard::EcVoltage;

// Both helpers turn the recorded bus traffic into something a test can compare as a whole. The
// chain itself uses the buses while it loads, so a test clears the records after Load() before it
// checks a sequence or a count.
class OverclockVoltageTest : public OverclockTest {
protected:
    // The EC transactions since the last ClearAccesses, as "w ff=04" / "r 05".
    std::vector<std::string> EcLog() {
        // A read is logged without its value, so an expected list pins the order of the accesses
        // and the bytes written, while the values read are checked through the item's answer. The
        // bank is not logged either, but it can be followed from the writes to register ff.
        std::vector<std::string> out;
        char text[16];
        for (auto& a : ec().Accesses()) {
            if (a.write)
                std::snprintf(text, sizeof text, "w %02x=%02x", a.reg, a.value);
            else
                std::snprintf(text, sizeof text, "r %02x", a.reg);
            out.push_back(text);
        }
        return out;
    }
    unsigned SmbusTransfersTo(unsigned controller, u8 address) {
        // Bit 0 of the address tells a read from a write and is masked off, so both count. A
        // transfer that gets no acknowledge counts too, which lets the retry test below count
        // attempts.
        unsigned n = 0;
        for (auto& t : smbus().Transfers())
            if (t.controller == controller && (t.address & 0xFE) == address) ++n;
        return n;
    }
};

// --- EC voltage interface -------------------------------------------------------

TEST_F(OverclockVoltageTest, CoreVoltageInFixedMode) {
    Boot(vboard::LoadProfile("oc-ec-fixed"));
    Load();
    // In fixed mode the code is the index plus 111, so 271 reads back as index 160 and the set of
    // index 0 further down leaves 111.
    voltage().VoltageRail(0).fixed = 271;
    ec().ClearAccesses();
    ItemRequest r = Get(ID_OC_CPU_CORE_VOLTAGE);
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(r.value, 160);   // 1600.00 mV
    // Bank 4 holds the interface: register 02 picks the rail, 05 tells which mode it runs in, and
    // 07 and 08 hold the fixed code, high byte first. The last write puts bank 0 back.
    EXPECT_EQ(EcLog(), (std::vector<std::string>{"w ff=04", "w 02=00", "r 05", "r 07", "r 08", "w ff=00"}));

    voltage().VoltageRail(0).modeSet = 0x31;
    ec().ClearAccesses();
    EXPECT_EQ(Set(ID_OC_CPU_CORE_VOLTAGE, 0, ACTION_APPLY).status, STS_OK);
    // The set also reads register 03, because only its low nibble is the mode: 0x31 keeps its 3
    // and gets 1 for fixed. The code goes out before the mode, and 111 is sent as 00 then 6f.
    EXPECT_EQ(EcLog(), (std::vector<std::string>{"w ff=04", "w 02=00", "r 05", "r 03", "w 07=00", "w 08=6f", "w 03=31",
                                                 "w ff=00"}));
    EXPECT_EQ(voltage().VoltageRail(0).fixed, 111);
}

// The table is used in both directions: an applied index must give the code, and a code placed in
// the register must read back as the index.
struct OffsetCase {
    i32 index;
    u16 code;
};

TEST_F(OverclockVoltageTest, CoreVoltageInOffsetMode) {
    Load();
    voltage().VoltageRail(0).modeSet = 0x52;
    // Index 100 is no offset. Above it the code is the distance, 110 giving 10. Below it the code
    // is 256 minus the distance, so 99 gives 0xFF and 0 gives 256 - 100 = 0x9C, with the high byte
    // left at zero.
    const OffsetCase applied[] = {{100, 0x0000}, {0, 0x009C}, {99, 0x00FF}, {50, 0x00CE}, {110, 0x000A}};
    for (const OffsetCase& c : applied) {
        EXPECT_EQ(Set(ID_OC_CPU_CORE_VOLTAGE, c.index, ACTION_APPLY).status, STS_OK);
        EXPECT_EQ(voltage().VoltageRail(0).offset, c.code) << c.index;
        EXPECT_EQ(voltage().VoltageRail(0).modeSet, 0x52);   // high nibble kept, offset mode
    }
    // Reading splits the codes at 100. Smaller ones are positive, so 50 is index 150; larger ones
    // are taken as code - 256, so 155 is -101 and index -1. Code 100 reads as index 100, just as
    // code 0 does.
    const OffsetCase read[] = {{0, 0x009C}, {100, 0x0000}, {100, 0x0064}, {-55, 101}, {-1, 155}, {150, 50}};
    for (const OffsetCase& c : read) {
        voltage().VoltageRail(0).offset = c.code;
        EXPECT_EQ(Get(ID_OC_CPU_CORE_VOLTAGE).value, c.index) << c.code;
    }
    // The SOC rail is rail 1.
    Set(ID_OC_CPU_SOC_VOLTAGE, 90, ACTION_APPLY);
    // Ten steps below index 100 make 256 - 10 = 0xF6.
    EXPECT_EQ(voltage().VoltageRail(1).offset, 0x00F6);
    // The last read case left 50 in rail 0, so this shows that setting the SOC rail did not reach
    // the core rail.
    EXPECT_EQ(voltage().VoltageRail(0).offset, 50);
}

TEST_F(OverclockVoltageTest, ApplyingSwitchesTheRailToTheModeItRunsIn) {
    Load();
    voltage().VoltageRail(1).mode = 0x03;   // neither fixed nor offset: the item treats it as offset
    ItemRequest r = Get(ID_OC_CPU_SOC_VOLTAGE, -9);
    // The passed -9 is replaced by the index for no offset, which shows that the unknown mode was
    // read as offset and not skipped.
    EXPECT_EQ(r.value, 100);
    Set(ID_OC_CPU_SOC_VOLTAGE, 104, ACTION_APPLY);
    EXPECT_EQ(voltage().VoltageRail(1).offset, 4);
    // The apply does more than write the code 104 - 100 = 4: it also leaves the rail in offset
    // mode, so that the code takes effect.
    EXPECT_EQ(voltage().VoltageRail(1).mode & 0x0F, EcVoltage::MODE_OFFSET);
}

TEST_F(OverclockVoltageTest, CpuVoltagesStageNothing) {
    Load();
    ec().ClearAccesses();
    // Only ACTION_APPLY on its own programs these rails. Adding the store bit turns the request
    // into one that does nothing, and it still answers OK.
    for (u32 action : {ACTION_STORE, ACTION_STORE | ACTION_APPLY, 0u}) {
        EXPECT_EQ(Set(ID_OC_CPU_CORE_VOLTAGE, 20, action).status, STS_OK);
        EXPECT_EQ(Set(ID_OC_CPU_SOC_VOLTAGE, 20, action).status, STS_OK);
    }
    EXPECT_TRUE(ec().Accesses().empty());
    EXPECT_EQ(OcField(1976, 2), 0u);
    EXPECT_EQ(OcField(1987, 2), 0u);
}

TEST_F(OverclockVoltageTest, RefusedProcessorGetsNoVoltageApplied) {
    Boot(vboard::LoadProfile("oc-voltage-refused"));
    Load();
    ec().ClearAccesses();
    // The refusal is silent: a set that programs nothing answers OK, so the host cannot learn of
    // it from the status.
    EXPECT_EQ(Set(ID_OC_CPU_CORE_VOLTAGE, 20, ACTION_APPLY).status, STS_OK);
    EXPECT_EQ(Set(ID_OC_CPU_SOC_VOLTAGE, 20, ACTION_APPLY).status, STS_OK);
    EXPECT_TRUE(ec().Accesses().empty());
    EXPECT_EQ(Get(ID_OC_CPU_CORE_VOLTAGE).status, STS_OK);   // reading still works
}

TEST_F(OverclockVoltageTest, EcInterfaceWithoutTheLockAnswersOkAndTouchesNothing) {
    Load();
    // The lock is taken away only after Load(), since loading already selects rails through this
    // interface.
    HoldGlobalLock();
    ec().ClearAccesses();
    ItemRequest r = Get(ID_OC_CPU_CORE_VOLTAGE, -3);
    // Here a missing lock still answers OK, and only the unchanged value shows that nothing was
    // read. The SMBus regulator and the EC rail answer failed in the same situation.
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(r.value, -3);
    EXPECT_EQ(Set(ID_OC_CPU_CORE_VOLTAGE, 20, ACTION_APPLY).status, STS_OK);
    EXPECT_TRUE(ec().Accesses().empty());
}

// --- SMBus regulator offsets ------------------------------------------------------

TEST_F(OverclockVoltageTest, RegulatorOffsetsApplyAsSignMagnitudeBytes) {
    Load();
    // The index is the number of steps itself, with bit 7 as the sign: 36 is 0x24, and -3 is 0x80
    // | 3 = 0x83.
    struct {
        u32 id;
        u8 reg;
        i32 index;
        u8 byte;
    } cases[] = {
        {ID_OC_VDDIO_MC_VOLTAGE, 3, 20, 0x14},   // 1300.00 mV
        {ID_OC_VDDIO_MC_VOLTAGE, 3, 0, 0x00},
        {ID_OC_VDDIO_MC_VOLTAGE, 3, -3, 0x83},   // below the regulator's own voltage
        {ID_OC_MISC_ALW, 2, 30, 0x1E},
        {ID_OC_PLL_1V8_VOLTAGE, 1, 36, 0x24},
        {ID_OC_PLL_1V8_VOLTAGE, 1, 127, 0x7F},
    };
    for (auto& c : cases) {
        // The register starts at a byte that no case expects, so the case that ends at 0x00 also
        // proves that a write took place.
        smbusDevice(0, 0x26).SetReg(c.reg, 0x55);
        EXPECT_EQ(Set(c.id, c.index, ACTION_APPLY).status, STS_OK);
        EXPECT_EQ(smbusDevice(0, 0x26).Reg(c.reg), c.byte) << c.index;
        EXPECT_EQ(Get(c.id).value, c.index);
    }
    // The trace prints in hexadecimal, so 14 is index 20 and FFFFFFFD is index -3.
    EXPECT_NE(TraceText().find("SetItem dCurrentIndex = 14\r\nSetItem nVolIndex = 14\r\n"), std::string::npos);
    EXPECT_NE(TraceText().find("GetItem dOutValue = FFFFFFFD\r\n"), std::string::npos);
}

TEST_F(OverclockVoltageTest, RegulatorOffsetsOutOfReachAreNotWritten) {
    Load();
    smbusDevice(0, 0x26).SetReg(3, 0x05);
    // 128 and more steps do not fit beside the sign bit; 0x80 | 2 would mean -2.
    for (i32 index : {128, 130, 300, -128, -200}) {
        // An index that does not fit is dropped without an error, so the status stays OK.
        EXPECT_EQ(Set(ID_OC_VDDIO_MC_VOLTAGE, index, ACTION_APPLY).status, STS_OK);
        EXPECT_EQ(smbusDevice(0, 0x26).Reg(3), 0x05) << index;
    }
    // Checking the register alone would miss a write that put the same 0x05 back. SetReg does not
    // count as a write here.
    EXPECT_TRUE(SmbusWrites(0, 0x26, 3).empty());
}

TEST_F(OverclockVoltageTest, RegulatorOffsetsStageIndexMinusOne) {
    Load();
    EXPECT_EQ(Set(ID_OC_VDDIO_MC_VOLTAGE, 20, ACTION_STORE).status, STS_OK);
    // The staged value is the low byte of index - 1 in a two-byte field. Index 20 gives 19, and
    // index 0 gives -1, kept as 255 and not as 0xFFFF.
    EXPECT_EQ(OcField(1989, 2), 19u);
    Set(ID_OC_VDDIO_MC_VOLTAGE, 0, ACTION_STORE);
    EXPECT_EQ(OcField(1989, 2), 255u);
    Set(ID_OC_MISC_ALW, 5, ACTION_STORE);
    EXPECT_EQ(OcField(1997, 2), 4u);
    // Unlike the CPU voltages, these items honour both bits at once: 9 - 1 = 8 is staged and the
    // regulator gets 9.
    Set(ID_OC_PLL_1V8_VOLTAGE, 9, ACTION_STORE | ACTION_APPLY);
    EXPECT_EQ(OcField(2050, 2), 8u);
    EXPECT_EQ(smbusDevice(0, 0x26).Reg(1), 9);
    // A store alone leaves the regulator alone.
    EXPECT_TRUE(SmbusWrites(0, 0x26, 3).empty());
}

// A transfer is tried twice; when the second fails too the regulator gave
// nothing: the set answers failed, the get keeps the value it came with.
TEST_F(OverclockVoltageTest, RegulatorTransfersAreTriedTwice) {
    Load();
    board().MutableFaults()["smbus.0.nack"] = true;
    smbus().ClearTransfers();
    EXPECT_EQ(Set(ID_OC_VDDIO_MC_VOLTAGE, 4, ACTION_APPLY).status, STS_FAILED);
    EXPECT_EQ(SmbusTransfersTo(0, 0x26), 2u);
    smbus().ClearTransfers();
    ItemRequest g = Get(ID_OC_VDDIO_MC_VOLTAGE, -3);
    EXPECT_EQ(g.status, STS_FAILED);
    EXPECT_EQ(g.value, -3);
    EXPECT_EQ(SmbusTransfersTo(0, 0x26), 2u);
}

TEST_F(OverclockVoltageTest, RegulatorWithoutTheLockFailsAndTouchesNothing) {
    Load();
    HoldGlobalLock();
    smbus().ClearTransfers();
    ItemRequest g = Get(ID_OC_VDDIO_MC_VOLTAGE, -3);
    EXPECT_EQ(g.status, STS_FAILED);
    EXPECT_EQ(g.value, -3);
    EXPECT_EQ(Set(ID_OC_VDDIO_MC_VOLTAGE, 4, ACTION_APPLY).status, STS_FAILED);
    EXPECT_EQ(SmbusTransfersTo(0, 0x26), 0u);
    EXPECT_EQ(Get(ID_OC_CHIPSET_1V05).status, STS_FAILED);
    EXPECT_EQ(Set(ID_OC_CHIPSET_1V05, 2, ACTION_APPLY).status, STS_FAILED);
    // The rail would hold 2 had the set gone through.
    EXPECT_EQ(voltage().RailValue(2), 0);
}

// --- EC rail -------------------------------------------------------------------------

TEST_F(OverclockVoltageTest, ChipsetRailThroughTheEcRailInterface) {
    Load();
    ec().ClearAccesses();
    EXPECT_EQ(Set(ID_OC_CHIPSET_1V05, 3, ACTION_APPLY).status, STS_OK);
    // Bank 2 has a rail interface of its own: register 50 picks the rail, here number 2, and the
    // value goes to 54. Bank 0 is selected again at the end, as with the voltage interface.
    EXPECT_EQ(EcLog(), (std::vector<std::string>{"w ff=02", "w 50=02", "w 53=00", "w 54=03", "w ff=00"}));
    EXPECT_EQ(voltage().RailValue(2), 3);
    // Rail values are sign and magnitude as well, so 0x82 is -2, and a set of 3 is stored as plain
    // 3.
    voltage().SetRailValue(2, 0x82);
    ec().ClearAccesses();
    ItemRequest r = Get(ID_OC_CHIPSET_1V05);
    EXPECT_EQ(r.value, -2);
    EXPECT_EQ(EcLog(), (std::vector<std::string>{"w ff=02", "w 50=02", "r 53", "r 54", "w ff=00"}));
    EXPECT_NE(TraceText().find("dOutValue = FFFFFFFE\r\n"), std::string::npos);
    Set(ID_OC_CHIPSET_1V05, 7, ACTION_STORE);
    EXPECT_EQ(OcField(2036, 2), 6u);
    // Storing index 7 stages 6 and leaves the rail at the value it had.
    EXPECT_EQ(voltage().RailValue(2), 0x82);
}

// The host may send any 32-bit index: the codes and staged bytes are the low
// bits of the 32-bit results, as the target computes them.
TEST_F(OverclockVoltageTest, ExtremeIndexesWrapIntoTheCodes) {
    constexpr i32 LOW = INT32_MIN, HIGH = INT32_MAX;
    Load();
    voltage().VoltageRail(0).modeSet = 0x52;
    EXPECT_EQ(Set(ID_OC_CPU_CORE_VOLTAGE, LOW, ACTION_APPLY).status, STS_OK);
    // The sum is 0x8000009C, whose low 16 bits are the same code that index 0 gives.
    EXPECT_EQ(voltage().VoltageRail(0).offset, 0x009C);   // 256 - (100 - index)
    EXPECT_EQ(Set(ID_OC_VDDIO_MC_VOLTAGE, LOW, ACTION_STORE).status, STS_OK);
    EXPECT_EQ(OcField(1989, 2), 0xFFu);                   // index - 1
    EXPECT_EQ(Set(ID_OC_CHIPSET_1V05, LOW, ACTION_STORE).status, STS_OK);
    EXPECT_EQ(OcField(2036, 2), 0xFFu);

    BootWith({{"overclock", {{"miscIcDevice", 1}}}, {"ecVoltage", {{"mode", "fixed"}}}});
    Load();
    EXPECT_EQ(Set(ID_OC_CPU_CORE_VOLTAGE, HIGH, ACTION_APPLY).status, STS_OK);
    EXPECT_EQ(voltage().VoltageRail(0).fixed, 0x006E);    // index + 111
    EXPECT_EQ(Set(ID_OC_MISC_VOLTAGE, HIGH, ACTION_APPLY).status, STS_OK);
    // The expected value is worked out in unsigned arithmetic, where wrapping is defined. The low
    // 16 bits come to 124 * 5 = 620.
    EXPECT_EQ(voltage().VoltageRail(3).fixed, u16((0x80000000u + 124) * 5));   // (index + 125) * 5
}

// --- codes ------------------------------------------------------------------------------

TEST(StepCode, DecodesAndEncodesBothWays) {
    // Code 0x84 is zero. With bit 7 set, the codes count away from it: 0x81 is +3 and 0x85 is -1.
    // With bit 7 clear, the magnitude is the code plus 4, always positive, so 0x10 is +20 and 0x7F
    // is +131.
    struct {
        u8 code;
        u16 magnitude;
        bool negative;
    } cases[] = {{0x84, 0, false}, {0x81, 3, false}, {0x00, 4, false}, {0x10, 20, false},
                 {0x7F, 131, false}, {0x85, 1, true}, {0xCF, 75, true}, {0xFF, 123, true}};
    for (auto& c : cases) {
        // Both outputs start out wrong, so the decoder has to write each of them to pass.
        u16 n = 0xFFFF;
        bool negative = !c.negative;
        DecodeStepCode(c.code, &n, &negative);
        EXPECT_EQ(n, c.magnitude) << int(c.code);
        EXPECT_EQ(negative, c.negative) << int(c.code);
        EXPECT_EQ(EncodeStepCode(c.magnitude, c.negative), c.code);
        EXPECT_TRUE(StepCodeFits(c.magnitude, c.negative));
    }
    // The range is -123 to +131. One step further up would need 132 - 4 = 0x80, which runs into
    // bit 7, and one further down 0x84 + 124 = 0x100, which is more than a byte.
    EXPECT_FALSE(StepCodeFits(132, false));
    EXPECT_FALSE(StepCodeFits(124, true));
}

// The second argument is the index that stands for no offset. The distance from it is encoded, so
// 70 against 77 is -7 and becomes 0x87.
TEST(SignMagnitude, AroundTheZeroIndex) {
    EXPECT_EQ(EncodeSignMagnitude(80, 77), 3u);
    EXPECT_EQ(EncodeSignMagnitude(70, 77), 0x87u);
    EXPECT_EQ(EncodeSignMagnitude(77, 77), 0u);
    // A distance of 128 or more gives a result above 0xFF, which tells a caller that no register
    // byte exists for it.
    EXPECT_GT(EncodeSignMagnitude(77 + 128, 77), 0xFFu);
    EXPECT_GT(EncodeSignMagnitude(-2147483647 - 1, 77), 0xFFu);
    EXPECT_EQ(DecodeSignMagnitude(0x87, 77), 70);
    EXPECT_EQ(DecodeSignMagnitude(0x00, 77), 77);
    EXPECT_EQ(DecodeSignMagnitude(0x81, 0), -1);
}

// --- misc rail -------------------------------------------------------------------------------

TEST_F(OverclockVoltageTest, MiscRegulatorWalksOneStepAtATime) {
    Boot(vboard::LoadProfile("oc-cpu-type-16"));   // offset magnitude 500.50 mV: zero index 77
    Load();
    auto& misc = smbusDevice(1, 0x26);
    ASSERT_EQ(misc.Reg(1), 0x84);
    EXPECT_EQ(Set(ID_OC_MISC_VOLTAGE, 80, ACTION_APPLY).status, STS_OK);
    // The walk starts by writing the current code again, then goes through +1 and +2, and the
    // target 80 - 77 = +3 comes last as 0x81.
    EXPECT_EQ(SmbusWrites(1, 0x26, 1), (std::vector<u8>{0x84, 0x83, 0x82, 0x81}));
    EXPECT_EQ(ec().Read(2, 0x59) & 0x80, 0x80);   // output enabled
    EXPECT_EQ(ec().Read(2, 0x5D) & 0x80, 0x80);   // and on for a non-zero offset
    EXPECT_EQ(ec().SelectedBank(), 0);
    const std::string trace = TraceText();
    EXPECT_NE(trace.find("IMM 3933 Reg  : 0x81\r\nCur 3933 Reg  : 0x84\r\nCur VDD_MISC_RUN  : 0x0\r\n"
                         "Cur VDD_MISC_RUN Sign  : 0x0\r\nCurIndex : 0\r\nImmIndex : 3\r\nIndex : 0\r\n"
                         "TempRegValue : 0x84\r\nIndex : 1\r\nTempRegValue : 0x83\r\n"),
              std::string::npos);
    EXPECT_EQ(Get(ID_OC_MISC_VOLTAGE).value, 80);

    // Back down to no offset: 3, 2, 1, then the target; the output goes off.
    EXPECT_EQ(Set(ID_OC_MISC_VOLTAGE, 77, ACTION_APPLY).status, STS_OK);
    // The list holds the writes of both sets: the first four are the way up, the last four the way
    // down.
    EXPECT_EQ(SmbusWrites(1, 0x26, 1), (std::vector<u8>{0x84, 0x83, 0x82, 0x81, 0x81, 0x82, 0x83, 0x84}));
    // Bit 7 of 0x5D follows whether there is an offset at all, while bit 7 of 0x59 stays set once
    // the rail has been programmed.
    EXPECT_EQ(ec().Read(2, 0x5D) & 0x80, 0);
    EXPECT_EQ(ec().Read(2, 0x59) & 0x80, 0x80);

    // Down across zero.
    Set(ID_OC_MISC_VOLTAGE, 75, ACTION_APPLY);
    // Two steps below zero are 0x84 + 2.
    EXPECT_EQ(misc.Reg(1), 0x86);
    EXPECT_EQ(Get(ID_OC_MISC_VOLTAGE).value, 75);
    misc.SetReg(1, 0x10);
    EXPECT_EQ(Get(ID_OC_MISC_VOLTAGE).value, 97);
    EXPECT_NE(TraceText().find("dOutValue :  0x61\r\n"), std::string::npos);
}

// A misc regulator that gives no setting (its host hung, or no acknowledge)
// has nothing to read and no setting to walk from: the get keeps its value,
// the set writes nothing, and both answer failed.
TEST_F(OverclockVoltageTest, MiscRegulatorThatDoesNotAnswerGivesAndTakesNothing) {
    Boot(vboard::LoadProfile("oc-cpu-type-16"));
    Load();
    auto& misc = smbusDevice(1, 0x26);
    for (const char* fault : {"smbus.1.hang", "smbus.1.nack"}) {
        SCOPED_TRACE(fault);
        // The assignment replaces the whole set of faults, so the first one is gone when the
        // second is tried.
        board().MutableFaults() = {{fault, true}};
        ItemRequest g = Get(ID_OC_MISC_VOLTAGE, -3);
        EXPECT_EQ(g.status, STS_FAILED);
        EXPECT_EQ(g.value, -3);
        EXPECT_EQ(Set(ID_OC_MISC_VOLTAGE, 80, ACTION_APPLY).status, STS_FAILED);
        EXPECT_TRUE(SmbusWrites(1, 0x26, 1).empty());
        EXPECT_EQ(misc.Reg(1), 0x84);
        EXPECT_EQ(ec().Read(2, 0x5D) & 0x80, 0);   // the output left off
    }
}

TEST_F(OverclockVoltageTest, MiscRegulatorSkipsStepsItCannotHold) {
    Boot(vboard::LoadProfile("oc-cpu-type-16"));
    Load();
    auto& misc = smbusDevice(1, 0x26);
    misc.SetReg(1, EncodeStepCode(74, true));   // -74
    Set(ID_OC_MISC_VOLTAGE, 77 - 78, ACTION_APPLY);   // -78: the walk writes -74, -75, then the target
    // The codes are 0x84 plus the magnitude: 74 is 0xCE, 75 is 0xCF and 78 is 0xD2. Steps -76 and
    // -77 are left out of the walk, yet the target itself is written.
    EXPECT_EQ(SmbusWrites(1, 0x26, 1), (std::vector<u8>{0xCE, 0xCF, 0xD2}));
    // An index the step code cannot carry programs nothing.
    Set(ID_OC_MISC_VOLTAGE, 77 + 200, ACTION_APPLY);
    Set(ID_OC_MISC_VOLTAGE, -2147483647 - 1, ACTION_APPLY);
    // Distances of +200 and of nearly -2^31 are both outside the step code, so the count stays at
    // the three writes of the first walk.
    EXPECT_EQ(SmbusWrites(1, 0x26, 1).size(), 3u);
    EXPECT_EQ(misc.Reg(1), 0xD2);
}

TEST_F(OverclockVoltageTest, MiscOnTheEcInterfaceInOffsetMode) {
    BootWith({{"overclock", {{"miscIcDevice", 1}}}, {"processor", {{"model", "f1am40"}}}});
    Load();
    EXPECT_EQ(Set(ID_OC_MISC_VOLTAGE, 78, ACTION_APPLY).status, STS_OK);
    EXPECT_EQ(voltage().VoltageRail(3).offset, 6);   // 6.5 mV as whole millivolts
    Set(ID_OC_MISC_VOLTAGE, 76, ACTION_APPLY);
    EXPECT_EQ(voltage().VoltageRail(3).offset, 0xFFFA);
    // Loading selects the core, SOC and misc rails; each apply selects rail 3 again.
    EXPECT_EQ(EcWrites(4, 2), (std::vector<u8>{0, 1, 3, 3, 3}));
    // A step is 6.5 mV, and the code has lost its fraction, so reading must round: 500 / 6.5 =
    // 76.9 has to become 77 steps, index 154. Negative codes use all 16 bits here, 0xFE0C being
    // -500, unlike the core rail's single byte.
    const OffsetCase read[] = {{78, 6}, {76, 0xFFFA}, {77, 0}, {154, 500}, {0, 0xFE0C}};
    for (const OffsetCase& c : read) {
        voltage().VoltageRail(3).offset = c.code;
        EXPECT_EQ(Get(ID_OC_MISC_VOLTAGE).value, c.index) << c.code;
    }
}

TEST_F(OverclockVoltageTest, MiscOnTheEcInterfaceIn5mvUnits) {
    BootWith({{"overclock", {{"miscIcDevice", 4}}}, {"processor", {{"model", "f1am40"}}}});
    Load();
    Set(ID_OC_MISC_VOLTAGE, 78, ACTION_APPLY);
    // One step of 6.5 mV is cut to one unit of 5 mV. Reading that unit back gives 5 / 6.5 = 0.77,
    // which must round up to one step for index 78 to survive.
    EXPECT_EQ(voltage().VoltageRail(3).offset, 1);
    Set(ID_OC_MISC_VOLTAGE, 0, ACTION_APPLY);   // -500.50 mV: 100 units of 5 mV
    EXPECT_EQ(voltage().VoltageRail(3).offset, 0x10000 - 100);
    EXPECT_EQ(Get(ID_OC_MISC_VOLTAGE).value, 0);
    voltage().VoltageRail(3).offset = 1;
    EXPECT_EQ(Get(ID_OC_MISC_VOLTAGE).value, 78);
}

TEST_F(OverclockVoltageTest, MiscOnTheEcInterfaceInFixedModeReadsBackWhatItWrites) {
    // The 5 mV unit of kind 4 matters in offset mode only. In fixed mode both kinds use (index +
    // 125) * 5, so index 10 gives 675 either way.
    for (u8 kind : {1, 4}) {
        BootWith({{"overclock", {{"miscIcDevice", kind}}}, {"ecVoltage", {{"mode", "fixed"}}}});
        Load();
        EXPECT_EQ(Set(ID_OC_MISC_VOLTAGE, 10, ACTION_APPLY).status, STS_OK);
        EXPECT_EQ(voltage().VoltageRail(3).fixed, 675) << int(kind);   // 625 + 5 * 10 mV
        EXPECT_EQ(voltage().VoltageRail(3).modeSet & 0x0F, 1);
        EXPECT_EQ(Get(ID_OC_MISC_VOLTAGE).value, 10) << int(kind);
    }
}

TEST_F(OverclockVoltageTest, MiscOnTheEcRail) {
    BootWith({{"overclock", {{"miscIcDevice", 3}}}});   // CPU_TYPE 4: zero index 23
    Load();
    EXPECT_EQ(Set(ID_OC_MISC_VOLTAGE, 30, ACTION_APPLY).status, STS_OK);
    // The distance from the zero index goes to rail 9 as sign and magnitude: 30 - 23 = 7, and 20 -
    // 23 = -3 becomes 0x83.
    EXPECT_EQ(voltage().RailValue(9), 7);
    Set(ID_OC_MISC_VOLTAGE, 20, ACTION_APPLY);
    EXPECT_EQ(voltage().RailValue(9), 0x83);
    EXPECT_EQ(Get(ID_OC_MISC_VOLTAGE).value, 20);
    Set(ID_OC_MISC_VOLTAGE, 20, ACTION_STORE);   // nothing is staged
    EXPECT_EQ(OcField(2034, 2), 0u);
}

TEST_F(OverclockVoltageTest, MiscWithoutTheLock) {
    struct {
        u8 kind;
        i32 status;
    } cases[] = {{1, STS_OK}, {2, STS_FAILED}, {3, STS_FAILED}, {4, STS_OK}};
    // The status depends on the path behind the item. Kinds 1 and 4 use the EC voltage interface,
    // which answers OK without the lock, while kinds 2 and 3 answer failed. On every path the
    // value stays as passed and no bus is touched.
    for (auto& c : cases) {
        BootWith({{"overclock", {{"miscIcDevice", c.kind}}}});
        Load();
        HoldGlobalLock();
        ec().ClearAccesses();
        smbus().ClearTransfers();
        ItemRequest g = Get(ID_OC_MISC_VOLTAGE, -4);
        EXPECT_EQ(g.status, c.status) << int(c.kind);
        EXPECT_EQ(g.value, -4);
        EXPECT_EQ(Set(ID_OC_MISC_VOLTAGE, 40, ACTION_APPLY).status, c.status) << int(c.kind);
        EXPECT_TRUE(ec().Accesses().empty());
        EXPECT_TRUE(smbus().Transfers().empty());
    }
}

TEST_F(OverclockVoltageTest, MiscWithoutARegulatorAnswersTheZeroIndex) {
    BootWith({{"overclock", {{"miscIcDevice", 0}}}});
    Load();
    ItemRequest g = Get(ID_OC_MISC_VOLTAGE, -4);
    EXPECT_EQ(g.status, STS_OK);
    // With nothing to read, the item reports no offset, which is index 23 for this processor type,
    // instead of keeping the passed value.
    EXPECT_EQ(g.value, 23);
    smbus().ClearTransfers();
    EXPECT_EQ(Set(ID_OC_MISC_VOLTAGE, 40, ACTION_APPLY).status, STS_OK);
    EXPECT_TRUE(smbus().Transfers().empty());
}

}  // namespace
