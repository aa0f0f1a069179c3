// CMOS-field and variable-field items over the board's CMOS and variable store.
#include <cstring>

#include "core/field_items.h"
#include "devices/cmos.h"
#include "firmware/exchange_services.h"
#include "firmware/firmware_map.h"
#include "nvram/variable_store.h"
#include "support/board_fixture.h"

using namespace tweaklink;

namespace {

// The fields under test are built here, under an id no item has.
constexpr u32 NOT_AN_ITEM_FIELD = 0x03FF00F0;

// Tests vary only two members: the minimum, from which the OC settings item takes its rangeBase,
// and the default, which decides whether get adds STS_AT_DEFAULT.
ItemDescriptor Descriptor(u32 minimum = 0, i32 defaultValue = 0) {
    ItemDescriptor d;
    d.id = NOT_AN_ITEM_FIELD;
    d.flags = ITEM_SETTING;
    d.minimum = minimum;
    d.defaultValue = defaultValue;
    return d;
}

class FieldItemsTest : public BoardTest {
protected:
    vboard::Cmos& cmos() { return *vboard::CmosOf(board()); }
    vboard::VariableStore& store() { return *vboard::VariablesOf(board()); }
    // Keeps the port reads and writes of the call log in the order they happened and drops every
    // other kind of record. The port is printed in decimal, so a write to 0x70 appears as "out
    // 112".
    std::vector<std::pair<std::string, u32>> PortTraffic() {
        std::vector<std::pair<std::string, u32>> out;
        for (auto& c : board().CallLog())
            if (c.kind == "in" || c.kind == "out")
                out.push_back({c.kind + " " + std::to_string(c.address), u32(c.value)});
        return out;
    }
};

TEST_F(FieldItemsTest, CmosIndexChoosesTheBank) {
    struct Case {
        u8 index;
        u16 indexPort, dataPort;
    };
    // An index below 0x80 goes through ports 0x70 and 0x71, one with bit 7 set through 0x72 and
    // 0x73. The index port receives the index whole: 0x85 is sent as 0x85, not as 0x05.
    for (Case c : {Case{0x47, 0x70, 0x71}, Case{0x85, 0x72, 0x73}}) {
        SCOPED_TRACE(c.index);
        cmos().SetByte(c.index, 0x5C);
        // 0x47 pairs with 0xC7 and 0x85 with 0x05, so an item that picked the wrong bank would
        // return 0x11 instead of 0x5C.
        cmos().SetByte(c.index ^ 0x80, 0x11);   // the byte of the other bank
        board().ClearCallLog();
        board().SetCallLog(true);
        CmosFieldItem item(Descriptor(), c.index, 0, 0xFF);
        i32 value = -1;
        item.readRaw(&value);
        EXPECT_EQ(value, 0x5C);
        using P = std::pair<std::string, u32>;
        EXPECT_EQ(PortTraffic(), (std::vector<P>{{"out " + std::to_string(c.indexPort), c.index},
                                                 {"in " + std::to_string(c.dataPort), 0x5C}}));
    }
}

TEST_F(FieldItemsTest, CmosWriteChangesOnlyTheField) {
    cmos().SetByte(0x50, 0xC3);
    CmosFieldItem item(Descriptor(), 0x50, 4, 0x03);
    i32 value = -1;
    item.readRaw(&value);
    EXPECT_EQ(value, 0);   // bits 5-4 of 0xC3
    board().SetCallLog(true);
    item.writeRaw(0x06);   // only the low two bits count
    // 0x06 masked with 0x03 gives 2, and shifted left by 4 gives 0x20. Bits 5-4 of 0xC3 are clear,
    // so the new byte is 0xC3 | 0x20 = 0xE3, with bits 7-6 and 3-0 unchanged.
    EXPECT_EQ(cmos().Byte(0x50), 0xE3);
    using P = std::pair<std::string, u32>;
    // The old byte is read before the write so that its other bits can be merged in, and one index
    // write serves both data accesses. The log was off during readRaw, so this is the traffic of
    // writeRaw alone.
    EXPECT_EQ(PortTraffic(), (std::vector<P>{{"out 112", 0x50}, {"in 113", 0xC3}, {"out 113", 0xE3}}));
}

TEST_F(FieldItemsTest, CachedCmosItemReadsOnceAndStoresOnlyWithStore) {
    cmos().SetByte(0x47, 0x12);
    CmosFieldItem item(Descriptor(0, 0x12), 0x47, 0, 0xFF);
    ItemRequest r = MakeRequest();
    item.get(&r);
    EXPECT_EQ(r.value, 0x12);
    EXPECT_EQ(r.status, STS_OK | STS_AT_DEFAULT);
    // Changing the byte behind the item's back shows which later calls reach the CMOS: a get that
    // read again would answer 0x34.
    cmos().SetByte(0x47, 0x34);
    r = MakeRequest();
    item.get(&r);
    EXPECT_EQ(r.value, 0x12);   // cached
    r = MakeRequest(0x56, ACTION_APPLY);
    item.set(&r);
    EXPECT_EQ(cmos().Byte(0x47), 0x34);
    r = MakeRequest(0x56, ACTION_STORE);
    item.set(&r);
    EXPECT_EQ(r.status, STS_OK);
    EXPECT_EQ(cmos().Byte(0x47), 0x56);
}

// The firmware answers the whole 32-bit word; the item keeps its width.
TEST_F(FieldItemsTest, VariableFieldKeepsOnlyItsWidth) {
    board().AddSmiHandler(0x90, [this](u8, const vboard::Registers&) {
        const u32 answer = 0xAABBCCDD;
        // The answer goes into the value word at offset 8 of the block, the same four bytes
        // whatever width was asked for, so the narrowing has to happen on the plug-in's side.
        board().WritePhys(vboard::fwmap::RAMB_REGION + 8, &answer, 4);
    });
    struct Case {
        u32 width;
        i32 expected;
    };
    for (Case c : {Case{1, 0xDD}, Case{2, 0xCCDD}, Case{4, static_cast<i32>(0xAABBCCDD)}}) {
        SCOPED_TRACE(c.width);
        AutoDetectVariableItem item(Descriptor(), c.width, 71);
        i32 value = 0;
        item.readRaw(&value);
        EXPECT_EQ(value, c.expected);
    }
}

TEST_F(FieldItemsTest, VariableItemsStoreTheirFieldInTheNamedVariable) {
    AeriSetupVariableItem aeri(Descriptor(), 2, 100);
    AutoDetectVariableItem autoDetect(Descriptor(), 1, 71);
    OcSettingsVariableItem oc(Descriptor(), 4, 1049);
    struct Case {
        VariableFieldItem* item;
        const char* guid;
        const char* name;
        u32 offset, width, stored;
    };
    // The same request value, 0x0155, goes to all three items. The one-byte field keeps only the
    // low byte, 0x55, while the wider fields keep it whole.
    const Case cases[] = {
        {&aeri, vboard::SETUP_GUID_TEXT, "VornAeriSetupData", 100, 2, 0x0155},
        {&autoDetect, vboard::SETUP_GUID_TEXT, "AutoDetectData", 71, 1, 0x55},
        {&oc, vboard::OC_SETTINGS_GUID_TEXT, "VARSTORE_OCMR_SETTINGS_NAME", 1049, 4, 0x0155},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ItemRequest r = MakeRequest(0x0155, ACTION_STORE);
        c.item->set(&r);
        EXPECT_EQ(r.status, STS_OK);
        u32 stored = 0;
        ASSERT_TRUE(store().ReadField(vboard::Guid::Parse(c.guid), vboard::ToUtf16(c.name), c.offset, c.width, stored));
        EXPECT_EQ(stored, c.stored);
    }
    // A new object reads the stored field back through the firmware.
    OcSettingsVariableItem again(Descriptor(), 4, 1049);
    ItemRequest r = MakeRequest();
    again.get(&r);
    EXPECT_EQ(r.value, 0x155);
}

// Its cache, seen from outside: -1 when nothing is kept.
class ProbedVariableItem : public AutoDetectVariableItem {
public:
    using AutoDetectVariableItem::AutoDetectVariableItem;
    i32 cached() const { return cachedValue; }
};

// Without the "RAMB" region nothing is written; without an SMI command port
// the block is written but the firmware never sees it. Either way the 0 in the
// block is no value of the firmware's: a get fails and keeps nothing (the next
// get asks again), a store fails and is not kept as if written.
TEST_F(FieldItemsTest, VariableExchangeThatNeverReachesTheFirmwareFails) {
    struct Board {
        const char* name;
        nlohmann::json overlay;
        bool blockWritten;
    };
    const Board boards[] = {{"no RAMB region", {{"acpi", {{"omitNames", {"RAMB"}}}}}, false},
                            {"no SMI command port", {{"acpi", {{"smiCmd", 0}}}}, true}};
    const vboard::Guid setup = vboard::Guid::Parse(vboard::SETUP_GUID_TEXT);
    for (const Board& b : boards) {
        for (u32 width : {1u, 4u}) {
            for (bool store_ : {false, true}) {
                SCOPED_TRACE(std::string(b.name) + (store_ ? ", set" : ", get") + ", width " + std::to_string(width));
                BootWith(b.overlay);
                ASSERT_TRUE(store().WriteField(setup, u"AutoDetectData", 71, width, 0x5A));
                board().SetCallLog(true);
                ProbedVariableItem item(Descriptor(0, 0), width, 71);   // a cached 0 would even be "at default"
                ItemRequest r = MakeRequest(0x33, store_ ? ACTION_STORE : 0);
                store_ ? item.set(&r) : item.get(&r);
                EXPECT_EQ(r.status, STS_FAILED);
                EXPECT_EQ(r.value, 0x33);   // as passed
                EXPECT_EQ(item.cached(), -1);
                if (!store_) {
                    r = MakeRequest(0x33);
                    item.get(&r);
                    EXPECT_EQ(r.status, STS_FAILED);
                }

                // The memory stream: the block goes into the region when there is
                // one, and each of the two gets reads it back.
                unsigned maps = 0;
                for (auto& c : Calls("map")) maps += c.address == vboard::fwmap::RAMB_REGION;
                EXPECT_EQ(maps, b.blockWritten ? (store_ ? 1u : 4u) : 0u);
                u32 head[4] = {};
                board().ReadPhys(vboard::fwmap::RAMB_REGION, head, sizeof head);
                EXPECT_EQ(head[1], b.blockWritten ? width : 0u);
                EXPECT_EQ(head[3], b.blockWritten ? (store_ ? 0x80000007u : 0x80000006u) : 0u);
                // The port stream: no SMI, and the firmware took no request.
                for (auto& c : board().CallLog()) EXPECT_NE(c.kind, "smi");
                for (auto& c : Calls("out")) EXPECT_NE(c.value, 0x90u) << "port " << c.address;
                EXPECT_TRUE(vboard::ExchangeOf(board())->FieldRequests().empty());
                u32 stored = 0;
                ASSERT_TRUE(store().ReadField(setup, u"AutoDetectData", 71, width, stored));
                EXPECT_EQ(stored, 0x5Au);
            }
        }
    }
}

TEST_F(FieldItemsTest, OcSettingsItemKeepsTheRangeBase) {
    OcSettingsVariableItem item(Descriptor(0xFE01ADB0), 4, 1049);
    // Only the low 24 bits of the minimum survive: 0xFE01ADB0 loses its top byte 0xFE.
    EXPECT_EQ(item.rangeBase, 0x01ADB0u);
}

}  // namespace
