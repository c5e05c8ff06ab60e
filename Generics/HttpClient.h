#pragma once

#include "Generics/AppError.h"

#include <atomic>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// HTTP(S) client over libcurl: a few easy handles driven by one multi handle per object, whose
// connections are kept alive between requests, so that several requests can be in flight at once.
// Status codes never become errors here: callers apply their own rules. A transport failure
// (refused, unreachable, time-out, TLS) throws a TransportError (an AppError) carrying libcurl's
// message and the kind of failure.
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

struct Transfer; // one easy handle and the state of its request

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

    // One request, answered or failed.
    Response Execute(const Request &request);

    // Most requests in flight at once.
    static constexpr size_t kMaxConnections = 16;

    // What became of one request of a batch.
    struct Outcome {
        bool sent = false; // false when mayStart left it unsent
        Response response;
        std::optional<TransportError> error; // the transport failure, when it had no reply
    };
    struct BatchHooks {
        // Asked just before request i is sent, in the order of the batch; false leaves it unsent.
        std::function<bool(size_t i)> mayStart;
        // Told as each request ends, in the order they end (unsent ones included).
        std::function<void(size_t i, const Outcome &outcome)> onDone;
    };
    // Sends `requests` side by side on at most `connections` connections (1 to kMaxConnections),
    // started in their order; with one connection each waits for the one before. The outcomes
    // are in the order of `requests`, whatever order the replies come in. The requests must stay
    // unchanged until it returns.
    std::vector<Outcome> ExecuteAll(const std::vector<const Request *> &requests, size_t connections,
                                    const BatchHooks &hooks = {});

    // A reply whose body is taken piece by piece as it arrives, so that a large one need never be
    // whole in memory. Opened by Open; the transfer ends with the reader.
    class BodyReader {
    public:
        ~BodyReader();
        BodyReader(const BodyReader &) = delete;
        BodyReader &operator=(const BodyReader &) = delete;
        long Status() const { return status_; }
        const std::vector<Header> &Headers() const { return headers_; }
        std::string GetHeader(std::string_view name) const;
        // The next piece of the body, valid until the next call; empty at the end. A transport
        // failure on the way throws a TransportError.
        std::string_view Next();

    private:
        friend class Client;
        explicit BodyReader(Client &client) : client_(client) {}
        Client &client_;
        Transfer *transfer_ = nullptr;
        long status_ = 0;
        std::vector<Header> headers_;
        std::string piece_;
        bool finished_ = false;
    };
    // Sends `request` and waits for the status and headers of its reply. TransportError when it
    // fails before them. The request must stay unchanged while the reader lives.
    std::unique_ptr<BodyReader> Open(const Request &request);

private:
    struct Impl;
    void Prepare(Transfer &t, const Request &request);
    std::unique_ptr<Impl> impl_;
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
