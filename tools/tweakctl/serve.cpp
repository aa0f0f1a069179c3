/*
 * Runs an HTTP server that shows the board's items and sensors as JSON, as metrics and as a
 * built-in page, and takes changes when told to. AddCommand ties it to the command line; Run then
 * opens the board, loads the plug-in, binds the port and serves until a signal arrives. Each
 * request passes Service::Screen before its handler, and the reading handlers mostly answer from
 * the sample that Board::Latest returns. Changes go through Service::Put, which checks switch,
 * secret and body before it calls Board::Set. The signal mask must be set before the first thread
 * starts, and the port must be known to the Service before it serves.
 */
#include "tweakctl/serve.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <httplib.h>
#include <iterator>
#include <memory>

#include "common/cli.h"
#include "machine/board_access.h"
#include "machine/embedded.h"
#include "machine/machine.h"
#include "tweakctl/serve_board.h"
#include "tweakctl/serve_model.h"

namespace vboard {
const EmbeddedFile* EmbeddedDashboard();   // the page and its scripts, built in
}

namespace serve {

namespace {

using nlohmann::json;

// Put reads this header and /api/service reports its name, so a client can learn it instead of
// having it built in.
constexpr const char* SECRET_HEADER = "X-Tweakctl-Secret";
constexpr std::size_t MAX_BODY = 4096;   // a set is a few dozen bytes
// A connection that is kept alive holds one pool thread until it closes or times out, so this
// bounds the connections served at the same time, not just the requests.
constexpr std::size_t HTTP_THREADS = 32;

// Filled by the command line parser; the values here are the defaults that the help text shows.
// The interval stays text until ParseInterval has checked it.
struct Options {
    std::string listen = "127.0.0.1:8086";
    std::string interval = "1s";
    bool allowSet = false;
    std::string tokenFile;
    std::string secretFile;
    unsigned historyMinutes = 10;
};

// Reads a number and then a unit: "500ms" is 500, "2.5s" is 2500, "1m" is 60000, and a bare "2"
// means seconds. A result below 100 ms or above one hour is refused, so the divisor in Run's
// history calculation is never zero.
std::chrono::milliseconds ParseInterval(const std::string& text) {
    std::size_t used = 0;
    double number = 0;
    try {
        number = std::stod(text, &used);
    } catch (const std::exception&) {
        throw std::runtime_error("interval \"" + text + "\" is not a duration (500ms, 1s, 2.5s)");
    }
    std::string unit = text.substr(used);
    // An unknown unit gives -1, which the lower bound on the next line refuses; "1h" fails this
    // way although an hour itself is allowed as "60m".
    double ms = unit == "ms" ? number : (unit == "s" || unit.empty()) ? number * 1000 : unit == "m" ? number * 60000 : -1;
    if (ms < 100 || ms > 3600000) throw std::runtime_error("interval \"" + text + "\" must lie between 100ms and 1h");
    return std::chrono::milliseconds(static_cast<long long>(ms));
}

struct Address {
    std::string host;   // as given to bind (no brackets)
    int port;
    bool loopback;
};

// Splits at the last colon, so an IPv6 address may contain colons of its own: "[::1]:8086" gives
// the host "::1" and port 8086. The port must be all digits up to the end; 0 is allowed and asks
// for any free port.
Address ParseListen(const std::string& text) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("--listen takes HOST:PORT, not \"" + text + "\"");
    std::string host = text.substr(0, colon), port = text.substr(colon + 1);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end || p < 0 || p > 65535) throw std::runtime_error("bad port in --listen \"" + text + "\"");
    // The name is replaced by its IPv4 address, so no lookup decides where the service listens and
    // the loopback test below recognises it.
    if (host == "localhost") host = "127.0.0.1";
    // All of 127.x.x.x counts as loopback, not only 127.0.0.1. The result decides whether Screen
    // checks the Host header.
    bool loopback = host == "::1" || host.rfind("127.", 0) == 0;
    return {host, static_cast<int>(p), loopback};
}

