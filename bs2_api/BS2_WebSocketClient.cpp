/*
 * Implements a WebSocket client whose life has two phases. Connect parses the URL, builds a plain
 * or TLS session and opens it, and SendText writes, both by running the io_context on the calling
 * thread. StartReading then hands that io_context to a reader thread, which delivers messages and
 * status reports through the callbacks; from then on sending is refused. Disconnect ends either
 * phase and resets the state for another Connect. The two threads share the Impl, where atomic
 * flags tell whether the channel is open and whether its end was requested locally.
 */
#include "bs2_api/BS2_WebSocketClient.h"

#include "Generics/AppError.h"
#include "bs2_api/TrustStore.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/x509_vfy.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

struct Target {
    bool tls = false;
    std::string host; // without brackets
    std::string port;
    std::string path;
    std::string hostHeader; // host[:port] as the Host header gives it
};

// The status is the system or library error value, the HTTP status when the server declined the
// upgrade, or -1 for checks made here. Being noreturn, it lets callers go on as if the check had
// passed.
[[noreturn]] void ConnectionError(int status, const std::string &description) {
    throw AppError("WebSocketClient Connection Error [StatusCode=" + std::to_string(status) + "] " +
                   description);
}

Target ParseUrl(const std::string &url) {
    Target t;
    auto sep = url.find("://");
    std::string scheme = sep == std::string::npos ? std::string() : url.substr(0, sep);
    if (scheme == "wss")
        t.tls = true;
    else if (scheme != "ws")
        ConnectionError(-1, "not a ws or wss URL: " + url);
    // A URL without "://" has an empty scheme and was refused above, so sep is a real position
    // here.
    std::string rest = url.substr(sep + 3);
    auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    t.path = slash == std::string::npos ? "/" : rest.substr(slash);
    // An IPv6 address contains colons itself, so the port is looked for only after the closing
    // bracket.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos)
            ConnectionError(-1, "invalid host in " + url);
        t.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':')
            t.port = authority.substr(close + 2);
    } else {
        auto colon = authority.rfind(':');
        t.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            t.port = authority.substr(colon + 1);
    }
    if (t.port.empty())
        t.port = t.tls ? "443" : "80";
    if (t.host.empty())
        ConnectionError(-1, "no host in " + url);
    t.hostHeader = authority;
    return t;
}

