#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// HTTP(S) client over one libcurl easy handle per object, so the connection is kept alive
// between requests. Status codes never become errors here: callers apply their own rules.
// A transport failure (refused, unreachable, time-out, TLS) throws an AppError carrying
// libcurl's message.
namespace http {

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers; // sent in this order
    bool hasBody = false;
    std::string body;
    std::string contentType; // sent as Content-Type when a body is present
};

struct Response {
    long status = 0;
    std::vector<Header> headers;
    std::string body;
    // Value of the first header of that name (case-insensitive); empty when absent.
    std::string GetHeader(std::string_view name) const;
};

// Client time-outs where the design gives none: a stuck server must never hang a caller for ever.
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{60000};
inline constexpr std::chrono::milliseconds kDefaultStallTimeout{60000};

class Client {
public:
    Client();
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Limit on establishing the connection.
    void SetConnectTimeout(std::chrono::milliseconds t) { connectTimeout_ = t; }
    // Limit on a reply that makes no progress (no byte for this long); a large reply that keeps
    // arriving is never cut. Whole seconds, at least one.
    void SetStallTimeout(std::chrono::milliseconds t) { stallTimeout_ = t; }
    // Extra CA certificates (PEM file); empty for none. With libcurl's OpenSSL (Linux) they are
    // trusted beside the system bundle; with Schannel (Windows) only they are trusted, instead of
    // the Windows certificate store.
    void SetExtraCaFile(std::string path) { extraCaFile_ = std::move(path); }
    void SetFollowRedirects(bool follow) { followRedirects_ = follow; }

    Response Execute(const Request &request);

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    std::chrono::milliseconds connectTimeout_ = kDefaultConnectTimeout;
    std::chrono::milliseconds stallTimeout_ = kDefaultStallTimeout;
    std::string extraCaFile_;
    bool followRedirects_ = false;
};

// Query string helper: name=value pairs percent-encoded and joined with "&".
std::string BuildQuery(const std::vector<Header> &params);

} // namespace http
