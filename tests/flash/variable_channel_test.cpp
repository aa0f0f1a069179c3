// The variable channel: its buffers, the request records and the status the
// library makes of the firmware's answer.
#include <cstring>

#include "flash_fixture.h"
#include "flashpilot/smi_channel.h"
#include "common/acpi_fetch.h"

using namespace flashpilot;
using vboard::u8;

namespace {

// The same GUID as SETUP_VARIABLE_GUID, in text form. Tests seed and inspect the board's store
// under this text and call the library with the constant, so if the two differed, a seeded
// variable would be answered with VAR_NOT_FOUND.
const char* SETUP = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9";

class VariableChannelTest : public FlashTest {};

TEST_F(VariableChannelTest, WithoutMailboxTheLibraryAllocatesEveryBuffer) {
    // Leaving these two names out of the ACPI tables hides the mailbox, which forces the open onto
    // its own buffers.
    BootWith({{"acpi", {{"omitNames", {"ASFH", "ANVM"}}}}});
    board().SetCallLog(true);
    ASSERT_TRUE(OpenVariableChannel());
    // The comparison is ordered: the table buffer of 4096 bytes is allocated first, then the four
    // channel buffers.
    EXPECT_EQ(AllocationSizes(), (std::vector<vboard::u32>{4096, 128, 128, 512, 0x20000}));
    EXPECT_TRUE(OpenVariableChannel()) << "a second open does nothing";
    // The call log keeps growing from the first open, so a count still at five shows that the
    // second open allocated nothing.
    EXPECT_EQ(AllocationSizes().size(), 5u);
    CloseVariableChannel();
    // Everything the open made is released: four buffers, the table buffer.
    EXPECT_EQ(Calls("free").size(), 5u);
    // Table mappings are counted apart from the allocations; each one has to be undone by the time
    // the channel is closed.
    EXPECT_EQ(Calls("map").size(), Calls("unmap").size());
}

TEST_F(VariableChannelTest, PublishedMailboxIsUsedWithoutAllocations) {
    // Without tables there is no mailbox to find, and the size check below would see the library's
    // own buffers as well.
    if (!board().FindDevice("acpi")) GTEST_SKIP() << "this board publishes no ACPI tables";
    board().SetCallLog(true);
    ASSERT_TRUE(OpenVariableChannel());
    EXPECT_EQ(AllocationSizes(), (std::vector<vboard::u32>{4096})) << "only the table buffer";
    SetVariable("Probe", SETUP, {1, 2, 3});
    u8 data[3] = {};
    u32 size = 3;
    EXPECT_EQ(VariableGet(u"Probe", &SETUP_VARIABLE_GUID, nullptr, &size, data), VAR_SUCCESS);
    // An assertion that ends the test, because back() on an empty list is undefined.
    ASSERT_FALSE(Smis(0xEF).empty());
    EXPECT_EQ(Smis(0xEF).back().regs.word[4], 0x7F060000u) << "the firmware's own request record";
    CloseVariableChannel();
    EXPECT_EQ(Calls("map").size(), Calls("unmap").size());
}

// A virtual machine's tables: the FADT's 32-bit DSDT field is 0 and only
// X_DSDT names the DSDT; the RSDP names no RSDT. The mailbox is found through
// X_DSDT wherever the FADT can be fetched (the firmware-table service, or the
// x64 build's XSDT walk); the ia32 walk finds no root table and falls back to
// its own buffers. Page 0 is never mapped as a table.
TEST_F(VariableChannelTest, ReducedTablesNameTheMailboxThroughXDsdt) {
    // Each pass boots a fresh board from the same profile and differs only in whether the
    // firmware-table service is offered.
    for (bool service : {true, false}) {
        SCOPED_TRACE(service ? "firmware-table service" : "physical walk");
        nlohmann::json profile = vboard::LoadProfile("vm-reduced-acpi");
        profile["os"]["getSystemFirmwareTable"] = service;
        Boot(profile);
        // Called after every boot so that a root table address found on an earlier board cannot
        // decide this pass.
        ForgetAcpiRootTable();
        board().SetCallLog(true);
        ASSERT_TRUE(OpenVariableChannel());
        // The width of PhysAddr tells the builds apart. With the service off, a 64-bit build still
        // expects 1 allocation, while a 32-bit build expects 5: the table buffer and four buffers
        // of its own.
        const bool reachable = service || sizeof(PhysAddr) == 8;
        EXPECT_EQ(AllocationSizes().size(), reachable ? 1u : 5u) << "the table buffer (and own buffers)";
        SetVariable("Probe", SETUP, {1, 2, 3});
        u8 data[3] = {};
        u32 size = 3;
        EXPECT_EQ(VariableGet(u"Probe", &SETUP_VARIABLE_GUID, nullptr, &size, data), VAR_SUCCESS);
        CloseVariableChannel();
        // Checked after the close, so the mappings of the open, the read and the close are all
        // covered. An address below 0x1000 would mean that a zero table pointer had been followed.
        for (auto& m : Calls("map")) EXPECT_GE(m.address, 0x1000u) << "page 0 mapped for " << m.size << " bytes";
    }
}

TEST_F(VariableChannelTest, GetCopiesDataAndAttributes) {
    SetVariable("Setup", SETUP, std::vector<u8>(339, 0x11), 3);
    ASSERT_TRUE(OpenVariableChannel());
    // The buffer is larger than the variable and filled with another value, so the end of the copy
    // is visible: index 338 is the last byte written and 339 the first left alone.
    std::vector<u8> data(400, 0xEE);
    u32 size = 400, attributes = 0;
    EXPECT_EQ(VariableGet(u"Setup", &SETUP_VARIABLE_GUID, &attributes, &size, data.data()), VAR_SUCCESS);
    EXPECT_EQ(size, 339u);
    EXPECT_EQ(attributes, 3u);
    EXPECT_EQ(data[0], 0x11);
    EXPECT_EQ(data[338], 0x11);
    EXPECT_EQ(data[339], 0xEE) << "only the answered size is copied";
    // The request went out as get (sub-function 1) with the variable command.
    auto smis = Smis(0xEF);
    // One read costs exactly one SMI; neither seeding the store nor opening the channel adds one.
    ASSERT_EQ(smis.size(), 1u);
    EXPECT_NE(smis[0].regs.word[4], 0u);
}

TEST_F(VariableChannelTest, TooSmallBufferAnswersNeededSizeAndLeavesBufferAlone) {
    SetVariable("Setup", SETUP, std::vector<u8>(339, 0x11));
    ASSERT_TRUE(OpenVariableChannel());
    u8 data[16];
    std::memset(data, 0xA5, sizeof data);
    // The size goes in as the room available, 16, and comes back as the room needed, 339, so a
    // caller can allocate that much and ask again.
    u32 size = sizeof data;
    EXPECT_EQ(VariableGet(u"Setup", &SETUP_VARIABLE_GUID, nullptr, &size, data), VAR_BUFFER_TOO_SMALL);
    // Pins the number itself: the top bit of a 64-bit status marks an error and the low part is 5,
    // as in 64-bit UEFI. The status must therefore stay 64 bits wide in 32-bit builds too.
    EXPECT_EQ(VAR_BUFFER_TOO_SMALL, 0x8000000000000005ull);
    EXPECT_EQ(size, 339u);
    for (u8 b : data) ASSERT_EQ(b, 0xA5);
}

TEST_F(VariableChannelTest, LongNameIsCutTo255Units) {
    ASSERT_TRUE(OpenVariableChannel());
    std::u16string name(300, u'N');
    u32 size = 4;
    u8 data[4];
    // Not found, rather than an invalid parameter, shows that an overlong name is shortened and
    // still sent.
    EXPECT_EQ(VariableGet(name.c_str(), &SETUP_VARIABLE_GUID, nullptr, &size, data), VAR_NOT_FOUND);
    ASSERT_EQ(Services().VariableCalls().size(), 1u);
    EXPECT_EQ(Services().VariableCalls()[0].name, std::string(255, 'N'));
}

TEST_F(VariableChannelTest, SetSendsWholeSizeButCopiesAtMost0x1A000Bytes) {
    ASSERT_TRUE(OpenVariableChannel());
    // 0x1000 bytes more than the copy limit, yet still below the 0x20000 bytes of the largest
    // buffer.
    std::vector<u8> data(0x1B000, 0x5C);
    EXPECT_EQ(VariableSet(u"Big", &SETUP_VARIABLE_GUID, 7, u32(data.size()), data.data()), VAR_SUCCESS);
    const vboard::Variable* v = FindVariable("Big", SETUP);
    ASSERT_NE(v, nullptr);
    // Ends the test on a wrong size, since the checks below index up to 0x1A000.
    ASSERT_EQ(v->data.size(), 0x1B000u) << "the descriptor carries the caller's size";
    EXPECT_EQ(v->data[0x19FFF], 0x5C);
    // The firmware stores the full 0x1B000 bytes, so the tail comes from the channel's buffer and
    // reads 0 only because that part of the buffer held zeros.
    EXPECT_EQ(v->data[0x1A000], 0x00) << "bytes past 0x1A000 were never copied";
    EXPECT_EQ(v->attributes, 7u);
}

TEST_F(VariableChannelTest, StatusMapping) {
    SetVariable("Setup", SETUP, std::vector<u8>(8, 1));
    // A null fault means a healthy board. The value is JSON because a fault can be switched on for
    // every variable with true or for a single one by its name.
    struct Case {
        const char* fault;
        nlohmann::json value;
        const char16_t* name;
        VarStatus expected;
    } cases[] = {
        {nullptr, nullptr, u"Setup", VAR_SUCCESS},
        {nullptr, nullptr, u"Missing", VAR_NOT_FOUND},
        {"variables.unreadable", true, u"Setup", VAR_DEVICE_ERROR},
        {"variables.unreadable", "Setup", u"Setup", VAR_DEVICE_ERROR},
        {"variables.unreadable", "Other", u"Setup", VAR_SUCCESS},
        {"variables.unavailable", true, u"Setup", VAR_NOT_TAKEN},
    };
    ASSERT_TRUE(OpenVariableChannel());
    for (const Case& c : cases) {
        // Faults stay set on the board until replaced, so each case starts from an empty set.
        board().MutableFaults() = nlohmann::json::object();
        if (c.fault) board().MutableFaults()[c.fault] = c.value;
        u8 data[8];
        u32 size = sizeof data;
        EXPECT_EQ(VariableGet(c.name, &SETUP_VARIABLE_GUID, nullptr, &size, data), c.expected)
            << (c.fault ? c.fault : "no fault");
    }
    // Every error byte of the firmware, and one it has no meaning for; a failed
    // set leaves the stored variable as it was.
    const std::vector<u8> stored = Store().Find(vboard::Guid::Parse(SETUP), u"Setup")->data;
    // The byte cannot simply be stripped of its top bit: 0x85 keeps UEFI's number 5, but 0x86
    // becomes "unsupported", which UEFI numbers 3. A byte outside the known ones, here 0x99, ends
    // as VAR_ABORTED.
    const std::pair<u32, VarStatus> errors[] = {{0x82, VAR_INVALID_PARAMETER}, {0x85, VAR_BUFFER_TOO_SMALL},
                                                {0x86, VAR_UNSUPPORTED},       {0x87, VAR_DEVICE_ERROR},
                                                {0x8E, VAR_NOT_FOUND},         {0x99, VAR_ABORTED}};
    for (const auto& [error, expected] : errors) {
        // Assigning the whole object replaces the previous error, and the new one applies to both
        // the get and the set below.
        board().MutableFaults() = {{"variables.error", error}};
        // Differs from the stored bytes, which are all 1, so a set that wrote despite its error
        // would show in the comparison with the stored copy.
        u8 data[8] = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5};
        u32 size = sizeof data;
        EXPECT_EQ(VariableGet(u"Setup", &SETUP_VARIABLE_GUID, nullptr, &size, data), expected) << std::hex << error;
        EXPECT_EQ(VariableSet(u"Setup", &SETUP_VARIABLE_GUID, 7, sizeof data, data), expected) << std::hex << error;
        EXPECT_EQ(Store().Find(vboard::Guid::Parse(SETUP), u"Setup")->data, stored) << std::hex << error;
    }
    // Missing arguments are refused before anything is sent.
    board().MutableFaults() = nlohmann::json::object();
    // Drops the requests of the cases above, so the final check sees only what the four refused
    // calls sent.
    board().ClearSmiLog();
    u32 size = 4;
    u8 data[4];
    EXPECT_EQ(VariableGet(nullptr, &SETUP_VARIABLE_GUID, nullptr, &size, data), VAR_INVALID_PARAMETER);
    EXPECT_EQ(VariableGet(u"Setup", nullptr, nullptr, &size, data), VAR_INVALID_PARAMETER);
    // The missing argument here is the size. A null attributes pointer is allowed, as the
    // successful reads above show.
    EXPECT_EQ(VariableGet(u"Setup", &SETUP_VARIABLE_GUID, nullptr, nullptr, data), VAR_INVALID_PARAMETER);
    EXPECT_EQ(VariableSet(u"Setup", &SETUP_VARIABLE_GUID, 7, 4, nullptr), VAR_INVALID_PARAMETER);
    EXPECT_TRUE(Smis(0xEF).empty());
}

TEST_F(VariableChannelTest, OpenFailsWhenABufferCannotBeHad) {
    BootWith({{"acpi", {{"omitNames", {"ASFH", "ANVM"}}}}});
    // Only the largest buffer fails, and it is the last one requested, so the open has to give up
    // after four allocations have succeeded.
    board().MutableFaults()["memory.allocFailsSize"] = 0x20000u;
    EXPECT_FALSE(OpenVariableChannel());
    EXPECT_FALSE(VariableChannelOpen());
    u32 size = 4;
    u8 data[4];
    // With no open channel a call gets the same status as when the firmware's variable service is
    // unavailable.
    EXPECT_EQ(VariableGet(u"Setup", &SETUP_VARIABLE_GUID, nullptr, &size, data), VAR_NOT_TAKEN);
}

}  // namespace
