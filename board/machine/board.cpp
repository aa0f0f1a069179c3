// The process's board: device registry, profiles and the state directory.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "machine/board_access.h"
#include "machine/embedded.h"
#include "machine/file_read.h"

namespace fs = std::filesystem;

namespace vboard {

namespace {

// Registrations are kept as plain entries and sorted later by order, then name, in BuildDevices.
struct Factory {
    std::string name;
    DeviceFactory factory;
    int order;
};
struct Registry {
    std::vector<Factory> factories;
};
// The registry is a function-local static, so it is constructed on first use. A DeviceRegistration
// that runs during static initialization in another source file therefore finds a ready list,
// whatever the initialization order.
Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

// Owns the process's board. It is replaced under boardLock, and replacing it ends the life of each
// Machine reference handed out before.
std::unique_ptr<Machine> board;
// The board every stand-in call reaches: read without the lock, since it only
// changes when a tool or a test builds a new board.
std::atomic<Machine*> currentBoard{nullptr};
// Normalized path of the directory the board is saved to. It is empty for a board made by Install,
// which is how Save and the other savers know there is nothing to write.
std::string stateDir;
// Recursive because the functions here nest: Current and BoardAccess call Open while holding it,
// and Open calls InitStateDir, which locks it again.
std::recursive_mutex boardLock;
bool atExitRegistered = false;

constexpr const char* STATE_FILE = "state.json";
constexpr const char* LOCK_FILE = "board.lock";
// The flash chip keeps its contents in a file of its own, which its entry in
// the state names ("devices": {"spi_flash": {"image": NAME}}).
constexpr const char* FLASH_DEVICE = "spi_flash";
constexpr const char* FLASH_IMAGE_STEM = "spi_flash";
constexpr const char* FLASH_IMAGE_EXTENSION = ".bin";
// The name earlier boards gave every image, and the temporary names of the
// saves that wrote it and state.json.
constexpr const char* LEGACY_FLASH_IMAGE = "spi_flash.bin";

// --- the directory lock ---------------------------------------------------------

std::chrono::milliseconds lockWait{-1};
// Called once per wait, after about a second. An empty function set through SetLockWaitNotice
// silences it.
std::function<void(const std::string&)> lockNotice = [](const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
};

// Identity of the state file as this process last read or wrote it: another
// process's save replaces the file (rename), so a change shows as a new inode.
struct Stamp {
    // False when the file could not be examined. Two unknown stamps compare equal, and an unknown
    // one differs from that of any existing file, which InitStateDir uses to force a reload.
    bool known = false;
    unsigned long long dev = 0, ino = 0, size = 0;
    long long sec = 0, nsec = 0;
    bool operator==(const Stamp& o) const {
        return known == o.known && dev == o.dev && ino == o.ino && size == o.size && sec == o.sec && nsec == o.nsec;
    }
};

Stamp StampOf(const fs::path& path) {
    Stamp s;
#if !defined(_WIN32)
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return s;
    s.known = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = static_cast<unsigned long long>(st.st_size);
    s.sec = st.st_mtim.tv_sec;
    s.nsec = st.st_mtim.tv_nsec;
#else
    // Without device and inode numbers, a change shows here through size and modification time
    // alone.
    std::error_code ec;
    auto t = fs::last_write_time(path, ec);
    if (ec) return s;
    s.known = true;
    s.size = fs::file_size(path, ec);
    s.sec = t.time_since_epoch().count();
#endif
    return s;
}

// The lock of the board's directory: a file descriptor of DIR/board.lock and
// how many holders this process has (Open counts as one until Release).
struct DirLock {
    std::string dir;
    // Stays -1 when there is no lock file this process can open. Acquire and Unlock then do
    // nothing, but holders is still counted.
    int fd = -1;
    // At 0 with dir still set, the lock is given up but the descriptor stays open, so Open,
    // BoardAccess and ScopedDirLock can take the lock again without reopening the file.
    int holders = 0;
};
DirLock held;
// Compared with the file on disk to decide whether to reload (BoardAccess) or to merge the flash
// entry (SaveLocked). It must be refreshed after each own load or save, or this process would take
// its own write for someone else's.
Stamp loadedStamp;
std::string lastSaveError;

#if !defined(_WIN32)
std::string ProgramName() {
#if defined(__GLIBC__)
    return program_invocation_short_name;
#else
    return "a program";
#endif
}

// Reads the text WriteHolder left in the lock file, for messages. An empty or unreadable file
// gives "another process".
std::string Holder(int fd) {
    char text[256] = {};
    ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    std::string holder = n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\0')) holder.pop_back();
    // The name is the last holder's; a lock taken by some other program
    // leaves it in place, so it counts only while that process lives.
    auto pid = holder.find("(pid ");
    if (pid != std::string::npos) {
        // Skips the five characters of "(pid ", so "boardctl (pid 4711)" yields 4711; strtol stops
        // at the closing bracket.
        long id = std::strtol(holder.c_str() + pid + 5, nullptr, 10);
        // Signal 0 sends nothing and just tests whether the process exists. Any error but ESRCH,
        // such as EPERM for another user's process, means it is alive, so the name is kept.
        if (id <= 0 || (::kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH)) holder.clear();
    }
    return holder.empty() ? "another process" : holder;
}

// Called with the lock held. A failure is ignored, since the text serves messages alone; on a lock
// file opened read-only the truncation fails and the earlier text stays.
void WriteHolder(int fd) {
    std::string me = ProgramName() + " (pid " + std::to_string(::getpid()) + ")\n";
    if (::ftruncate(fd, 0) == 0) {
        ssize_t ignored = ::pwrite(fd, me.data(), me.size(), 0);
        (void)ignored;
    }
}
#endif

// Returns the descriptor, or -1 when the directory is to be used unlocked. Opening the file does
// not lock it; that is the job of Acquire.
int OpenLockFile(const std::string& dir) {
#if !defined(_WIN32)
    std::string path = (fs::path(dir) / LOCK_FILE).string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A board the user may only read can still be read under a lock another
    // user left there; one without a lock file is read unlocked (it cannot be
    // changed by this process anyway, and its save will say so).
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // ENOENT belongs in this list because the read-only retry above does not create the file: in a
    // folder the user cannot write to and that has no lock file, the second open ends with it.
    if (fd < 0 && errno != EACCES && errno != EROFS && errno != EPERM && errno != ENOENT)
        throw StateError("cannot lock the board state " + dir + ": " + path + ": " + std::strerror(errno));
    return fd;
#else
    (void)dir;
    return -1;
#endif
}

// Takes the exclusive lock or throws StateError once LockWait has passed. It polls without
// blocking, because a blocking flock could not be bounded in time or announce the wait. A negative
// descriptor counts as success.
void Acquire(int fd, const std::string& dir) {
#if !defined(_WIN32)
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        auto wait = LockWait();
        auto start = std::chrono::steady_clock::now();
        // Measured on the steady clock, so setting the system time does not lengthen or cut the
        // wait. With a wait of 0, a lock that is still busy on the second try throws at once.
        auto deadline = start + wait;
        bool noticed = false;
        // "10", "0.5", "300": the bound as a person would write it.
        auto seconds = [&wait] {
            char text[32];
            std::snprintf(text, sizeof text, "%g", wait.count() / 1000.0);
            return std::string(text);
        };
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // EWOULDBLOCK means someone else has the lock and EINTR that a signal came in; both
            // are worth another try. Anything else will not pass by waiting.
            if (errno != EWOULDBLOCK && errno != EINTR)
                throw StateError("cannot lock the board state " + dir + ": " + std::strerror(errno));
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                throw StateError("the board " + dir + " is in use by " + Holder(fd) + "; gave up after " + seconds() +
                                 " s (try again when it has finished, or set VBOARD_LOCK_WAIT to the seconds to wait)");
            // Most holders finish within a moment; a longer wait is announced.
            if (!noticed && now - start >= std::chrono::seconds(1)) {
                noticed = true;
                if (lockNotice)
                    lockNotice("waiting for the board " + dir + ", in use by " + Holder(fd) + " (at most " + seconds() +
                               " s)");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Written after the lock is won, so a process still waiting cannot overwrite the name of the
    // one that has it.
    WriteHolder(fd);
#else
    (void)fd;
    (void)dir;
#endif
}

void Unlock(int fd) {
#if !defined(_WIN32)
    if (fd >= 0) ::flock(fd, LOCK_UN);
#else
    (void)fd;
#endif
}

// Closing the descriptor also gives up the flock, so no separate Unlock is needed. The holder
// count is dropped with it, whatever it was.
void CloseHeld() {
#if !defined(_WIN32)
    if (held.fd >= 0) ::close(held.fd);
#endif
    held = DirLock{};
}

// A lock for one operation on a directory that is not this process's board
// (init of another folder), or on this board while no holder has it.
class ScopedDirLock {
public:
    explicit ScopedDirLock(const std::string& dir) {
        // For the directory this process already has open, join the existing count. A flock taken
        // through a second descriptor of the same file would conflict with our own lock and wait
        // until the timeout.
        if (!held.dir.empty() && held.dir == dir) {
            if (held.holders++ == 0) {
                try {
                    Acquire(held.fd, dir);
                } catch (...) {
                    // The destructor does not run when a constructor throws, so the count raised
                    // above has to be put back here.
                    held.holders = 0;
                    throw;
                }
            }
            shared_ = true;
            return;
        }
        fd_ = OpenLockFile(dir);
        try {
            Acquire(fd_, dir);
        } catch (...) {
            CloseFd();
            throw;
        }
    }
    ~ScopedDirLock() {
        if (shared_) {
            // Unlocks when this was the last holder, and leaves the descriptor in held open for
            // the next one.
            if (--held.holders == 0) Unlock(held.fd);
            return;
        }
        Unlock(fd_);
        CloseFd();
    }
    ScopedDirLock(const ScopedDirLock&) = delete;
    ScopedDirLock& operator=(const ScopedDirLock&) = delete;

private:
    void CloseFd() {
#if !defined(_WIN32)
        if (fd_ >= 0) ::close(fd_);
#endif
        fd_ = -1;
    }
    int fd_ = -1;
    bool shared_ = false;
};

// Makes the path absolute and tidies it as text, so "/a/./b/../c" becomes "/a/c". It also works
// for a folder that does not exist yet. held.dir and stateDir hold this form, so compare them only
// with normalized paths.
std::string Normal(const std::string& dir) {
    std::error_code ec;
    fs::path p = fs::absolute(dir, ec);
    return (ec ? fs::path(dir) : p).lexically_normal().string();
}

// --- reading and writing state files --------------------------------------------------

std::string WayOut(const std::string& dir) {
    return "start the board over with `boardctl --board " + dir + " reset` (keeps its profile) or `boardctl --board " +
           dir + " init --profile NAME`";
}

// What a json exception says, without its "[json.exception.xxx.nnn] " prefix.
std::string JsonWhat(const std::exception& e) {
    std::string what = e.what();
    if (what.rfind("[json.exception.", 0) == 0) {
        auto close = what.find("] ");
        if (close != std::string::npos) what = what.substr(close + 2);
    }
    return what;
}

// The most a state file or a profile of these tools holds: far beyond any
// they write, far below what would take a tool minutes to read.
constexpr std::uint64_t JSON_FILE_LIMIT = 256ull << 20;

std::string TextOf(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

json ReadJsonFile(const fs::path& path) {
    std::string text = TextOf(ReadRegularFile(path.string(), JSON_FILE_LIMIT, "a profile", FileOrigin::USER));
    try {
        return ParseJsonOf(path.string(), text);
    } catch (const json::exception& e) {
        throw std::runtime_error(path.string() + " is not valid JSON (" + JsonWhat(e) + ")");
    }
}

// The saved state of a board directory, checked for the shape a board writes.
json ReadState(const std::string& dir) {
    fs::path path = fs::path(dir) / STATE_FILE;
    std::string text;
    try {
        text = TextOf(ReadRegularFile(path.string(), JSON_FILE_LIMIT, "a board state"));
    } catch (const std::runtime_error& e) {
        // A folder, a FIFO or a link under the name: what it is, and the way out.
        std::error_code ec;
        throw StateError(std::string("cannot read the board state: ") + e.what() +
                         (fs::exists(fs::symlink_status(path, ec)) ? "; " + WayOut(dir) : ""));
    }
    json state;
    try {
        state = ParseJsonOf(path.string(), text);
    } catch (const json::exception& e) {
        throw StateError("the board state " + path.string() + " is damaged (" + JsonWhat(e) + "); " + WayOut(dir));
    } catch (const std::runtime_error& e) {
        throw StateError(std::string("the board state is damaged: ") + e.what() + "; " + WayOut(dir));
    }
    std::string wrong;
    if (!state.is_object())
        wrong = "it holds no JSON object";
    else if (!state.contains("profile") || !state["profile"].is_object())
        wrong = "it has no board profile";
    else if (state.contains("devices") && !state["devices"].is_object())
        wrong = "\"devices\" is not an object";
    else if (state.contains("faults") && !state["faults"].is_object())
        wrong = "\"faults\" is not an object";
    if (!wrong.empty())
        throw StateError("the board state " + path.string() + " is not a board state written by these tools (" + wrong +
                         "); " + WayOut(dir));
    return state;
}

// Sets the faults before the machine loads its state. A StateError passes through as it is; other
// exceptions are wrapped so that the message names the file and the way out.
void LoadInto(Machine& machine, const json& state, const std::string& dir) {
    try {
        machine.MutableFaults() = state.value("faults", json::object());
        machine.LoadState(state);
    } catch (const StateError&) {
        throw;
    } catch (const std::exception& e) {
        throw StateError("the board state " + (fs::path(dir) / STATE_FILE).string() + " cannot be loaded (" +
                         JsonWhat(e) + "); " + WayOut(dir));
    }
}

// The flash image a state names ("" for a factory chip).
std::string NamedImage(const json& state) {
    if (!state.is_object() || !state.contains("devices") || !state["devices"].is_object()) return "";
    const json& devices = state["devices"];
    if (!devices.contains(FLASH_DEVICE) || !devices[FLASH_DEVICE].is_object()) return "";
    const json& flash = devices[FLASH_DEVICE];
    return flash.contains("image") && flash["image"].is_string() ? flash["image"].get<std::string>() : "";
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// A file the board writes besides state.json and its lock: a flash image
// (spi_flash.<16 hex digits>.bin, or spi_flash.bin as earlier boards named
// it) or a temporary file of a save.
bool IsBoardFile(const std::string& name) {
    if (name == LEGACY_FLASH_IMAGE || StartsWith(name, std::string(LEGACY_FLASH_IMAGE) + ".tmp") ||
        StartsWith(name, std::string(STATE_FILE) + ".tmp"))
        return true;
    const std::string stem = std::string(FLASH_IMAGE_STEM) + ".";
    if (!StartsWith(name, stem) || name.size() != stem.size() + 16 + std::strlen(FLASH_IMAGE_EXTENSION)) return false;
    for (size_t i = stem.size(); i < stem.size() + 16; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    return name.compare(stem.size() + 16, std::string::npos, FLASH_IMAGE_EXTENSION) == 0;
}

// Removes what a state does not name: the images earlier saves replaced,
// files of saves a crash cut short. Runs with the board's lock held (after
// each save and at each open), so no other tool is writing one of them.
void RemoveUnnamedFiles(const std::string& dir, const json& state) {
    const std::string named = NamedImage(state);
    std::error_code ec;
    std::vector<fs::path> stale;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name != named && IsBoardFile(name)) stale.push_back(it->path());
    }
    for (const fs::path& path : stale) fs::remove(path, ec);
}

void MakeOwnerOnlyDir(const fs::path& dir) {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
}

// Another process replaced state.json since this one read it: keep the entry
// of the flash image it wrote when this process has none of its own (or names
// one that other save replaced), so that an update written meanwhile is not
// dropped by an older picture of the board.
void KeepNewerFlashEntry(json& state, const std::string& dir) {
    json& ours = state["devices"];
    std::error_code ec;
    if (std::string mine = NamedImage(state); !mine.empty() && fs::is_regular_file(fs::path(dir) / mine, ec)) return;
    json disk;
    try {
        disk = ReadState(dir);
    } catch (const std::exception&) {
        return;
    }
    const json& devices = disk.value("devices", json::object());
    if (!devices.contains("spi_flash") || !devices["spi_flash"].contains("image")) return;
    const json& entry = devices["spi_flash"]["image"];
    if (!entry.is_string()) return;
    if (!fs::is_regular_file(fs::path(dir) / entry.get<std::string>(), ec)) return;
    ours["spi_flash"]["image"] = entry;
}

void SaveLocked() {
    json state;
    board->SaveState(state);
    fs::path path = fs::path(stateDir) / STATE_FILE;
    if (!(StampOf(path) == loadedStamp)) KeepNewerFlashEntry(state, stateDir);
    // The one rename that commits the state and any file it names.
    WriteFileAtomic(path.string(), state.dump(1) + "\n");
    board->StateCommitted();
    board->ClearDirty();
    loadedStamp = StampOf(path);
    RemoveUnnamedFiles(stateDir, state);
}

// A save that failed leaves the board as the last saved state has it: what
// the change did stays neither in memory (where the next reading would show
// it, and a later save would write it after all) nor on disk. Runs with the
// board's lock held; a state that cannot be read back leaves the board to be
// re-read at the next access.
void RollBackLocked() {
    board->ClearDirty();
    fs::path path = fs::path(stateDir) / STATE_FILE;
    try {
        json state = ReadState(stateDir);
        LoadInto(*board, state, stateDir);
        board->ClearDirty();
        loadedStamp = StampOf(path);
    } catch (const std::exception&) {
        loadedStamp = Stamp{};
    }
}

// SaveLocked, rolling the board back when the save fails.
void SaveOrRollBackLocked() {
    try {
        SaveLocked();
    } catch (const StateError&) {
        RollBackLocked();
        throw;
    }
}

void SaveAtExit() {
    try {
        Save();
    } catch (const std::exception& e) {
        // The process is ending: the changes it made are lost, so say so and
        // make its exit status say so too.
        std::fprintf(stderr, "%s\n", e.what());
        std::fflush(stderr);
        // This runs inside exit, where calling exit again is undefined, so _Exit sets the status
        // 3. It skips the remaining handlers and does not have to flush streams, hence the
        // explicit flush above.
        std::_Exit(3);
    }
}

}  // namespace

DeviceRegistration::DeviceRegistration(const char* name, DeviceFactory factory, int order) {
    TheRegistry().factories.push_back({name, factory, order});
}

// Sorts a copy of the registrations, so the order in which source files were linked has no effect
// on the order of the devices.
void BuildDevices(Machine& machine) {
    std::vector<Factory> factories = TheRegistry().factories;
    std::stable_sort(factories.begin(), factories.end(), [](const Factory& a, const Factory& b) {
        // Lower orders are built first, so a device can rely on those with smaller numbers being
        // in the machine. Equal orders go by name.
        return a.order != b.order ? a.order < b.order : a.name < b.name;
    });
    for (auto& f : factories) {
        std::unique_ptr<Device> device = f.factory(machine.Profile());
        // A factory may return null to leave its device out for this profile.
        if (device) machine.AddDevice(std::move(device));
    }
}

// Merges objects key by key and lets the overlay win elsewhere. {"a": {"x": 1, "y": 2}} with {"a":
// {"y": 3}} gives {"a": {"x": 1, "y": 3}}. Arrays are replaced whole, and a null in the overlay is
// stored as null, not treated as a removal.
json MergeProfile(json base, const json& overlay) {
    if (!base.is_object() || !overlay.is_object()) return overlay;
    for (auto it = overlay.begin(); it != overlay.end(); ++it) {
        if (base.contains(it.key()) && base[it.key()].is_object() && it->is_object())
            base[it.key()] = MergeProfile(base[it.key()], *it);
        else
            base[it.key()] = *it;
    }
    return base;
}

// The list ends at the entry whose name is null. Returns nullptr when the name is not found.
const EmbeddedFile* FindEmbedded(const EmbeddedFile* list, const char* name) {
    for (const EmbeddedFile* f = list; f->name; ++f)
        if (std::string(name) == f->name) return f;
    return nullptr;
}

std::vector<std::string> ProfileNames() {
    std::vector<std::string> names;
    for (const EmbeddedFile* f = EmbeddedProfiles(); f->name; ++f) {
        std::string n = f->name;
        // Cuts the five characters of ".json", so "default.json" is listed as "default". A file
        // called just ".json" is skipped, as it would leave an empty name.
        if (n.size() > 5 && n.substr(n.size() - 5) == ".json") names.push_back(n.substr(0, n.size() - 5));
    }
    return names;
}

json LoadProfile(const std::string& nameOrPath) {
    // A built-in profile is the default profile with its own settings merged over it.
    auto builtin = [](const std::string& name) -> const EmbeddedFile* {
        for (const EmbeddedFile* f = EmbeddedProfiles(); f->name; ++f)
            if (name + ".json" == f->name) return f;
        return nullptr;
    };
    const EmbeddedFile* def = builtin("default");
    if (!def) throw std::runtime_error("no default profile built in");
    json base = json::parse(std::string(reinterpret_cast<const char*>(def->data), def->size));
    if (nameOrPath.empty() || nameOrPath == "default") return base;
    json overlay;
    // Built-in names are tried first, so a file in the working directory with the same name as a
    // built-in profile is reached by a path such as "./NAME".
    if (const EmbeddedFile* f = builtin(nameOrPath))
        overlay = json::parse(std::string(reinterpret_cast<const char*>(f->data), f->size));
    else if (fs::exists(nameOrPath))
        overlay = ReadJsonFile(nameOrPath);
    else
        throw std::runtime_error("unknown board profile: " + nameOrPath);
    return MergeProfile(base, overlay);
}

// An empty variable counts as unset, so the search goes on from VBOARD_DIR to HOME and then to a
// folder relative to the working directory.
std::string DefaultStateDir() {
    if (const char* dir = std::getenv("VBOARD_DIR"); dir && *dir) return dir;
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.vboard";
    return ".vboard";
}

// Puts in a board that lives in memory alone: with stateDir empty nothing saves it. The former
// board is destroyed and its directory lock given up without a save, so a caller that wants its
// changes kept must save first.
Machine& Install(const json& profile) {
    std::lock_guard<std::recursive_mutex> guard(boardLock);
    currentBoard = nullptr;
    board.reset();
    stateDir.clear();
    CloseHeld();
    loadedStamp = Stamp{};
    board = std::make_unique<Machine>(profile);
    BuildDevices(*board);
    currentBoard = board.get();
    return *board;
}

void InitStateDir(const std::string& dirText, const json& profile) {
    std::lock_guard<std::recursive_mutex> guard(boardLock);
    std::string dir = Normal(dirText);
    std::error_code ec;
    bool existed = fs::is_directory(dir, ec);
    if (!existed) {
        fs::create_directories(dir, ec);
        if (ec) throw StateError("cannot create the board state folder " + dir + ": " + ec.message());
    }
    // The state holds the board's accepted access token: only its owner may read it.
    MakeOwnerOnlyDir(dir);
    ScopedDirLock lock(dir);
    Machine machine(profile);
    BuildDevices(machine);
    for (auto& device : machine.Devices()) device->Provision();
    json state;
    machine.SaveState(state);
    WriteFileAtomic((fs::path(dir) / STATE_FILE).string(), state.dump(1) + "\n");
    // What the new state does not name goes: the old flash image, and any
    // temporary file a crash left.
    RemoveUnnamedFiles(dir, state);
    if (held.dir == dir) loadedStamp = Stamp{};
}

Machine& Open(const std::string& dirText, const std::string& profileForNew) {
    std::lock_guard<std::recursive_mutex> guard(boardLock);
    std::string dir = Normal(dirText);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        if (fs::exists(dir, ec)) throw StateError("the board state " + dir + " is not a folder");
        fs::path parent = fs::path(dir).parent_path();
        if (!parent.empty() && !fs::is_directory(parent, ec))
            throw StateError("no folder " + parent.string() + " for the board state " + dir +
                             " (create it first, or run `boardctl --board " + dir + " init`)");
    }
    if (held.dir != dir) {
        CloseHeld();
        if (!fs::is_directory(dir, ec)) {
            fs::create_directory(dir, ec);
            if (ec) throw StateError("cannot create the board state folder " + dir + ": " + ec.message());
            MakeOwnerOnlyDir(dir);
        }
        int fd = OpenLockFile(dir);
        try {
            Acquire(fd, dir);
        } catch (...) {
#if !defined(_WIN32)
            if (fd >= 0) ::close(fd);
#endif
            throw;
        }
        held.dir = dir;
        held.fd = fd;
        held.holders = 1;
    } else if (held.holders == 0) {
        Acquire(held.fd, dir);
        held.holders = 1;
    }
    fs::path statePath = fs::path(dir) / STATE_FILE;
    if (!fs::exists(statePath, ec)) InitStateDir(dir, LoadProfile(profileForNew));
    json state = ReadState(dir);
    RemoveUnnamedFiles(dir, state);
    currentBoard = nullptr;
    board.reset();
    stateDir = dir;
    try {
        board = std::make_unique<Machine>(state.value("profile", LoadProfile("default")));
        BuildDevices(*board);
    } catch (const std::exception& e) {
        board.reset();
        stateDir.clear();
        throw StateError("the board state " + statePath.string() + " holds a profile this board cannot be built from (" +
                         JsonWhat(e) + "); " + WayOut(dir));
    }
    LoadInto(*board, state, dir);
    board->ClearDirty();
    loadedStamp = StampOf(statePath);
    currentBoard = board.get();
    if (!atExitRegistered) {
        atExitRegistered = true;
        std::atexit(SaveAtExit);
    }
    return *board;
}

Machine& Current() {
    if (Machine* m = currentBoard.load(std::memory_order_acquire)) return *m;
    std::lock_guard<std::recursive_mutex> guard(boardLock);
    // Checked again under the lock, since another thread may have opened the board between the
    // unlocked read and here.
    if (!board) Open(DefaultStateDir());
    return *board;
}

const std::string& StateDir() { return stateDir; }

void Save() {
    std::lock_guard<std::recursive_mutex> guard(boardLock);
    if (!board || stateDir.empty() || !board->Dirty()) return;
    // After Release the board was changed without the lock, over the state
    // as this process last read or wrote it. Another tool's save since then
    // is newer than that picture: writing the whole board would drop it.
    const bool released = held.dir == stateDir && held.holders == 0;
    ScopedDirLock lock(stateDir);
    if (released && !(StampOf(fs::path(stateDir) / STATE_FILE) == loadedStamp)) {
        RollBackLocked();
        throw StateError("the board " + stateDir +
                         " was saved by another tool after this one let it go; what this one changed since was not "
                         "written (make the change again)");
    }
    SaveLocked();
}

// --- sharing the board with other processes ----------------------------------------------

std::chrono::milliseconds LockWait() {
    // A value from SetLockWait, 0 included, wins over the environment; the initial negative value
    // means none was set.
    if (lockWait.count() >= 0) return lockWait;
    if (const char* text = std::getenv("VBOARD_LOCK_WAIT"); text && *text) {
        char* end = nullptr;
        double seconds = std::strtod(text, &end);
        // Accepts the text only if all of it is a number from 0 up to but not including 1e6, so
        // "0.5" gives 500 ms while "5s" or "-1" falls back to ten seconds.
        if (end && *end == '\0' && seconds >= 0 && seconds < 1e6)
            return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    }
    return std::chrono::seconds(10);
}

void SetLockWait(std::chrono::milliseconds wait) { lockWait = wait; }

void SetLockWaitNotice(std::function<void(const std::string&)> notice) { lockNotice = std::move(notice); }

// Gives up the lock for all holders at once, but keeps the board in memory and the descriptor
// open. The save comes first, while the lock still keeps others out; if it throws, the lock stays
// held.
void Release() {
    std::lock_guard<std::recursive_mutex> guard(boardLock);
    if (held.dir.empty() || held.holders == 0) return;
    if (board && !stateDir.empty() && board->Dirty()) SaveLocked();
    held.holders = 0;
    Unlock(held.fd);
}

void Close() {
    std::lock_guard<std::recursive_mutex> guard(boardLock);
    if (held.holders == 0) {
        Save();
        return;
    }
    Release();
}

// Drops the mark, not the changes: the board in memory keeps them, and a later change that marks
// it dirty again saves them too.
void Discard() {
    std::lock_guard<std::recursive_mutex> guard(boardLock);
    if (board) board->ClearDirty();
}

// Gives the caller the board for the life of this object. boardLock is locked by hand because it
// must stay locked until the destructor; the catch block below undoes it when construction fails.
BoardAccess::BoardAccess() {
    boardLock.lock();
    try {
        if (!board) Open(DefaultStateDir());
        // Either the board has no directory, or Open or an outer access already has the lock.
        // Counting is enough then, and the board needs no reload, since no other process could
        // take the lock and save meanwhile.
        if (held.dir.empty() || held.holders > 0) {
            ++held.holders;
            return;
        }
        Acquire(held.fd, held.dir);
        held.holders = 1;
        // Set after Acquire has succeeded, so the catch block and the destructor give back only a
        // lock this object took.
        outer_ = true;
        fs::path path = fs::path(stateDir) / STATE_FILE;
        Stamp now = StampOf(path);
        // Another process saved while the lock was free. The state is loaded into the existing
        // machine, so references to it stay valid.
        if (!(now == loadedStamp)) {
            json state = ReadState(stateDir);
            LoadInto(*board, state, stateDir);
            board->ClearDirty();
            loadedStamp = now;
        }
    } catch (...) {
        if (outer_) {
            held.holders = 0;
            Unlock(held.fd);
        }
        boardLock.unlock();
        throw;
    }
}

BoardAccess::~BoardAccess() {
    if (outer_) {
        if (!committed_) {
            try {
                if (board && !stateDir.empty() && board->Dirty()) SaveOrRollBackLocked();
            } catch (const std::exception& e) {
                lastSaveError = e.what();
            }
        }
        held.holders = 0;
        Unlock(held.fd);
    } else if (held.holders > 0) {
        --held.holders;
    }
    boardLock.unlock();
}

Machine& BoardAccess::Board() const { return *board; }

void BoardAccess::Commit() {
    if (board && !stateDir.empty() && board->Dirty()) {
        // A nested access commits what the outer one holds: the rollback
        // belongs to the outermost.
        if (outer_)
            SaveOrRollBackLocked();
        else
            SaveLocked();
    }
    committed_ = outer_;
}

std::string LastSaveError() {
    std::lock_guard<std::recursive_mutex> guard(boardLock);
    return lastSaveError;
}

void WriteFileAtomic(const std::string& path, const std::string& text) {
    WriteFileAtomic(path, std::vector<unsigned char>(text.begin(), text.end()));
}

// Writes a temporary file beside the target and renames it over the old one, so a reader finds the
// old content or the new, not a part. Failures throw StateError and leave the old file in place.
void WriteFileAtomic(const std::string& path, const std::vector<unsigned char>& data) {
#if !defined(_WIN32)
    // A fresh name per save (process and a counter), created exclusively and
    // never through a link: a file or link planted under that name makes the
    // save fail instead of redirecting it.
    static std::atomic<unsigned> counter{0};
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        char suffix[64];
        // For process 4711 the first name is "state.json.tmp.4711.0". The counter moves on with
        // each attempt, so a name left by an earlier process with the same number is passed over.
        std::snprintf(suffix, sizeof suffix, ".tmp.%ld.%u", static_cast<long>(::getpid()), counter++);
        tmp = path + suffix;
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    auto fail = [&](const std::string& what) {
        // Saved first, because the close and unlink that follow can change errno.
        int saved = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throw StateError("cannot save the board state " + path + ": " + what + (saved ? std::string(": ") + std::strerror(saved) : ""));
    };
    if (fd < 0) fail("cannot create " + tmp);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 counts as a failure too; otherwise the loop could go round
        // without progress.
        if (n <= 0) fail("cannot write " + tmp);
        done += static_cast<size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the final name pointing
    // at incomplete content.
    if (::fsync(fd) != 0) fail("cannot sync " + tmp);
    if (::close(fd) != 0) {
        // The descriptor is not to be closed again after a failed close, as its number may by then
        // belong to another file; -1 keeps fail from doing so.
        fd = -1;
        fail("cannot write " + tmp);
    }
    fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) fail("cannot replace it");
    // The rename itself is on disk only once the folder is synced.
    std::string dir = fs::path(path).parent_path().string();
    // Best effort: the new file is already in place, so a folder that cannot be opened does not
    // fail the save.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
#else
    fs::path tmp = path + ".tmp";
    {
        // The surrounding block closes the stream before the rename, which Windows can refuse for
        // a file that is still open.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw StateError("cannot save the board state " + path + ": cannot create " + tmp.string());
        out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        if (!out) throw StateError("cannot save the board state " + path + ": cannot write " + tmp.string());
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) throw StateError("cannot save the board state " + path + ": " + ec.message());
#endif
}

std::string WriteNewStateFile(const std::string& stem, const std::string& extension, const unsigned char* data,
                              size_t size) {
    const std::string dir = stateDir;
    if (dir.empty()) throw StateError("no board state folder to write " + stem + extension + " into");
    static std::atomic<unsigned> counter{0};
    auto uniquePart = [] {
        unsigned long long t = static_cast<unsigned long long>(
            std::chrono::system_clock::now().time_since_epoch().count());
#if !defined(_WIN32)
        unsigned long long pid = static_cast<unsigned long long>(::getpid());
#else
        unsigned long long pid = 0;
#endif
        unsigned long long mixed = t ^ (pid << 40) ^ (static_cast<unsigned long long>(counter++) << 20);
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", mixed);
        return std::string(text);
    };
#if !defined(_WIN32)
    std::string name, path;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        name = stem + "." + uniquePart() + extension;
        path = (fs::path(dir) / name).string();
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    auto fail = [&](const std::string& what) {
        int saved = errno;
        if (fd >= 0) ::close(fd);
        if (!path.empty() && what != "cannot create") ::unlink(path.c_str());
        throw StateError("cannot save the board state " + (fs::path(dir) / STATE_FILE).string() + ": " + what + " " +
                         path + (saved ? std::string(": ") + std::strerror(saved) : ""));
    };
    if (fd < 0) fail("cannot create");
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("cannot write");
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) fail("cannot sync");
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) fail("cannot write");
    return name;
#else
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = stem + "." + uniquePart() + extension;
        fs::path path = fs::path(dir) / name;
        std::error_code ec;
        if (fs::exists(path, ec)) continue;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (out) out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
        if (!out) {
            out.close();
            fs::remove(path, ec);
            throw StateError("cannot save the board state " + (fs::path(dir) / STATE_FILE).string() +
                             ": cannot write " + path.string());
        }
        return name;
    }
    throw StateError("cannot save the board state " + (fs::path(dir) / STATE_FILE).string() + ": no free name for " +
                     stem + extension);
#endif
}

}  // namespace vboard
