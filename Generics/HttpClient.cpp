#include "Generics/HttpClient.h"

#include "Generics/AppError.h"
#include "Generics/StrUtils.h"
#include "Generics/Utf8Path.h"

#include <curl/curl.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

namespace http {

namespace {
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where a reply's body goes. A body announced by its length is given that room at once: grown by
// doubling, a list of several megabytes would need up to twice its size while it arrives.
struct BodySink {
    CURL *curl = nullptr;
    std::string *body = nullptr;
};
constexpr curl_off_t kMaxReservedBody = 64 * 1024 * 1024; // beyond, the body grows as it comes

size_t WriteBody(char *ptr, size_t size, size_t nmemb, void *userdata) {
    auto *sink = static_cast<BodySink *>(userdata);
    if (sink->body->empty()) {
        curl_off_t length = -1;
        if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length > 0 && length <= kMaxReservedBody)
            sink->body->reserve(static_cast<size_t>(length));
    }
    sink->body->append(ptr, size * nmemb);
    return size * nmemb;
}

size_t WriteHeader(char *ptr, size_t size, size_t nmemb, void *userdata) {
    auto *headers = static_cast<std::vector<Header> *>(userdata);
    std::string_view line(ptr, size * nmemb);
    // A new status line starts a new header block (after 100-continue or a redirect).
    if (line.substr(0, 5) == "HTTP/") {
        headers->clear();
        return size * nmemb;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        Header h;
        h.name = strutil::Trim(line.substr(0, colon));
        h.value = strutil::Trim(line.substr(colon + 1));
        headers->push_back(std::move(h));
    }
    return size * nmemb;
}

struct SList {
    curl_slist *list = nullptr;
    ~SList() { curl_slist_free_all(list); }
    void Add(const std::string &line) {
        curl_slist *n = curl_slist_append(list, line.c_str());
        if (!n)
            throw AppError("Out of memory building the request headers");
        list = n;
    }
};

// Watches a transfer from libcurl's progress callback: the time without any byte moving, and
// the stop flag. The first reason to give up is kept for the error message.
struct TransferWatch {
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds stall{0};
    const std::atomic<bool> *stop = nullptr;
    Clock::time_point lastMove = Clock::now();
    curl_off_t lastBytes = 0;
    std::string reason;
    TransportFailure kind = TransportFailure::Other; // of the reason

    static int OnProgress(void *self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
        auto &w = *static_cast<TransferWatch *>(self);
        const Clock::time_point now = Clock::now();
        if (dlnow + ulnow != w.lastBytes) {
            w.lastBytes = dlnow + ulnow;
            w.lastMove = now;
        }
        if (w.stop && w.stop->load()) {
            w.reason = "The request was given up: the program is stopping";
            return 1;
        }
        const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - w.lastMove);
        if (w.stall.count() > 0 && idle >= w.stall) {
            w.reason = "Operation timed out: no data moved for " + std::to_string(idle.count()) +
                       " milliseconds (limit " + std::to_string(w.stall.count()) + ")";
            w.kind = TransportFailure::Timeout;
            return 1;
        }
        return 0;
    }
};

// The message of a failed transfer: the watch's own reason when it gave up, else libcurl's.
std::string FailureText(CURLcode rc, const char *errbuf, const TransferWatch &watch) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && !watch.reason.empty())
        return watch.reason;
    return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
}

std::string ReadFile(const std::string &path) {
    std::ifstream f(Utf8Path(path), std::ios::binary);
    if (!f)
        throw TransportError(TransportFailure::CaFile, "Cannot read the CA file " + path);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
// ECONNREFUSED as the socket layer reports it: the C library's value, or Winsock's.
constexpr long kWinsockConnectionRefused = 10061;

TransportFailure FailureOf(CURLcode rc, long osErrno) {
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return TransportFailure::HostNotFound;
    case CURLE_COULDNT_CONNECT:
        return osErrno == ECONNREFUSED || osErrno == kWinsockConnectionRefused
                   ? TransportFailure::ConnectionRefused
                   : TransportFailure::CouldNotConnect;
    case CURLE_OPERATION_TIMEDOUT:
        return TransportFailure::Timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
        return TransportFailure::CertificateNotTrusted;
    case CURLE_SSL_CONNECT_ERROR:
        return TransportFailure::TlsHandshake;
    case CURLE_SSL_CACERT_BADFILE:
        return TransportFailure::CaFile;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
        return TransportFailure::ConnectionLost;
    default:
        return TransportFailure::Other;
    }
}
} // namespace

