// Item base classes, registration steps and chains, the dispatcher and the
// general items, through the same callbacks the host receives.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime.h"
#include "core/registration.h"
#include "support/item_host_test.h"

using namespace tweaklink;

namespace {

// Ids no item of the plug-in has, for the objects these tests build
// themselves (the trace lines below show them as text).
constexpr u32 NOT_AN_ITEM_VOLTAGE = 0x03020001;
// The expected trace text spells these ids out as eight hex digits, so a changed id needs its
// string changed too.
constexpr u32 NOT_AN_ITEM_FAN = 0x04070123;
constexpr u32 NOT_AN_ITEM_INNER = 0x04070001;
constexpr u32 NOT_AN_ITEM_OUTER = 0x04070002;

// Counts the raw accesses that CachedItem makes, so a test can tell an answer from the cache from
// one that went to the hardware hook.
class RecordingItem : public CachedItem {
public:
    RecordingItem(const ItemDescriptor& d, i32 raw) : CachedItem(d), raw_(raw) {}
    // Returns the constructor's value even after a write. A get that answers a newly written value
    // must therefore have taken it from the cache.
    void readRaw(i32* value) override {
        ++reads;
        *value = raw_;
    }
    void writeRaw(i32 value) override {
        ++writes;
        written = value;
    }
    int reads = 0, writes = 0;
    i32 written = 0;

private:
    i32 raw_;
};

// Overrides get alone. Its set is still the one inherited from Item, which does store a status.
class SilentItem : public Item {
public:
    using Item::Item;
    void get(ItemRequest*) override {}   // breaks the contract: no status
};

// Sets the flag on the object's own descriptor during construction, not in the registration step.
// Registration can notice it only by asking the built object.
class InternalItem : public Item {
public:
    explicit InternalItem(const ItemDescriptor& d) : Item(d) { ownDescriptor.flags |= ITEM_INTERNAL; }
};

// Joins the trace into one string, so a single comparison checks the text, the number of lines and
// their order.
std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (auto& l : lines) all += l;
    return all;
}

class RegistrationTest : public ItemHostTest {};

TEST_F(RegistrationTest, CachedItemReadsOnceAndReportsDefault) {
    // The fourth descriptor field is the default value. Here it equals the raw value 7, so the
    // first get must add the at-default bit to its status.
    RecordingItem item(ItemDescriptor{NOT_AN_ITEM_VOLTAGE, "x", 0, 7}, 7);
    ItemRequest r = MakeRequest();
    item.get(&r);
    EXPECT_EQ(r.status, STS_OK | STS_AT_DEFAULT);
    EXPECT_EQ(r.value, 7);
    // Repeats the get with the same request; the read count staying at 1 shows that the cache
    // answered.
    item.get(&r);
    EXPECT_EQ(item.reads, 1);

    // With neither action bit set, set answers STS_OK but writes nothing.
    ItemRequest s = MakeRequest(9, 0);
    item.set(&s);
    EXPECT_EQ(s.status, STS_OK);
    EXPECT_EQ(item.writes, 0);
    s = MakeRequest(7, ACTION_STORE | ACTION_APPLY);
    item.set(&s);
    EXPECT_EQ(s.status, STS_OK);   // never 0x21 from set, even at the default
    EXPECT_EQ(item.written, 7);
    // Storing 9 also replaces the cached 7: the next get returns 9 without a second raw read, and
    // the at-default bit is gone because 9 differs from the default.
    s = MakeRequest(9, ACTION_STORE);
    item.set(&s);
    item.get(&r);
    EXPECT_EQ(r.value, 9);
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(item.reads, 1);
}

TEST_F(RegistrationTest, RawMinusOneIsNeverCached) {
    // A raw value of -1 is not kept, so the second get calls readRaw again. An item whose real
    // value can be -1 would go to the hardware on every get.
    RecordingItem item(ItemDescriptor{NOT_AN_ITEM_VOLTAGE}, -1);
    ItemRequest r = MakeRequest();
    item.get(&r);
    item.get(&r);
    EXPECT_EQ(item.reads, 2);
}

