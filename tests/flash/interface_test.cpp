// What the update host sees: the exported configuration block (read through
// the shared library's dynamic symbol table), the query functions, and the
// caller, argument and buffer rules that need no capsule.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstring>
#include <filesystem>

#include "flash_fixture.h"
#include "flashpilot/flash_access.h"
#include "flashpilot/interface.h"
#include "flashpilot/smi_channel.h"

using vboard::u8;

namespace {

const char* SETUP = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9";

// The shipped library of this build, in dist/ next to the sources.
std::string LibraryPath() {
    // Three parent steps strip the file name, then flash, then tests, which leaves the directory
    // that holds dist/. A relative __FILE__ gives a relative path, which then resolves against the
    // working directory of the test run.
    std::filesystem::path root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    std::string bits = sizeof(void*) == 8 ? "64" : "32";
    std::string dist = sizeof(void*) == 8 ? "linux-x64" : "linux-x86";
#if defined(__SANITIZE_ADDRESS__)
    // An instrumented test run has to load the library built the same way, so the directory gets a
    // suffix while the file name stays the same.
    dist += "-asan";
#endif
    return (root / "dist" / dist / ("libflashpilot" + bits + ".so")).string();
}

struct Symbol {
    void* address = nullptr;
    size_t size = 0;
    unsigned type = 0;
};

// dlsym yields only an address. The size and type come from the symbol table entry that dladdr1
// hands back for that address. A name that is not exported returns a Symbol with a null address.
// If no entry is found, size and type stay 0, which matches none of the widths or types expected
// below.
Symbol Lookup(void* library, const char* name) {
    Symbol s;
    s.address = dlsym(library, name);
    if (!s.address) return s;
    Dl_info info;
    void* entry = nullptr;
    if (dladdr1(s.address, &info, &entry, RTLD_DL_SYMENT) && entry) {
        const auto* sym = static_cast<const ElfW(Sym)*>(entry);
        s.size = sym->st_size;
        // The 32-bit macro serves both builds, since both ELF classes keep the type in the low
        // four bits of st_info.
        s.type = ELF32_ST_TYPE(sym->st_info);
    }
    return s;
}

TEST(ExportedInterface, ConfigurationVariablesHaveTheirNamesWidthsAndValues) {
    // RTLD_NOW resolves the library's references at load, so an unresolved one fails here with the
    // text of dlerror() instead of at a later call. RTLD_LOCAL keeps its names out of the lookup
    // of libraries loaded afterwards.
    void* library = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    struct Text {
        const char* name;
        size_t width;
        const char* value;
    } texts[] = {
        {"UPDX_mb", 32, "TALON-Z9-MINI-PLAY-WIFI"},
        {"UPDX_customer", 8, "VORN"},
        {"UPDX_major_version", 4, "10"},
        {"UPDX_minor_version", 4, "67"},
        {"UPDX_date", 12, "06/19/2025"},
        {"UPDX_Model_String", 32, "TALON Z9 MINI PLAY WIFI"},
        {"UPDX_message", 128, ""},
    };
    for (const Text& t : texts) {
        Symbol s = Lookup(library, t.name);
        ASSERT_NE(s.address, nullptr) << t.name;
        EXPECT_EQ(s.type, unsigned(STT_OBJECT)) << t.name;
        EXPECT_EQ(s.size, t.width) << t.name;
        // The buffer starts as zeros and the value is copied without its terminator, so the
        // comparison over the full width checks the padding too: "VORN" in 8 bytes must be
        // followed by four NULs. A value in the table must not be longer than its width, or the
        // copy would run past the vector.
        std::vector<char> expected(t.width, '\0');
        std::memcpy(expected.data(), t.value, std::strlen(t.value));
        EXPECT_EQ(0, std::memcmp(s.address, expected.data(), t.width)) << t.name << " is NUL-padded";
    }
    struct Word {
        const char* name;
        u32 value;
    } words[] = {
        {"UPDX_hardware_compatible_version", 8}, {"UPDX_flash_size", 0x2000000}, {"UPDX_caller_id", 0xFFFFFFFF},
        {"UPDX_systemflag", 6}, {"UPDX_pmbase", 0x800}, {"UPDX_A_S5_Pkg", 5}, {"UPDX_logo", 1},
        {"UPDX_product", 0}, {"UPDX_boot_block_version", 0}, {"UPDX_block_count", 0},
        {"UPDX_pe_major", 0}, {"UPDX_pe_minor", 0},
    };
    for (const Word& w : words) {
        Symbol s = Lookup(library, w.name);
        ASSERT_NE(s.address, nullptr) << w.name;
        EXPECT_EQ(s.type, unsigned(STT_OBJECT)) << w.name;
        EXPECT_EQ(s.size, 4u) << w.name;
        EXPECT_EQ(*static_cast<const u32*>(s.address), w.value) << w.name;
    }
    for (const char* fn : {"UPDX_update_bios_firmware", "UPDX_check_bios_image", "UPDX_get_bios_image",
                           "UPDX_check_bios_sw_version", "UPDX_platform_specific_update_pre_check",
                           "UPDX_tool_support"}) {
        Symbol s = Lookup(library, fn);
        ASSERT_NE(s.address, nullptr) << fn;
        EXPECT_EQ(s.type, unsigned(STT_FUNC)) << fn;
    }
    // Nothing of the library's inside is visible.
    EXPECT_EQ(dlsym(library, "_ZN10flashpilot10gCallStateE"), nullptr);
    // A name that does not exist also gives null, so these mangled names must follow any rename in
    // the library for the checks to keep their meaning.
    EXPECT_EQ(dlsym(library, "_ZN10flashpilot6gStateE"), nullptr);
    EXPECT_EQ(dlsym(library, "_ZN10flashpilot17ResetLibraryStateEv"), nullptr);
    dlclose(library);
}

class InterfaceTest : public FlashTest {};

TEST_F(InterfaceTest, QueriesAnswerTheirFixedValues) {
    EXPECT_EQ(UPDX_check_bios_sw_version(), 4u);
    struct Case {
        uintptr_t c, d;
        u32 expected;
    } cases[] = {{0, 0, UPDX_E_DRIVER}, {1, 0, UPDX_E_DRIVER}, {0, 1, UPDX_E_DRIVER}, {1, 1, UPDX_E_UNSUPPORTED}};
    // The first two arguments stay at 7 and 9 throughout. Only with both c and d nonzero does the
    // answer change from UPDX_E_DRIVER to UPDX_E_UNSUPPORTED.
    for (const Case& c : cases)
        EXPECT_EQ(UPDX_tool_support(7, 9, c.c, c.d), c.expected) << c.c << "," << c.d;
    // The cases above compare against the constants by name and would follow a changed definition,
    // so the numbers the host receives are pinned here.
    EXPECT_EQ(UPDX_E_DRIVER, 0x80000020u);
    EXPECT_EQ(UPDX_E_UNSUPPORTED, 0x80000022u);
}

// Bit 0 of the output is set only when byte 220 was read and is zero: 0x13 is 0x12 with that bit
// added. A missing or short variable gives 0x12, the same as a set byte. Kind 2 answers 0xFFFFFFFF
// but still writes 0 to the output.
TEST_F(InterfaceTest, PreCheckReadsSetupByte220) {
    struct Case {
        const char* label;
        int setupSize;     // -1: no such variable
        u8 byte220;
        u32 kind;
        u32 result;
        u32 bits;
    } cases[] = {
        {"kind 2", 339, 0, 2, 0xFFFFFFFF, 0},
        {"byte 220 clear", 339, 0, 3, 0, 0x13},
        {"byte 220 set", 339, 1, 3, 0, 0x12},
        {"Setup too short for byte 220", 200, 0, 3, 0, 0x12},
        {"no Setup", -1, 0, 3, 0, 0x12},
    };
    for (const Case& c : cases) {
        // Removes the variable of the previous case, so that the case with size -1 really runs
        // without one.
        Store().Erase(vboard::Guid::Parse(SETUP), u"Setup");
        if (c.setupSize >= 0) {
            std::vector<u8> setup(size_t(c.setupSize), 0x00);
            // The 200-byte case has no index 220, and writing it would go past the end of the
            // vector.
            if (c.setupSize > 220) setup[220] = c.byte220;
            SetVariable("Setup", SETUP, setup);
        }
        // A start value that no case expects shows that the call writes the output itself, even
        // where the result is 0.
        u32 bits = 0xDEAD;
        EXPECT_EQ(UPDX_platform_specific_update_pre_check(c.kind, &bits), c.result) << c.label;
        EXPECT_EQ(bits, c.bits) << c.label;
        EXPECT_FALSE(flashpilot::VariableChannelOpen()) << "the channel is closed again";
    }
    // Kind 3 succeeds in the cases above, so it is the null output pointer that is refused here.
    EXPECT_EQ(UPDX_platform_specific_update_pre_check(3, nullptr), 0xFFFFFFFFu);
}

TEST_F(InterfaceTest, UnreadableSetupLeavesBitZeroClear) {
    SetVariable("Setup", SETUP, std::vector<u8>(339, 0));
    // The variable exists with byte 220 clear, which would give 0x13 if it could be read. The
    // expected 0x12 therefore comes from the failed read.
    board().MutableFaults()["variables.unreadable"] = "Setup";
    u32 bits = 0;
    EXPECT_EQ(UPDX_platform_specific_update_pre_check(3, &bits), 0u);
    EXPECT_EQ(bits, 0x12u);
}

TEST_F(InterfaceTest, ValidationRefusesCallersOutsideItsSet) {
    for (u32 caller : {0x0201u, 0x0000u, 0x0400u, 0x2100u, 0x0301u}) {
        UPDX_caller_id = caller;
        // Nonzero on purpose: a refused validation still resets the block counter, but leaves the
        // message alone and raises no SMI.
        UPDX_block_count = 77;
        std::strcpy(UPDX_message, "before");
        board().ClearSmiLog();
        std::vector<u8> capsule(16);
        EXPECT_EQ(UPDX_check_bios_image(capsule.data(), 0, 0), UPDX_E_UNSUPPORTED) << std::hex << caller;
        EXPECT_EQ(UPDX_block_count, 0u);
        EXPECT_STREQ(UPDX_message, "before");
        EXPECT_TRUE(board().SmiLog().empty());
    }
}

TEST_F(InterfaceTest, NullCapsuleIsRefused) {
    // The caller has to be one that validation accepts. Otherwise the caller rule would answer
    // first with UPDX_E_UNSUPPORTED and the null pointer would not be tested.
    UPDX_caller_id = 0x0102;
    EXPECT_EQ(UPDX_update_bios_firmware(nullptr, 0, 0), UPDX_E_CAPSULE_FORMAT);
    EXPECT_EQ(UPDX_check_bios_image(nullptr, 0, 0), UPDX_E_CAPSULE_FORMAT);
}

TEST_F(InterfaceTest, GetBiosImageNeedsAWholeFlashSizedBuffer) {
    std::vector<u8> buffer(0x2000000 + 16, 0xA5);
    // One byte less than the flash size of 0x2000000. The refusal goes by this stated length,
    // since the buffer behind it is large enough, and leaves the length unchanged.
    u32 length = 0x1FFFFFF;
    std::strcpy(UPDX_message, "before");
    EXPECT_EQ(UPDX_get_bios_image(buffer.data(), &length), UPDX_E_BUFFER_SMALL);
    EXPECT_EQ(length, 0x1FFFFFFu);
    EXPECT_STREQ(UPDX_message, "Incorrect bios size in DMI.");
    EXPECT_EQ(UPDX_get_bios_image(buffer.data(), nullptr), UPDX_E_BUFFER_SMALL);
    // Now the length is sufficient, so the null buffer alone causes the refusal.
    length = 0x2000000;
    EXPECT_EQ(UPDX_get_bios_image(nullptr, &length), UPDX_E_BUFFER_SMALL);
    EXPECT_EQ(buffer[0], 0xA5);
}

TEST_F(InterfaceTest, GetBiosImageReadsTheWholeFlashOnX64Only) {
    std::vector<u8> buffer(0x2000010, 0xA5);
    u32 length = u32(buffer.size());
    u32 result = UPDX_get_bios_image(buffer.data(), &length);
    if (sizeof(void*) == 8) {
        ASSERT_EQ(result, UPDX_OK);
        EXPECT_EQ(length, 0x2000000u);
        EXPECT_EQ(0, std::memcmp(buffer.data(), Flash().Data(), 0x2000000));
        EXPECT_EQ(buffer[0x2000000], 0xA5);
        EXPECT_STREQ(UPDX_message, "Image read successfully completed.");
        EXPECT_FALSE(flashpilot::FlashAccessOpen());
    } else {
        // The ia32 view covers only the upper 16 MB: nothing is read.
        EXPECT_EQ(result, UPDX_E_DRIVER);
        EXPECT_EQ(length, 0x2000010u);
        for (size_t i = 0; i < buffer.size(); i += 0x10000) ASSERT_EQ(buffer[i], 0xA5);
        EXPECT_STREQ(UPDX_message, "Driver shell error.");
    }
}

TEST_F(InterfaceTest, GetBiosImageChecksTheBoardTag) {
    BootWith({{"flash", {{"image", {{"tag", "K7291"}, {"useOvmf", false}}}}}});
    std::vector<u8> buffer(0x2000000, 0xA5);
    u32 length = 0x2000000;
    EXPECT_EQ(UPDX_get_bios_image(buffer.data(), &length), UPDX_E_BOARD_TAG);
    // The text is the same as for a buffer that is too small, so only the result code tells the
    // two refusals apart.
    EXPECT_STREQ(UPDX_message, "Incorrect bios size in DMI.");
    // An erased chip has no header to take a tag from, so the missing header is reported instead.
    // The length is reused from the first call, which must have left it large enough to get past
    // the size check.
    BootWith({{"flash", {{"erased", true}}}});
    EXPECT_EQ(UPDX_get_bios_image(buffer.data(), &length), UPDX_E_NO_ROM_HEADER);
    EXPECT_EQ(buffer[0], 0xA5);
}

}  // namespace
