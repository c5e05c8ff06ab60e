#include "Generics/HttpClient.h"

#include "Generics/AppError.h"
#include "Generics/StrUtils.h"
#include "Generics/Utf8Path.h"

#include <curl/curl.h>

#include <algorithm>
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

struct SList {
    curl_slist *list = nullptr;
    SList() = default;
    ~SList() { Clear(); }
    SList(const SList &) = delete;
    SList &operator=(const SList &) = delete;
    void Clear() {
        curl_slist_free_all(list);
        list = nullptr;
    }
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

// One easy handle and what its current request needs while libcurl runs it.
struct Transfer {
    CURL *curl = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {0};
    SList headers;
    Response response;
    TransferWatch watch;
    size_t index = 0;
    bool busy = false;
    // A streamed reply: the body goes to `pending` for the reader, and the end of the header
    // block is noted.
    bool streaming = false;
    bool headersDone = false;
    std::string pending;
    bool paused = false;
    static constexpr size_t kMaxPending = size_t{256} * 1024;
    bool done = false;
    CURLcode result = CURLE_OK;

    Transfer() {
        GlobalInit();
        curl = curl_easy_init();
        if (!curl)
            throw AppError("Cannot create the HTTP client");
        // What every request sets alike, set once: the handle keeps options between requests,
        // and Prepare sets each of the others for every request.
        curl_easy_setopt(curl, CURLOPT_PRIVATE, this);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // Paths are built and percent-encoded by the callers; curl must not fold dot segments.
        curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &TransferWatch::OnProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        // Schannel (Windows) checks revocation, and by default refuses a certificate that names no
        // revocation list or responder, as the server certificates of BioStar 2's own making do; a
        // certificate known to be revoked is still refused. OpenSSL (Linux) ignores the option.
        curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    }
    ~Transfer() { curl_easy_cleanup(curl); }
    Transfer(const Transfer &) = delete;
    Transfer &operator=(const Transfer &) = delete;

    // A body announced by its length is given that room at once: grown by doubling, a list of
    // several megabytes would need up to twice its size while it arrives.
    static constexpr curl_off_t kMaxReservedBody =
        curl_off_t{64} * 1024 * 1024; // beyond, the body grows as it comes

    static size_t OnBody(char *ptr, size_t size, size_t nmemb, void *userdata) {
        auto *t = static_cast<Transfer *>(userdata);
        if (t->streaming) {
            // The reader takes what came at its pace: beyond this much unread, the transfer waits.
            if (t->pending.size() >= kMaxPending) {
                t->paused = true;
                return CURL_WRITEFUNC_PAUSE;
            }
            t->pending.append(ptr, size * nmemb);
            return size * nmemb;
        }
        std::string &body = t->response.body;
        if (body.empty()) {
            curl_off_t length = -1;
            if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
                length > 0 && length <= kMaxReservedBody)
                body.reserve(static_cast<size_t>(length));
        }
        body.append(ptr, size * nmemb);
        return size * nmemb;
    }

    static size_t OnHeader(char *ptr, size_t size, size_t nmemb, void *userdata) {
        auto *t = static_cast<Transfer *>(userdata);
        std::vector<Header> &headers = t->response.headers;
        std::string_view line(ptr, size * nmemb);
        // A new status line starts a new header block (after 100-continue or a redirect).
        if (line.substr(0, 5) == "HTTP/") {
            headers.clear();
            t->headersDone = false;
            return size * nmemb;
        }
        if (line == "\r\n" || line == "\n") {
            long status = 0;
            curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
            t->headersDone = status >= 200;
            return size * nmemb;
        }
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            Header h;
            h.name = strutil::Trim(line.substr(0, colon));
            h.value = strutil::Trim(line.substr(colon + 1));
            headers.push_back(std::move(h));
        }
        return size * nmemb;
    }

    // The outcome once libcurl has ended the transfer with `rc`.
    Client::Outcome Finish(CURLcode rc) {
        Client::Outcome o;
        o.sent = true;
        if (rc != CURLE_OK) {
            long osErrno = 0;
            curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
            const TransportFailure kind = rc == CURLE_ABORTED_BY_CALLBACK && !watch.reason.empty()
                                              ? watch.kind
                                              : FailureOf(rc, osErrno);
            o.error.emplace(kind, FailureText(rc, errbuf, watch));
            response = Response{};
            return o;
        }
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
        o.response = std::move(response);
        response = Response{};
        return o;
    }
};