struct Client::Handle {
    CURL *curl = nullptr;
    // The system bundle and the extra CA file in one PEM text, read once rather than for every
    // request: the system bundle alone is some hundred kilobytes.
    std::optional<std::string> caBundle;
    char errbuf[CURL_ERROR_SIZE] = {0};
    Handle() {
        GlobalInit();
        curl = curl_easy_init();
        if (!curl)
            throw AppError("Cannot create the HTTP client");
        // What every request sets alike, set once: the handle keeps options between requests,
        // and Execute sets each of the others for every request.
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // Paths are built and percent-encoded by the callers; curl must not fold dot segments.
        curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &WriteHeader);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &TransferWatch::OnProgress);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        // Schannel (Windows) checks revocation, and by default refuses a certificate that names no
        // revocation list or responder, as the server certificates of BioStar 2's own making do; a
        // certificate known to be revoked is still refused. OpenSSL (Linux) ignores the option.
        curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    }
    ~Handle() { curl_easy_cleanup(curl); }
};

std::string Response::GetHeader(std::string_view name) const {
    for (const auto &h : headers)
        if (strutil::EqualsIgnoreCaseAscii(h.name, name))
            return h.value;
    return "";
}

Client::Client() : handle_(std::make_unique<Handle>()) {}
Client::~Client() = default;

void Client::SetExtraCaFile(std::string path) {
    extraCaFile_ = std::move(path);
    // The handle holds the bundle without a copy: unset before it goes.
    curl_easy_setopt(handle_->curl, CURLOPT_CAINFO_BLOB, nullptr);
    handle_->caBundle.reset();
}

Response Client::Execute(const Request &request) {
    CURL *c = handle_->curl;
    Response resp;
    char *errbuf = handle_->errbuf;
    errbuf[0] = '\0';
    SList headers;
    for (const auto &h : request.headers) {
        // "Name;" is curl's way to send a header with an empty value.
        if (h.value.empty())
            headers.Add(h.name + ";");
        else
            headers.Add(h.name + ": " + h.value);
    }
    if (request.hasBody && !request.contentType.empty())
        headers.Add("Content-Type: " + request.contentType);
    headers.Add("Expect:"); // no 100-continue round trip

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
    BodySink sink{c, &resp.body};
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp.headers);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, followRedirects_ ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout_.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(totalTimeout_.count()));
    TransferWatch watch;
    watch.stall = stallTimeout_;
    watch.stop = stopFlag_;
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
    if (extraCaFile_.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, nullptr);
    } else {
        std::optional<std::string> &bundle = handle_->caBundle;
        if (!bundle) {
            // The extra CA is trusted in addition to the system store: both go into one bundle.
            std::string text;
            const char *defaultBundle = nullptr;
            curl_easy_getinfo(c, CURLINFO_CAINFO, &defaultBundle);
            if (defaultBundle && *defaultBundle) {
                try {
                    text = ReadFile(defaultBundle) + "\n";
                } catch (const std::exception &) {
                    text.clear();
                }
            }
            text += ReadFile(extraCaFile_); // a failure is not kept: the next request reads again
            bundle = std::move(text);
        }
        // Not copied: the bundle lives as long as the handle and stays unchanged while it is set.
        curl_blob blob{bundle->data(), bundle->size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    }

    // The method and body of the previous request are undone first. Setting POSTFIELDS makes a
    // POST, so it is cleared before HTTPGET puts the handle back to a bare GET.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    const std::string &m = request.method;
    if (m == "POST")
        curl_easy_setopt(c, CURLOPT_POST, 1L);
    else if (m != "GET")
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (request.hasBody || m == "POST" || m == "PUT") {
        if (m != "POST")
            curl_easy_setopt(c, CURLOPT_UPLOAD, 0L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    watch.lastMove = TransferWatch::Clock::now();
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        long osErrno = 0;
        curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno);
        const TransportFailure kind =
            rc == CURLE_ABORTED_BY_CALLBACK && !watch.reason.empty() ? watch.kind : FailureOf(rc, osErrno);
        throw TransportError(kind, FailureText(rc, errbuf, watch));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
    return resp;
}

std::string BuildQuery(const std::vector<Header> &params) {
    std::string q;
    for (const auto &p : params) {
        if (!q.empty())
            q += '&';
        q += strutil::PercentEncode(p.name);
        q += '=';
        q += strutil::PercentEncode(p.value);
    }
    return q;
}

} // namespace http
