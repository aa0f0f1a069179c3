// The plug-in's runtime: trace formatter, arena, float conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/runtime.h"
#include "core/state.h"
#include "support/board_fixture.h"

using namespace tweaklink;

namespace {

// The trace buffer and the arena are the plug-in's state: each case starts
// from a fresh load.
class TraceFormatTest : public BoardTest {};
class ArenaTest : public BoardTest {};

// Each case passes exactly one 32-bit argument, so signed inputs are cast to u32 and the
// conversion itself has to read them back as signed.
struct FormatCase {
    const char* format;
    u32 arg;
    const char* expected;
};

TEST_F(TraceFormatTest, Conversions) {
    const FormatCase cases[] = {
        {"to initialize item %08X\n", 0x600A0, "to initialize item 000600A0\r\n"},
        {"%x", 255, "FF"},
        {"%X", 0xABCDEF12, "ABCDEF12"},
        {"%5d", static_cast<u32>(-42), "-   42"},
        {"%05d", static_cast<u32>(-42), "-00042"},
        {"%-3d|", 5, "3d|"},
        {"%d", 0, "0"},
        {"%d", 0x80000000u, "-2147483648"},
        {"%05u", 42, "00042"},
        {"%5u", 123456, "123456"},
        {"%c", 0x141, "A"},
        {"100%%", 0, "100%"},
        {"end %", 7, "end "},
        {"a\r\nb", 0, "a\r\nb"},
        {"%u", 0xFFFFFFFFu, "4294967295"},
        {"%3x", 0xA, "  A"},
    };
    for (const auto& c : cases) EXPECT_STREQ(TraceFormat(c.format, c.arg), c.expected) << c.format;
}

// The unknown %q prints nothing and leaves the 5 for the %u behind it.
TEST_F(TraceFormatTest, UnknownConversionConsumesNoArgument) {
    EXPECT_STREQ(TraceFormat("%q%u", 5u), "5");
}

TEST_F(TraceFormatTest, StringsAndNull) {
    EXPECT_STREQ(TraceFormat("[%s]", "abc"), "[abc]");
    EXPECT_STREQ(TraceFormat("[%s]", static_cast<const char*>(nullptr)), "[(null)]");
    EXPECT_STREQ(TraceFormat(nullptr), "Null");
}

// The returned text lives in the formatter's buffer, so a null format must answer its fixed text
// without writing there, or the earlier result would change under its holder.
TEST_F(TraceFormatTest, NullFormatLeavesBufferUntouched) {
    const char* text = TraceFormat("kept %u", 1u);
    TraceFormat(nullptr);
    EXPECT_STREQ(text, "kept 1");
}

// The 300 characters of the first argument already overfill the buffer, so nothing of the second
// one appears.
TEST_F(TraceFormatTest, LongTextIsCutAt127Characters) {
    std::string big(300, 'x');
    const char* text = TraceFormat("%s%s", big.c_str(), "tail");
    EXPECT_EQ(std::strlen(text), 127u);
    EXPECT_EQ(std::string(text), std::string(127, 'x'));
}

// The width does not fit in 32 bits. The result must still be padding cut at the normal limit, so
// the 7 and the bar are never reached.
TEST_F(TraceFormatTest, HugeFieldWidthIsCutLikeLongText) {
    const char* text = TraceFormat("%99999999995d|", 7u);
    EXPECT_EQ(std::strlen(text), 127u);
    EXPECT_EQ(text[0], ' ');
}

// 16 + 8 bytes leave ITEM_ARENA_SIZE - 24, which shows that blocks follow each other with no
// header between them.
TEST_F(ArenaTest, ExactRemainderThenExhausted) {
    void* first = ArenaAllocate(16);
    ASSERT_NE(first, nullptr);
    void* second = ArenaAllocate(8);
    EXPECT_EQ(static_cast<u8*>(second), static_cast<u8*>(first) + 16);
    EXPECT_NE(ArenaAllocate(ITEM_ARENA_SIZE - 24), nullptr);  // exactly what is left
    EXPECT_EQ(ArenaAllocate(1), nullptr);
    EXPECT_EQ(ArenaAllocate(0), nullptr);                    // once failed, always failed
}

TEST_F(ArenaTest, OneByteTooManyFailsForGood) {
    EXPECT_EQ(ArenaAllocate(ITEM_ARENA_SIZE + 1), nullptr);
    EXPECT_EQ(ArenaAllocate(8), nullptr);
}

// Added in 32 bits to the ITEM_ARENA_SIZE - 8 bytes in use, 0xFFFFFFF8 would give ITEM_ARENA_SIZE
// - 16 and seem to fit.
TEST_F(ArenaTest, CountNeverWrapsAround) {
    ASSERT_NE(ArenaAllocate(ITEM_ARENA_SIZE - 8), nullptr);
    EXPECT_EQ(ArenaAllocate(0xFFFFFFF8u), nullptr);  // would wrap a 32-bit count to 0
    EXPECT_EQ(ArenaAllocate(8), nullptr);
}

TEST_F(ArenaTest, BlocksAreZeroedAndAligned) {
    auto* p = static_cast<u8*>(ArenaAllocate(3));
    auto* q = static_cast<u8*>(ArenaAllocate(4));
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 8, 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p[i], 0);
}

// The block is dirtied first, so the zeroes seen afterwards can only come from the reset or the
// new allocation, not from untouched memory.
TEST_F(ArenaTest, ResetHandsOutTheSameZeroedBytesAgain) {
    auto* p = static_cast<u8*>(ArenaAllocate(64));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xA5, 64);
    ASSERT_EQ(ArenaAllocate(ITEM_ARENA_SIZE), nullptr);   // exhausted, for good until the reset
    ResetPluginState();
    auto* q = static_cast<u8*>(ArenaAllocate(64));
    ASSERT_EQ(q, p);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(q[i], 0) << i;
}

// Copies the float's representation; a cast would convert its value instead.
u32 Bits(float f) {
    u32 b;
    std::memcpy(&b, &f, 4);
    return b;
}

// The sign is dropped, so -3.5 answers 3500, and 0.001 answers 0 rather than 1.
TEST(FloatToThousandths, Values) {
    const std::pair<float, i32> cases[] = {
        {0.0f, 0}, {0.5f, 500}, {1.0f, 1000}, {2.0f, 2000}, {-3.5f, 3500}, {0.001f, 0}, {45.25f, 45250},
        {1234.5f, 1234500},
    };
    for (auto [f, expected] : cases) EXPECT_EQ(FloatToThousandths(Bits(f)), expected) << f;
}

}  // namespace
