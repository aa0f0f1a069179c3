#include "tweakctl/serve_http.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>
#else
#include <signal.h>
#endif

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace serve::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string Str(beast::string_view v) { return std::string(v.data(), v.size()); }

// An IPv4 client reached over an IPv6 socket counts as its IPv4 address.
asio::ip::address Plain(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

bool IsLoopback(const asio::ip::address& a) { return Plain(a).is_loopback(); }

// A response as bytes, for the few answers written without a session.
std::string Serialise(const Response& r) {
    bhttp::response<bhttp::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(r.status));
    for (auto& [name, value] : r.headers) res.set(name, value);
    res.keep_alive(false);
    res.body() = r.body;
    res.prepare_payload();
    std::ostringstream out;
    out << res;
    return out.str();
}

}  // namespace

std::string Request::Header(const std::string& name) const {
    for (auto& [n, v] : headers)
        if (SameName(n, name)) return v;
    return "";
}

bool Request::HasHeader(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(), [&](auto& h) { return SameName(h.first, name); });
}

void Response::Set(const std::string& name, const std::string& value) {
    for (auto& [n, v] : headers)
        if (SameName(n, name)) {
            v = value;
            return;
        }
    headers.emplace_back(name, value);
}

struct Server::State {
    State(const Limits& l, Handler& h) : limits(l), handler(h) {}

    // Counted when a connection is taken and when it ends: beyond either cap
    // the connection is answered 503 and closed at once, so the slots of the
    // others stay free.
    bool Enter(const std::string& peer) {
        std::lock_guard<std::mutex> guard(countLock);
        std::size_t& mine = perClient[peer];
        if (open >= limits.connections || mine >= limits.connectionsPerClient) {
            if (mine == 0) perClient.erase(peer);
            return false;
        }
        ++open;
        ++mine;
        return true;
    }
    void Leave(const std::string& peer) {
        std::lock_guard<std::mutex> guard(countLock);
        --open;
        auto at = perClient.find(peer);
        if (at != perClient.end() && --at->second == 0) perClient.erase(at);
    }

    void StopNow(const char* why) {
        {
            std::lock_guard<std::mutex> guard(reasonLock);
            if (reason.empty()) reason = why;
        }
        asio::post(ioc, [this] {
            beast::error_code ec;
            acceptor.close(ec);
            ioc.stop();
        });
    }

    void Accept();

    Limits limits;
    Handler& handler;
    // Declared before the I/O context: the sessions it still holds when it
    // goes leave their counts here.
    std::mutex countLock;
    std::size_t open = 0;
    std::map<std::string, std::size_t> perClient;
    std::mutex reasonLock;
    std::string reason;
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool done = false;

    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
#if !defined(_WIN32)
    // Taken from construction on, so that a stop asked for while the service
    // starts is kept for Run rather than ending the process unsaved.
    asio::signal_set signals{ioc, SIGINT, SIGTERM, SIGHUP};
#endif
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, Server::State& server, std::string peer)
        : stream_(std::move(socket)), server_(server), peer_(std::move(peer)) {}
    ~Session() { server_.Leave(peer_); }

    void Start() { ReadHeader(); }

