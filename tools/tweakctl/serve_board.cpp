#include "tweakctl/serve_board.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "machine/machine.h"

namespace serve {

namespace {

namespace fs = std::filesystem;

std::mutex hostLock;
fs::file_time_type seenWrite{};

fs::path StateFile() { return fs::path(vboard::StateDir()) / "state.json"; }

// Another tool wrote the board since we last looked: take its device state
// over the running machine, so the plug-in's next reads see it.
void Refresh() {
    if (vboard::StateDir().empty()) return;
    std::error_code ec;
    auto written = fs::last_write_time(StateFile(), ec);
    if (ec || written == seenWrite) return;
    std::ifstream in(StateFile());
    nlohmann::json state = nlohmann::json::parse(in, nullptr, false);
    if (state.is_discarded()) return;   // caught half-written: next access
    vboard::Current().LoadState(state);
    vboard::Current().ClearDirty();
    seenWrite = written;
}

void WriteBack() {
    if (vboard::StateDir().empty() || !vboard::Current().Dirty()) return;
    vboard::Save();
    std::error_code ec;
    seenWrite = fs::last_write_time(StateFile(), ec);
}

}  // namespace

void WithBoard(const std::function<void()>& access) {
    std::lock_guard<std::mutex> guard(hostLock);
    Refresh();
    access();
    WriteBack();
}

}  // namespace serve
