#pragma once

// A bare HTTP server on 127.0.0.1 that records each request exactly as its bytes arrived and
// answers every one with the same canned reply. httplib drops headers with empty values and
// does not keep their order; this one shows both.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class RawHttpServer {
public:
    explicit RawHttpServer(std::string reply)
        : reply_(std::move(reply)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { Run(); });
    }
    ~RawHttpServer() {
        // A last connection of our own wakes the blocking accept.
        stop_ = true;
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket wake(io_);
        wake.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)}, ec);
        thread_.join();
    }
    RawHttpServer(const RawHttpServer &) = delete;
    RawHttpServer &operator=(const RawHttpServer &) = delete;

    int port() const { return port_; }
    std::string url(const std::string &path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Every request received so far, head and body, byte for byte.
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return requests_;
    }

    // A reply with a JSON body.
    static std::string JsonReply(const std::string &body, int status = 200) {
        return "HTTP/1.1 " + std::to_string(status) +
               " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    }

private:
    void Run() {
        while (!stop_) {
            boost::system::error_code ec;
            boost::asio::ip::tcp::socket c(io_);
            acceptor_.accept(c, ec);
            if (ec || stop_)
                continue;
            std::string got = ReadRequest(c);
            {
                std::lock_guard<std::mutex> lk(mutex_);
                requests_.push_back(got);
            }
            boost::asio::write(c, boost::asio::buffer(reply_), ec);
            c.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        }
    }

    // The head up to the blank line, then as many body bytes as Content-Length announces; the
    // client's own time-out bounds a request that never completes.
    static std::string ReadRequest(boost::asio::ip::tcp::socket &c) {
        std::string data;
        size_t want = std::string::npos;
        for (;;) {
            if (want == std::string::npos) {
                size_t end = data.find("\r\n\r\n");
                if (end != std::string::npos) {
                    size_t length = 0;
                    std::string lower;
                    for (char ch : data.substr(0, end))
                        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                    size_t cl = lower.find("\r\ncontent-length:");
                    if (cl != std::string::npos)
                        length = std::stoul(lower.substr(cl + 17));
                    want = end + 4 + length;
                }
            }
            if (want != std::string::npos && data.size() >= want)
                break;
            char buf[4096];
            boost::system::error_code ec;
            size_t n = c.read_some(boost::asio::buffer(buf), ec);
            if (ec || n == 0)
                break;
            data.append(buf, n);
        }
        return data;
    }

    std::string reply_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

} // namespace testsupport
