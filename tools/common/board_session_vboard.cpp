/*
 * Serves the session from the virtual board in this process. Open picks the folder and opens the
 * board there; the calls that read the flash, the trace or the processor then go to that current
 * board, so Open must come first. Close saves the changes and Discard drops them. JudgeSignature
 * uses the board's own key to foretell what its firmware will do with a capsule.
 */
#include "common/board_session.h"

#include <cstdio>
#include <filesystem>

#include "common/cli.h"
#include "common/firmware_identity.h"
#include "devices/spi_flash.h"
#include "firmware/capsule_image.h"
#include "firmware/capsule_signature.h"
#include "firmware/flash_services.h"
#include "machine/board_access.h"
#include "machine/machine.h"

namespace session {

std::string BoardFolder(const std::string& named) {
    std::error_code ec;
    std::string dir = named.empty() ? vboard::DefaultStateDir() : named;
    // A folder counts as a board only if it holds state.json. With the error code, a path that
    // cannot be examined counts as having none instead of throwing a filesystem error.
    if (std::filesystem::exists(std::filesystem::path(dir) / "state.json", ec)) return dir;
    if (!named.empty())
        throw cli::UserError("no board at --board " + named + " (`boardctl --board " + named +
                                 " init` creates one there)",
                             cli::EXIT_STATE);
    if (!cli::Global().json)
        std::fprintf(stderr, "%s: no board in %s yet: creating one from the default profile\n", cli::Tool().c_str(),
                     dir.c_str());
    // Nothing has been created yet: this function only announces it and returns the path.
    return dir;
}

void Open(const std::string& dir) { vboard::Open(BoardFolder(dir)); }
void Close() { vboard::Close(); }
void Discard() { vboard::Discard(); }
bool IsStateError(const std::exception& e) { return dynamic_cast<const vboard::StateError*>(&e) != nullptr; }

void Release() { vboard::Release(); }
// Holds the board access for as long as the Access object lives; destroying the Access ends it.
struct Access::State {
    vboard::BoardAccess access;
};
Access::Access() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr needs the complete State to destroy it, and the header only
// declares that type.
Access::~Access() = default;
void Access::Commit() { state_->access.Commit(); }

std::vector<std::string> TraceLines() { return vboard::Current().DebugLines(); }

namespace {
vboard::SpiFlash& Flash() {
    auto* flash = vboard::Current().Get<vboard::SpiFlash>("spi_flash");
    if (!flash) throw cli::UserError("the board has no flash chip");
    return *flash;
}
}  // namespace

std::vector<std::uint8_t> InstalledFlash() {
    const std::uint8_t* data = Flash().Data();
    return std::vector<std::uint8_t>(data, data + vboard::SpiFlash::SIZE);
}

SignatureNote JudgeSignature(const std::vector<std::uint8_t>& capsule) {
    auto* services = vboard::Current().Get<vboard::FlashServices>("flash_services");
    // The order of the tests matters: without a key nothing is checked and nothing refused, while
    // a key that this build cannot use means refusal. Only then is the capsule verified.
    if (!services || !services->HasSigningKey()) return {"not checked (this board holds no signing key)", false};
    if (!vboard::capsule::SigningAvailable())
        return {"cannot be checked by this build: the board's firmware here refuses every capsule (use the 64-bit flashctl)",
                true};
    auto verdict = vboard::capsule::VerifyCapsule(capsule.data(), capsule.size(), services->SigningKey().publicKey);
    SignatureNote note{vboard::capsule::VerdictText(verdict), verdict != vboard::capsule::SignatureVerdict::Good};
    if (note.refused) note.text += ": the board's firmware will refuse it";
    return note;
}

Machine Describe() {
    Machine m;
    m.driver = "the virtual board's PIOX stand-in";
    // The brand string of the board's processor model.
    std::uint32_t regs[12] = {};
    // Each of the three leaves, 0x80000002 to 0x80000004, fills four registers, so the 12 words
    // make up the 48 bytes of the brand string.
    for (std::uint32_t i = 0; i < 3; ++i) vboard::Current().Cpuid(0x80000002u + i, 0, &regs[4 * i]);
    // The explicit size bounds the read even if all 48 bytes are used, and c_str() then drops the
    // padding from the first NUL on.
    m.processor = std::string(reinterpret_cast<const char*>(regs), sizeof regs).c_str();
    firmware::Identity id = firmware::IdentityOf(Flash().Data());
    m.boardTag = id.found ? id.boardTag : "";
    m.model = id.model;
    m.firmware = id.found ? id.Version() : "";
    m.isVirtual = true;
    return m;
}

void Announce() {
    static bool said = false;
    // Describe reads the current board, so this needs an open one. The flag limits the message to
    // once per process.
    if (said || cli::Global().json) return;
    said = true;
    Machine m = Describe();
    std::string board = m.boardTag.empty() ? "" : " (board " + m.boardTag + (m.model.empty() ? "" : ", " + m.model) +
                                                      (m.firmware.empty() ? "" : ", firmware " + m.firmware) + ")";
    std::fprintf(stderr, "%s: the virtual board in %s%s; no hardware of this machine is touched\n",
                 cli::Tool().c_str(), vboard::StateDir().c_str(), board.c_str());
}

}  // namespace session
