// The server side of the /wsapi WebSocket: one channel per connection, reads and pushes
// asynchronous on the connection's own io_context so that pushes from other threads never race
// the reads.
#include "tools/bs2-sim/Bs2SimWsServer.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <deque>
#include <mutex>

namespace bs2sim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Runs one WebSocket channel: ServeWebSocket completes the handshake, then drives a Link on the
// calling thread until the io_context has no work left. SendText and Close, callable from other
// threads, only test alive_ under the mutex and post; the queue and the write and close flags are
// touched by the posted handlers and need no lock. Reads form a chain that hands each text to a
// hook, and writes go out one at a time from the queue. Link refers to a stream on
// ServeWebSocket's stack, so Dead() has to come before that function returns.
template <class Stream> class Link final : public WsLink, public std::enable_shared_from_this<Link<Stream>> {
public:
    Link(websocket::stream<Stream &> &ws, net::io_context &ioc, const WsHooks &hooks)
        : ws_(ws), ioc_(ioc), hooks_(hooks) {}

    void SendText(std::string text, size_t fragmentBytes) override {
        std::lock_guard<std::mutex> lock(m_);
        if (!alive_)
            return;
        net::post(ioc_, [self = this->shared_from_this(), t = std::move(text), fragmentBytes]() mutable {
            self->Enqueue(Outgoing{std::move(t), fragmentBytes});
        });
    }

    void Close(bool abrupt) override {
        std::lock_guard<std::mutex> lock(m_);
        if (!alive_)
            return;
        net::post(ioc_, [self = this->shared_from_this(), abrupt] { self->DoClose(abrupt); });
    }

    // The channel has ended: nothing more is posted to its io_context.
    void Dead() {
        std::lock_guard<std::mutex> lock(m_);
        alive_ = false;
    }

    void ReadNext() {
        ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, std::size_t) {
            if (ec)
                return;
            std::string text = beast::buffers_to_string(self->buffer_.data());
            // flat_buffer appends, so without this the next message would arrive behind the one
            // just handled.
            self->buffer_.consume(self->buffer_.size());
            if (self->hooks_.message)
                self->hooks_.message(self, text);
            self->ReadNext();
        });
    }

private:
    struct Outgoing {
        std::string text;
        size_t fragmentBytes = 0;
        size_t sent = 0;
    };

    // Everything below runs on the io_context's thread.
    void Enqueue(Outgoing out) {
        // No text may follow the close frame. While closeAfterWrites_ alone is set, texts are
        // still queued and go out before the close.
        if (closing_)
            return;
        queue_.push_back(std::move(out));
        if (!writing_)
            WriteNext();
    }

    void WriteNext() {
        if (queue_.empty()) {
            writing_ = false;
            if (closeAfterWrites_)
                StartClose();
            return;
        }
        writing_ = true;
        ws_.text(true);
        // The write's buffer points into this entry, so it stays at the front until the handler
        // runs; push_back on a deque keeps references to its elements valid.
        Outgoing &o = queue_.front();
        auto done = [self = this->shared_from_this()](error_code ec, std::size_t n) {
            if (ec) {
                self->queue_.clear();
                self->writing_ = false;
                return;
            }
            Outgoing &front = self->queue_.front();
            // One call may write less than it was given, so progress is counted by n and the rest
            // goes out on the next round.
            front.sent += n;
            if (front.fragmentBytes == 0 || front.sent >= front.text.size())
                self->queue_.pop_front();
            self->WriteNext();
        };
        if (o.fragmentBytes == 0) {
            ws_.async_write(net::buffer(o.text), done);
            return;
        }
        // One frame per piece; the last one ends the message.
        size_t n = std::min(o.fragmentBytes, o.text.size() - o.sent);
        // With 10 bytes and fragmentBytes 4 the frames carry 4, 4 and 2 bytes, and fin is true
        // only for the third. An empty text gives n 0 and fin true: one empty frame.
        bool fin = o.sent + n >= o.text.size();
        ws_.async_write_some(fin, net::buffer(o.text.data() + o.sent, n), done);
    }

    void DoClose(bool abrupt) {
        // No close frame is sent. The pending read and write finish with an error, which ends both
        // chains and lets run() return. Passing ec keeps a failing shutdown from throwing.
        if (abrupt) {
            error_code ec;
            auto &socket = beast::get_lowest_layer(ws_);
            socket.shutdown(tcp::socket::shutdown_both, ec);
            socket.close(ec);
            return;
        }
        if (closing_ || closeAfterWrites_)
            return;
        // One write at a time: the close frame follows the pushes already queued.
        if (writing_) {
            closeAfterWrites_ = true;
            return;
        }
        StartClose();
    }

    void StartClose() {
        closing_ = true;
        ws_.async_close(websocket::close_reason(websocket::close_code::going_away, "server closing"),
                        [self = this->shared_from_this()](error_code) {});
    }

    websocket::stream<Stream &> &ws_;
    net::io_context &ioc_;
    const WsHooks &hooks_;
    std::mutex m_;
    bool alive_ = true;
    beast::flat_buffer buffer_;
    std::deque<Outgoing> queue_;
    bool writing_ = false;
    bool closing_ = false;
    bool closeAfterWrites_ = false;
};

} // namespace

template <class Stream>
void ServeWebSocket(Stream &stream, net::io_context &ioc, const WsUpgradeRequest &request,
                    const WsHooks &hooks, const std::function<bool()> &enterAsync) {
    websocket::stream<Stream &> ws(stream);
    // Has to be set before accept, which builds the handshake response.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type &res) { res.set(beast::http::field::server, "bs2-sim"); }));
    error_code ec;
    ws.accept(request, ec);
    if (ec || !enterAsync())
        return;
    auto link = std::make_shared<Link<Stream>>(ws, ioc, hooks);
    // A text sent from inside this hook is only posted; it goes out once run() is under way.
    if (hooks.opened)
        hooks.opened(link);
    link->ReadNext();
    // An io_context that has run out of work stays stopped, and run() would return at once without
    // this.
    ioc.restart();
    try {
        ioc.run();
    } catch (const std::exception &) {
        // A broken channel ends only itself.
    }
    link->Dead();
    if (hooks.closed)
        hooks.closed(link);
}

template void ServeWebSocket<tcp::socket>(tcp::socket &, net::io_context &, const WsUpgradeRequest &,
                                          const WsHooks &, const std::function<bool()> &);
template void ServeWebSocket<net::ssl::stream<tcp::socket &>>(net::ssl::stream<tcp::socket &> &,
                                                              net::io_context &, const WsUpgradeRequest &,
                                                              const WsHooks &, const std::function<bool()> &);

} // namespace bs2sim
