#pragma once

// A bare HTTP server on 127.0.0.1 that records each request exactly as its bytes arrived and
// answers every one with the same canned reply. httplib drops headers with empty values and
// does not keep their order; this one shows both.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class RawHttpServer {
public:
    explicit RawHttpServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0)
            throw std::runtime_error("socket failed");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~RawHttpServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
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
    bool Readable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }

    void Run() {
        while (!stop_) {
            if (!Readable(fd_, 50))
                continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            std::string got = ReadRequest(c);
            {
                std::lock_guard<std::mutex> lk(mutex_);
                requests_.push_back(got);
            }
            size_t sent = 0;
            while (sent < reply_.size()) {
                ssize_t n = ::send(c, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            ::close(c);
        }
    }

    // The head up to the blank line, then as many body bytes as Content-Length announces.
    std::string ReadRequest(int c) {
        std::string data;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        size_t want = std::string::npos;
        while (std::chrono::steady_clock::now() < deadline && !stop_) {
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
            if (!Readable(c, 50))
                continue;
            char buf[4096];
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            data.append(buf, static_cast<size_t>(n));
        }
        return data;
    }

    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

} // namespace testsupport
