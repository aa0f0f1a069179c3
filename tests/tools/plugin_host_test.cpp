// How the tuning host turns what a person types into the value it sends, and
// how it shows a value as the quantity it stands for.
#include <gtest/gtest.h>

#include "common/plugin_host.h"
#include "plugin/items/item_ids.h"

namespace {

// Ids of the right kinds that no item has: the host decodes any descriptor.
constexpr u32 NOT_AN_ITEM_VOLTAGE = 0x03020001;
constexpr u32 NOT_AN_ITEM_TEMPERATURE = 0x06030001;
constexpr u32 NOT_AN_ITEM_OPTION = 0x03070001;

host::Descriptor current;
void HOST_API Describe(u32 d[10]) { *reinterpret_cast<host::Descriptor*>(d) = current; }

host::HostedItem With(const host::Descriptor& d) {
    current = d;
    return host::HostedItem{0, &Describe, nullptr, nullptr};
}

// A reference clock: 96.0000 MHz in steps of 0.0625 MHz (hundredths of 10 kHz).
const host::Descriptor kBclk{tweaklink::ID_OC_BCLK_FREQUENCY, 0, 0x08000000, 64, 0xFE0EA600, 625, 353, 0, 0, 0};
// A voltage: 0.900 V in steps of 5 mV, 101 values.
const host::Descriptor kVolt{NOT_AN_ITEM_VOLTAGE, 0, 0x08000000, 0, 900, 5, 101, 0, 0, 0};

TEST(ParseValue, IndexesQuantitiesAndRefusals) {
    auto bclk = With(kBclk);
    EXPECT_EQ(host::ParseValue(bclk, "64"), 64);
    EXPECT_EQ(host::ParseValue(bclk, "0x40"), 64);
    EXPECT_EQ(host::ParseValue(bclk, "100MHz"), 64);
    EXPECT_EQ(host::ParseValue(bclk, "96 MHz"), 0);
    EXPECT_THROW(host::ParseValue(bclk, "100.01MHz"), std::runtime_error);   // between two steps
    EXPECT_THROW(host::ParseValue(bclk, "353"), std::runtime_error);         // past the range
    EXPECT_THROW(host::ParseValue(bclk, "1.2V"), std::runtime_error);        // wrong unit for the kind
    auto volt = With(kVolt);
    EXPECT_EQ(host::ParseValue(volt, "1.250V"), 70);
    EXPECT_EQ(host::ParseValue(volt, "1250mV"), 70);
    EXPECT_THROW(host::ParseValue(volt, "1.5V"), std::runtime_error);
    EXPECT_THROW(host::ParseValue(volt, "fast"), std::runtime_error);
}

// Item names and option texts live in the item's own memory, as the plug-in
// keeps them: the descriptor points at them.
const char* const kLevels[] = {"AUTO", "Level 1", nullptr, "Level 3"};

// What the command line takes: a number never stands for a quantity or an
// option; the refusal says what the item takes instead.
TEST(ParseValue, CommandLineNeverGuesses) {
    host::Descriptor bclkNamed = kBclk;
    bclkNamed.name = "BCLK Frequency";
    host::Descriptor llc{NOT_AN_ITEM_OPTION, "Load Line", 0, 0, 0, 0, 4, kLevels, 0, 0};
    host::Descriptor plain{NOT_AN_ITEM_OPTION, "PPT Limit", 0, 0, 0, 1, 1001, 0, 0, 0};
    host::Descriptor scaled{NOT_AN_ITEM_OPTION, "Multiplier", 0, 0, 0xFE000320, 25, 369, 0, 0, 0};
    host::Descriptor sensor{NOT_AN_ITEM_TEMPERATURE, "CPU", 0x20000000, 0, 0, 1, 1251, 0, 0, 1250};
    struct Case {
        const host::Descriptor* d;
        const char* text;
        i32 value;            // when taken
        const char* refusal;  // else a part of the message
    } cases[] = {
        {&bclkNamed, "100MHz", 64, nullptr},
        {&bclkNamed, "64", 0, "BCLK Frequency takes a quantity with its unit (96.0000 MHz .. 118.0000 MHz, written as 96.0000MHz), or --index N for the raw index 0..352"},
        {&bclkNamed, "1.2V", 0, "\"V\" is not a unit of BCLK Frequency (frequency: ghz, mhz, khz)"},
        {&llc, "level 3", 3, nullptr},
        {&llc, "Level 1", 1, nullptr},
        {&llc, "3", 0, "no option \"3\" of Load Line; the options are: AUTO, Level 1, Level 3 (--index N sends option number N)"},
        {&llc, "levl 3", 0, "(did you mean \"Level 3\"?)"},
        {&plain, "120", 120, nullptr},
        {&plain, "1001", 0, "outside the range 0..1000 of PPT Limit"},
        {&scaled, "30", 0, "Multiplier takes --index N: index i stands for 8 + i \u00d7 0.25 (i = 0..368)"},
        {&sensor, "45C", 0, "CPU is a reading and takes no value"},
    };
    for (auto& c : cases) {
        auto item = With(*c.d);
        SCOPED_TRACE(c.text);
        if (!c.refusal) {
            EXPECT_EQ(host::ParseValue(item, c.text, false), c.value);
            continue;
        }
        try {
            host::ParseValue(item, c.text, false);
            ADD_FAILURE() << "taken";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
    }
    // The raw index is the way to send a number, within the item's count.
    auto bclk = With(bclkNamed);
    EXPECT_EQ(host::ParseIndex(bclk, "64"), 64);
    EXPECT_THROW(host::ParseIndex(bclk, "353"), std::runtime_error);
    EXPECT_THROW(host::ParseIndex(bclk, "1.2V"), std::runtime_error);
}

TEST(Quantity, RangeIndexesAndSensorReadings) {
    EXPECT_EQ(host::Quantity(kBclk, 64), "100.0000 MHz");
    EXPECT_EQ(host::Quantity(kVolt, 70), "1.2500 V");
    host::Descriptor temp{NOT_AN_ITEM_TEMPERATURE, 0, 0x20000000, 0, 0, 1, 1251, 0, 0, 1250};
    EXPECT_EQ(host::Quantity(temp, 452), "45.2 \xC2\xB0" "C");
    host::Descriptor option{NOT_AN_ITEM_OPTION, 0, 0, 0, 0, 1, 2, 0, 0, 0};
    EXPECT_EQ(host::Quantity(option, 1), "");
    // Option-like items with a scale stand for a number without a unit: a
    // multiplier 8.00 + 0.25 i, a power in tenths of a watt.
    host::Descriptor multiplier{NOT_AN_ITEM_OPTION, 0, 0, 0, 0xFE000320, 25, 369, 0, 0, 0};
    EXPECT_EQ(host::Quantity(multiplier, 116), "37.00");
    EXPECT_EQ(host::Quantity(multiplier, 368), "100.00");
    host::Descriptor tenths{NOT_AN_ITEM_OPTION, 0, 0, 0, 0xFF000000, 1, 10001, 0, 0, 0};
    EXPECT_EQ(host::Quantity(tenths, 655), "65.5");
}

}  // namespace
