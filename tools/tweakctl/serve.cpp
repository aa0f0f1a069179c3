/*
 * Runs the serve subcommand: options are parsed, the board is opened, the HTTP port is bound and
 * requests are answered until a stop. The server hands each request to one Service object, first
 * the header alone (Screen), then the request with the body it took (Answer), and Answer picks the
 * endpoint by path. Reads are built from the board's latest sample, while a PUT on an item goes
 * through to the board. Server threads share that object, so its host names and secret are set
 * between Bind and the server's Run and are only read afterwards.
 */
#include "tweakctl/serve.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/board_session.h"
#include "common/cli.h"
#include "common/plugin_host.h"
#include "common/token_file.h"
#include "machine/embedded.h"
#include "tweakctl/serve_board.h"
#include "tweakctl/serve_http.h"
#include "tweakctl/serve_model.h"
#include "tweakctl/serve_secret.h"
#include "project_version.h"
#if !defined(_WIN32)
#include "machine/board_access.h"
#include "machine/machine.h"
#endif

namespace vboard {
const EmbeddedFile* EmbeddedDashboard();   // the page and its scripts, built in
}

namespace serve {

namespace {

using nlohmann::json;

// Screen looks for this header, /api/service reports its name to clients, and the start line
// prints it.
constexpr const char* SECRET_HEADER = "X-Tweakctl-Secret";
// Goes into the server's limits, where a longer body is refused with 413, and is reported by
// /api/service as maxBody.
constexpr std::size_t MAX_BODY = 4096;   // a set is a few dozen bytes
// A set is an object holding a value, an action list and a payload list: a
// body nested deeper is no set, and is refused before it is built.
constexpr int MAX_JSON_DEPTH = 8;

// The defaults here are also what the help text shows for the options that capture them. The
// strings stay unparsed until Run, so a bad value is reported from there.
struct Options {
    std::string listen = "127.0.0.1:8086";
    std::string interval = "1s";
    bool allowSet = false;
    std::string tokenFile;
    std::string secretFile;
    unsigned historyMinutes = 10;
};

// What ParseListen makes of HOST:PORT. Port 0 is allowed and leaves the choice to the system, so
// later code uses the bound port rather than this one.
struct Listen {
    std::string host;   // as given, without brackets
    int port;
};

// Splits at the last colon, since an IPv6 host has colons of its own. "[::1]:8086" gives "[::1]"
// and "8086", and the brackets are then taken off; "::1:8086" would give the host "::1", which is
// refused because the split would be a guess.
Listen ParseListen(const std::string& text) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("--listen takes HOST:PORT, not \"" + text + "\"");
    std::string host = text.substr(0, colon), port = text.substr(colon + 1);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos)
        throw std::runtime_error("an IPv6 address in --listen goes in brackets: [::1]:8086, not \"" + text + "\"");
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    // strtol stops at the first character that is no digit, so "80a" leaves end on the "a" and is
    // refused. An empty port leaves end on the terminator and needs its own test. A number too
    // large for long comes back as the largest long and fails the range test.
    if (port.empty() || *end || p < 0 || p > 65535) throw std::runtime_error("bad port in --listen \"" + text + "\"");
    return {host, static_cast<int>(p)};
}