TEST_F(RegistrationTest, BaseClassesAnswerAsDefined) {
    // The two classes take their answer from different places: the header returns its descriptor's
    // default, 5, while the fixed item returns its constructor argument, 0x40, and not its
    // default, 3.
    DescriptorValueItem header(ItemDescriptor{ID_OC_GROUP_HEADER, nullptr, ITEM_HIDDEN, 5});
    FixedValueItem fixed(ItemDescriptor{ID_GEN_ITEM_FLAG, "Item flag", ITEM_HIDDEN, 3}, 0x40);
    ItemRequest r = MakeRequest();
    header.get(&r);
    EXPECT_EQ(r.value, 5);
    EXPECT_EQ(r.status, STS_OK);
    fixed.get(&r);
    EXPECT_EQ(r.value, 0x40);
    EXPECT_EQ(r.status, STS_OK);
    fixed.set(&r);
    EXPECT_EQ(r.status, STS_UNSUPPORTED);
    // A set the item does not have answers so and leaves the rest of the
    // request as it came.
    ItemRequest s = MakeRequest(9, ACTION_STORE | ACTION_APPLY);
    // A block size other than zero makes it visible if the refused set clears or rewrites the
    // request.
    s.blockSize = 12;
    header.set(&s);
    EXPECT_EQ(s.status, STS_UNSUPPORTED);
    EXPECT_EQ(s.value, 9);
    EXPECT_EQ(s.action, ACTION_STORE | ACTION_APPLY);
    EXPECT_EQ(s.blockSize, 12u);
    header.get(&r);
    EXPECT_EQ(r.value, 5);
}

TEST_F(RegistrationTest, PackedMinimumDecodes) {
    // The low 24 bits are a signed number and the top byte is separate. 0xFF3C7E has its sign bit
    // set, so it is 0xFF3C7E - 0x1000000 = -50050, while 0x0006A4 is simply 1700. The top byte
    // 0xFE read as a signed byte is -2.
    EXPECT_EQ(RangeBase(0xFEFF3C7E), -50050);
    EXPECT_EQ(static_cast<i8>(0xFEFF3C7Eu >> 24), -2);
    EXPECT_EQ(RangeBase(0x000006A4), 1700);
}

TEST_F(RegistrationTest, DispatcherAnswersUnsetStatusAsFailed) {
    SilentItem item(ItemDescriptor{NOT_AN_ITEM_FAN});
    ItemRequest r = MakeRequest();
    // The dispatcher hands back the same request pointer. It turns the missing status into
    // STS_FAILED and traces the item's id, so the host does not see an unset status.
    EXPECT_EQ(DispatchGet(&item, &r), &r);
    EXPECT_EQ(r.status, STS_FAILED);
    EXPECT_EQ(board().DebugLines().back(), "item 04070123 left its status unset\r\n");
    ItemRequest s = MakeRequest();
    DispatchSet(&item, &s);
    EXPECT_EQ(s.status, STS_UNSUPPORTED);   // Item's set stores a status: returned at once
}

TEST_F(RegistrationTest, InternalItemIsBuiltButNotRegistered) {
    Item* kept = nullptr;
    // Neither step carries the internal flag; the first item's constructor adds it. The keep
    // pointer gives the test access to that object, which the host never receives.
    const RegistrationStep steps[] = {
        {.descriptor = {.id = NOT_AN_ITEM_INNER, .name = "inner"}, .item = ItemOf<InternalItem>(), .keep = &kept},
        {.descriptor = {.id = NOT_AN_ITEM_OUTER, .name = "outer"}, .item = ItemOf<DescriptorValueItem>()},
    };
    RunChain(MakeChain(steps));
    ASSERT_NE(kept, nullptr);
    // Both objects are bound, but the host's count leaves out the internal one. The two counts
    // therefore must not be used in place of each other.
    EXPECT_EQ(DialhubItemCount(), 1u);
    EXPECT_EQ(BoundItemCount(), 2u);
    EXPECT_EQ(Joined(board().DebugLines()),
              "to initialize item 04070001\r\nregister internal item 04070001\r\n"
              "to initialize item 04070002\r\nregister item 04070002\r\n");
}

TEST_F(RegistrationTest, PrivateObjectStepIsSilent) {
    Item* kept = nullptr;
    // A private step builds its object and hands it out through keep, but adds no trace line and
    // no host item. Compare the internal item above, which is traced.
    const RegistrationStep steps[] = {
        {.kind = STEP_PRIVATE, .descriptor = {.id = ID_OC_AUTO_DETECT_FLAGS}, .item = ItemOf<CachedItem>(), .keep = &kept}};
    RunChain(MakeChain(steps));
    ASSERT_NE(kept, nullptr);
    ItemDescriptor d;
    kept->describe(&d);
    EXPECT_EQ(d.id, ID_OC_AUTO_DETECT_FLAGS);
    EXPECT_EQ(d.flags, 0u);
    EXPECT_TRUE(board().DebugLines().empty());
    EXPECT_EQ(DialhubItemCount(), 0u);
}

