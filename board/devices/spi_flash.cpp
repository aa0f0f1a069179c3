// The SPI NOR flash chip and its memory views.
#include "devices/spi_flash.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "machine/board_access.h"
#include "machine/file_read.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace vboard {

namespace {

constexpr u8 CMD_ERASE = 0x22;
constexpr u8 CMD_WRITE = 0x23;

// Two mappings of the same pages: the chip writes through one, the memory
// views read through the other, so a stray store into a view faults instead of
// changing the cells (a real chip ignores such stores; a test wants to see them).
struct SharedPages {
    u8* writable = nullptr;
    const u8* readable = nullptr;
    void* handle = nullptr;
};

// Throws when no writable mapping can be had. A failed read-only mapping is tolerated: the views
// then use the writable one, and stray stores change the cells.
SharedPages MapShared(u64 size) {
    SharedPages pages;
#if defined(_WIN32)
    HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, DWORD(size >> 32),
                                        DWORD(size & 0xFFFFFFFF), nullptr);
    if (section) {
        pages.writable = static_cast<u8*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, size));
        pages.readable = static_cast<const u8*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, size));
        pages.handle = section;
    }
#else
    int fd = memfd_create("spi_flash", 0);
    // memfd_create gives an empty file; it needs its full size before use, or touching the mapped
    // pages would raise SIGBUS.
    if (fd >= 0 && ftruncate(fd, off_t(size)) == 0) {
        void* w = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        void* r = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (w != MAP_FAILED) pages.writable = static_cast<u8*>(w);
        if (r != MAP_FAILED) pages.readable = static_cast<const u8*>(r);
    }
    // The mappings keep the pages alive without the descriptor, so handle stays null here and
    // UnmapShared has nothing to close.
    if (fd >= 0) close(fd);
#endif
    if (!pages.writable) throw std::runtime_error("cannot reserve the flash chip's memory");
    if (!pages.readable) pages.readable = pages.writable;
    return pages;
}

void UnmapShared(u8* writable, const u8* readable, void* handle, u64 size) {
#if defined(_WIN32)
    (void)size;
    if (readable && readable != writable) UnmapViewOfFile(readable);
    if (writable) UnmapViewOfFile(writable);
    if (handle) CloseHandle(static_cast<HANDLE>(handle));
#else
    (void)handle;
    if (readable && readable != writable) munmap(const_cast<u8*>(readable), size);
    if (writable) munmap(writable, size);
#endif
}

// The chip as it leaves the factory: the board's firmware image, described by
// the profile's "flash.image" settings, or an erased chip with "flash.erased".
// Built once per process for each description.
const std::vector<u8>& FactoryImage(const json& settings) {
    // Keyed by the settings' JSON text. Callers get references into the map, which stay valid
    // because std::map does not move its elements when others are added.
    static std::map<std::string, std::vector<u8>> cache;
    std::string key = settings.dump();
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    std::vector<u8> image;
    if (settings.value("erased", false)) {
        image.assign(SpiFlash::SIZE, 0xFF);
    } else {
        image = FirmwareImage(settings.value("image", json::object()));
    }
    return cache.emplace(key, std::move(image)).first->second;
}

constexpr size_t SAVED_COMMANDS = 4096;
constexpr size_t KEPT_COMMANDS = 65536;   // the log drops its older half when it reaches twice this

}  // namespace

json SpiFlash::CommandJson(const Command& c) {
    return {{"command", c.command}, {"offset", c.offset}, {"length", c.length}, {"executed", c.executed}};
}

SpiFlash::SpiFlash(const json& profile) : settings_(profile.value("flash", json::object())) {
    SharedPages pages = MapShared(SIZE);
    cells_ = pages.writable;
    view_ = pages.readable;
    section_ = pages.handle;
    const std::vector<u8>& factory = FactoryImage(settings_);
    // Exactly SIZE bytes are copied, so the factory image must have at least that many. changed_
    // stays false: an untouched chip writes no file on Save.
    std::memcpy(cells_, factory.data(), SIZE);
}

