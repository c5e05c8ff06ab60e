#include "Generics/HttpClient.h"

#include "Generics/AppError.h"
#include "Generics/StrUtils.h"

#include <curl/curl.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace http {

namespace {
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t WriteBody(char *ptr, size_t size, size_t nmemb, void *userdata) {
    auto *out = static_cast<std::string *>(userdata);
    out->append(ptr, size * nmemb);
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

std::string ReadFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw AppError("Cannot read the CA file " + path);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
} // namespace

struct Client::Handle {
    CURL *curl = nullptr;
    Handle() {
        GlobalInit();
        curl = curl_easy_init();
        if (!curl)
            throw AppError("Cannot create the HTTP client");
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

Response Client::Execute(const Request &request) {
    CURL *c = handle_->curl;
    // Reset clears every option of the previous request but keeps the live connection.
    curl_easy_reset(c);

    Response resp;
    char errbuf[CURL_ERROR_SIZE] = {0};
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
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Paths are built and percent-encoded by the callers; curl must not fold dot segments.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &WriteHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp.headers);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, followRedirects_ ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout_.count()));
    long stallSec = static_cast<long>((stallTimeout_.count() + 999) / 1000);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stallSec < 1 ? 1L : stallSec);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Schannel (Windows) checks revocation, and by default refuses a certificate that names no
    // revocation list or responder, as the server certificates of BioStar 2's own making do; a
    // certificate known to be revoked is still refused. OpenSSL (Linux) ignores the option.
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    std::string caBlob;
    if (!extraCaFile_.empty()) {
        // The extra CA is trusted in addition to the system store: both go into one bundle.
        const char *defaultBundle = nullptr;
        curl_easy_getinfo(c, CURLINFO_CAINFO, &defaultBundle);
        if (defaultBundle && *defaultBundle) {
            try {
                caBlob = ReadFile(defaultBundle) + "\n";
            } catch (const std::exception &) {
                caBlob.clear();
            }
        }
        caBlob += ReadFile(extraCaFile_);
        curl_blob blob{caBlob.data(), caBlob.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    }

    const std::string &m = request.method;
    if (m == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (m == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    if (request.hasBody || m == "POST" || m == "PUT") {
        if (m != "POST")
            curl_easy_setopt(c, CURLOPT_UPLOAD, 0L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        throw AppError(msg);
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