TEST_F(RegistrationTest, EmptyChainYieldsNoStep) {
    // An empty chain must yield null from First, because loops over a chain use that as their end
    // condition.
    EXPECT_EQ(EMPTY_CHAIN.First(), nullptr);
    RunChain(EMPTY_CHAIN);
    EXPECT_EQ(DialhubItemCount(), 0u);
}

TEST_F(RegistrationTest, ExhaustedArenaSkipsTheItem) {
    // Takes 1 MiB blocks until the arena returns null, so that the item built next finds no room.
    while (ArenaAllocate(1 << 20)) {
    }
    const RegistrationStep steps[] = {
        {.descriptor = {.id = ID_GEN_ITEM_FLAG, .name = "Item flag", .flags = ITEM_HIDDEN}, .item = ItemOf<FixedValueItem, 0x40>()}};
    RunChain(MakeChain(steps));
    EXPECT_EQ(DialhubItemCount(), 0u);
    // The start line is traced before the allocation is tried, so a skipped item leaves both
    // lines. RunChain still returns normally.
    EXPECT_EQ(Joined(board().DebugLines()), "to initialize item 00060001\r\nno room for item 00060001\r\n");
}

TEST_F(RegistrationTest, GeneralItemsThroughTheirCallbacks) {
    RunChain(GENERAL_CHAIN);
    // Stops the test on a wrong count, since the loop below indexes six registered items.
    ASSERT_EQ(DialhubItemCount(), 6u);
    struct Expect {
        u32 id;
        const char* name;
        i32 value;
        u32 step, count;
    };
    // The rows are in registration order, because the loop matches them by index. Only the New CPU
    // row has a step and a count.
    const Expect expected[] = {{ID_GEN_GROUP_HEADER, nullptr, 0, 0, 0},
                               {ID_GEN_ITEM_FLAG, "Item flag", 0x40, 0, 0},
                               {ID_GEN_ITEM_CAPABILITY, "Item capability", 0, 0, 0},
                               {ID_GEN_ITEM_CONTROL, "Item control", 0, 0, 0},
                               {ID_GEN_NEW_CPU_INSTALLED, "New CPU Installed", 0, 1, 2},
                               {ID_GEN_CLOSING_HEADER, nullptr, 0, 0, 0}};
    for (u32 i = 0; i < 6; ++i) {
        HostedItem h = RegisteredAt(i);
        ItemDescriptor d = h.Describe();
        EXPECT_EQ(d.id, expected[i].id);
        if (expected[i].name)
            EXPECT_STREQ(d.name, expected[i].name);
        else
            EXPECT_EQ(d.name, nullptr);
        EXPECT_EQ(d.flags, ITEM_HIDDEN);
        EXPECT_EQ(static_cast<u32>(d.step), expected[i].step);
        EXPECT_EQ(d.count, expected[i].count);
        ItemRequest r = MakeRequest();
        EXPECT_EQ(h.get(&r), &r);
        EXPECT_EQ(r.status, STS_OK);   // not a cached item: never STS_AT_DEFAULT
        EXPECT_EQ(r.value, expected[i].value);
        // These items refuse a set, and the get that follows must still give the value from the
        // table.
        ItemRequest s = MakeRequest(1, ACTION_STORE);
        h.set(&s);
        EXPECT_EQ(s.status, STS_UNSUPPORTED);
        h.get(&r);
        EXPECT_EQ(r.value, expected[i].value);
    }
    // Three distinct callbacks per item.
    HostedItem a = RegisteredAt(0), b = RegisteredAt(1);
    // A get or set callback receives just the request, with no object pointer, so the function
    // itself has to identify its item. If two items shared a callback, the host would reach the
    // same object through both.
    EXPECT_NE(reinterpret_cast<void*>(a.describe), reinterpret_cast<void*>(b.describe));
    EXPECT_NE(reinterpret_cast<void*>(a.get), reinterpret_cast<void*>(b.get));
    EXPECT_NE(reinterpret_cast<void*>(a.set), reinterpret_cast<void*>(b.set));
    EXPECT_NE(reinterpret_cast<void*>(a.get), reinterpret_cast<void*>(a.set));
}