// Without a file name the token is empty, which is no error. A file that is too large or cannot be
// read stops the start; one with permission bits for group or others only causes a warning.
std::vector<u8> ReadToken(const std::string& file) {
    if (file.empty()) return {};
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the token file " + file);
    std::vector<u8> token(std::istreambuf_iterator<char>(in), {});
    if (token.size() > 4096) throw std::runtime_error("the token file " + file + " is too large for an access token");
    struct stat st{};
    if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 077))
        std::fprintf(stderr, "tweakctl serve: warning: the token file %s is readable by others\n", file.c_str());
    return token;
}

// Returns 64 hex characters made from 32 random bytes. getrandom may deliver fewer bytes than
// asked or be interrupted by a signal, so the loop goes on from where it stopped; any other error
// throws, and no weaker source takes its place.
std::string NewSecret() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no random bytes for the secret");
        }
        got += static_cast<std::size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

// The secret goes into a file only its owner can read; an existing file of
// that name is replaced, never followed through a link.
void WriteSecret(const std::string& path, const std::string& secret) {
    ::unlink(path.c_str());
    // O_EXCL makes the open fail if the name has come back since the unlink, and O_NOFOLLOW
    // refuses a link in its place. The mode is given at creation, so the file is never open to
    // others, not even for a moment.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write the secret file " + path);
    std::string line = secret + "\n";
    // The process's umask may have removed bits from the mode at creation; fchmod sets it to
    // exactly 0600. A write that stores only part of the line counts as a failure, since a cut
    // secret would be useless to its reader.
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write the secret file " + path);
}

// Looks at every byte and gathers the differences instead of stopping at the first one, so the
// time taken does not tell how much of a guess was right. Only a wrong length returns early.
bool SameSecret(const std::string& given, const std::string& secret) {
    if (given.size() != secret.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < secret.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
    return diff == 0;
}

// The common way out for data and for refusals, so errors are JSON as well. "no-store" keeps
// caches from holding on to readings that are soon out of date.
void SendJson(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump() + "\n", "application/json");
}

void Refuse(httplib::Response& res, int status, const std::string& why) { SendJson(res, status, {{"error", why}}); }

// Joins two counters, so the tag differs when either one moves: sequence 12 with 3 changes gives
// "12-3", in quotes as HTTP requires.
std::string ETagOf(const Sample& s) { return "\"" + std::to_string(s.sequence) + "-" + std::to_string(s.changes) + "\""; }

// Answers 304 when the client holds the current sample.
bool NotModified(const httplib::Request& req, httplib::Response& res, const Sample& s) {
    std::string tag = ETagOf(s);
    // Set before the comparison, so the 304 answer carries the tag and the sequence too. When this
    // returns true the response is complete and the handler must return without adding a body.
    res.set_header("ETag", tag);
    res.set_header("X-Sample-Sequence", std::to_string(s.sequence));
    // Compared as one exact text; a header that lists several tags does not match and simply gets
    // the full answer.
    if (req.get_header_value("If-None-Match") == tag) {
        res.status = 304;
        return true;
    }
    return false;
}