// Goes through the whole string and collects the differences instead of returning at the first
// one, so the time taken does not tell how many leading characters were right. Only a wrong length
// returns early.
bool SameSecret(const std::string& given, const std::string& secret) {
    if (given.size() != secret.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < secret.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
    return diff == 0;
}

http::Response Json(int status, const json& body) {
    http::Response res;
    res.status = status;
    res.Set("Cache-Control", "no-store");
    res.Set("Content-Type", "application/json");
    res.body = body.dump() + "\n";
    return res;
}

http::Response Refuse(int status, const std::string& why) { return Json(status, {{"error", why}}); }

// Two numbers make the tag, so a move in either one gives a new tag: sequence 42 with 3 changes
// reads "42-3", quotes included, as HTTP wants an ETag quoted.
std::string ETagOf(const Sample& s) { return "\"" + std::to_string(s.sequence) + "-" + std::to_string(s.changes) + "\""; }

// Chosen by the ending of the name. Finish adds nosniff to the answers, so a browser keeps to this
// type: a new kind of script or style file needs its own line here, or it goes out as octet-stream
// and is not used.
const char* MimeOf(const std::string& name) {
    auto ends = [&](const char* ext) {
        std::string e = ext;
        // The length is tested first because the subtraction is unsigned and would wrap for a name
        // shorter than the ending.
        return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    return "application/octet-stream";
}

// The built-in table has no count: it ends at the entry whose name is null. The pointer returned
// points into that table, so the caller does not free it.
const vboard::EmbeddedFile* FindPage(const std::string& name) {
    for (const vboard::EmbeddedFile* f = vboard::EmbeddedDashboard(); f->name; ++f)
        if (name == f->name) return f;
    return nullptr;
}

// A path segment with its %XX escapes decoded; nothing when an escape is
// broken or decodes to a control character.
std::optional<std::string> Decode(const std::string& segment) {
    auto hex = [](char h) {
        return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
    };
    std::string out;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        char c = segment[i];
        if (c == '%') {
            // Both digits must lie inside the segment. In "a%4" the escape starts at 1 and 1 + 2
            // reaches the size of 3, so it is refused; in "%41" 0 + 2 is still below 3.
            if (i + 2 >= segment.size()) return std::nullopt;
            int hi = hex(segment[i + 1]), lo = hex(segment[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // "BCLK%20Frequency" gives the digits 2 and 0, so 2 * 16 + 0 = 32, a space.
            c = static_cast<char>(hi * 16 + lo);
            // Skips the two digits; the loop's own step then moves past the last of them.
            i += 2;
        }
        // Tested after decoding, so "%0A" is refused just like a raw line feed. The cast matters
        // where char is signed: bytes from 0x80 up, as in UTF-8 names, would be negative and count
        // as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
        out += c;
    }
    return out;
}

// What the service answers on, by path: the methods each takes.
enum class Route { ITEMS, ITEM, SENSORS, HISTORY, SERVICE, METRICS, PAGE, STATIC, NONE };

struct Routed {
    Route route = Route::NONE;
    std::string arg;   // the item or file named in the path, decoded
};

// Exact paths are tried first, then the two prefixes. Screen, TakesBody and Dispatch each call
// this on the same path, so they agree on the route without passing it along.
Routed RouteOf(const std::string& path) {
    static const std::pair<const char*, Route> exact[] = {
        {"/api/items", Route::ITEMS},     {"/api/sensors", Route::SENSORS}, {"/api/history", Route::HISTORY},
        {"/api/service", Route::SERVICE}, {"/metrics", Route::METRICS},     {"/", Route::PAGE},
    };
    for (auto& [p, r] : exact)
        if (path == p) return {r, ""};
    // Two kinds of no: nullopt means the path is not under this prefix and the next one may be
    // tried, while an empty Routed means it is under it but malformed, which ends the search as
    // NONE.
    auto under = [&](const std::string& prefix, Route r) -> std::optional<Routed> {
        if (path.rfind(prefix, 0) != 0 || path.size() == prefix.size()) return std::nullopt;
        std::string rest = path.substr(prefix.size());
        // The slash is looked for before decoding, so an item name containing one can still be
        // asked for as %2F, while a real further path segment is no route.
        if (rest.find('/') != std::string::npos) return Routed{};
        auto decoded = Decode(rest);
        if (!decoded) return Routed{};
        return Routed{r, *decoded};
    };
    if (auto r = under("/api/items/", Route::ITEM)) return *r;
    if (auto r = under("/static/", Route::STATIC)) return *r;
    return {};
}

// Must agree with the method test in Dispatch: this text goes into the Allow header and the 405
// message.
const char* AllowOf(Route r) { return r == Route::ITEM ? "GET, HEAD, PUT" : "GET, HEAD"; }

// The handler behind the HTTP server. For each request the session calls Screen, then TakesBody if
// there is a body, then Answer. Several I/O threads may be in here at once, and there is no lock
// in this class: its own fields stay unchanged once the server runs, and changing data is reached
// through board_.
class Service : public http::Handler {
public:
    Service(const Options& options, Board& board)
        : options_(options),
          board_(board),
          startedMs_(std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count()) {}

    // The names this service answers to: the loopback ones and the address
    // it listens on, as bound and as given (a page served under another
    // name, even one that resolves here, is not this service's own).
    void Bound(const http::Server::Bound& bound, const std::string& given) {
        // The bound port, not the one asked for, which may have been 0.
        std::string p = ":" + std::to_string(bound.port);
        loopback_ = bound.loopback;
        hosts_ = {"127.0.0.1" + p, "localhost" + p, "[::1]" + p, bound.host + p};
        // ParseListen took the brackets off an IPv6 host and a Host header carries them, so they
        // are put back. With "[0:0:0:0:0:0:0:1]:8086" the bound form is "[::1]:8086" and this adds
        // the longer spelling, so both are answered.
        hosts_.push_back((given.find(':') != std::string::npos ? "[" + given + "]" : given) + p);
    }
    // When sets are allowed, call this before the server runs: Screen reads the secret without a
    // lock and does not check that one was set.
    void SetSecret(std::string secret) { secret_ = std::move(secret); }

    std::optional<http::Response> Screen(const http::Request& req) override;
    // Only an item PUT has its body read. Another request that carries a body is answered without
    // it, and the session then ends the connection.
    bool TakesBody(const http::Request& head) override {
        return head.method == "PUT" && RouteOf(head.path).route == Route::ITEM;
    }
    http::Response Answer(const http::Request& req) override;
    // Also used by the session itself for answers made without Answer, such as 413 or 503, so
    // those carry the common headers too.
    http::Response Refusal(int status, const std::string& why) override { return Finish(Refuse(status, why)); }

private:
    std::optional<std::size_t> Find(const std::string& idOrName, bool forSet = false) const;
    http::Response NotFound(const std::string& idOrName) const;
    bool NotModified(const http::Request& req, http::Response& res, const Sample& s) const;
    http::Response Dispatch(const http::Request& req);
    http::Response Put(std::size_t index, const http::Request& req);
    http::Response Page(const std::string& name) const;
    // Adds the headers common to the answers. Answer and Refusal pass through here; a bare
    // response returned from Screen has to be wrapped by hand.
    static http::Response Finish(http::Response res) {
        res.Set("X-Content-Type-Options", "nosniff");
        res.Set("Referrer-Policy", "no-referrer");
        return res;
    }

    // A reference, as is board_: both objects must outlive the service.
    const Options& options_;
    Board& board_;
    std::string secret_;
    std::int64_t startedMs_;
    bool loopback_ = true;
    std::vector<std::string> hosts_;
};

// An item by its id (0x03010011) or its exact name ("BCLK Frequency"). A
// name several items share names the one visible item among them (for a
// set: the one visible setting), as the tools' own lookup does; else none.
std::optional<std::size_t> Service::Find(const std::string& idOrName, bool forSet) const {
    // An id wins over a name, so an item that happened to be named like another's id would be
    // reached by its own id only.
    if (auto index = board_.IndexOfId(idOrName)) return index;
    const auto& items = board_.Items();
    std::vector<std::size_t> named, visible;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].Name() != idOrName) continue;
        named.push_back(i);
        // Items and Descriptors run in parallel: the same index means the same item in both.
        u32 flags = board_.Descriptors()[i].flags;
        if (!(flags & (ITEM_HIDDEN | ITEM_INTERNAL)) && (!forSet || !(flags & ITEM_SENSOR))) visible.push_back(i);
    }
    // A single match is taken whatever its flags, hidden ones included; the flags only settle a
    // shared name. If one visible sensor and one visible setting share a name, a read finds two
    // candidates and gives up, while a set finds the setting.
    if (named.size() == 1) return named[0];
    if (visible.size() == 1) return visible[0];
    return std::nullopt;
}