private:
    void ReadHeader() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.limits.headerBytes));
        // A length above this is refused as soon as the header names it, and
        // a chunked body is counted chunk by chunk: no body is read whole
        // before its size is known.
        parser_->body_limit(server_.limits.bodyBytes);
        stream_.expires_after(server_.limits.headerDeadline);
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
    }

    void OnHeader(beast::error_code ec, std::size_t) {
        if (ec) return Fail(ec);
        const auto& h = parser_->get();
        request_ = Request{};
        request_.method = Str(h.method_string());
        request_.target = Str(h.target());
        request_.path = request_.target.substr(0, request_.target.find('?'));
        for (const auto& field : h) request_.headers.emplace_back(Str(field.name_string()), Str(field.value()));
        request_.hasBody = !parser_->is_done();
        request_.peer = peer_;
        keepAlive_ = h.keep_alive();

        std::optional<Response> refusal;
        bool takes = false;
        try {
            refusal = server_.handler.Screen(request_);
            takes = !refusal && request_.hasBody && server_.handler.TakesBody(request_);
        } catch (const std::exception&) {
            refusal = Internal();
        }
        // A body left unread cannot be told from the next request: the
        // connection ends with the answer.
        if (refusal) return Send(std::move(*refusal), keepAlive_ && !request_.hasBody);
        if (!request_.hasBody) return Process(keepAlive_);
        if (!takes) return Process(false);
        if (SameName(Str(h[bhttp::field::expect]), "100-continue")) {
            auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
            stream_.expires_after(server_.limits.writeDeadline);
            bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code e, std::size_t) {
                if (e) return self->Close();
                self->ReadBody();
            });
            return;
        }
        ReadBody();
    }

    void ReadBody() {
        stream_.expires_after(server_.limits.bodyDeadline);
        bhttp::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::OnBody, shared_from_this()));
    }

    void OnBody(beast::error_code ec, std::size_t) {
        if (ec) return Fail(ec);
        request_.body = std::move(parser_->get().body());
        Process(keepAlive_);
    }

    void Process(bool keep) {
        Response res;
        try {
            res = server_.handler.Answer(request_);
        } catch (const std::exception&) {
            res = Internal();
        }
        Send(std::move(res), keep);
    }

    Response Internal() {
        try {
            return server_.handler.Refusal(500, "the service could not answer this request");
        } catch (const std::exception&) {
            Response r;
            r.status = 500;
            return r;
        }
    }

    void Fail(beast::error_code ec) {
        if (ec == bhttp::error::body_limit)
            return Send(server_.handler.Refusal(413, "the request body is too large"), false);
        if (ec == bhttp::error::header_limit)
            return Send(server_.handler.Refusal(431, "the request header is too large"), false);
        // Malformed requests are answered; a peer that went away, or one the
        // deadline cut off (its socket is closed already), is not.
        if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
            ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
            return Send(server_.handler.Refusal(400, "the request is not valid HTTP/1.1"), false);
        Close();
    }

    void Send(Response r, bool keep) {
        auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
        res->version(11);
        res->result(static_cast<unsigned>(r.status));
        for (auto& [name, value] : r.headers) res->set(name, value);
        res->keep_alive(keep);
        std::size_t length = r.body.size();
        bool noBody = r.status == 304 || r.status == 204;
        if (!noBody) res->content_length(length);
        // A HEAD answer names the length of the body it leaves out.
        if (request_.method != "HEAD" && !noBody) res->body() = std::move(r.body);
        response_ = res;
        stream_.expires_after(server_.limits.writeDeadline);
        bhttp::async_write(stream_, *res, beast::bind_front_handler(&Session::OnWrite, shared_from_this(), keep));
    }

    void OnWrite(bool keep, beast::error_code ec, std::size_t) {
        response_.reset();
        if (ec) return Close();
        if (keep) return ReadHeader();
        // The answer is sent; what the client still sends (a body that was
        // refused) is read and dropped for a moment, so that closing does not
        // reset the connection before the client has read the answer.
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        Drain(0);
    }

    void Drain(std::size_t drained) {
        if (drained > 256 * 1024) return Close();
        stream_.expires_after(std::chrono::seconds(1));
        stream_.async_read_some(asio::buffer(scratch_),
                                [self = shared_from_this(), drained](beast::error_code ec, std::size_t n) {
                                    if (ec) return self->Close();
                                    self->Drain(drained + n);
                                });
    }

    void Close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    Server::State& server_;
    std::string peer_;
    beast::flat_buffer buffer_{16384};
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    Request request_;
    bool keepAlive_ = true;
    std::shared_ptr<void> response_;
    char scratch_[4096];
};

#if defined(_WIN32)
std::atomic<Server::State*> consoleServer{nullptr};

// The console's events arrive on a thread of their own. Ctrl+C and
// Ctrl+Break stop the service; on a closing console, a log-off or a shutdown
// the system ends the process once this returns, so it waits (a few seconds
// at most) until the board is saved.
BOOL WINAPI ConsoleEvent(DWORD type) {
    Server::State* s = consoleServer.load();
    if (!s) return FALSE;
    bool closing = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
    s->StopNow(type == CTRL_C_EVENT ? "interrupted" : type == CTRL_BREAK_EVENT ? "interrupted" : "closed");
    if (closing) {
        std::unique_lock<std::mutex> lock(s->doneLock);
        s->doneSignal.wait_for(lock, std::chrono::milliseconds(4500), [s] { return s->done; });
    }
    return TRUE;
}
#endif

}  // namespace