bool IsIpAddress(const std::string &host) {
    error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

// Runs one asynchronous operation to its end on the calling thread. The time limit is part of the
// operation (tcp_stream expiry or the WebSocket timeouts), so this never waits for ever.
template <class Start> error_code RunOp(net::io_context &ioc, Start &&start) {
    // This value survives only if the handler was never called, so an operation that did not
    // complete is not taken for success.
    error_code result = net::error::would_block;
    start([&result](error_code ec, auto &&...) { result = ec; });
    // An io_context that ran out of work stays stopped, and run() would return at once; restart()
    // makes it usable for the next operation.
    ioc.restart();
    ioc.run();
    return result;
}

// One channel over a ws or wss stream.
class Session {
public:
    // Hides the stream type, so that a channel can hold a plain or a TLS session behind one
    // pointer.
    virtual ~Session() = default;
    virtual void Open(const Target &t, const TBS2WebSocketClient::Options &o) = 0;
    virtual void Write(const std::string &text) = 0;
    // Reads messages until the channel ends; `onMessage` and `onEnd` run on the io_context's thread.
    virtual void ReadLoop(std::function<void(std::string)> onMessage,
                          std::function<void(error_code)> onEnd) = 0;
    virtual void AsyncClose() = 0;
    virtual void CloseNow() = 0; // closing handshake on the calling thread (no reader running)
    virtual websocket::close_reason Reason() const = 0;
};

template <class Stream> class SessionT final : public Session {
public:
    template <class... Args>
    SessionT(net::io_context &ioc, Args &&...args) : ioc_(ioc), ws_(ioc, std::forward<Args>(args)...) {}

    // Resolves, connects, does the TLS handshake if needed, then upgrades to WebSocket. Each timed
    // step gets the full connectTimeout again: with 60 seconds, a wss connection may spend up to
    // 180 in them, besides the name lookup.
    void Open(const Target &t, const TBS2WebSocketClient::Options &o) override {
        error_code ec;
        tcp::resolver resolver(ioc_);
        auto endpoints = resolver.resolve(t.host, t.port, ec);
        if (ec)
            ConnectionError(ec.value(), ec.message());
        auto &lowest = beast::get_lowest_layer(ws_);
        lowest.expires_after(o.connectTimeout);
        ec = RunOp(ioc_, [&](auto handler) { lowest.async_connect(endpoints, handler); });
        if (ec)
            ConnectionError(ec.value(), ec.message());
        if constexpr (kTls) {
            SSL *ssl = ws_.next_layer().native_handle();
            // The server name extension carries host names, not literal addresses, so it is
            // skipped for an IP address.
            if (!IsIpAddress(t.host) && SSL_set_tlsext_host_name(ssl, t.host.c_str()) != 1)
                ConnectionError(-1, "cannot set the TLS server name");
            // The certificate must name the host, exactly as for the HTTPS requests.
            X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
            // Must be set before the handshake, during which the certificate is checked. Addresses
            // and names are matched against different certificate entries, hence the two calls;
            // the length 0 means a null-terminated name.
            int named = IsIpAddress(t.host) ? X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str())
                                            : X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0);
            if (named != 1)
                ConnectionError(-1, "cannot set the expected server name");
            lowest.expires_after(o.connectTimeout);
            ec = RunOp(ioc_, [&](auto handler) {
                ws_.next_layer().async_handshake(net::ssl::stream_base::client, handler);
            });
            if (ec)
                ConnectionError(ec.value(), ec.message());
        }
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type &req) { req.set(beast::http::field::user_agent, "BS2_VORLAN"); }));
        websocket::response_type res;
        lowest.expires_after(o.connectTimeout);
        ec = RunOp(ioc_, [&](auto handler) { ws_.async_handshake(res, t.hostHeader, t.path, handler); });
        // Here the server did answer, but with an ordinary HTTP response; its status, for instance
        // 404, says more than the library's error value.
        if (ec == websocket::error::upgrade_declined)
            ConnectionError(static_cast<int>(res.result_int()), std::string(res.reason()));
        if (ec)
            ConnectionError(ec.value(), ec.message());
        connectTimeout_ = o.connectTimeout;
        idleTimeout_ = o.idleTimeout;
    }

    // Runs the io_context on the calling thread, so it must not be used while a reader thread runs
    // it; SendText enforces this.
    void Write(const std::string &text) override {
        auto &lowest = beast::get_lowest_layer(ws_);
        lowest.expires_after(connectTimeout_);
        ws_.text(true);
        error_code ec = RunOp(ioc_, [&](auto handler) { ws_.async_write(net::buffer(text), handler); });
        if (ec)
            throw AppError("WebSocketClient Error [" + std::to_string(ec.value()) + "] " + ec.message());
    }

    // Returns at once: it stores the handlers and queues the first read, which proceeds when
    // StartReading's thread runs the io_context.
    void ReadLoop(std::function<void(std::string)> onMessage,
                  std::function<void(error_code)> onEnd) override {
        // From here on the WebSocket's own timers apply: a ping after half the idle time, the
        // channel given up when nothing came back, and a bounded closing handshake.
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout opt{};
        opt.handshake_timeout = connectTimeout_;
        opt.idle_timeout = idleTimeout_;
        opt.keep_alive_pings = true;
        ws_.set_option(opt);
        onMessage_ = std::move(onMessage);
        onEnd_ = std::move(onEnd);
        ReadNext();
    }

    // Must run on the reader thread, since it touches the stream and the flags that the read
    // handler uses. With the stream already finished there is nothing to shake hands on, so
    // stopping the io_context is enough to end the thread.
    void AsyncClose() override {
        if (!ws_.is_open() || readEnded_) {
            ioc_.stop();
            return;
        }
        // The pending read also ends during the close. This flag keeps the read handler from
        // stopping the io_context before the closing handshake has completed.
        closeInFlight_ = true;
        ws_.async_close(websocket::close_code::normal, [this](error_code) {
            closeInFlight_ = false;
            ioc_.stop();
        });
    }

    void CloseNow() override {
        if (!ws_.is_open())
            return;
        auto &lowest = beast::get_lowest_layer(ws_);
        lowest.expires_after(connectTimeout_);
        RunOp(ioc_, [&](auto handler) { ws_.async_close(websocket::close_code::normal, handler); });
    }

    websocket::close_reason Reason() const override { return ws_.reason(); }

