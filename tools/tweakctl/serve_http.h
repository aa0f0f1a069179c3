// The service's HTTP layer: a small HTTP/1.1 server over TCP for Linux and
// Windows alike. It owns the sockets and every limit a hostile or broken
// client could push against (the header section, the body, time, how many
// connections one client and all clients may hold); what a request means is
// the Handler's. Nothing of the network library shows in this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace serve::http {

struct Request {
    std::string method;   // as sent: GET, PUT, ...
    std::string target;   // as sent: /api/items/0x03010011?x=1
    std::string path;     // the target up to '?', not decoded
    std::vector<std::pair<std::string, std::string>> headers;
    bool hasBody = false;   // a body follows the header (a length above 0, or chunked)
    std::string body;       // read only when the handler takes it
    std::string peer;       // the client's address

    // The first header of that name (any case), "" when none.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    void Set(const std::string& name, const std::string& value);
};

class Handler {
public:
    virtual ~Handler() = default;
    // Called with the header section alone: a response refuses the request
    // before a byte of its body is read.
    virtual std::optional<Response> Screen(const Request& head) = 0;
    // Whether a request that passed Screen has a body worth reading (a set);
    // any other body is not read and its connection is closed after the answer.
    virtual bool TakesBody(const Request& head) = 0;
    virtual Response Answer(const Request& request) = 0;
    // The answer to a request the layer refused itself (too large, too slow):
    // status and a reason for people.
    virtual Response Refusal(int status, const std::string& why) = 0;
};

struct Limits {
    std::size_t headerBytes = 8192;   // the whole header section
    std::size_t bodyBytes = 4096;     // counted as it arrives, chunked or not
    // From the moment a connection waits for a request to its last header
    // line: a client that trickles its header is cut off here, however
    // often it sends a byte.
    std::chrono::seconds headerDeadline{5};
    std::chrono::seconds bodyDeadline{5};
    std::chrono::seconds writeDeadline{5};
    std::size_t connections = 128;       // open at once, all clients
    std::size_t connectionsPerClient = 32;   // open at once from one address
    unsigned threads = 8;
};

class Server {
public:
    Server(const Limits& limits, Handler& handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    struct Bound {
        std::string host;   // the address as a URL names it ([::1] for IPv6)
        int port;
        bool loopback;      // decided by the address bound, not by its text
    };
    // Binds HOST:PORT (an address, or "localhost"; port 0: any free one).
    // Throws with the reason when the address is not this machine's or the
    // port is taken: a second service never shares a port with the first.
    Bound Bind(const std::string& host, int port);

    // Serves until Stop() or a stop signal (SIGINT, SIGTERM, SIGHUP; on
    // Windows the console's Ctrl+C, Ctrl+Break and close). Returns what
    // stopped it: "interrupted", "terminated", "hung up", "closed" or "stopped".
    std::string Run();
    void Stop();
    // After Run returned because the console is closing: the system waits for
    // this before it ends the process, so the board is saved first.
    void Done();

    struct State;   // the sockets and counts, the layer's own

private:
    std::unique_ptr<State> state_;
};

}  // namespace serve::http
