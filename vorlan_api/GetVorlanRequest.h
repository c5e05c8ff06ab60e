#pragma once

#include "Generics/HttpClient.h"
#include "Generics/Json.h"

#include <atomic>
#include <chrono>
#include <string>

class TAPIRegistry;

// Client of the VORLAN employee-compliance API. Every address, header value and credential is
// read from the settings folder at each call, so a change takes effect at the next request.
// Not re-entrant: one request and one reply holder, shared by both operations.
class TdmGetVorlanRequest {
public:
    // Ten minutes, so a slow reply for a large centre is waited for. The read limit applies to a
    // reply that makes no progress, never to a large list that keeps arriving.
    static constexpr std::chrono::milliseconds kConnectTimeout{600000};
    static constexpr std::chrono::milliseconds kReadTimeout{600000};
    // Limit on the whole request, so a reply that trickles in never holds a cycle for ever. The
    // settings value "vorlan-api-total-timeout" (seconds) replaces it when set.
    static constexpr std::chrono::milliseconds kTotalTimeout{1800000};

    TdmGetVorlanRequest();
    ~TdmGetVorlanRequest();
    TdmGetVorlanRequest(const TdmGetVorlanRequest &) = delete;
    TdmGetVorlanRequest &operator=(const TdmGetVorlanRequest &) = delete;

    // The employee list of centre _center: the parsed reply, whatever the HTTP status; null when
    // the body is empty or not JSON. A transport failure throws its http::TransportError (an
    // AppError with its own message); a settings folder that cannot be opened throws the store's
    // error unchanged.
    const json::Value *getEmployees(const std::string &_center);

    // The same reply read as it arrives, its events handed to `handler`: the parsed reply is never
    // held, and of the body only the first kKeptParsedBody bytes stay (LastBody). The reading's
    // result; a transport failure throws its http::TransportError, a reply nested too deep an
    // AppError.
    json::TStreamResult getEmployees(const std::string &_center, json::TSaxHandler &handler);

    // The first element of the state reply array; null for an empty array. A transport failure
    // throws its http::TransportError; any other failure an AppError whose message is the reply's
    // JSON indented by four blanks (empty without JSON).
    const json::Value *refreshEmployeState(const std::string &centerId, const std::string &DNI);

    // Both values stay owned by this object until its next request.

    // For tests and deployments that need other limits.
    void SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds read);
    // The overall limit used while "vorlan-api-total-timeout" is not set.
    void SetTotalTimeout(std::chrono::milliseconds total) { totalTimeout_ = total; }
    // A request in progress gives up once this flag is set; the process-wide stop flag unless
    // replaced. Must outlive this object.
    void SetStopFlag(const std::atomic<bool> *flag);

    // The last reply as it came: its HTTP status (0 when none came, as after a transport
    // failure) and its body, for reporting what the server answered. Of a body that was read as
    // JSON only the first kKeptParsedBody bytes stay: the list of a large centre is held once,
    // parsed, for the whole run.
    long LastStatus() const { return RESTResponse.reply.status; }
    const std::string &LastBody() const { return RESTResponse.reply.body; }
    static constexpr size_t kKeptParsedBody = 4096;
    // Extra CA certificates (PEM) trusted beside the system store; empty for none.
    void SetCaFile(const std::string &path);

private:
    struct TRESTResponse {
        http::Response reply;
        json::DocumentPtr json; // null when the reply holds no JSON
        bool tooDeep = false;   // the body was refused for its nesting
    };

    void PrepareRequest(const std::string &url, const std::string &method);
    void AddHeader(const std::string &name, const std::string &value);
    void Execute(TAPIRegistry &reg);
    // The employee-list request, ready to send.
    void PrepareEmployees(TAPIRegistry &reg, const std::string &center);
    void SetTotalTimeout(TAPIRegistry &reg);

    http::Client RESTClient;
    http::Request RESTRequest;
    TRESTResponse RESTResponse;
    std::chrono::milliseconds totalTimeout_ = kTotalTimeout;
};