// Why an id or name finds nothing: no such item, or several by that name.
http::Response Service::NotFound(const std::string& idOrName) const {
    std::string ids;
    const auto& items = board_.Items();
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].Name() == idOrName) ids += (ids.empty() ? "" : ", ") + cli::HexWord(board_.Descriptors()[i].id);
    if (ids.empty()) return Refuse(404, "no item " + idOrName);
    return Refuse(404, "several items are named " + idOrName + " (" + ids + "): name one by its id");
}

// Answers 304 when the client holds the current sample.
bool Service::NotModified(const http::Request& req, http::Response& res, const Sample& s) const {
    // The tag goes on the full answer as well, since that is where the client learns what to send
    // next time. The comparison is of one exact string: a list of tags gets the full 200.
    std::string tag = ETagOf(s);
    res.Set("ETag", tag);
    res.Set("X-Sample-Sequence", std::to_string(s.sequence));
    if (req.Header("If-None-Match") == tag) {
        res.status = 304;
        res.body.clear();
        return true;
    }
    return false;
}

// Every request passes here with its header alone. On loopback the Host must
// name this service (a page of another site that resolves its own name to
// 127.0.0.1 sends its own name); a browser's Origin, when sent, must be this
// service's; a set must be allowed and carry the secret before its body is
// read.
std::optional<http::Response> Service::Screen(const http::Request& req) {
    // A missing Host reads as empty and matches no entry, so on loopback it is refused too. When
    // the service listens elsewhere this check is skipped, but the Origin check below still uses
    // the same names.
    std::string host = req.Header("Host");
    if (loopback_ && std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end())
        return Refusal(421, "this service answers only requests addressed to it on loopback");
    // Asks for presence rather than a value, so an Origin that is sent empty is checked and
    // refused instead of counting as absent.
    if (req.HasHeader("Origin")) {
        std::string origin = req.Header("Origin");
        bool own = false;
        for (auto& h : hosts_) own = own || origin == "http://" + h;
        if (!own) return Refusal(403, "requests from another origin are refused");
    }
    // Browsers send this even on requests without an Origin, such as a plain GET from another
    // page. Command-line clients do not send it and pass.
    if (req.Header("Sec-Fetch-Site") == "cross-site") return Refusal(403, "requests from another site are refused");
    Routed r = RouteOf(req.path);
    // The order decides which refusal a client sees: sets off, wrong secret, wrong type, then
    // unknown item. Nothing about the item is answered before the secret has matched.
    if (req.method == "PUT" && r.route == Route::ITEM) {
        if (!options_.allowSet) return Refusal(403, "sets are off: start the service with --allow-set");
        if (!SameSecret(req.Header(SECRET_HEADER), secret_))
            return Refusal(403, std::string("a set needs the service's secret in the ") + SECRET_HEADER + " header");
        // Only the start is compared, so "application/json; charset=utf-8" passes.
        if (req.Header("Content-Type").rfind("application/json", 0) != 0)
            return Refusal(415, "the body must be application/json");
        // Looked up as for a set, the way Dispatch does it again later, so an unknown item is
        // refused before its body is read.
        if (!Find(r.arg, true)) return Finish(NotFound(r.arg));
    }
    return std::nullopt;
}

