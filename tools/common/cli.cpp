#include "common/cli.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "common/board_session.h"
#include "project_version.h"

namespace cli {

namespace {
Options options;
std::string tool = "tool";

// The first word of the command line that is neither an option nor its value
// and that no subcommand took: what the user meant as a command.
std::string FirstWord(int argc, char** argv, const CLI::App& app) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) == 0) {
            // These two options take the next word as their value unless it is joined with "=", so
            // "--board x list" skips x and yields "list".
            if (a.find('=') == std::string::npos && (a == "--board" || a == "--library")) ++i;
            continue;
        }
        if (!a.empty() && a[0] == '-') continue;
        (void)app;
        return a;
    }
    return "";
}

// Edit distance with insertions, deletions and substitutions costing 1 each, kept in a single row.
// Before its update row[j] still belongs to the previous character of a, and diagonal saves the
// old row[j - 1] that the loop has just overwritten. "get" and "set" are 1 apart.
size_t Distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// CLI11's own texts, said in a user's words where they are not.
std::string ParseMessage(const CLI::ParseError& e, CLI::App& app, int argc, char** argv) {
    std::string what = e.what();
    // The innermost command the words reached.
    CLI::App* at = &app;
    for (;;) {
        auto subs = at->get_subcommands();
        if (subs.empty()) break;
        at = subs.front();
    }
    bool needsCommand = at->get_require_subcommand_min() > 0 && at->get_subcommands().empty();
    if (needsCommand && (e.get_name() == "RequiredError" || e.get_name() == "ExtrasError")) {
        std::vector<std::string> names;
        // With a filter, get_subcommands lists the registered commands; without one, as above, it
        // returns only those the parser reached.
        for (auto* sub : at->get_subcommands([](CLI::App*) { return true; })) names.push_back(sub->get_name());
        std::string word = FirstWord(argc, argv, app);
        if (at != &app) {
            // The word after the command that wanted one.
            word.clear();
            for (int i = 1; i + 1 < argc; ++i)
                if (at->get_name() == argv[i]) {
                    for (int k = i + 1; k < argc && word.empty(); ++k)
                        if (argv[k][0] != '-') word = argv[k];
                    break;
                }
        }
        std::string list;
        for (auto& n : names) list += (list.empty() ? "" : ", ") + n;
        std::string prefix = at == &app ? "" : at->get_name() + " ";
        if (word.empty()) return "a command is required: " + prefix + "{" + list + "} (see --help)";
        std::string close = Closest(word, names);
        return "unknown command \"" + prefix + word + "\"" + (close.empty() ? "" : " (did you mean " + prefix + close + "?)") +
               "; the commands are: " + list;
    }
    return what;
}
}  // namespace

std::string ExitStatusHelp() {
    return "Exit status:\n"
           "  0        success\n"
           "  1        the command failed (bad input, an item or the board refused it)\n"
           "  2        the command line was not understood\n"
           "  3        the board state could not be locked, read or saved\n"
           "  4        a confirmation was declined, or an update was refused before anything was written\n"
           "  5        flashctl: the update library answered an error code\n"
           "  130      interrupted\n";
}

Options& Setup(CLI::App& app, const std::string& name) {
    tool = name;
    app.set_version_flag("--version", name + " " + PROJECT_VERSION_TEXT, "print the version and exit");
    app.add_flag("--json,-j", options.json, "print JSON (errors too, as {\"error\": ...} on stderr)");
    app.footer(ExitStatusHelp());
    // Options of the tool itself (--board, --json) may come after the command too.
    app.fallthrough();
    return options;
}

const Options& Global() { return options; }
Options& MutableGlobal() { return options; }
const std::string& Tool() { return tool; }

void PrintError(const std::string& message, int status) {
    if (options.json) {
        nlohmann::json out = {{"error", message}, {"status", status}};
        std::cerr << out.dump() << "\n";
    } else {
        std::cerr << tool << ": " << message << "\n";
    }
    std::cerr.flush();
}

std::string Closest(const std::string& word, const std::vector<std::string>& candidates) {
    std::string best;
    // The limit grows with the word: 4 letters allow 2 edits, 12 letters allow 4. The comparison
    // is strict, so a tie keeps the earlier candidate.
    size_t bestDistance = std::max<size_t>(2, word.size() / 3) + 1;
    for (auto& c : candidates) {
        size_t d = Distance(word, c);
        if (d < bestDistance) bestDistance = d, best = c;
    }
    return best;
}

unsigned long long ParseNumber(const std::string& text, unsigned long long max) {
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string digits = hex ? text.substr(2) : text;
    // Sixteen hex digits fill 64 bits exactly. Twenty decimal digits can still overflow, which the
    // ERANGE test below catches.
    bool ok = !digits.empty() && digits.size() <= (hex ? 16u : 20u);
    // strtoull would accept leading spaces and a sign, so every character is checked first.
    for (char c : digits)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c)))) ok = false;
    // strtoull sets errno only on failure, so an older ERANGE has to be cleared.
    errno = 0;
    unsigned long long v = ok ? std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10) : 0;
    if (!ok || errno == ERANGE)
        throw UserError("\"" + text + "\" is not a whole number (write 0x1F or 31)");
    if (v > max) {
        char limit[32];
        std::snprintf(limit, sizeof limit, "0x%llX", max);
        throw UserError("\"" + text + "\" is too large (at most " + limit + ")");
    }
    return v;
}