SpiFlash::~SpiFlash() { UnmapShared(cells_, view_, section_, SIZE); }

void SpiFlash::Attach(Machine& machine) {
    machine_ = &machine;
    // Views are memory the product maps directly; they only ever read.
    machine.AddView(LOW_VIEW_BASE, LOW_VIEW_SIZE, const_cast<u8*>(view_) + LOW_VIEW_FIRST);
    // Both views show the cells directly, so an erase or write is visible at once. Offset
    // 0x1234567 appears at 0xFF234567 and at 0xFD01234567.
    machine.AddView(FULL_VIEW_BASE, SIZE, const_cast<u8*>(view_));
}

void SpiFlash::Save(json& state) const {
    // Changed contents go to a new file, which the state names: the rename
    // of state.json then commits the flash and the rest of the board at once
    // (CMOS saying an update did not complete travels with its flash). The
    // file the state named before goes once the new state is written.
    if (changed_ && !StateDir().empty()) pendingImage_ = WriteNewStateFile(IMAGE_STEM, IMAGE_EXTENSION, cells_, SIZE);
    if (!pendingImage_.empty())
        state["image"] = pendingImage_;
    else if (!imageName_.empty())
        state["image"] = imageName_;
    // The most recent commands stay readable by the next tool (boardctl).
    json commands = json::array();
    size_t first = log_.size() > SAVED_COMMANDS ? log_.size() - SAVED_COMMANDS : 0;
    for (size_t i = first; i < log_.size(); ++i) commands.push_back(CommandJson(log_[i]));
    if (!commands.empty()) state["commands"] = commands;
}

void SpiFlash::Load(const json& state) {
    log_.clear();
    for (const json& c : state.value("commands", json::array())) {
        Command command;
        command.command = c.value("command", u8{0});
        command.offset = c.value("offset", u32{0});
        command.length = c.value("length", u32{0});
        command.executed = c.value("executed", true);
        log_.push_back(std::move(command));
    }
    pendingImage_.clear();
    if (!state.contains("image") || StateDir().empty()) {
        // A state without an image of its own (a board that was reset while
        // this one ran) holds the factory contents.
        if (!imageName_.empty() && !StateDir().empty()) {
            std::memcpy(cells_, FactoryImage(settings_).data(), SIZE);
            imageName_.clear();
            changed_ = false;
        }
        return;
    }
    std::string name = state["image"].get<std::string>();
    if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "..")
        throw std::runtime_error("the flash image entry \"" + name + "\" is not a file of the state folder");
    fs::path path = fs::path(StateDir()) / name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec)))
        throw std::runtime_error("the board state names a flash file it does not hold: " + path.string());
    std::vector<unsigned char> image = ReadRegularFile(path.string(), SIZE, "a flash image");
    if (image.size() != SIZE) throw std::runtime_error("flash file is not 32 MB: " + path.string());
    std::memcpy(cells_, image.data(), SIZE);
    imageName_ = name;
    changed_ = false;
}

void SpiFlash::Committed() {
    if (pendingImage_.empty()) return;
    imageName_ = pendingImage_;
    pendingImage_.clear();
    changed_ = false;
}

json SpiFlash::Show() const {
    json out;
    out["size"] = SIZE;
    out["views"] = {{{"base", LOW_VIEW_BASE}, {"firstOffset", LOW_VIEW_FIRST}, {"size", LOW_VIEW_SIZE}},
                    {{"base", FULL_VIEW_BASE}, {"firstOffset", 0}, {"size", SIZE}}};
    out["savedAs"] = imageName_;
    out["changedSinceSave"] = changed_;
    out["commandCount"] = log_.size();
    return out;
}

std::vector<u8> SpiFlash::Read(u32 offset, u32 length) const {
    if (offset >= SIZE) return {};
    // SIZE - offset cannot wrap after the check above, while offset + length could. A read of
    // 0x100 bytes starting 0x10 before the end returns 0x10.
    length = std::min(length, SIZE - offset);
    return std::vector<u8>(cells_ + offset, cells_ + offset + length);
}