TEST_F(RegistrationTest, ChainsRunInLoadOrder) {
    RunRegistrationChains();
    // Whatever the groups register, ids appear group by group in the fixed order.
    const u32 order[] = {0x00, 0x03, 0x04, 0x06, 0x09, 0x0B, 0x0E, 0x13};
    // Moves only forward. If an item of group 03 came after one of group 04, the search would run
    // past the end to 8 and the assertion would fail. A group that registers nothing is simply
    // passed over.
    u32 position = 0;
    for (u32 i = 0; i < DialhubItemCount(); ++i) {
        HostedItem h = RegisteredAt(i);
        ItemDescriptor d = h.Describe();
        // The top byte of an id is its group: 0x0B06F025 belongs to group 0x0B.
        u32 group = d.id >> 24;
        while (position < 8 && order[position] != group) ++position;
        ASSERT_LT(position, 8u) << "item " << std::hex << d.id << " out of chain order";
    }
    EXPECT_EQ(DialhubItemCount(), 105u) << "the items the plug-in publishes on the default board";
    EXPECT_EQ(board().DebugLines().front(), "to initialize item 000600A0\r\n");
}

// The chains as the load runs them: their steps, the items each registers
// on the default board, and the private objects with the step each is built
// at. A private object's descriptor carries its id and nothing else.
TEST_F(RegistrationTest, ChainsHaveTheirStepsItemsAndPrivateObjects) {
    struct Private {
        u32 step, id;
    };
    struct Expect {
        const RegistrationChain* chain;
        // The two differ by the number of private steps: 27 - 3 = 24 for overclocking and 19 - 7 =
        // 12 for power.
        u32 steps, registered;
        // Whether the chain opens with a group header, an id whose low 24 bits are 0x0600A0.
        bool header;
        std::vector<Private> privates;
    };
    const Expect chains[] = {
        {&GENERAL_CHAIN, 6, 6, true, {}},
        {&OVERCLOCK_CHAIN, 27, 24, true, {{1, 0x0300FF37}, {2, 0x03FF0001}, {3, 0x03FF0020}}},
        {&FAN_CHAIN, 25, 25, true, {}},
        {&MONITOR_CHAIN, 20, 20, true, {}},
        {&AUTO_OC_CHAIN, 3, 3, false, {}},
        {&POWER_CHAIN, 19, 12, true,
         {{5, 0x0B00FF30}, {6, 0x0B00FF31}, {7, 0x0B00FF32}, {8, 0x0B00FF33}, {9, 0x0B00FF34}, {10, 0x0B00FF35},
          {11, 0x0B00FF36}}},
        {&VRM_CHAIN, 13, 13, true, {}},
        {&LIGHTING_CHAIN, 2, 2, false, {}},
    };
    for (const Expect& e : chains) {
        const RegistrationChain& chain = *e.chain;
        // Must come before the next line, which reads the first step.
        ASSERT_GT(chain.count, 0u);
        const u32 group = chain.steps[0].descriptor.id >> 24;
        SCOPED_TRACE(testing::Message() << "group " << std::hex << group);
        EXPECT_EQ(chain.count, e.steps);
        std::vector<std::pair<u32, u32>> privates;
        u32 step = 0;
        // The step number advances in the loop header, so it stays right when the continue below
        // skips an ordinary step.
        for (const RegistrationStep* s = chain.First(); s; s = chain.Next(s), ++step) {
            EXPECT_EQ(s->descriptor.id >> 24, group) << "step " << step;
            if (s->kind != STEP_PRIVATE) continue;
            privates.push_back({step, s->descriptor.id});
            const ItemDescriptor& d = s->descriptor;
            EXPECT_TRUE(!d.name && !d.flags && !d.defaultValue && !d.minimum && !d.step && !d.count && !d.options &&
                        !d.lowLimit && !d.highLimit)
                << "private step " << step << " has more than its id";
        }
        std::vector<std::pair<u32, u32>> want;
        for (Private p : e.privates) want.push_back({p.step, p.id});
        // Compares positions as well as ids, so moving a private object to another step fails even
        // if the set of ids is unchanged.
        EXPECT_EQ(privates, want);
        EXPECT_EQ(chain.steps[0].kind, STEP_ITEM);
        // Checks both directions: a chain marked as having no header fails if it starts with one.
        EXPECT_EQ(chain.steps[0].descriptor.id == (group << 24 | 0x0600A0), e.header);

        // The chains register into the same host list one after another, so each is measured by
        // the growth of the count. The old count is also the index of the chain's first new item.
        const u32 before = DialhubItemCount();
        RunChain(chain);
        EXPECT_EQ(DialhubItemCount() - before, e.registered);
        if (e.header) {
            EXPECT_EQ(RegisteredAt(before).Describe().id, group << 24 | 0x0600A0);
        }
    }
    // The sum of the table's registered column: 6 + 24 + 25 + 20 + 3 + 12 + 13 + 2.
    EXPECT_EQ(DialhubItemCount(), 105u);
}

