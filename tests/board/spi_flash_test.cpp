// The SPI flash chip: its two memory views, NOR semantics, the command log and
// hooks, and its own file in the board state directory.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "devices/spi_flash.h"
#include "firmware/flash_services.h"
#include "seam/platform.h"
#include "support/board_fixture.h"

namespace fs = std::filesystem;
using vboard::SpiFlash;

namespace {

// The flash images in a state folder, and the one its state.json names.
std::vector<std::string> Images(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n.rfind("spi_flash", 0) == 0) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
}
std::string NamedImage(const fs::path& dir) {
    std::ifstream in(dir / "state.json");
    nlohmann::json state = nlohmann::json::parse(in);
    return state["devices"]["spi_flash"].value("image", "");
}

// Checks the flash chip by comparing its contents after direct erases and programs, after logged
// commands and through the memory mappings that show it. Flash looks the chip up on the current
// board at each call. Pattern fills a buffer with bytes that differ from their neighbours, so data
// shown at a wrong offset is noticed. The last test leaves the fixture aside and opens a state
// directory several times, saving in between, to see when the chip's file is written and when it
// is used.
class SpiFlashTest : public BoardTest {
protected:
    SpiFlash& Flash() { return *board().Get<SpiFlash>("spi_flash"); }
    std::vector<vboard::u8> Pattern(vboard::u8 seed, size_t n) {
        std::vector<vboard::u8> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = vboard::u8(seed + i * 7);
        return v;
    }
};

TEST_F(SpiFlashTest, ViewsShowTheirPartOfTheChip) {
    std::vector<vboard::u8> image(SpiFlash::SIZE, 0xFF);
    // The places that matter are the start of the chip, both sides of the middle at 0x1000000, and
    // the last 16 bytes. The seed is the offset shifted right by 20 bits: 0x00, 0x0F, 0x10 and
    // 0x1F. The third pattern overwrites the part of the second that crosses the middle.
    for (vboard::u32 at : {0u, 0xFFFFFCu, 0x1000000u, 0x1FFFFF0u}) {
        auto p = Pattern(vboard::u8(at >> 20), 16);
        std::copy(p.begin(), p.end(), image.begin() + at);
    }
    Flash().Install(image);
    // The upper view at 0xFF000000 starts at flash offset 0x1000000.
    Handle mapping = nullptr;
    auto* low = static_cast<const vboard::u8*>(MapPhysToLin(0xFF000000u, 0x1000000, &mapping));
    ASSERT_NE(low, nullptr);
    EXPECT_EQ(0, std::memcmp(low, image.data() + 0x1000000, 16));
    // 0x1000000 plus 0xFFFFF0 is 0x1FFFFF0, the last 16 bytes of the chip.
    EXPECT_EQ(0, std::memcmp(low + 0xFFFFF0, image.data() + 0x1FFFFF0, 16));
    UnmapPhysicalMemory(mapping, const_cast<vboard::u8*>(low));
    // Nothing past the upper view's end is mapped, and the whole chip is at 0xFD00000000.
    EXPECT_EQ(board().Direct(0xFF000000u, 0x1000001), nullptr);
    const vboard::u8* full = board().Direct(SpiFlash::FULL_VIEW_BASE, SpiFlash::SIZE);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(0, std::memcmp(full, image.data(), SpiFlash::SIZE));
}

TEST_F(SpiFlashTest, EraseSetsWholeBlocksAndProgramOnlyClearsBits) {
    std::vector<vboard::u8> image(SpiFlash::SIZE, 0x00);
    Flash().Install(image);
    // An erase touching two blocks erases both, whole, and nothing else.
    Flash().Erase(0x10FF0, 0x20);
    // The erase runs from 0x10FF0 to 0x11010 and so touches the 4 KiB blocks at 0x10000 and
    // 0x11000. The read begins one block earlier and ends one block later to show that the
    // neighbours keep their zeros.
    auto after = Flash().Read(0x0F000, 0x4000);
    for (size_t i = 0; i < after.size(); ++i) {
        bool inside = i >= 0x1000 && i < 0x3000;
        ASSERT_EQ(after[i], inside ? 0xFF : 0x00) << "offset " << std::hex << 0xF000 + i;
    }
    const vboard::u8 first[] = {0xF0, 0x0F, 0xAA};
    const vboard::u8 second[] = {0x3C, 0xFF, 0x55};
    Flash().Program(0x10000, first, 3);
    Flash().Program(0x10000, second, 3);
    // Programming ANDs the new bytes into the old: 0xF0 with 0x3C is 0x30, 0x0F with 0xFF stays
    // 0x0F, and 0xAA with 0x55 is 0x00.
    EXPECT_EQ(Flash().Read(0x10000, 3), (std::vector<vboard::u8>{0x30, 0x0F, 0x00}));
}