struct Client::Impl {
    CURLM *multi = nullptr;
    std::vector<std::unique_ptr<Transfer>> transfers;
    // The system bundle and the extra CA file in one PEM text, read once rather than for every
    // request: the system bundle alone is some hundred kilobytes. The handles hold it without a
    // copy.
    std::optional<std::string> caBundle;

    Impl() {
        GlobalInit();
        multi = curl_multi_init();
        if (!multi)
            throw AppError("Cannot create the HTTP client");
    }
    ~Impl() {
        for (auto &t : transfers)
            if (t->busy)
                curl_multi_remove_handle(multi, t->curl);
        transfers.clear();
        curl_multi_cleanup(multi);
    }

    Transfer &Idle() {
        for (auto &t : transfers)
            if (!t->busy)
                return *t;
        transfers.push_back(std::make_unique<Transfer>());
        return *transfers.back();
    }

    void Start(Transfer &t) {
        t.busy = true;
        t.done = false;
        t.result = CURLE_OK;
        t.watch.lastMove = TransferWatch::Clock::now();
        const CURLMcode mc = curl_multi_add_handle(multi, t.curl);
        if (mc != CURLM_OK) {
            t.busy = false;
            throw AppError(std::string("Cannot start the request: ") + curl_multi_strerror(mc));
        }
    }

    void Remove(Transfer &t) {
        curl_multi_remove_handle(multi, t.curl);
        t.busy = false;
    }

    // Lets libcurl run the transfers; marks those it has ended. With `wait`, first waits (at most
    // a tenth of a second, so that the stop flag and the stall limit are checked often) for
    // something to happen.
    void Step(bool wait) {
        if (wait)
            curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
        int running = 0;
        const CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK)
            throw AppError(std::string("The HTTP client failed: ") + curl_multi_strerror(mc));
        int left = 0;
        while (CURLMsg *msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            char *p = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &p);
            if (auto *t = reinterpret_cast<Transfer *>(p)) {
                t->done = true;
                t->result = msg->data.result;
            }
        }
    }

    static constexpr int kPollMs = 100;
};

std::string Response::GetHeader(std::string_view name) const {
    for (const auto &h : headers)
        if (strutil::EqualsIgnoreCaseAscii(h.name, name))
            return h.value;
    return "";
}

Client::Client() : impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;

void Client::SetExtraCaFile(std::string path) {
    extraCaFile_ = std::move(path);
    // The handles hold the bundle without a copy: unset before it goes.
    for (auto &t : impl_->transfers)
        curl_easy_setopt(t->curl, CURLOPT_CAINFO_BLOB, nullptr);
    impl_->caBundle.reset();
}

void Client::Prepare(Transfer &t, const Request &request) {
    CURL *c = t.curl;
    t.errbuf[0] = '\0';
    t.response = Response{};
    t.streaming = false;
    t.headersDone = false;
    t.paused = false;
    t.pending.clear();
    t.headers.Clear();
    for (const auto &h : request.headers) {
        // "Name;" is curl's way to send a header with an empty value.
        if (h.value.empty())
            t.headers.Add(h.name + ";");
        else
            t.headers.Add(h.name + ": " + h.value);
    }
    if (request.hasBody && !request.contentType.empty())
        t.headers.Add("Content-Type: " + request.contentType);
    t.headers.Add("Expect:"); // no 100-continue round trip

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.headers.list);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, followRedirects_ ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout_.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(totalTimeout_.count()));
    t.watch = TransferWatch{};
    t.watch.stall = stallTimeout_;
    t.watch.stop = stopFlag_;
    if (extraCaFile_.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, nullptr);
    } else {
        std::optional<std::string> &bundle = impl_->caBundle;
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
        // Not copied: the bundle lives as long as the client and stays unchanged while it is set.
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
}