// Checks the whole body before the board is touched: a request refused with 400 here has changed
// nothing.
http::Response Service::Put(std::size_t index, const http::Request& req) {
    bool tooDeep = false;
    json body = json::parse(
        req.body,
        [&tooDeep](int depth, json::parse_event_t, json&) {
            // Returning false only drops that part of the value, and the rest could still look
            // like a valid set. The flag stays raised so the whole body is refused below.
            if (depth > MAX_JSON_DEPTH) tooDeep = true;
            return !tooDeep;
        },
        false);
    if (tooDeep) return Refuse(400, "the body is nested too deep for a set");
    // With exceptions off, a syntax error comes back as a discarded value, which is why it is
    // tested first.
    if (body.is_discarded() || !body.is_object() || !body.contains("value"))
        return Refuse(400, "the body must be a JSON object {\"value\": ..., \"action\": \"store\"|\"apply\"}");
    u32 action = 0;
    auto addAction = [&](const json& a) {
        if (a == "store") action |= ACTION_STORE;
        else if (a == "apply") action |= ACTION_APPLY;
        else return false;
        return true;
    };
    // Without "action" the set is stored. value() returns a copy, which this reference keeps alive
    // to the end of the function.
    const json& a = body.value("action", json("store"));
    // A list starts out good if it is not empty, and each entry must then be known:
    // ["store","apply"] sets both bits, while [] or one unknown word refuses the whole set.
    bool actionOk = a.is_array() ? !a.empty() : addAction(a);
    if (a.is_array())
        for (auto& x : a) actionOk = actionOk && addAction(x);
    if (!actionOk) return Refuse(400, "\"action\" is \"store\", \"apply\" or a list of both");
    try {
        Board::SetOutcome outcome = board_.Set(index, body, action);
        return Json(outcome.httpStatus, outcome.answer);
    } catch (const std::exception& e) {
        // The board could not be had or saved (another tool holds it too long).
        return Refuse(503, e.what());
    }
}

