// The group-03 chain: its items in order with their descriptor words, the
// private objects that stay unregistered, and the words the classes build
// from what the board reports.
#include "overclock_fixture.h"

#include "items/overclock_items.h"

using namespace tweaklink;

namespace {

// Short names keep the tables readable. The flags are bits, so a hidden setting is written S | H.
constexpr u32 S = ITEM_SETTING, H = ITEM_HIDDEN;

// One expected descriptor. A minimum of the form 0xFE...... carries its number in the low 24 bits,
// signed: 0xFE01ADB0 holds 110000, and 0xFEFF3CB0 holds -50000, from which 100 steps of 500 lead
// up to 0.
struct Row {
    u32 id;
    const char* name;
    u32 flags;
    // For the BCLK and APU multiplier rows this is a step index, not a value: 800 + 152 * 25 =
    // 4600 for the multiplier. The VDDIO row holds the value itself, 110000.
    i32 defaultValue;
    u32 minimum;
    i32 step;
    u32 count;
};

// The default board: EC rails in offset mode, a CPU_TYPE 4 processor with
// eight cores, overclocking allowed, the misc rail on the SMBus regulator.
const Row DEFAULT_BOARD[] = {
    {ID_OC_GROUP_HEADER, nullptr, H, 3, 0, 0, 0},
    {ID_OC_BCLK_FREQUENCY, "BCLK Frequency", S, 64, 0xFE0EA600, 625, 353},
    {ID_OC_APU_MULTIPLIER, "APU Multiplier", S, 152, 0xFE000320, 25, 369},   // CMOS default word 4600
    {ID_OC_RATIO_RECORD_HIGH, "APU Multiplier Sw Record High", 0, 0, 0, 0, 0},
    {ID_OC_RATIO_RECORD_LOW, "APU Multiplier Sw Record Low", 0, 0, 0, 0, 0},
    {ID_OC_CORE_SELECT, "Core Select", H, 0, 0, 0, 8},
    {ID_OC_CPU_CORE_VOLTAGE, "CPU Core Voltage", S, 0, 0xFEFF3CB0, 500, 101},
    {ID_OC_CPU_SOC_VOLTAGE, "CPU SOC Voltage", S, 0, 0xFEFF3CB0, 500, 101},
    {ID_OC_VDDIO_MC_VOLTAGE, "CPU VDDIO / MC Voltage", S, 110000, 0xFE01ADB0, 1000, 61},
    {ID_OC_MISC_VOLTAGE, "Misc Voltage", S, 15000, 0xFEFFC568, 650, 47},
    {ID_OC_MISC_ALW, "Misc_ALW", S, 75000, 0xFE0124F8, 500, 31},
    {ID_OC_PLL_1V8_VOLTAGE, "1.8V PLL Voltage", S, 180000, 0xFE02BF20, 500, 37},
    {ID_OC_CHIPSET_1V05, "Chipset 1.05V", S, 105000, 0xFE019A28, 500, 31},
    {ID_OC_SPD_HUB_VLDO, "SPD HUB VLDO (1.8V)", S, 0, 1700, 100, 4},
    {ID_OC_SPD_HUB_VDDIO, "SPD HUB VDDIO (1.0V)", S, 0, 900, 100, 4},
    {ID_OC_MEMORY_VDD, "Memory VDD Voltage", S, 0, 800, 5, 128},
    {ID_OC_MEMORY_VDDQ, "Memory VDDQ Voltage", S, 0, 800, 5, 128},
    {ID_OC_MEMORY_VPP, "Memory VPP Voltage", S, 0, 1500, 5, 128},
    {ID_OC_MEMORY_SWITCHING_FREQUENCY, "Memory Voltage Switching Frequency", S, 0, 750, 250, 4},
    {ID_OC_MEMORY_SWITCHING_FREQUENCY_2, "Memory Voltage Switching Frequency", H, 0, 750, 250, 4},
    {ID_OC_MEMORY_SWITCHING_FREQUENCY_3, "Memory Voltage Switching Frequency", H, 0, 750, 250, 4},
    {ID_OC_MEMORY_CURRENT_CAPABILITY, "Memory Current Capability", S, 0, 125, 125, 63},
    {ID_OC_PMIC_EXIST, "does pmic exist", H, 0, 0, 0, 0},
    {ID_OC_PMIC_SELECT, "pmic select", H, 0, 0, 0, 0},
};

class OverclockChainTest : public OverclockTest {};

TEST_F(OverclockChainTest, DefaultBoardRegistersTheItemsInChainOrder) {
    Load();
    // This must be an ASSERT, since the loop indexes both the registrations and DEFAULT_BOARD up
    // to 24. The private objects are not part of the count.
    ASSERT_EQ(DialhubItemCount(), 24u);
    for (u32 i = 0; i < 24; ++i) {
        const Row& want = DEFAULT_BOARD[i];
        HostedItem h = itemhost::Registration(i);
        ASSERT_TRUE(h);
        ItemDescriptor d = h.Describe();
        SCOPED_TRACE(testing::Message() << "item " << std::hex << want.id);
        EXPECT_EQ(d.id, want.id);
        // The group header has no name, so its pointer itself is compared with null.
        if (want.name)
            EXPECT_STREQ(d.name, want.name);
        else
            EXPECT_EQ(d.name, nullptr);
        EXPECT_EQ(d.flags, want.flags);
        EXPECT_EQ(d.defaultValue, want.defaultValue);
        EXPECT_EQ(d.minimum, want.minimum);
        EXPECT_EQ(d.step, want.step);
        EXPECT_EQ(d.count, want.count);
        // No item of this group offers an option list or limits, whatever its kind.
        EXPECT_EQ(d.options, nullptr);
        EXPECT_EQ(d.lowLimit, 0);
        EXPECT_EQ(d.highLimit, 0);
    }
    // The private objects are built, silently, right after the header.
    ASSERT_NE(group03::autoDetectFlags, nullptr);
    ASSERT_NE(group03::ratioMode, nullptr);
    ASSERT_NE(group03::memoryStepMode, nullptr);
    ItemDescriptor d{};
    // The host does not know a private object, so it is described through its own pointer instead
    // of by id.
    group03::memoryStepMode->describe(&d);
    EXPECT_EQ(d.id, ID_OC_MEMORY_STEP_MODE);
    const std::string trace = TraceText();
    // Searching backwards from position 0 can only match at the start, so a result of 0 means the
    // trace begins with these lines. Each item announces its construction before its registration,
    // and the header finishes both before the next one starts.
    EXPECT_EQ(trace.rfind("to initialize item 030600A0\r\nregister item 030600A0\r\nto initialize item 03010011\r\n", 0),
              0u);
    EXPECT_EQ(trace.find("0300FF37"), std::string::npos);
    // Only the presence of this line is checked, not its place in the trace.
    EXPECT_NE(trace.find("register item 030E001A\r\n"), std::string::npos);
    // Asking the object directly and asking through the host have to give the same value for the
    // same argument.
    EXPECT_EQ(group03::ValueOf(group03::cpuCoreVoltage, -5), Get(ID_OC_CPU_CORE_VOLTAGE, -5).value);
}

TEST_F(OverclockChainTest, GroupHeaderAnswersThree) {
    Load();
    ItemRequest r = Get(ID_OC_GROUP_HEADER);
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(r.value, 3);
    EXPECT_EQ(Set(ID_OC_GROUP_HEADER, 1, ACTION_STORE).status, STS_UNSUPPORTED);
}

// Words that follow the board: each case boots a profile and checks the
// descriptors it changes.
struct BuiltCase {
    // This also becomes the test's name, with every character that is not a letter or digit turned
    // into an underscore. Two texts that differ only in punctuation would therefore collide, and
    // GoogleTest requires unique names.
    const char* what;
    const char* profile;   // built-in profile, or JSON overlay
    u32 id;
    u32 flags;
    i32 defaultValue;
    u32 minimum;
    i32 step;
    u32 count;
};
// The ranges can be checked by hand. Fixed mode for the core starts at 0x013880 = 80000 and ends
// at 80000 + 150 * 500 = 155000. Misc without a regulator starts at -50050 and ends at -50050 +
// 154 * 650 = 50050. The wide VDDIO range keeps its start and step and only grows from 61 to 111
// values, so its end moves from 170000 to 220000.
const BuiltCase BUILT_CASES[] = {
    {"EC fixed mode, core", "oc-ec-fixed", ID_OC_CPU_CORE_VOLTAGE, S, 0, 0xFE013880, 500, 151},
    {"EC fixed mode, SOC", "oc-ec-fixed", ID_OC_CPU_SOC_VOLTAGE, S, 0, 0xFE013880, 500, 101},
    {"offset mode", "default", ID_OC_CPU_SOC_VOLTAGE, S, 0, 0xFEFF3CB0, 500, 101},
    {"misc on the EC interface, fixed, CPU_TYPE 4",
     R"({"overclock": {"miscIcDevice": 1}, "ecVoltage": {"mode": "fixed"}})", ID_OC_MISC_VOLTAGE, S, 50050, 0xFE00F424,
     500, 56},
    {"misc on the EC interface, offset, CPU_TYPE 4", R"({"overclock": {"miscIcDevice": 4}})", ID_OC_MISC_VOLTAGE, S,
     50050, 0xFEFFC568, 650, 47},
    {"misc on the EC interface, fixed, CPU_TYPE 2",
     R"({"overclock": {"miscIcDevice": 1}, "ecVoltage": {"mode": "fixed"},
       "processor": {"model": "f19m60"}})",
     ID_OC_MISC_VOLTAGE, S, 50050, 0xFE00F424, 500, 176},
    {"misc on the SMBus regulator, CPU_TYPE 16", "oc-cpu-type-16", ID_OC_MISC_VOLTAGE, S, 50050, 0xFEFF3C7E, 650, 155},
    {"misc on the EC rail, CPU_TYPE 8", R"({"overclock": {"miscIcDevice": 3}, "processor": {"model": "f19m78"}})",
     ID_OC_MISC_VOLTAGE, S, 15000, 0xFEFFC568, 650, 47},
    {"misc without a regulator keeps its words", R"({"overclock": {"miscIcDevice": 0}})", ID_OC_MISC_VOLTAGE, S, 50050,
     0xFEFF3C7E, 650, 155},
    {"misc fixed by setup", R"({"overclock": {"ocSettings": {"2030": 1, "2031": 7}}})", ID_OC_MISC_VOLTAGE, S | H,
     15000, 0xFEFFC568, 650, 47},
    {"wide VDDIO range", "oc-extended-voltage", ID_OC_VDDIO_MC_VOLTAGE, S, 110000, 0xFE01ADB0, 1000, 111},
    {"wide range set up but not strapped", R"({"overclock": {"ocSettings": {"1971": 1}, "wideRangeStrap": 1}})",
     ID_OC_VDDIO_MC_VOLTAGE, S, 110000, 0xFE01ADB0, 1000, 61},
    {"wide range only for VDDIO", "oc-extended-voltage", ID_OC_MISC_ALW, S, 75000, 0xFE0124F8, 500, 31},
    {"10 mV memory steps, VDD", "oc-memory-10mv", ID_OC_MEMORY_VDD, S, 0, 800, 10, 128},
    {"10 mV memory steps, VDDQ", "oc-memory-10mv", ID_OC_MEMORY_VDDQ, S, 0, 800, 10, 128},
    {"10 mV memory steps leave VPP", "oc-memory-10mv", ID_OC_MEMORY_VPP, S, 0, 1500, 5, 128},
    {"no overclocking capability", "oc-no-capability", ID_OC_APU_MULTIPLIER, S | H, 152, 0xFE000320, 25, 369},
    {"CPU voltages refused on CPU_TYPE 2 with flag bit 2", "oc-voltage-refused", ID_OC_CPU_CORE_VOLTAGE, S | H, 0,
     0xFEFF3CB0, 500, 101},
    {"flag bit 2 alone hides nothing", R"({"overclock": {"autoDetect": {"71": 4}}})", ID_OC_CPU_SOC_VOLTAGE, S, 0,
     0xFEFF3CB0, 500, 101},
    {"Core Select counts cores, not threads", R"({"processor": {"model": "f19m78"}})", ID_OC_CORE_SELECT, H, 0, 0, 0,
     6},
};