TEST_F(SpiFlashTest, CommandsAreLoggedAndGatesAndFiltersActOnThem) {
    // Leaves both blocks at 0xFF so that the writes below have bits to clear. A direct erase is
    // not a command and does not appear in the log.
    Flash().Erase(0, 0x2000);
    // A gate that returns false drops the command. The returned number is kept to remove this hook
    // later.
    int gate = Flash().AddCommandGate([](SpiFlash::Command& c) { return c.offset != 0x1000; });
    Flash().AddWriteFilter([](vboard::u32 offset, std::vector<vboard::u8>& bytes) {
        if (offset == 0) bytes[0] ^= 0x01;   // one bit stays set
    });
    SpiFlash::Command write;
    write.command = 0x23;
    write.offset = 0;
    write.data.assign(0x1000, 0x00);
    EXPECT_TRUE(Flash().Execute(write));
    write.offset = 0x1000;
    EXPECT_FALSE(Flash().Execute(write));
    // The filter turned the first 0x00 into 0x01 before it reached the cells; the second byte
    // passed unchanged.
    EXPECT_EQ(Flash().Read(0, 2), (std::vector<vboard::u8>{0x01, 0x00}));
    EXPECT_EQ(Flash().Read(0x1000, 1)[0], 0xFF) << "a dropped write leaves the cells";
    Flash().RemoveHook(gate);
    // The same command goes through once the gate is gone. The filter is still there but acts only
    // at offset 0.
    EXPECT_TRUE(Flash().Execute(write));
    // The dropped command is logged as well, with executed false, so three calls give three
    // entries.
    ASSERT_EQ(Flash().CommandLog().size(), 3u);
    EXPECT_FALSE(Flash().CommandLog()[1].executed);
    EXPECT_EQ(Flash().CommandLog()[2].offset, 0x1000u);
}

// A host that updates again and again (a fuzzer makes an update per input)
// does not grow the logs without end: the command log keeps the most recent
// commands without their data, the flash service's port log and the SMI log
// their most recent entries.
TEST_F(SpiFlashTest, LogsStayBoundedOverManyCommands) {
    constexpr size_t N = 140000;   // more than twice what the logs keep
    SpiFlash::Command write;
    write.command = 0x23;
    write.data.assign(16, 0xA5);
    vboard::Registers none = {};
    for (size_t i = 0; i < N; ++i) {
        write.offset = vboard::u32(i % 0x1000) * 16;
        Flash().Execute(write);
        SetPortVal(0x80, vboard::u8(i), 1);
        board().RaiseSmi(0x99, none);
    }
    const auto& log = Flash().CommandLog();
    EXPECT_GE(log.size(), 65536u);
    EXPECT_LT(log.size(), 2 * 65536u);
    EXPECT_EQ(log.back().offset, vboard::u32((N - 1) % 0x1000) * 16) << "the most recent command is kept";
    for (const auto& c : log) ASSERT_TRUE(c.data.empty()) << "a logged command keeps no data";
    const auto& ports = vboard::FlashServicesOf(board())->PortLog();
    EXPECT_GE(ports.size(), 65536u);
    EXPECT_LT(ports.size(), 2 * 65536u);
    EXPECT_EQ(ports.back().value, vboard::u8(N - 1));
    EXPECT_GE(board().SmiLog().size(), 65536u);
    EXPECT_LT(board().SmiLog().size(), 2 * 65536u);
}

TEST_F(SpiFlashTest, ProductCannotStoreThroughAView) {
    // The death test runs its block in a child process, so the fault does not end the test run.
    // The pointer is volatile to keep the compiler from dropping a store whose result is not used.
    EXPECT_DEATH(
        {
            Handle mapping = nullptr;
            auto* p = static_cast<volatile vboard::u8*>(MapPhysToLin(0xFF000000u, 0x1000, &mapping));
            p[0] = 0;
        },
        "");
}