http::Response Service::Page(const std::string& name) const {
    const vboard::EmbeddedFile* f = FindPage(name);
    if (!f) return Refuse(404, "no such page");
    http::Response res;
    // Scripts and styles are allowed only as files from this service, so inline ones in the page
    // would be blocked by the browser. New page code has to go into a file under /static/.
    res.Set("Content-Security-Policy",
            "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
            "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    res.Set("X-Frame-Options", "DENY");
    res.Set("Content-Type", MimeOf(name));
    // Copied by size, not up to a zero byte, so binary files come through whole.
    res.body.assign(reinterpret_cast<const char*>(f->data), f->size);
    return res;
}

http::Response Service::Answer(const http::Request& req) { return Finish(Dispatch(req)); }

http::Response Service::Dispatch(const http::Request& req) {
    Routed r = RouteOf(req.path);
    if (r.route == Route::NONE) return Refuse(404, "no such endpoint");
    bool read = req.method == "GET" || req.method == "HEAD";
    // An unknown path has already had its 404, so a wrong method is reported only for endpoints
    // that exist. HEAD is built like GET; the session leaves the body out and names its length.
    if (!read && !(r.route == Route::ITEM && req.method == "PUT")) {
        http::Response res = Refuse(405, "this endpoint takes " + std::string(AllowOf(r.route)));
        res.Set("Allow", AllowOf(r.route));
        return res;
    }
    switch (r.route) {
        case Route::ITEMS: {
            // One sample serves both body and tag. Asking twice could pair old readings with a
            // newer tag, and the client would then get 304 for data it does not have.
            Sample s = board_.Latest();
            http::Response res = Json(200, board_.ItemsJson(s));
            // The result can be ignored, as the response itself has been turned into the 304.
            NotModified(req, res, s);
            return res;
        }
        case Route::ITEM: {
            auto index = Find(r.arg, req.method == "PUT");
            if (!index) return NotFound(r.arg);
            // Taken before a sample is fetched, since a set answers with its own outcome.
            if (req.method == "PUT") return Put(*index, req);
            Sample s = board_.Latest();
            http::Response res = Json(200, board_.ItemJson(s, *index));
            NotModified(req, res, s);
            return res;
        }
        case Route::SENSORS: {
            Sample s = board_.Latest();
            http::Response res = Json(200, board_.SensorsJson(s));
            NotModified(req, res, s);
            return res;
        }
        case Route::HISTORY: return Json(200, board_.HistoryJson());
        case Route::SERVICE: {
            Sample s = board_.Latest();
            // Tells the dashboard what it may do. It gives the secret's header name but not the
            // secret, and whether a token file was given but not its path.
            return Json(200, {{"allowSet", options_.allowSet},
                              {"secretHeader", SECRET_HEADER},
                              {"intervalMs", board_.Interval().count()},
                              {"sequence", s.sequence},
                              {"tokenGiven", !options_.tokenFile.empty()},
                              {"maxBody", MAX_BODY},
                              {"version", PROJECT_VERSION_TEXT},
                              {"machine", session::MachineJson(board_.Machine())},
                              {"startedMs", startedMs_}});
        }
        case Route::METRICS: {
            auto start = std::chrono::steady_clock::now();
            bool openMetrics = req.Header("Accept").find("application/openmetrics-text") != std::string::npos;
            Sample s = board_.Latest();
            // Covers only the fetching of the sample, not the writing of the text below, which
            // receives it as a value. The steady clock keeps a change of system time out of it.
            double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            http::Response res;
            res.Set("Content-Type", openMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                                : "text/plain; version=0.0.4; charset=utf-8");
            res.body = board_.Metrics(s, openMetrics, took);
            return res;
        }
        case Route::PAGE: return Page("index.html");
        case Route::STATIC: {
            // The name was decoded by now, so "..%2Fx" arrives as "../x" and fails on the slash.
            // The cast is needed because isalnum is undefined for negative values.
            bool plain = !r.arg.empty() && std::all_of(r.arg.begin(), r.arg.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
            });
            // The start page is served at "/" alone, so it has one address.
            if (!plain || r.arg == "index.html" || r.arg.find("..") != std::string::npos)
                return Refuse(404, "no such file");
            return Page(r.arg);
        }
        case Route::NONE: break;
    }
    return Refuse(404, "no such endpoint");
}