class OverclockBuiltWordsTest : public OverclockTest, public testing::WithParamInterface<BuiltCase> {};

TEST_P(OverclockBuiltWordsTest, DescriptorFollowsTheBoard) {
    const BuiltCase& c = GetParam();
    const std::string p = c.profile;
    // A leading brace tells a JSON overlay from a profile name. The text must not be empty,
    // because front() has no defined result then.
    if (p.front() == '{')
        BootWith(nlohmann::json::parse(p));
    else
        Boot(vboard::LoadProfile(p));
    // The board has to be booted first: the items build their descriptor words from it while
    // loading, and a later boot would not be reflected in them.
    Load();
    ItemDescriptor d = Describe(c.id);
    EXPECT_EQ(d.flags, c.flags);
    EXPECT_EQ(d.defaultValue, c.defaultValue);
    EXPECT_EQ(d.minimum, c.minimum);
    EXPECT_EQ(d.step, c.step);
    EXPECT_EQ(d.count, c.count);
}

INSTANTIATE_TEST_SUITE_P(Profiles, OverclockBuiltWordsTest, testing::ValuesIn(BUILT_CASES),
                         [](const testing::TestParamInfo<BuiltCase>& info) {
                             std::string n;
                             // The cast matters because isalnum is undefined for a negative char,
                             // which a non-ASCII letter can be.
                             for (char ch : std::string(info.param.what)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n;
                         });

TEST_F(OverclockChainTest, LockHeldAtLoadKeepsTheRegisteredVoltageWords) {
    // The lock is taken before loading, so the constructor cannot find out whether the rails run
    // in offset or fixed mode.
    HoldGlobalLock();
    Load();
    ItemDescriptor d = Describe(ID_OC_CPU_CORE_VOLTAGE);
    // The words stay as registered, all ones in each, instead of taking the range of a mode that
    // was never read. The item is still registered and can be described.
    EXPECT_EQ(d.minimum, 0xFFFFFFFFu);
    EXPECT_EQ(d.step, -1);
    EXPECT_EQ(d.count, 0xFFFFFFFFu);
}

}  // namespace