void SpiFlash::Erase(u32 offset, u32 length) {
    if (offset >= SIZE || length == 0) return;
    // The start rounds down and the end rounds up to whole blocks: offset 0x1FFF with length 2
    // erases 0x1000 to 0x2FFF. The sum is done in 64 bits so a large length cannot wrap past the
    // clip.
    u64 first = offset & ~u64(BLOCK - 1);
    u64 end = std::min<u64>(SIZE, (u64(offset) + length + BLOCK - 1) & ~u64(BLOCK - 1));
    std::memset(cells_ + first, 0xFF, end - first);
    MarkChanged();
}

void SpiFlash::Program(u32 offset, const u8* data, u32 length) {
    if (offset >= SIZE || !data) return;
    length = std::min(length, SIZE - offset);
    // Hooks see the data block by block, as the cells are programmed.
    for (u32 done = 0; done < length;) {
        u32 at = offset + done;
        // The first piece stops at the block boundary: 0x20 bytes at 0xFF0 go as 0x10 and 0x10.
        u32 n = std::min(length - done, BLOCK - (at % BLOCK));
        // Filters work on a copy, so the caller's data stays as it was. They run in the order
        // added and must leave at least n bytes, as the loop below reads that many.
        std::vector<u8> bytes(data + done, data + done + n);
        for (auto& f : filters_) f.fn(at, bytes);
        // Programming only clears bits: 0xF0 over a cell of 0x0F gives 0x00, so old data must be
        // erased first.
        for (u32 i = 0; i < n; ++i) cells_[at + i] &= bytes[i];
        done += n;
    }
    MarkChanged();
}

// A plain copy that can also set bits, past the gates, the filters and the command log.
void SpiFlash::Install(const std::vector<u8>& image) {
    if (image.size() != SIZE) throw std::runtime_error("a flash image is 32 MB");
    std::memcpy(cells_, image.data(), SIZE);
    MarkChanged();
}

bool SpiFlash::Execute(Command command) {
    for (auto& g : gates_) {
        if (!g.fn(command)) {
            command.executed = false;
            break;
        }
    }
    if (command.executed) {
        if (command.command == CMD_ERASE) Erase(command.offset, command.length);
        if (command.command == CMD_WRITE) Program(command.offset, command.data.data(), u32(command.data.size()));
    }
    bool executed = command.executed;
    Log(std::move(command));
    return executed;
}

void SpiFlash::Refuse(Command command) {
    command.executed = false;
    Log(std::move(command));
}

void SpiFlash::Log(Command command) {
    command.data = {};
    if (log_.size() >= 2 * KEPT_COMMANDS) log_.erase(log_.begin(), log_.end() - KEPT_COMMANDS);
    log_.push_back(std::move(command));
}

int SpiFlash::AddCommandGate(CommandGate gate) {
    gates_.push_back({nextHook_, std::move(gate)});
    return nextHook_++;
}

int SpiFlash::AddWriteFilter(WriteFilter filter) {
    filters_.push_back({nextHook_, std::move(filter)});
    return nextHook_++;
}

// Gates and filters draw ids from one counter, so an id names one hook across both lists; an
// unknown id does nothing. A running hook must not change the list it is in, because Execute or
// Program is iterating over it.
void SpiFlash::RemoveHook(int id) {
    std::erase_if(gates_, [id](const Gate& g) { return g.id == id; });
    std::erase_if(filters_, [id](const Filter& f) { return f.id == id; });
}

void SpiFlash::MarkChanged() {
    changed_ = true;
    if (machine_) machine_->Touch();
}

namespace {
std::unique_ptr<Device> MakeSpiFlash(const json& profile) {
    if (profile.value("flash", json::object()).value("absent", false)) return nullptr;
    return std::make_unique<SpiFlash>(profile);
}
}  // namespace

VBOARD_DEVICE("spi_flash", MakeSpiFlash);

}  // namespace vboard