const char* MimeOf(const std::string& name) {
    // Compares the end of the name, after checking that the name is at least as long as the
    // extension; compare would otherwise be given a position past the start.
    auto ends = [&](const char* ext) {
        std::string e = ext;
        return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    return "application/octet-stream";
}

// Connects the HTTP routes with the Board. It keeps references to the options and the Board, and
// its handlers capture `this`, so all three must outlive the serving. SetPort fills hosts_ before
// serving begins; after that the list is only read, which lets the pool's threads share it without
// a lock.
class Service {
public:
    Service(const Options& options, Address address, Board& board, std::string secret)
        : options_(options), address_(std::move(address)), board_(board), secret_(std::move(secret)) {}

    void Route(httplib::Server& server);
    // The names this service answers to: the loopback ones and the address
    // it was told to listen on (a page served under another name, even one
    // that resolves here, is not this service's own).
    void SetPort(int port) {
        std::string p = std::to_string(port);
        // The port is part of every name because browsers send it in Host and Origin. With
        // --listen port 0 it is known only after the bind, so the list cannot be built in the
        // constructor.
        hosts_ = {"127.0.0.1:" + p, "localhost:" + p, "[::1]:" + p};
        if (!address_.loopback || address_.host.rfind("127.", 0) == 0) hosts_.push_back(address_.host + ":" + p);
    }

private:
    httplib::Server::HandlerResponse Screen(const httplib::Request& req, httplib::Response& res);
    void Put(const httplib::Request& req, httplib::Response& res);

    const Options& options_;
    Address address_;
    Board& board_;
    std::string secret_;
    std::vector<std::string> hosts_;
};

// Every request passes here first. On loopback the Host must name this
// service (a page of another site that resolves its own name to 127.0.0.1
// sends its own name); a browser's Origin, when sent, must be this service's.
httplib::Server::HandlerResponse Service::Screen(const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    // Set before any check, so refused requests carry these headers as well.
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    std::string host = req.get_header_value("Host");
    // Status 421 tells the client that the request reached a server it was not meant for. The
    // comparison is exact and includes the port.
    if (address_.loopback && std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end()) {
        Refuse(res, 421, "this service answers only requests addressed to it on loopback");
        return R::Handled;
    }
    if (req.has_header("Origin")) {
        std::string origin = req.get_header_value("Origin");
        bool own = false;
        for (auto& h : hosts_) own = own || origin == "http://" + h;
        if (!own) {
            Refuse(res, 403, "requests from another origin are refused");
            return R::Handled;
        }
    }
    if (req.get_header_value("Sec-Fetch-Site") == "cross-site") {
        Refuse(res, 403, "requests from another site are refused");
        return R::Handled;
    }
    // Unhandled lets the server go on to the matching route; Handled ends the request with the
    // answer already set.
    return R::Unhandled;
}

void Service::Put(const httplib::Request& req, httplib::Response& res) {
    // The switch is tested before the secret, because Run makes a secret only when sets are
    // allowed. The later checks run from cheap to costly, and nothing touches the board until all
    // have passed.
    if (!options_.allowSet) return Refuse(res, 403, "sets are off: start the service with --allow-set");
    if (!SameSecret(req.get_header_value(SECRET_HEADER), secret_))
        return Refuse(res, 403, std::string("a set needs the service's secret in the ") + SECRET_HEADER + " header");
    std::string type = req.get_header_value("Content-Type");
    // Only the start is compared, so "application/json; charset=utf-8" passes too. A plain HTML
    // form cannot send this type, so a page elsewhere cannot use one to reach this point.
    if (type.rfind("application/json", 0) != 0) return Refuse(res, 415, "the body must be application/json");
    auto index = board_.IndexOfId(req.matches[1]);
    if (!index) return Refuse(res, 404, "no item " + std::string(req.matches[1]));
    // With the last argument false a syntax error gives a discarded value instead of an exception,
    // which the next line answers with 400.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("value"))
        return Refuse(res, 400, "the body must be a JSON object {\"value\": ..., \"action\": \"store\"|\"apply\"}");
    u32 action = 0;
    auto addAction = [&](const json& a) {
        if (a == "store") action |= ACTION_STORE;
        else if (a == "apply") action |= ACTION_APPLY;
        else return false;
        return true;
    };
    // A missing "action" means "store". A single text and a list are both accepted: ["store",
    // "apply"] sets both bits in one request, and repeating a name changes nothing.
    const json& a = body.value("action", json("store"));
    // An empty list is refused, since it would lead to a set with no action bit. For a list the
    // loop below then checks every element, and one bad entry spoils the whole.
    bool actionOk = a.is_array() ? !a.empty() : addAction(a);
    if (a.is_array())
        for (auto& x : a) actionOk = actionOk && addAction(x);
    if (!actionOk) return Refuse(res, 400, "\"action\" is \"store\", \"apply\" or a list of both");
    try {
        Board::SetOutcome outcome = board_.Set(*index, body, action);
        SendJson(res, outcome.httpStatus, outcome.answer);
    } catch (const std::exception& e) {
        // The board could not be had or saved (another tool holds it too long).
        Refuse(res, 503, e.what());
    }
}

// Registers all handlers and must run before the server starts listening. They run on the pool's
// threads, several at once, so each takes its own copy of the latest sample and works on that.
void Service::Route(httplib::Server& server) {
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return Screen(req, res); });

    server.Get("/api/items", [this](const httplib::Request& req, httplib::Response& res) {
        Sample s = board_.Latest();
        if (NotModified(req, res, s)) return;
        SendJson(res, 200, board_.ItemsJson(s));
    });
    server.Get(R"(/api/items/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        // The id is looked up before the tag is compared, so an unknown item answers 404 even to a
        // client that sends a current tag.
        auto index = board_.IndexOfId(req.matches[1]);
        if (!index) return Refuse(res, 404, "no item " + std::string(req.matches[1]));
        Sample s = board_.Latest();
        if (NotModified(req, res, s)) return;
        SendJson(res, 200, board_.ItemJson(s, *index));
    });
    server.Put(R"(/api/items/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) { Put(req, res); });
    server.Get("/api/sensors", [this](const httplib::Request& req, httplib::Response& res) {
        Sample s = board_.Latest();
        if (NotModified(req, res, s)) return;
        SendJson(res, 200, board_.SensorsJson(s));
    });
    // Sends the history without a tag, so every request gets the full answer, never a 304.
    server.Get("/api/history", [this](const httplib::Request&, httplib::Response& res) {
        SendJson(res, 200, board_.HistoryJson());
    });
    server.Get("/api/service", [this](const httplib::Request&, httplib::Response& res) {
        // Tells a client how the service was started. It says whether a token was given and which
        // header takes the secret, but neither value itself.
        Sample s = board_.Latest();
        SendJson(res, 200,
                 {{"allowSet", options_.allowSet},
                  {"secretHeader", SECRET_HEADER},
                  {"intervalMs", board_.Interval().count()},
                  {"sequence", s.sequence},
                  {"tokenGiven", !options_.tokenFile.empty()},
                  {"maxBody", MAX_BODY}});
    });
    server.Get("/metrics", [this](const httplib::Request& req, httplib::Response& res) {
        auto start = std::chrono::steady_clock::now();
        // The Accept header chooses between two text formats; the same flag goes to Metrics and to
        // the content type, so body and label agree.
        bool openMetrics = req.get_header_value("Accept").find("application/openmetrics-text") != std::string::npos;
        Sample s = board_.Latest();
        // Times only the fetching of the sample, since the text that reports the duration cannot
        // include the time of its own making.
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        res.set_content(board_.Metrics(s, openMetrics, took),
                        openMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                    : "text/plain; version=0.0.4; charset=utf-8");
    });
    auto page = [](const char* name, httplib::Response& res) {
        // Names are looked up in the table of built-in files, never on disk, so a request cannot
        // reach other files however its name is written.
        const vboard::EmbeddedFile* f = vboard::FindEmbedded(vboard::EmbeddedDashboard(), name);
        if (!f) return Refuse(res, 404, "no such page");
        // The page may load scripts, styles, images and data from this service only. Inline
        // scripts and styles are blocked too, so whatever the page needs has to be in files under
        // /static/.
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
                       "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
        res.set_header("X-Frame-Options", "DENY");
        res.set_content(std::string(reinterpret_cast<const char*>(f->data), f->size), MimeOf(name));
    };
    server.Get("/", [page](const httplib::Request&, httplib::Response& res) { page("index.html", res); });
    server.Get(R"(/static/([A-Za-z0-9_.-]+))", [page](const httplib::Request& req, httplib::Response& res) {
        std::string name = req.matches[1];
        // The page has one address, "/"; under /static/ its name answers like a missing file.
        if (name == "index.html") return Refuse(res, 404, "no such file");
        page(name.c_str(), res);
    });
    // A failure inside a handler answers as JSON, without the library's
    // header that would carry the exception's text.
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.headers.clear();
        SendJson(res, 500, {{"error", "the service could not answer this request"}});
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // A refusal made by Screen or a handler already has its JSON text and is kept. Only errors
        // raised by the library itself, such as an unknown path or a body above MAX_BODY, arrive
        // empty and get a text here.
        if (!res.body.empty()) return;
        const char* why = res.status == 413 ? "the request body is too large"
                          : res.status == 404 ? "no such endpoint"
                                              : "the request was refused";
        SendJson(res, res.status, {{"error", why}});
    });
}