TEST(SpiFlashState, ContentsGoToTheirOwnFileOnlyWhenChanged) {
    fs::path dir = fs::temp_directory_path() / ("spi_flash_state_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    vboard::InitStateDir(dir.string(), vboard::LoadProfile("default"));
    EXPECT_EQ(Images(dir), std::vector<std::string>{}) << "a factory chip needs no file";

    vboard::Machine& m = vboard::Open(dir.string());
    std::vector<vboard::u8> factory = m.Get<SpiFlash>("spi_flash")->Read(0, SpiFlash::SIZE);
    m.Get<SpiFlash>("spi_flash")->Erase(0x1B60000, 0x1000);
    vboard::Save();
    const std::string image = NamedImage(dir);
    ASSERT_EQ(Images(dir), std::vector<std::string>{image});
    EXPECT_EQ(fs::file_size(dir / image), SpiFlash::SIZE);
    auto written = fs::last_write_time(dir / image);

    vboard::Machine& again = vboard::Open(dir.string());
    EXPECT_EQ(again.Get<SpiFlash>("spi_flash")->Read(0x1B60000, 1)[0], 0xFF);
    EXPECT_EQ(again.Get<SpiFlash>("spi_flash")->Read(0, 0x1000), std::vector<vboard::u8>(factory.begin(), factory.begin() + 0x1000));
    again.Touch();   // something else changed; the chip did not
    vboard::Save();
    EXPECT_EQ(NamedImage(dir), image);
    EXPECT_EQ(fs::last_write_time(dir / image), written);

    // Changed again: a new file, which the state names; the old one is gone.
    again.Get<SpiFlash>("spi_flash")->Erase(0x1B70000, 0x1000);
    vboard::Save();
    const std::string second = NamedImage(dir);
    EXPECT_NE(second, image);
    EXPECT_EQ(Images(dir), std::vector<std::string>{second});

    // A reset state starts from the factory chip again.
    vboard::InitStateDir(dir.string(), vboard::LoadProfile("default"));
    vboard::Machine& reset = vboard::Open(dir.string());
    EXPECT_EQ(reset.Get<SpiFlash>("spi_flash")->Read(0x1B60000, 0x1000),
              std::vector<vboard::u8>(factory.begin() + 0x1B60000, factory.begin() + 0x1B61000));
    EXPECT_EQ(Images(dir), std::vector<std::string>{});
    fs::remove_all(dir);
}

// What a killed save leaves (an image no state names, temporary files of the
// state and of the image as earlier boards wrote it) goes at the next open;
// the image the state names stays, even under the name earlier boards gave it.
TEST(SpiFlashState, AnOpenRemovesWhatNoStateNames) {
    fs::path dir = fs::temp_directory_path() / ("spi_flash_leftovers_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    vboard::InitStateDir(dir.string(), vboard::LoadProfile("default"));
    vboard::Machine& m = vboard::Open(dir.string());
    m.Get<SpiFlash>("spi_flash")->Erase(0x1B60000, 0x1000);
    vboard::Save();
    const std::string image = NamedImage(dir);
    // The state as an earlier board saved it: the image under its old name.
    fs::rename(dir / image, dir / "spi_flash.bin");
    {
        std::ifstream in(dir / "state.json");
        nlohmann::json state = nlohmann::json::parse(in);
        in.close();
        state["devices"]["spi_flash"]["image"] = "spi_flash.bin";
        std::ofstream(dir / "state.json") << state.dump();
    }
    const char* LEFT[] = {"spi_flash.0123456789abcdef.bin", "spi_flash.bin.tmp.4242.0", "state.json.tmp.4242.1"};
    for (const char* name : LEFT) std::ofstream(dir / name) << "left by a killed save";
    std::ofstream(dir / "spi_flash.notes.txt") << "not the board's";

    vboard::Machine& again = vboard::Open(dir.string());
    EXPECT_EQ(again.Get<SpiFlash>("spi_flash")->Read(0x1B60000, 1)[0], 0xFF);
    EXPECT_EQ(Images(dir), (std::vector<std::string>{"spi_flash.bin", "spi_flash.notes.txt"}));
    EXPECT_FALSE(fs::exists(dir / "state.json.tmp.4242.1"));
    fs::remove_all(dir);
}

}  // namespace