// The board as the start line names it, and the folder the secret goes to
// by default: beside the board state on Linux, the user's own application
// data on Windows (there is no state directory behind a driver).
std::string BoardText() {
#if defined(_WIN32)
    return "behind PIOX.dll";
#else
    return vboard::StateDir();
#endif
}

std::string SecretDir() {
#if defined(_WIN32)
    return LocalDataDir();
#else
    return vboard::StateDir();
#endif
}

// Brings the service up, blocks while it runs and takes it down again. The options are parsed
// before the board is opened, so a typing error there is reported without touching it.
int Run(const Options& options, const std::string& boardDir) {
    Listen listen = ParseListen(options.listen);
    auto interval = cli::ParseInterval(options.interval);
    session::Open(boardDir);
    host::LoadPlugin();
    std::vector<u8> token;
    if (!options.tokenFile.empty()) token = cli::ReadTokenFile(options.tokenFile);

    // Readings to keep: the time span divided by the interval, held between 2 and 7200. 10 minutes
    // at 1000 ms gives 600000 / 1000 = 600; at 50 ms it would be 12000 and is cut to 7200; 0
    // minutes gives 2. The interval must not be zero here.
    std::size_t history = std::max<std::size_t>(
        2, std::min<std::size_t>(7200, options.historyMinutes * 60000ull / static_cast<std::size_t>(interval.count())));
    Board board(std::move(token), interval, history);
    // From here on the board is taken per access, so boardctl and the other
    // tools can use it while the service runs.
    session::Release();

    // From the server's start a stop signal ends the service in order (the
    // board saved, the secret file removed).
    Service service(options, board);
    http::Limits limits;
    limits.bodyBytes = MAX_BODY;
    // Declared after the board and the service, so it is destroyed before them: it and its
    // sessions hold a reference to the service.
    http::Server server(limits, service);
    // Comes before the secret file, whose default name contains the bound port; a failed bind
    // throws here and no secret has been written.
    http::Server::Bound bound = server.Bind(listen.host, listen.port);
    service.Bound(bound, listen.host);

    std::unique_ptr<SecretFile> secretFile;
    std::string secret;
    if (options.allowSet) {
        secret = NewSecret();
        // A new secret for each start. The pointer outlives this block so that the file stays in
        // place until the reset during shutdown.
        secretFile = std::make_unique<SecretFile>(
            options.secretFile.empty() ? DefaultSecretFile(SecretDir(), bound.port) : options.secretFile, secret);
        service.SetSecret(secret);
    }

    std::string shown = bound.host + ":" + std::to_string(bound.port);
    std::printf("tweakctl serve: listening on http://%s/ (%s), board %s, readings every %lld ms\n", shown.c_str(),
                bound.loopback ? "loopback only" : "REACHABLE FROM OTHER MACHINES", BoardText().c_str(),
                static_cast<long long>(interval.count()));
    if (options.allowSet) {
        std::printf("tweakctl serve: sets allowed with the secret in the %s header; it is in %s (owner only)\n",
                    SECRET_HEADER, secretFile->Path().c_str());
        // The secret stands after the "#", a part browsers keep to themselves and do not send in
        // the request.
        std::printf("tweakctl serve: dashboard with sets: http://%s/#secret=%s\n", shown.c_str(), secret.c_str());
    } else {
        std::printf("tweakctl serve: read only (start with --allow-set to change settings)\n");
    }
    // The next lines block for as long as the service runs; without the flush this text could sit
    // in the buffer when the output is a pipe or a file.
    std::fflush(stdout);

    board.Start();
    // Returns once a stop was asked for and the I/O threads have been joined, so no request is
    // being answered from here on. The port has listened since Bind, and connections made before
    // this call wait until it accepts them.
    std::string why = server.Run();
    if (why != "stopped") std::printf("tweakctl serve: %s, stopping\n", why.c_str());
    std::fflush(stdout);
    board.Stop();
    // The access itself does nothing; what counts is the Commit that WithBoard makes after it.
    WithBoard([] {});   // the board state written back
    secretFile.reset();
    std::printf("tweakctl serve: stopped, board saved\n");
    std::fflush(stdout);
    // Must stay last: on Windows the console handler waits for this, and the system may end the
    // process as soon as that handler returns.
    server.Done();
    return 0;
}

}  // namespace