// Returns 0 when the server ran and was stopped, and 1 when listening failed; errors during the
// start are thrown.
int Run(const Options& options, const std::string& boardDir) {
    // Signals go to one thread that stops the server; every other thread
    // (the sampler, the server's pool) inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Both options are checked before the board is opened, so a typing error ends the command
    // without touching the board.
    Address address = ParseListen(options.listen);
    auto interval = ParseInterval(options.interval);
    vboard::Open(boardDir.empty() ? vboard::DefaultStateDir() : boardDir);
    host::LoadPlugin();
    std::vector<u8> token = ReadToken(options.tokenFile);

    // The number of samples is the time span divided by the interval, held between 2 and 7200: 10
    // minutes at 1 s give 600, 60 minutes at 100 ms would give 36000 and are cut to 7200. The ull
    // factor makes the product 64 bits wide, so large minute counts do not wrap.
    std::size_t history = std::max<std::size_t>(
        2, std::min<std::size_t>(7200, options.historyMinutes * 60000ull / static_cast<std::size_t>(interval.count())));
    Board board(std::move(token), interval, history);
    // From here on the board is taken per access, so boardctl and the other
    // tools can use it while the service runs.
    vboard::Release();

    std::string secret, secretFile;
    // Without --allow-set no secret is made and no file is written; secretFile stays empty, and
    // the clean-up at the end relies on that.
    if (options.allowSet) {
        secret = NewSecret();
        secretFile = options.secretFile.empty() ? vboard::StateDir() + "/serve.secret" : options.secretFile;
        WriteSecret(secretFile, secret);
    }

    httplib::Server server;
    // The server takes ownership of the returned pool and deletes it when it stops listening.
    server.new_task_queue = [] { return new httplib::ThreadPool(HTTP_THREADS); };
    server.set_payload_max_length(MAX_BODY);
    // Address reuse only: the library would also set SO_REUSEPORT, with which
    // a second process binds the same port and silently takes a share of the
    // connections (and of the sets) instead of failing to start.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_tcp_nodelay(true);   // headers and body leave as written, no 40 ms wait for an ack
    // A client that stalls while sending or receiving is dropped after five seconds, and an idle
    // kept-alive connection likewise, so silent clients cannot occupy the pool's threads for long.
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    server.set_keep_alive_max_count(1000);
    server.set_keep_alive_timeout(5);
    Service service(options, address, board, secret);
    service.Route(server);

    int port = address.port;
    // Port 0 lets the system choose, and the bind returns the number it picked; from here on
    // `port` is the real one. Binding and serving are separate steps so that this number can be
    // given to the Service and printed first.
    if (port == 0) {
        port = server.bind_to_any_port(address.host);
        if (port <= 0) throw std::runtime_error("cannot listen on " + address.host);
    } else if (!server.bind_to_port(address.host, port)) {
        throw std::runtime_error("cannot listen on " + options.listen + " (in use, or not an address of this machine)");
    }
    service.SetPort(port);

    // An IPv6 host gets its brackets back, or its colons could not be told from the one before the
    // port.
    std::string shown = (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host) + ":" +
                        std::to_string(port);
    std::printf("tweakctl serve: listening on http://%s/ (%s), board %s, readings every %lld ms\n", shown.c_str(),
                address.loopback ? "loopback only" : "REACHABLE FROM OTHER MACHINES", vboard::StateDir().c_str(),
                static_cast<long long>(interval.count()));
    if (options.allowSet) {
        std::printf("tweakctl serve: sets allowed with the secret in the %s header; it is in %s (owner only)\n",
                    SECRET_HEADER, secretFile.c_str());
        // The secret stands after the '#': browsers keep that part to themselves and do not send
        // it with the request, so only the page's own scripts see it.
        std::printf("tweakctl serve: dashboard with sets: http://%s/#secret=%s\n", shown.c_str(), secret.c_str());
    } else {
        std::printf("tweakctl serve: read only (start with --allow-set to change settings)\n");
    }
    // Flushed now because a program that starts this one through a pipe may be waiting for the
    // address.
    std::fflush(stdout);

    // Comes after the bind, so a port that cannot be had ends the command before the Board is
    // started.
    board.Start();
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        int signal = 0;
        // Works only because SIGINT and SIGTERM are blocked in all threads: they then stay pending
        // until sigwait takes one, and no handler runs. server.stop() may therefore be called here
        // like any ordinary function.
        sigwait(&stopSignals, &signal);
        // `stopped` is already true when the signal is the one Run sends to itself below, and then
        // no message about an interruption is printed.
        if (!stopped) std::printf("tweakctl serve: %s, stopping\n", signal == SIGINT ? "interrupted" : "terminated");
        std::fflush(stdout);
        server.stop();
    });
    // Blocks until server.stop() is called or the listening fails; the result becomes the exit
    // code.
    bool served = server.listen_after_bind();
    stopped = true;
    // Wakes the signal thread when the server ended on its own; after a
    // signal it is gone and this one stays pending, blocked, until exit.
    ::kill(::getpid(), SIGTERM);
    stopper.join();
    // The server has ended by now, so no handler can still be using the Board when it is stopped.
    board.Stop();
    WithBoard([] {});   // the board state written back
    // The secret is valid for this run only, so its file goes with it; the name is empty when sets
    // were off.
    if (!secretFile.empty()) ::unlink(secretFile.c_str());
    std::printf("tweakctl serve: stopped, board saved\n");
    std::fflush(stdout);
    return served ? 0 : 1;
}

}  // namespace

