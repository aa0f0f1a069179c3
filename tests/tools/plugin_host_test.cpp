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
const host::Descriptor kBclk{ID_OC_BCLK_FREQUENCY, 0, 0x08000000, 64, 0xFE0EA600, 625, 353, 0, 0, 0};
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

TEST(Quantity, RangeIndexesAndSensorReadings) {
    EXPECT_EQ(host::Quantity(kBclk, 64), "100.0000 MHz");
    EXPECT_EQ(host::Quantity(kVolt, 70), "1.2500 V");
    host::Descriptor temp{NOT_AN_ITEM_TEMPERATURE, 0, 0x20000000, 0, 0, 1, 1251, 0, 0, 1250};
    EXPECT_EQ(host::Quantity(temp, 452), "45.2 \xC2\xB0" "C");
    host::Descriptor option{NOT_AN_ITEM_OPTION, 0, 0, 0, 0, 1, 2, 0, 0, 0};
    EXPECT_EQ(host::Quantity(option, 1), "");
}

}  // namespace