std::chrono::milliseconds ParseInterval(const std::string& text, const std::string& what) {
    // The number: digits with at most one point, nothing a locale or an
    // exponent would change.
    size_t at = 0, digits = 0, points = 0;
    while (at < text.size() && (std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '.')) {
        if (text[at] == '.') ++points; else ++digits;
        ++at;
    }
    static const std::pair<const char*, double> units[] = {{"", 1000.0}, {"ms", 1.0}, {"s", 1000.0}, {"m", 60000.0},
                                                          {"h", 3600000.0}};
    const double* perUnit = nullptr;
    for (auto& [name, ms] : units)
        if (text.substr(at) == name) perUnit = &ms;
    if (!digits || points > 1 || !perUnit)
        throw UserError(what + " \"" + text + "\" is not a duration (500ms, 2s, or a number of seconds)");
    double ms = std::strtod(text.substr(0, at).c_str(), nullptr) * *perUnit;
    if (ms < 100 || ms > 3600000) throw UserError(what + " \"" + text + "\" must lie between 100ms and 1h");
    return std::chrono::milliseconds(static_cast<long long>(ms + 0.5));
}

std::string HexWord(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::vector<unsigned char> ParseHex(const std::string& digits) {
    if (digits.size() % 2) throw UserError("an odd number of hex digits: " + digits);
    std::vector<unsigned char> out;
    for (size_t i = 0; i < digits.size(); i += 2) {
        // Checked before the conversion, since strtoul would take "+5" as a byte. Empty input
        // passes through the loop untouched and gives an empty vector.
        if (!std::isxdigit(static_cast<unsigned char>(digits[i])) || !std::isxdigit(static_cast<unsigned char>(digits[i + 1])))
            throw UserError("not hex digits: " + digits);
        out.push_back(static_cast<unsigned char>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    }
    return out;
}

int RunCommand(CLI::App& app, int argc, char** argv, const std::function<int()>& body);

namespace {
// Standard output held back while a command runs, to hand it on as JSON.
class Capture {
public:
    Capture() {
        // Text buffered so far belongs to the real standard output and must leave before
        // descriptor 1 is redirected.
        std::fflush(stdout);
        std::cout.flush();
        file_ = std::tmpfile();
        // Without a temporary file saved_ stays -1: nothing is redirected and Finish does nothing.
        saved_ = file_ ? ::dup(1) : -1;
        if (saved_ >= 0) ::dup2(::fileno(file_), 1);
    }
    ~Capture() { Finish(); }
    void Finish() {
        // Makes a second call harmless, since Run calls Finish itself and the destructor calls it
        // again.
        if (saved_ < 0) return;
        // Buffered output must reach the temporary file while descriptor 1 still points there.
        std::fflush(stdout);
        std::cout.flush();
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
        std::string text;
        // Descriptor 1 shared its file offset with file_, so the position is at the end of what
        // was written.
        std::rewind(file_);
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) text.append(buffer, n);
        std::fclose(file_);
        if (text.empty()) return;
        if (nlohmann::json::accept(text)) {
            std::fwrite(text.data(), 1, text.size(), stdout);
        } else {
            nlohmann::json lines = nlohmann::json::array();
            size_t at = 0;
            // Splits without a trailing empty entry: "a\nb\n" becomes ["a","b"], while an empty
            // line in the middle is kept.
            while (at < text.size()) {
                size_t end = text.find('\n', at);
                if (end == std::string::npos) end = text.size();
                lines.push_back(text.substr(at, end - at));
                at = end + 1;
            }
            std::printf("%s\n", nlohmann::json{{"output", lines}}.dump(2).c_str());
        }
        std::fflush(stdout);
    }

private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};
}  // namespace

int Run(CLI::App& app, int argc, char** argv, const std::function<int()>& body) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--json" || std::string(argv[i]) == "-j") options.json = true;
    std::unique_ptr<Capture> capture;
    bool help = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h" || a == "--version") help = true;
    }
    if (options.json && options.wrapText && !help) capture = std::make_unique<Capture>();
    int status = RunCommand(app, argc, argv, body);
    if (capture) capture->Finish();
    return status;
}

int RunCommand(CLI::App& app, int argc, char** argv, const std::function<int()>& body) {
    int status = EXIT_OK;
    bool parsed = false;
    try {
        // --json counts for errors of the command line too.
        for (int i = 1; i < argc; ++i)
            if (std::string(argv[i]) == "--json" || std::string(argv[i]) == "-j") options.json = true;
        try {
            app.parse(argc, argv);
            parsed = true;
            if (body) status = body();
        } catch (const CLI::CallForHelp& e) {
            return app.exit(e);
        } catch (const CLI::CallForAllHelp& e) {
            return app.exit(e);
        } catch (const CLI::CallForVersion& e) {
            return app.exit(e);
        } catch (const CLI::ParseError& e) {
            if (parsed) throw;
            PrintError(ParseMessage(e, app, argc, argv), EXIT_USAGE);
            return EXIT_USAGE;
        }
    } catch (const Reported& r) {
        status = r.status;
    } catch (const UserError& e) {
        PrintError(e.what(), e.status);
        status = e.status;
    } catch (const nlohmann::json::exception& e) {
        PrintError(std::string("malformed JSON: ") + e.what(), EXIT_FAILED);
        status = EXIT_FAILED;
    } catch (const std::exception& e) {
        if (session::IsStateError(e)) {
            PrintError(e.what(), EXIT_STATE);
            return EXIT_STATE;
        }
        PrintError(e.what(), EXIT_FAILED);
        status = EXIT_FAILED;
    }
    // What the command changed is written back now, also after a failure
    // (the board itself may have changed before the command gave up).
    try {
        session::Close();
    } catch (const std::exception& e) {
        session::Discard();
        if (options.readOnly && status == EXIT_OK) {
            if (!options.json) std::cerr << tool << ": note: the board is not writable, nothing was kept (" << e.what() << ")\n";
            return status;
        }
        PrintError(e.what(), EXIT_STATE);
        return EXIT_STATE;
    }
    return status;
}

}  // namespace cli
