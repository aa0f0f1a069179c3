// What the three tools share on their command line: exit statuses, --version,
// the global --json (errors too), and turning failures into one message for
// people (or one JSON object) on stderr.
#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

namespace cli {

// Exit statuses of every tool (also listed by --help and in the README).
enum Exit : int {
    EXIT_OK = 0,
    EXIT_FAILED = 1,        // the command failed: bad input, an item or the board refused
    EXIT_USAGE = 2,         // the command line was not understood (as GNU tools answer)
    EXIT_STATE = 3,         // the board state could not be locked, read or saved
    EXIT_DECLINED = 4,      // a confirmation was declined, or an update refused before anything was written
    EXIT_LIBRARY = 5,       // flashctl: the update library answered an error code
    EXIT_INTERRUPTED = 130  // interrupted (^C)
};

// The text --help ends with.
std::string ExitStatusHelp();

// A failure whose message is meant for people as it stands.
struct UserError : std::runtime_error {
    explicit UserError(const std::string& message, int status = EXIT_FAILED)
        : std::runtime_error(message), status(status) {}
    int status;
};

// Thrown once a command has printed its own failure: the tool exits with `status`.
struct Reported {
    int status;
};

struct Options {
    bool json = false;
    // The command only reads: when the board cannot be written, what loading
    // the board changed is dropped with a note instead of failing the command.
    bool readOnly = false;
    // Commands that print text: under --json their output becomes
    // {"output": [lines]} (output that is JSON already stays as it is).
    bool wrapText = false;
};

// Adds --version and --json to `app` and the exit statuses to its help.
Options& Setup(CLI::App& app, const std::string& tool);
const Options& Global();
Options& MutableGlobal();
const std::string& Tool();

// Prints `message` as "tool: message" or {"error": message} on stderr.
void PrintError(const std::string& message, int status);

// Parses the command line, runs `body` and closes the board (its state is
// written back there). Every error ends as one message and its exit status.
int Run(CLI::App& app, int argc, char** argv, const std::function<int()>& body);

// A whole number in C notation (0x1F or 31), at most `max`; a UserError that
// names the text otherwise.
unsigned long long ParseNumber(const std::string& text, unsigned long long max = ~0ull);
// Two hex digits per byte ("00ff..").
std::vector<unsigned char> ParseHex(const std::string& digits);
// A 32-bit word as the tools print ids, results and offsets: "0x0000ABCD".
std::string HexWord(unsigned value);

// A time between two readings, as watch(1) -n and the services take it:
// "500ms", "2s", "1.5m", "1h", or a bare number of seconds ("2", "0.5").
// Refused (a UserError naming `what`) unless it lies within 100 ms and 1 h.
std::chrono::milliseconds ParseInterval(const std::string& text, const std::string& what = "interval");

// The closest of `candidates` to `word` ("did you mean ...?"), or "".
std::string Closest(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace cli
