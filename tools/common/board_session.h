// The machine the tools talk to. On Linux that is the virtual board, opened
// from its state directory and written back when the command ends. On Windows
// it is whatever PIOX.dll lies beside the tool: the test stand-in (which keeps
// the virtual board behind it) or the real driver on a real board; the tool
// reaches it only through the driver's functions and knows no board state.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace session {

// Opens the board: `dir`, else the default state directory. On Windows a
// named directory is refused (there is none behind a driver).
void Open(const std::string& dir);
// The board state folder a command works on. A folder named with --board must
// hold a board (only `boardctl init` makes one: a mistyped name is an error
// that names it); the default folder ($VBOARD_DIR, else ~/.vboard) is made on
// first use from the default profile, which is said on stderr.
std::string BoardFolder(const std::string& named);
// Writes back what the command changed (throws when it cannot be saved).
void Close();
// Drops what the command changed.
void Discard();
// Whether `e` says the board state could not be locked, read or saved.
bool IsStateError(const std::exception& e);

// A long-running command lets other tools at the board between its reads:
// Release() once, then one Access for each read.
void Release();
class Access {
public:
    Access();
    ~Access();
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;
    void Commit();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The plug-in's trace lines of this run; refused where the trace goes to
// the system's debugger interface only.
std::vector<std::string> TraceLines();

// The 32 MB flash as the tool can read it: on Windows through the driver's
// window of the chip (the x64 build sees all of it, the ia32 one the upper
// 16 MB; what it cannot see reads as erased flash).
std::vector<std::uint8_t> InstalledFlash();
// How the board's firmware will judge the capsule's signature: in words, and
// whether it will refuse the capsule for it.
struct SignatureNote {
    std::string text;
    bool refused = false;
};
SignatureNote JudgeSignature(const std::vector<std::uint8_t>& capsule);

// What the tool runs on: the driver it loaded, the processor, and the board
// the firmware names; whether that is the virtual board.
struct Machine {
    std::string driver;       // the driver library and what it says it is
    std::string processor;    // the processor's brand string
    std::string boardTag;     // of the installed firmware's identity header
    std::string model;
    std::string firmware;     // the installed firmware's version
    bool isVirtual = true;
};
Machine Describe();
// Says once on stderr, for people, what the tool runs on (text output only):
// on Linux always the virtual board, and its folder.
void Announce();
nlohmann::json MachineJson(const Machine& m);
// Before a command writes to a real machine (a driver other than the virtual
// board's): asks at the terminal, naming the machine and `what` will be
// written; without a terminal it refuses (no option answers for a person).
// Throws a UserError with EXIT_DECLINED unless the answer is yes.
void ConfirmRealMachineWrite(const std::string& what);
// "driver ..., processor ..., board ... (model, firmware ...): the virtual board"
std::string MachineText(const Machine& m);

}  // namespace session