private:
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    // Queues one read, and its handler queues the next after onMessage_ returns. Messages are
    // therefore handled one at a time and in order, and a slow handler delays the reading. An
    // exception from onMessage_ would break this chain, which is why StartReading passes a wrapper
    // that catches them.
    void ReadNext() {
        ws_.async_read(buffer_, [this](error_code ec, std::size_t) {
            if (ec) {
                readEnded_ = true;
                onEnd_(ec);
                // The WebSocket's ping timer would keep the reader alive: the channel is over.
                if (!closeInFlight_)
                    ioc_.stop();
                return;
            }
            std::string text = beast::buffers_to_string(buffer_.data());
            // Without this the next message would be appended to the one just delivered.
            buffer_.consume(buffer_.size());
            onMessage_(std::move(text));
            ReadNext();
        });
    }

    net::io_context &ioc_;
    websocket::stream<Stream> ws_;
    beast::flat_buffer buffer_;
    std::chrono::milliseconds connectTimeout_{60000};
    std::chrono::milliseconds idleTimeout_{60000};
    std::function<void(std::string)> onMessage_;
    std::function<void(error_code)> onEnd_;
    // Touched on the reader thread only.
    bool readEnded_ = false;
    bool closeInFlight_ = false;
};

} // namespace

struct TBS2WebSocketClient::Impl {
    // One connection. Its io_context goes with it, so that no handler of a finished connection
    // can ever run for the next one.
    struct Channel {
        // Declared first and so destroyed last: the session refers to both the TLS context and the
        // io_context.
        net::io_context ioc;
        std::unique_ptr<net::ssl::context> tls;
        std::unique_ptr<Session> session;
    };
    std::unique_ptr<Channel> ch;
    // Joinable means that reading has started; SendText, StartReading and Disconnect decide by
    // this.
    std::thread reader;
    std::string url;
    Options options;
    std::atomic<bool> open{false};
    // Set when this side ends the channel, so that late messages are dropped and the end is not
    // reported as an error.
    std::atomic<bool> closing{false};

    // Destroys the channel, so it may run only when no reader thread is using it: after the join,
    // or before one was started.
    void Reset() {
        ch.reset();
        open = false;
        closing = false;
    }
};

TBS2WebSocketClient::TBS2WebSocketClient() : impl_(std::make_unique<Impl>()) {}

TBS2WebSocketClient::~TBS2WebSocketClient() {
    if (impl_->reader.joinable() && impl_->reader.get_id() == std::this_thread::get_id()) {
        // Destroyed from its own handler: the reader thread is still inside this object, so it
        // cannot be joined or freed here. Stop it and leave the state to the ending thread.
        impl_->closing = true;
        if (impl_->ch)
            impl_->ch->session->AsyncClose();
        impl_->reader.detach();
        impl_.release(); // NOLINT(bugprone-unused-return-value): deliberately outlives this object
        return;
    }
    try {
        Disconnect();
    } catch (const std::exception &) {
        // A destructor never throws; the channel is gone either way.
    }
}

// An existing channel is closed first. A malformed URL throws before a new channel is made, and
// any later failure resets the state, so a failed Connect leaves the client unconnected.
void TBS2WebSocketClient::Connect(const std::string &url, const Options &options) {
    Impl &s = *impl_;
    if (s.ch)
        Disconnect();
    Target t = ParseUrl(url);
    s.url = url;
    s.options = options;
    try {
        s.ch = std::make_unique<Impl::Channel>();
        Impl::Channel &c = *s.ch;
        if (t.tls) {
            c.tls = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
            c.tls->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                               net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                               net::ssl::context::no_tlsv1_1);
            // The system store is left out only when a CA file is given and
            // CaFileReplacesSystemTrustStore() returns true; otherwise a CA file adds to it.
            if (options.caFile.empty() || !CaFileReplacesSystemTrustStore())
                LoadSystemTrustStore(c.tls->native_handle());
            if (!options.caFile.empty()) {
                error_code ec;
                c.tls->load_verify_file(options.caFile, ec);
                if (ec)
                    throw AppError("Cannot read the CA file " + options.caFile);
            }
            c.tls->set_verify_mode(net::ssl::verify_peer);
            c.session = std::make_unique<SessionT<beast::ssl_stream<beast::tcp_stream>>>(c.ioc, *c.tls);
        } else {
            c.session = std::make_unique<SessionT<beast::tcp_stream>>(c.ioc);
        }
        c.session->Open(t, options);
    } catch (...) {
        s.Reset();
        throw;
    }
    s.open = true;
}