// What the registered descriptors say about themselves, over the whole load:
// only the five flag bits, the attached block on the five items numbered
// 0xF0xx that exchange one, the kinds of value in use, the sensor flag on
// exactly the temperature, fan-speed and voltage readings of group 06, none
// internal, and the group headers and the items of group 00 hidden.
TEST_F(RegistrationTest, RegisteredDescriptorsKeepTheIdAndFlagRules) {
    RunRegistrationChains();
    ASSERT_EQ(DialhubItemCount(), 105u);
    const std::set<u32> blockItems = {0x040DF000, 0x0908F000, 0x0906F001, 0x0906F002, 0x0B06F025};
    const std::set<u32> kinds = {0x01, 0x02, 0x03, 0x04, 0x06, 0x07, 0x08, 0x0B, 0x0D, 0x0E};
    const u32 flagBits = ITEM_HIDDEN | ITEM_SENSOR | ITEM_SETTING | ITEM_INTERNAL | ITEM_TOKEN_BLOCK;
    // Collects the ids that carry the block flag. The check in the loop covers just their
    // numbering; the comparison after the loop also finds a listed item that lost its flag.
    std::set<u32> withBlock;
    for (u32 i = 0; i < DialhubItemCount(); ++i) {
        const ItemDescriptor d = RegisteredAt(i).Describe();
        SCOPED_TRACE(testing::Message() << "item " << std::hex << d.id);
        const u32 group = d.id >> 24;
        EXPECT_EQ(d.flags & ~flagBits, 0u);
        EXPECT_EQ(d.flags & ITEM_INTERNAL, 0u);
        EXPECT_EQ(kinds.count(KindOf(d.id)), 1u);
        if (d.flags & ITEM_TOKEN_BLOCK) {
            withBlock.insert(d.id);
            EXPECT_EQ(d.id & 0xFF00, 0xF000u);
        }
        // An equality of two conditions, so it fails both for a sensor reading without the flag
        // and for the flag on an item that is not one.
        EXPECT_EQ((d.flags & ITEM_SENSOR) != 0, group == 0x06 && FindItemKind(d.id) != nullptr);
        // Masks off the group byte, so one test recognizes the header of any group.
        if ((d.id & 0x00FFFFFF) == 0x0600A0 || group == 0x00) {
            EXPECT_NE(d.flags & ITEM_HIDDEN, 0u);
        }
    }
    EXPECT_EQ(withBlock, blockItems);
}

// A load after the reset is the first load again: the same accesses to the
// board in the same order (nothing remembered from the board before), the same
// trace, the objects at the same arena places, every item registered once.
TEST_F(RegistrationTest, ALoadAfterTheResetRepeatsTheFirstLoad) {
    // Turns each logged access into text of kind, address and value, so two loads compare as plain
    // lists, order included. Logging is on only while the chains run.
    auto load = [this] {
        board().SetCallLog(true);
        RunRegistrationChains();
        board().SetCallLog(false);
        std::vector<std::string> accesses;
        for (auto& c : board().CallLog())
            accesses.push_back(c.kind + " " + std::to_string(c.address) + " " + std::to_string(c.value));
        return accesses;
    };
    const std::vector<std::string> first = load();
    // A copy, because Boot below starts the board again and the first trace is needed afterwards.
    const std::vector<std::string> firstTrace = board().DebugLines();
    ASSERT_EQ(DialhubItemCount(), 105u);
    // Kept from the first load rather than written as a number; what matters is that the second
    // load binds the same count.
    const u32 bound = BoundItemCount();
    // Used only as an address to compare; it is not dereferenced after the reset.
    Item* firstObject = BoundItem(0);

    Boot(vboard::LoadProfile("default"));
    // Both counts must be back at zero before the second load, or its items would be added to the
    // old ones.
    EXPECT_EQ(BoundItemCount(), 0u);
    EXPECT_EQ(DialhubItemCount(), 0u);
    EXPECT_EQ(load(), first);
    EXPECT_EQ(board().DebugLines(), firstTrace);
    EXPECT_EQ(DialhubItemCount(), 105u);
    EXPECT_EQ(BoundItemCount(), bound);
    // The same address shows that the arena started again from the same place.
    EXPECT_EQ(BoundItem(0), firstObject);
}

}  // namespace
