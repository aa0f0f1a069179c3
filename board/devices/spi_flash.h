// The board's 32 MB SPI NOR flash and its two read-only memory views: 16 MB at
// 0xFF000000 showing flash offsets 0x1000000..0x1FFFFFF, and the whole chip at
// 0xFD00000000. The firmware's flash service erases (4 KB blocks to 0xFF) and
// programs (bits can only be cleared) through it; everything it is asked to do
// is kept in a command log, and tests can put hooks in front of the commands
// (drop them, as after a power loss) and of the programmed data (bit faults).
//
// The contents are saved in the board state directory as a file of their own,
// written only when they changed and named by the state; a board whose state
// names none starts from the factory image (built from the profile's "flash"
// settings).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "layout/flash_map.h"
#include "machine/machine.h"

namespace vboard {

// The board's firmware image, the chip's contents as it leaves the factory,
// for the profile's "flash.image" settings (version, model, customer, tag,
// date, useOvmf). The board's image builder makes it.
std::vector<u8> FirmwareImage(const json& imageSettings);

class SpiFlash : public Device {
public:
    static constexpr u32 SIZE = flashmap::FLASH_SIZE;
    static constexpr u32 BLOCK = flashmap::BLOCK_SIZE;
    static constexpr u64 LOW_VIEW_BASE = flashmap::FLASH_LOW_VIEW_BASE;   // shows offsets 0x1000000 and up
    static constexpr u32 LOW_VIEW_FIRST = flashmap::FLASH_LOW_VIEW_FIRST;
    static constexpr u32 LOW_VIEW_SIZE = flashmap::FLASH_LOW_VIEW_SIZE;
    static constexpr u64 FULL_VIEW_BASE = flashmap::FLASH_FULL_VIEW_BASE;
    // The contents are saved as IMAGE_STEM.<unique>.IMAGE_EXTENSION, a new
    // file each time they changed, named by the state.
    static constexpr const char* IMAGE_STEM = "spi_flash";
    static constexpr const char* IMAGE_EXTENSION = ".bin";

    // One command the flash service carried out (or dropped).
    struct Command {
        u8 command = 0;           // 0x20 begin, 0x21 clear NV, 0x22 erase, 0x23 write, 0x24 end
        u32 offset = 0;
        u32 length = 0;
        std::vector<u8> data;     // what a write asked to program (as the service received it;
                                  // the command log keeps the command without it)
        bool executed = true;     // false when a gate dropped it
    };
    // Called before a command is carried out; returning false drops it (the
    // chip lost power, say). May change the command's data.
    using CommandGate = std::function<bool(Command& command)>;
    // Called for every block-sized piece of a write before it is programmed;
    // may change the bytes that reach the cells (stuck or flipped bits).
    using WriteFilter = std::function<void(u32 offset, std::vector<u8>& bytes)>;

    explicit SpiFlash(const json& profile);
    ~SpiFlash() override;

    const char* Name() const override { return "spi_flash"; }
    VBOARD_DEVICE_STATE;
    void Committed() override;

    // The cells, read-only.
    const u8* Data() const { return cells_; }
    std::vector<u8> Read(u32 offset, u32 length) const;

    // NOR operations. Offsets and lengths are clipped to the chip.
    void Erase(u32 offset, u32 length);                  // every 4 KB block touched -> 0xFF
    void Program(u32 offset, const u8* data, u32 length); // cell &= data

    // Programmer access (factory, boardctl, tests): replaces the contents.
    void Install(const std::vector<u8>& image);

    // The flash service hands every command here: gates, log, then the NOR
    // operation for erase and write. Answers whether it was carried out.
    bool Execute(Command command);
    // A command the flash service refused: logged as not carried out, and
    // neither gates nor the cells see it.
    void Refuse(Command command);

    // Commands in order, without their data: the most recent 65536 at least
    // (a full update with retries sends some 20000), the last few thousand
    // of them saved in the board state. A long-running host (a fuzzer makes
    // an update per input) thus never holds more than a few megabytes here.
    const std::vector<Command>& CommandLog() const { return log_; }
    static json CommandJson(const Command& command);
    void ClearCommandLog() { log_.clear(); }

    // Hooks; the id removes the hook again.
    int AddCommandGate(CommandGate gate);
    int AddWriteFilter(WriteFilter filter);
    void RemoveHook(int id);

    // Whether the contents changed since they were loaded or saved.
    bool Changed() const { return changed_; }

private:
    void MarkChanged();
    void Log(Command command);

    json settings_;
    Machine* machine_ = nullptr;
    u8* cells_ = nullptr;          // writable mapping of the cells
    const u8* view_ = nullptr;     // read-only mapping of the same pages (or cells_)
    void* section_ = nullptr;      // platform handle of the shared pages
    std::vector<Command> log_;
    struct Gate { int id; CommandGate fn; };
    struct Filter { int id; WriteFilter fn; };
    std::vector<Gate> gates_;
    std::vector<Filter> filters_;
    int nextHook_ = 1;
    bool changed_ = false;
    std::string imageName_;              // the saved file the cells came from or went to ("" for the factory chip)
    mutable std::string pendingImage_;   // written by Save, saved once the state naming it is
};

}  // namespace vboard
