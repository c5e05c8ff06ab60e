// HTTP/1.1 transport of the simulator over Boost.Beast, with HTTPS when a certificate is set.
// Synchronous, one thread per connection; a /wsapi upgrade turns its connection into a WebSocket
// channel. Stopping shuts every socket down and joins.
#include "tools/bs2-sim/Bs2SimImpl.h"
#include "tools/bs2-sim/Bs2SimWsServer.h"

#include "Generics/AppError.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <list>
#include <thread>

namespace bs2sim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {
constexpr std::uint64_t kBodyLimit = 64ull * 1024 * 1024; // seeding a large state in one request
} // namespace

// Everything the accept thread, the connection threads and Stop share. `mu` guards `stopping`,
// `conns` and the `done` and `async` flags of each connection; it is separate from the simulator's
// own lock.
struct Listener::State {
    Handler handler;
    WsHooks ws;
    Config config;
    net::io_context ioc;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<net::ssl::context> tls;
    std::thread acceptThread;
    int port = 0;

    struct Conn {
        // The connection's own io_context: a WebSocket channel runs its reads and pushes on it.
        net::io_context ioc;
        tcp::socket socket{ioc};
        std::thread thread;
        // Set under `mu` as the thread's last act, which tells others that the thread can be
        // joined without a long wait.
        bool done = false;
        bool async = false; // serving a WebSocket: interrupted through `ioc`
    };
    std::mutex mu;
    bool stopping = false;
    std::list<std::shared_ptr<Conn>> conns;

    void AcceptLoop();
    void Serve(Conn &c);
    template <class Stream> void Exchange(Stream &stream, Conn &c);
};

Listener::Listener(Handler handler, WsHooks wsHooks, const Config &config) : s_(std::make_unique<State>()) {
    s_->handler = std::move(handler);
    s_->ws = std::move(wsHooks);
    s_->config = config;
}

Listener::~Listener() {
    Stop();
}

int Listener::Port() const {
    return s_->port;
}

// Sets up TLS and the listening socket in the caller's thread, so a bad certificate, key or port
// throws from here. The accept thread starts last, once all it reads is in place.
void Listener::Start() {
    // Both files are needed for HTTPS; with only one of them set the listener serves plain HTTP.
    if (!s_->config.tlsCertFile.empty() && !s_->config.tlsKeyFile.empty()) {
        auto ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
        // Switching off SSL 2 and 3 and TLS 1.0 and 1.1 leaves TLS 1.2 and newer.
        ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                         net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                         net::ssl::context::no_tlsv1_1);
        ctx->use_certificate_chain_file(s_->config.tlsCertFile);
        ctx->use_private_key_file(s_->config.tlsKeyFile, net::ssl::context::pem);
        s_->tls = std::move(ctx);
    }
    auto acc = std::make_unique<tcp::acceptor>(s_->ioc);
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), s_->config.port);
    acc->open(ep.protocol());
    acc->set_option(net::socket_base::reuse_address(true));
    acc->bind(ep);
    acc->listen();
    // Read back from the socket because a configured port of 0 lets the system choose a free one.
    s_->port = acc->local_endpoint().port();
    s_->acceptor = std::move(acc);
    // Listening already: connections queue until the accept thread takes them.
    s_->acceptThread = std::thread([this] { s_->AcceptLoop(); });
}

void Listener::Stop() {
    if (!s_->acceptThread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(s_->mu);
        s_->stopping = true;
    }
    // Wake the blocking accept with a connection of our own.
    {
        boost::system::error_code ec;
        tcp::socket wake(s_->ioc);
        wake.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s_->port)),
                     ec);
    }
    s_->acceptThread.join();
    boost::system::error_code ec;
    s_->acceptor->close(ec);
    std::list<std::shared_ptr<State::Conn>> conns;
    {
        std::lock_guard<std::mutex> lock(s_->mu);
        for (auto &c : s_->conns) {
            if (c->done)
                continue;
            // A raw pointer: a handler that never runs stays queued in the connection's own
            // io_context, and a shared_ptr there would keep the connection alive for ever. The
            // connection outlives every handler that does run (it is joined below).
            if (c->async)
                net::post(c->ioc, [conn = c.get()] {
                    boost::system::error_code e;
                    conn->socket.shutdown(tcp::socket::shutdown_both, e);
                });
            else {
                c->socket.shutdown(tcp::socket::shutdown_both, ec);
                // Windows does not wake a read that waits on a socket shut down by another thread;
                // cancelling the socket's I/O does (elsewhere the shutdown has done it).
                c->socket.cancel(ec);
            }
        }
        conns.swap(s_->conns);
    }
    for (auto &c : conns)
        if (c->thread.joinable())
            c->thread.join();
}