void AddCommand(CLI::App& app, const std::string& board) {
    // Shared with the callback because parsing happens after this function has returned, and the
    // options below write into these fields by reference.
    auto options = std::make_shared<Options>();
    auto* cmd = app.add_subcommand("serve", "answer a JSON API, Prometheus metrics and a dashboard over HTTP");
    cmd->add_option("--listen", options->listen, "HOST:PORT to listen on (port 0: any free port)")
        ->capture_default_str();
    cmd->add_option("--interval", options->interval, "time between sensor readings (500ms, 2s, or seconds)")
        ->capture_default_str();
    cmd->add_flag("--allow-set", options->allowSet, "accept changes (PUT), with the secret printed at start");
    cmd->add_option("--token-file", options->tokenFile, "access token for token-guarded items (read once at start)");
    cmd->add_option("--secret-file", options->secretFile, "where the secret is written (default: BOARD/serve-PORT.secret; on Windows in %LOCALAPPDATA%\\tweakctl)");
    cmd->add_option("--history", options->historyMinutes, "minutes of readings kept for the charts")
        ->capture_default_str();
    // Runs once the command line is parsed; the tool's runner reports errors
    // and closes the board after it.
    cmd->callback([options, &board] { throw cli::Reported{Run(*options, board)}; });
}

}  // namespace serve
