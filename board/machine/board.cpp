// The process's board: device registry, profiles and the state directory.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "machine/embedded.h"
#include "machine/machine.h"

namespace fs = std::filesystem;

namespace vboard {

namespace {

struct Factory {
    std::string name;
    DeviceFactory factory;
    int order;
};
struct Registry {
    std::vector<Factory> factories;
};
Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

std::unique_ptr<Machine> board;
// The board every stand-in call reaches: read without the lock, since it only
// changes when a tool or a test builds a new board.
std::atomic<Machine*> currentBoard{nullptr};
std::string stateDir;
std::recursive_mutex boardLock;
bool atExitRegistered = false;

json ReadJsonFile(const fs::path& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return json::parse(in);
}

// The state holds the board's accepted access token: only its owner may read it.
void WriteJsonFile(const fs::path& path, const json& value) {
    fs::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp);
        if (!out) throw std::runtime_error("cannot write " + path.string());
        std::error_code ec;
        fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
        out << value.dump(1) << "\n";
    }
    fs::rename(tmp, path);
}

void SaveAtExit() {
    try {
        Save();
    } catch (...) {
        // Nothing sensible can be reported while the process ends.
    }
}

}  // namespace

DeviceRegistration::DeviceRegistration(const char* name, DeviceFactory factory, int order) {
    TheRegistry().factories.push_back({name, factory, order});
}

void BuildDevices(Machine& machine) {
    std::vector<Factory> factories = TheRegistry().factories;
    std::stable_sort(factories.begin(), factories.end(), [](const Factory& a, const Factory& b) {
        return a.order != b.order ? a.order < b.order : a.name < b.name;
    });
    for (auto& f : factories) {
        std::unique_ptr<Device> device = f.factory(machine.Profile());
        if (device) machine.AddDevice(std::move(device));
    }
}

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

const EmbeddedFile* FindEmbedded(const EmbeddedFile* list, const char* name) {
    for (const EmbeddedFile* f = list; f->name; ++f)
        if (std::string(name) == f->name) return f;
    return nullptr;
}

std::vector<std::string> ProfileNames() {
    std::vector<std::string> names;
    for (const EmbeddedFile* f = EmbeddedProfiles(); f->name; ++f) {
        std::string n = f->name;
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
    if (const EmbeddedFile* f = builtin(nameOrPath))
        overlay = json::parse(std::string(reinterpret_cast<const char*>(f->data), f->size));
    else if (fs::exists(nameOrPath))
        overlay = ReadJsonFile(nameOrPath);
    else
        throw std::runtime_error("unknown board profile: " + nameOrPath);
    return MergeProfile(base, overlay);
}

std::string DefaultStateDir() {
    if (const char* dir = std::getenv("VBOARD_DIR"); dir && *dir) return dir;
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.vboard";
    return ".vboard";
}

Machine& Install(const json& profile) {
    std::lock_guard<std::recursive_mutex> guard(boardLock);
    currentBoard = nullptr;
    board.reset();
    stateDir.clear();
    board = std::make_unique<Machine>(profile);
    BuildDevices(*board);
    currentBoard = board.get();
    return *board;
}

void InitStateDir(const std::string& dir, const json& profile) {
    fs::create_directories(dir);
    Machine machine(profile);
    BuildDevices(machine);
    json state;
    machine.SaveState(state);
    std::string saved = stateDir;
    WriteJsonFile(fs::path(dir) / "state.json", state);
}

Machine& Open(const std::string& dir, const std::string& profileForNew) {
    std::lock_guard<std::recursive_mutex> guard(boardLock);
    fs::path statePath = fs::path(dir) / "state.json";
    if (!fs::exists(statePath)) InitStateDir(dir, LoadProfile(profileForNew));
    json state = ReadJsonFile(statePath);
    currentBoard = nullptr;
    board.reset();
    stateDir = dir;
    board = std::make_unique<Machine>(state.value("profile", LoadProfile("default")));
    BuildDevices(*board);
    board->LoadState(state);
    board->ClearDirty();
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
    if (!board) Open(DefaultStateDir());
    return *board;
}

const std::string& StateDir() { return stateDir; }

void Save() {
    std::lock_guard<std::recursive_mutex> guard(boardLock);
    if (!board || stateDir.empty() || !board->Dirty()) return;
    json state;
    board->SaveState(state);
    WriteJsonFile(fs::path(stateDir) / "state.json", state);
    board->ClearDirty();
}

}  // namespace vboard