// Allowed only between Connect and StartReading. A failed write marks the channel closed, so a
// later Disconnect skips the closing handshake and just frees it.
void TBS2WebSocketClient::SendText(const std::string &text) {
    Impl &s = *impl_;
    if (!s.ch || !s.open)
        throw AppError("WebSocketClient Error [-1] not connected");
    if (s.reader.joinable())
        throw AppError("WebSocketClient Error [-1] cannot send once reading has started");
    try {
        s.ch->session->Write(text);
    } catch (...) {
        s.open = false;
        throw;
    }
}

void TBS2WebSocketClient::StartReading(MessageHandler onMessage, StatusHandler onStatus) {
    Impl &s = *impl_;
    if (!s.ch || !s.open || s.reader.joinable())
        throw AppError("WebSocketClient Error [-1] not connected");
    // Shared by the message, end and thread handlers. It swallows what the status callback throws,
    // because an exception escaping the reader thread would terminate the program.
    auto report = [onStatus = std::move(onStatus)](const std::string &event, int code,
                                                   const std::string &description) {
        if (!onStatus)
            return;
        try {
            onStatus(event, code, description);
        } catch (...) {
            // A status handler that fails has nobody left to tell.
        }
    };
    auto deliver = [&s, onMessage = std::move(onMessage), report](std::string text) {
        if (s.closing || !onMessage)
            return;
        try {
            onMessage(std::move(text));
        } catch (const std::exception &e) {
            report("Callback Error", -1, e.what());
        } catch (...) {
            report("Callback Error", -1, "unknown exception");
        }
    };
    auto end = [&s, report](error_code ec) {
        // Cleared before reporting, so a status handler that asks Connected() already gets false.
        s.open = false;
        if (s.closing)
            return; // our own Disconnect
        if (ec == websocket::error::closed) {
            websocket::close_reason r = s.ch->session->Reason();
            report("Connection closed", static_cast<int>(r.code), std::string(r.reason.c_str()));
        } else {
            report("WebSocketClient Error", ec.value(), ec.message());
        }
    };
    s.ch->session->ReadLoop(deliver, end);
    // The blocking operations of Connect and SendText left the io_context stopped; without this
    // the thread's run() would return immediately.
    s.ch->ioc.restart();
    s.reader = std::thread([&s, report] {
        // Reported on the reader thread before run(), so it precedes the first message.
        report("Connected", 0, s.url);
        try {
            s.ch->ioc.run();
        } catch (const std::exception &e) {
            s.open = false;
            report("WebSocketClient Error", -1, e.what());
        }
    });
}

// With a reader running, it asks for the close and waits for the thread; without one it does the
// closing handshake itself; with nothing open it merely resets. Repeated calls are therefore
// allowed.
void TBS2WebSocketClient::Disconnect() {
    Impl &s = *impl_;
    if (s.reader.joinable()) {
        // A thread joining itself would never finish, so a call from a callback is refused.
        if (s.reader.get_id() == std::this_thread::get_id())
            throw AppError("The event channel cannot be closed from one of its own callbacks");
        s.closing = true;
        // Posted rather than called, so that the stream is touched on the reader thread. If run()
        // has already returned, the handler does not run and the join completes anyway.
        net::post(s.ch->ioc, [&s] { s.ch->session->AsyncClose(); });
        s.reader.join();
    } else if (s.ch && s.open) {
        s.closing = true;
        try {
            s.ch->session->CloseNow();
        } catch (const std::exception &) {
            // The socket is closed below whatever the server did.
        }
    }
    s.Reset();
}

// Reads an atomic, so it does not wait for the reader thread. It is true from a successful Connect
// on, even before reading starts.
bool TBS2WebSocketClient::Connected() const {
    return impl_->open;
}