Response Client::Execute(const Request &request) {
    Outcome o = std::move(ExecuteAll({&request}, 1).front());
    if (o.error)
        throw *o.error;
    return std::move(o.response);
}

std::vector<Client::Outcome> Client::ExecuteAll(const std::vector<const Request *> &requests,
                                                size_t connections, const BatchHooks &hooks) {
    Impl &im = *impl_;
    connections = std::clamp<size_t>(connections, 1, kMaxConnections);
    std::vector<Outcome> out(requests.size());
    std::vector<Transfer *> active;
    size_t next = 0;
    // Whatever happens, no handle of this batch stays in the multi handle.
    struct Cleanup {
        Impl &im;
        std::vector<Transfer *> &active;
        ~Cleanup() {
            for (Transfer *t : active)
                im.Remove(*t);
        }
    } cleanup{im, active};

    auto startMore = [&] {
        bool started = false;
        while (active.size() < connections && next < requests.size()) {
            const size_t i = next++;
            if (hooks.mayStart && !hooks.mayStart(i)) {
                if (hooks.onDone)
                    hooks.onDone(i, out[i]);
                continue;
            }
            Transfer &t = im.Idle();
            Prepare(t, *requests[i]);
            t.index = i;
            im.Start(t);
            active.push_back(&t);
            started = true;
        }
        return started;
    };

    bool wait = !startMore();
    while (!active.empty()) {
        im.Step(wait);
        for (size_t k = 0; k < active.size();) {
            Transfer &t = *active[k];
            if (!t.done) {
                ++k;
                continue;
            }
            im.Remove(t);
            active.erase(active.begin() + static_cast<std::ptrdiff_t>(k));
            out[t.index] = t.Finish(t.result);
            if (hooks.onDone)
                hooks.onDone(t.index, out[t.index]);
        }
        wait = !startMore();
    }
    return out;
}

Client::BodyReader::~BodyReader() {
    // A reply not read to its end is given up: libcurl closes its connection.
    if (transfer_ && !finished_)
        client_.impl_->Remove(*transfer_);
}

std::string Client::BodyReader::GetHeader(std::string_view name) const {
    for (const auto &h : headers_)
        if (strutil::EqualsIgnoreCaseAscii(h.name, name))
            return h.value;
    return "";
}

std::string_view Client::BodyReader::Next() {
    piece_.clear();
    if (finished_)
        return {};
    Transfer &t = *transfer_;
    while (t.pending.empty() && !t.done)
        client_.impl_->Step(true);
    if (!t.pending.empty()) {
        piece_.swap(t.pending);
        if (t.paused) {
            t.paused = false;
            curl_easy_pause(t.curl, CURLPAUSE_CONT);
        }
        return piece_;
    }
    finished_ = true;
    client_.impl_->Remove(t);
    Outcome o = t.Finish(t.result);
    if (o.error)
        throw *o.error;
    return {};
}

std::unique_ptr<Client::BodyReader> Client::Open(const Request &request) {
    Impl &im = *impl_;
    std::unique_ptr<BodyReader> reader(new BodyReader(*this));
    Transfer &t = im.Idle();
    Prepare(t, request);
    t.streaming = true;
    im.Start(t);
    reader->transfer_ = &t;
    while (!t.headersDone && !t.done)
        im.Step(true);
    if (t.done && t.result != CURLE_OK) {
        reader->finished_ = true;
        im.Remove(t);
        Outcome o = t.Finish(t.result);
        throw *o.error;
    }
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &reader->status_);
    reader->headers_ = t.response.headers;
    return reader;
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