void Listener::State::AcceptLoop() {
    for (;;) {
        auto c = std::make_shared<Conn>();
        boost::system::error_code ec;
        acceptor->accept(c->socket, ec);
        std::lock_guard<std::mutex> lock(mu);
        // Also ends the loop for the connection Stop makes to wake it; that socket closes with
        // `c`.
        if (stopping)
            return;
        if (ec)
            continue;
        // Join the connections that have ended.
        for (auto it = conns.begin(); it != conns.end();) {
            // Ended threads are collected only when another connection arrives or at Stop. Joining
            // under `mu` cannot deadlock here, because a thread whose `done` is visible has
            // already released the lock.
            if ((*it)->done) {
                (*it)->thread.join();
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
        conns.push_back(c);
        // `mu` is still held, so the new thread cannot set `done` before `c->thread` has been
        // assigned. The captured `c` keeps the connection alive while it is served.
        c->thread = std::thread([this, c] {
            Serve(*c);
            std::lock_guard<std::mutex> l(mu);
            c->done = true;
        });
    }
}

// Runs on the connection's own thread. Exceptions must be caught here, since one that left the
// thread function would end the whole process.
void Listener::State::Serve(Conn &c) {
    try {
        if (tls) {
            // The TLS stream only refers to the socket, so Stop can still interrupt the connection
            // through `c.socket`.
            net::ssl::stream<tcp::socket &> stream(c.socket, *tls);
            boost::system::error_code ec;
            stream.handshake(net::ssl::stream_base::server, ec);
            if (ec)
                return;
            Exchange(stream, c);
            stream.shutdown(ec);
        } else {
            Exchange(c.socket, c);
        }
    } catch (const std::exception &) {
        // A broken connection ends only itself.
    }
    boost::system::error_code ec;
    c.socket.shutdown(tcp::socket::shutdown_both, ec);
}

template <class Stream> void Listener::State::Exchange(Stream &stream, Conn &c) {
    tcp::socket &socket = c.socket;
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(kBodyLimit);
        boost::system::error_code ec;
        bhttp::read_header(stream, buffer, parser, ec);
        if (ec)
            return;
        if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
            bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser.get().version()};
            bhttp::write(stream, cont, ec);
            if (ec)
                return;
        }
        bhttp::read(stream, buffer, parser, ec);
        if (ec)
            return;
        const auto &req = parser.get();

        SimRequest r;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        for (const auto &f : req)
            r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
        r.body = req.body();

        bool upgrade =
            beast::websocket::is_upgrade(req) && r.target.substr(0, r.target.find('?')) == "/wsapi";
        SimReply reply;
        try {
            if (upgrade) {
                std::optional<SimReply> refusal = ws.upgrade ? ws.upgrade(r) : std::nullopt;
                if (!refusal) {
                    ServeWebSocket(stream, c.ioc, req, ws, [this, &c] {
                        std::lock_guard<std::mutex> lock(mu);
                        if (stopping)
                            return false;
                        c.async = true;
                        return true;
                    });
                    return;
                }
                reply = *refusal;
            } else {
                reply = handler(r);
            }
        } catch (const std::exception &e) {
            reply = ErrorReply(500, "500", e.what());
        }
        if (reply.drop) {
            socket.shutdown(tcp::socket::shutdown_both, ec);
            return;
        }
        bhttp::response<bhttp::string_body> res;
        res.result(static_cast<unsigned>(reply.status));
        res.version(req.version());
        res.keep_alive(req.keep_alive() && !reply.close);
        res.set(bhttp::field::server, "bs2-sim");
        for (const auto &h : reply.headers)
            res.insert(h.first, h.second);
        res.body() = std::move(reply.body);
        res.prepare_payload();
        bhttp::write(stream, res, ec);
        if (ec || !res.keep_alive() || upgrade)
            return;
    }
}

} // namespace bs2sim