void AddCommand(CLI::App& app, const std::string& board) {
    // The callback shares ownership of the options, because it runs during parsing, long after
    // this function has returned. `board` is kept as a reference and read only then, so the
    // caller's string must live as long as the app.
    auto options = std::make_shared<Options>();
    auto* cmd = app.add_subcommand("serve", "answer a JSON API, Prometheus metrics and a dashboard over HTTP");
    cmd->add_option("--listen", options->listen, "HOST:PORT to listen on (port 0: any free port)")
        ->capture_default_str();
    cmd->add_option("--interval", options->interval, "time between sensor readings (500ms, 1s, ...)")
        ->capture_default_str();
    cmd->add_flag("--allow-set", options->allowSet, "accept changes (PUT), with the secret printed at start");
    cmd->add_option("--token-file", options->tokenFile, "access token for token-guarded items (read once at start)");
    cmd->add_option("--secret-file", options->secretFile, "where the secret is written (default: BOARD/serve.secret)");
    cmd->add_option("--history", options->historyMinutes, "minutes of readings kept for the charts")
        ->capture_default_str();
    // Runs once the command line is parsed; the tool's runner reports errors
    // and closes the board after it.
    cmd->callback([options, &board] { throw cli::Reported{Run(*options, board)}; });
}

}  // namespace serve