void Server::State::Accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (!acceptor.is_open()) return;
        if (!ec) {
            beast::error_code e;
            auto remote = socket.remote_endpoint(e);
            std::string peer = e ? std::string("?") : Plain(remote.address()).to_string();
            if (Enter(peer)) {
                std::make_shared<Session>(std::move(socket), *this, peer)->Start();
            } else {
                std::string busy = Serialise(handler.Refusal(503, "too many connections; try again shortly"));
                socket.non_blocking(true, e);
                socket.write_some(asio::buffer(busy), e);
                socket.shutdown(tcp::socket::shutdown_both, e);
                socket.close(e);
            }
        }
        Accept();
    });
}

Server::Server(const Limits& limits, Handler& handler) : state_(std::make_unique<State>(limits, handler)) {
#if defined(_WIN32)
    consoleServer = state_.get();
    SetConsoleCtrlHandler(ConsoleEvent, TRUE);
#endif
}

Server::~Server() {
#if defined(_WIN32)
    SetConsoleCtrlHandler(ConsoleEvent, FALSE);
    consoleServer = nullptr;
#endif
}

Server::Bound Server::Bind(const std::string& host, int port) {
    beast::error_code ec;
    asio::ip::address address;
    if (host == "localhost") {
        address = asio::ip::address_v4::loopback();
    } else {
        address = asio::ip::make_address(host, ec);
        // Only an address says where the service is reachable; a name could
        // resolve anywhere (and one that merely starts with "127." is not
        // loopback).
        if (ec) throw std::runtime_error("\"" + host + "\" is not an IP address (such as 127.0.0.1 or [::1]) or localhost");
    }
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    auto fail = [&](const beast::error_code& why) {
        beast::error_code ignored;
        state_->acceptor.close(ignored);
        std::string shown = address.is_v6() ? "[" + host + "]" : host;
        throw std::runtime_error("cannot listen on " + shown + ":" + std::to_string(port) +
                                 " (in use, or not an address of this machine: " + why.message() + ")");
    };
    tcp::acceptor& acceptor = state_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) fail(ec);
#if defined(_WIN32)
    // Windows lets a second socket with SO_REUSEADDR take over a bound port;
    // exclusive use makes a second service fail to bind instead.
    BOOL yes = TRUE;
    ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                 sizeof yes);
#else
    // Address reuse only (no SO_REUSEPORT, with which a second process would
    // bind the same port and take a share of the connections): a restart
    // binds while the last run's connections linger.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (address.is_v6() && address.to_v6().is_v4_mapped()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(endpoint, ec);
    if (ec) fail(ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) fail(ec);
    tcp::endpoint local = acceptor.local_endpoint(ec);
    if (ec) fail(ec);
    std::string text = local.address().to_string();
    return {local.address().is_v6() ? "[" + text + "]" : text, local.port(), IsLoopback(local.address())};
}

std::string Server::Run() {
    State& s = *state_;
#if !defined(_WIN32)
    s.signals.async_wait([&s](beast::error_code ec, int signal) {
        if (ec) return;
        s.StopNow(signal == SIGINT ? "interrupted" : signal == SIGTERM ? "terminated" : "hung up");
    });
#endif
    s.Accept();
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < std::max(1u, s.limits.threads); ++i) threads.emplace_back([&s] { s.ioc.run(); });
    s.ioc.run();
    for (auto& t : threads) t.join();
    std::lock_guard<std::mutex> guard(s.reasonLock);
    return s.reason.empty() ? "stopped" : s.reason;
}

void Server::Stop() { state_->StopNow("stopped"); }

void Server::Done() {
    {
        std::lock_guard<std::mutex> guard(state_->doneLock);
        state_->done = true;
    }
    state_->doneSignal.notify_all();
}

}  // namespace serve::http
