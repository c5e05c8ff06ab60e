#pragma once

#include "Generics/AppError.h"

#include <atomic>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// HTTP(S) client over one libcurl easy handle per object, so the connection is kept alive
// between requests. Status codes never become errors here: callers apply their own rules.
// A transport failure (refused, unreachable, time-out, TLS) throws a TransportError (an AppError)
// carrying libcurl's message and the kind of failure.
namespace http {

// What kind of transport failure ended a request, for callers that explain it to a person.
enum class TransportFailure {
    Other,
    ConnectionRefused,     // the host answered that nothing listens on the port
    CouldNotConnect,       // no connection for another reason (unreachable host or network)
    HostNotFound,          // the host name could not be resolved
    Timeout,               // no connection, or no progress on the reply, within the time-out
    CertificateNotTrusted, // the server's certificate failed verification
    TlsHandshake,          // the TLS handshake failed (for example a plain HTTP server)
    CaFile,                // the extra CA file could not be read or used
    ConnectionLost,        // the connection ended without a (complete) reply
};

class TransportError : public AppError {
public:
    TransportError(TransportFailure kind, const std::string &message) : AppError(message), kind_(kind) {}
    TransportFailure Kind() const { return kind_; }

private:
    TransportFailure kind_;
};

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
    // Limit on a request that makes no progress (no byte sent or received for this long); a large
    // reply that keeps arriving is never cut. Measured in milliseconds, checked each time libcurl
    // reports progress (at least about once a second while nothing moves).
    void SetStallTimeout(std::chrono::milliseconds t) { stallTimeout_ = t; }
    // Limit on the whole request, however steadily it progresses; zero for none.
    void SetTotalTimeout(std::chrono::milliseconds t) { totalTimeout_ = t; }
    // A request in progress gives up once this flag is set (checked with the progress); null for
    // none. The flag must outlive the client.
    void SetStopFlag(const std::atomic<bool> *flag) { stopFlag_ = flag; }
    // Extra CA certificates (PEM file); empty for none. With libcurl's OpenSSL (Linux) they are
    // trusted beside the system bundle; with Schannel (Windows) only they are trusted, instead of
    // the Windows certificate store. Read at the first request after this call, then kept: call
    // again to read a changed file.
    void SetExtraCaFile(std::string path);
    void SetFollowRedirects(bool follow) { followRedirects_ = follow; }

    Response Execute(const Request &request);

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    std::chrono::milliseconds connectTimeout_ = kDefaultConnectTimeout;
    std::chrono::milliseconds stallTimeout_ = kDefaultStallTimeout;
    std::chrono::milliseconds totalTimeout_{0};
    const std::atomic<bool> *stopFlag_ = nullptr;
    std::string extraCaFile_;
    bool followRedirects_ = false;
};

// Query string helper: name=value pairs percent-encoded and joined with "&".
std::string BuildQuery(const std::vector<Header> &params);

} // namespace http
