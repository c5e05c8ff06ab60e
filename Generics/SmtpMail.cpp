/*
 * Builds a plain-text mail and hands it to an SMTP server through libcurl. Send checks the
 * addresses and the URL scheme first, so bad input fails before a connection is tried, then has
 * MessageText lay out the headers and the base64 body. Text meant for a header goes through
 * HeaderText, which keeps it on one line; SubjectValue adds encoding where the subject is not
 * plain ASCII. The finished text stays in a local of Send, and libcurl pulls it piece by piece
 * through Upload while OnProgress polls for a stop. Failures that the code detects surface as
 * AppError with a message starting "Mail not sent:".
 */
#include "Generics/SmtpMail.h"

#include "Generics/AppError.h"
#include "Generics/SettingsCatalogue.h"
#include "Generics/StrUtils.h"
#include "Generics/Utf8Path.h"

#include <curl/curl.h>
#include <date/date.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>

namespace smtp {

namespace {

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each 3 bytes become 4 digits of 6 bits; a rest of 1 or 2 bytes is padded with "=". For "Hi", n
// is 0x486900, whose groups 18, 6 and 36 give "SGk" and then one "=". Empty input gives an empty
// string.
std::string Base64(std::string_view data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for input shorter than two bytes.
    for (; i + 2 < data.size(); i += 3) {
        const uint32_t n = static_cast<unsigned char>(data[i]) << 16 |
                           static_cast<unsigned char>(data[i + 1]) << 8 |
                           static_cast<unsigned char>(data[i + 2]);
        out += kBase64[n >> 18 & 63];
        out += kBase64[n >> 12 & 63];
        out += kBase64[n >> 6 & 63];
        out += kBase64[n & 63];
    }
    if (i < data.size()) {
        uint32_t n = static_cast<unsigned char>(data[i]) << 16;
        if (i + 1 < data.size())
            n |= static_cast<unsigned char>(data[i + 1]) << 8;
        out += kBase64[n >> 18 & 63];
        out += kBase64[n >> 12 & 63];
        out += i + 1 < data.size() ? kBase64[n >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// Bytes from 0x80 up fail whether char is signed (they are negative, so below 0x20) or unsigned
// (above 0x7E). Empty text passes.
bool PrintableAscii(std::string_view s) {
    for (char c : s)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

// RFC 5322 date in UTC: "Mon, 10 Mar 2025 09:30:21 +0000".
std::string DateHeader(dt::TDateTime t) {
    // Fixed English names, since the header must not follow the process's locale. weekday's
    // c_encoding counts from 0 for Sunday, while months count from 1, hence the - 1 below.
    static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // floor rounds towards the past, so the time of day left over is not negative even for dates
    // before 1970.
    const auto day = date::floor<date::days>(t);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss<std::chrono::seconds> time{std::chrono::floor<std::chrono::seconds>(t - day)};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %u %s %d %02d:%02d:%02d +0000",
                  kDays[date::weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                  kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buf;
}

std::string ReadFile(const std::string &path) {
    std::ifstream f(Utf8Path(path), std::ios::binary);
    if (!f)
        throw AppError("Cannot read the CA file " + path);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Owns one libcurl handle for the length of a send. The global initialisation runs once, however
// many threads create a handle. Copying is deleted because two owners would clean up the same
// handle twice.
struct Easy {
    CURL *curl;
    Easy() {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        curl = curl_easy_init();
        if (!curl)
            throw AppError("Mail not sent: cannot create the mail client");
    }
    ~Easy() { curl_easy_cleanup(curl); }
    Easy(const Easy &) = delete;
    Easy &operator=(const Easy &) = delete;
};

struct SList {
    curl_slist *list = nullptr;
    ~SList() { curl_slist_free_all(list); }
    void Add(const std::string &line) {
        // curl_slist_append returns null on failure and leaves the old list as it was, so the
        // result is checked before it replaces list; the destructor then still frees the earlier
        // entries.
        curl_slist *n = curl_slist_append(list, line.c_str());
        if (!n)
            throw AppError("Mail not sent: out of memory");
        list = n;
    }
};

// The read position within a text it only borrows, so the text must outlive the transfer.
struct Upload {
    const std::string *text;
    size_t done = 0;
    static size_t Read(char *buffer, size_t size, size_t nitems, void *self) {
        auto &u = *static_cast<Upload *>(self);
        // Never more than what is left; once everything is sent this is 0, which tells libcurl
        // that the upload has ended.
        const size_t n = std::min(size * nitems, u.text->size() - u.done);
        // A read callback fills a byte buffer: no terminator is wanted.
        std::memcpy(buffer, u.text->data() + u.done, n); // NOLINT(bugprone-not-null-terminated-result)
        u.done += n;
        return n;
    }
};

// A non-zero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK. An empty function means the
// send cannot be cancelled, and the transfer goes on.
int OnProgress(void *cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto &f = *static_cast<const std::function<bool()> *>(cancel);
    return f && f() ? 1 : 0;
}

// The address in the error text goes through HeaderText, so control characters in a bad address do
// not break up the message.
void CheckAddress(const std::string &address) {
    if (!catalogue::IsMailAddress(address))
        throw AppError("Mail not sent: '" + HeaderText(address) + "' is not a mail address (name@domain)");
}

} // namespace

// Turns each run of spaces and control characters into one space and drops it at both ends: "
// a\r\n b " gives "a b". Without this a line break in a subject or address would end its header
// line early.
std::string HeaderText(std::string_view text) {
    std::string out;
    bool blank = false;
    for (char32_t cp : strutil::DecodeUtf8(text)) {
        const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
        if (control || cp == ' ') {
            // The space is only remembered here and written before the next visible character, so
            // trailing blanks vanish; with nothing written yet it is not remembered, so leading
            // ones do too.
            blank = !out.empty();
            continue;
        }
        if (blank)
            out += ' ';
        blank = false;
        strutil::AppendUtf8(out, cp);
    }
    return out;
}

std::string SubjectValue(std::string_view text, size_t maxChars) {
    std::string value = strutil::Utf8Left(HeaderText(text), maxChars);
    if (PrintableAscii(value))
        return value;
    // Encoded words of at most 75 characters: 45 bytes of text each, cut between characters.
    constexpr size_t kChunk = 45;
    std::string out;
    size_t start = 0;
    while (start < value.size()) {
        size_t end = std::min(start + kChunk, value.size());
        // A byte of the form 10xxxxxx continues a character, so the cut moves back to that
        // character's first byte. With thirty two-byte characters, byte 45 is the second half of
        // one, and the first word ends at 44.
        while (end < value.size() && end > start && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80)
            --end;
        // A line break and a space continue the header on the next line; mail readers drop the
        // blank between two encoded words, so the text joins up again.
        if (!out.empty())
            out += "\r\n ";
        out += "=?UTF-8?B?" + Base64(std::string_view(value).substr(start, end - start)) + "?=";
        start = end;
    }
    return out;
}

// Takes the date and the id from the caller, so the same arguments give the same text.
std::string MessageText(const TMessage &m, dt::TDateTime date, const std::string &messageId) {
    std::string to;
    for (const std::string &a : m.to)
        to += (to.empty() ? "" : ", ") + HeaderText(a);
    std::string text;
    text += "Date: " + DateHeader(date) + "\r\n";
    text += "From: " + HeaderText(m.from) + "\r\n";
    text += "To: " + to + "\r\n";
    text += "Subject: " + SubjectValue(m.subject) + "\r\n";
    text += "Message-ID: <" + HeaderText(messageId) + ">\r\n";
    text += "MIME-Version: 1.0\r\n";
    text += "Content-Type: text/plain; charset=UTF-8\r\n";
    text += "Content-Transfer-Encoding: base64\r\n";
    // The empty line ends the headers; whatever follows is body.
    text += "\r\n";
    std::string body;
    // Brings all line ends to CRLF before encoding: the CR of a CRLF pair is skipped and its LF
    // writes both, while a lone CR or LF also becomes CRLF. "a\r\nb\nc" ends up with two CRLF
    // breaks.
    for (size_t i = 0; i < m.body.size(); ++i) {
        const char c = m.body[i];
        if (c == '\r' && i + 1 < m.body.size() && m.body[i + 1] == '\n')
            continue;
        if (c == '\r' || c == '\n')
            body += "\r\n";
        else
            body += c;
    }
    const std::string encoded = Base64(body);
    // MIME allows at most 76 characters on a base64 line.
    for (size_t i = 0; i < encoded.size(); i += 76)
        text += encoded.substr(i, 76) + "\r\n";
    return text;
}

void Send(const TServer &server, const TMessage &message) {
    CheckAddress(message.from);
    if (message.to.empty())
        throw AppError("Mail not sent: no recipient");
    for (const std::string &a : message.to)
        CheckAddress(a);
    const std::string lower = strutil::ToLowerAscii(server.url);
    const bool implicitTls = strutil::StartsWith(lower, "smtps://");
    if (!implicitTls && !strutil::StartsWith(lower, "smtp://"))
        throw AppError("Mail not sent: '" + HeaderText(server.url) +
                       "' is not an smtp:// or smtps:// address");

    const auto now =
        std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    // CheckAddress has already accepted the sender, so the part after its last @ can serve as the
    // right side of the Message-ID.
    const std::string domain = message.from.substr(message.from.rfind('@') + 1);
    std::string iso = dt::FormatIsoUtc(now);
    iso.erase(std::remove_if(iso.begin(), iso.end(), [](char c) { return c == '-' || c == ':'; }), iso.end());
    char nonce[16];
    // The random part keeps two ids apart when two mails are built at the same instant.
    std::snprintf(nonce, sizeof nonce, "%08x", static_cast<unsigned>(std::random_device{}()));
    const std::string text = MessageText(message, now, iso + "." + nonce + "@" + domain);

    Easy easy;
    CURL *c = easy.curl;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its timeouts, which a program with several threads
    // cannot have.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_URL, server.url.c_str());
    // STARTTLS is required on smtp://: a server that does not offer it gets no mail.
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    // The certificate must lead to a trusted root, and its name must match the host in the URL.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(server.connectTimeout.count()));
    // libcurl takes 0 here as no limit on the whole transfer.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(server.totalTimeout.count()));
    // Declared outside the block because the blob below is passed without a copy: libcurl reads
    // these bytes during the transfer.
    std::string bundle;
    if (!server.caFile.empty()) {
        // Trusted beside the system's roots, as the BioStar 2 connection's CA file is.
        const char *defaultBundle = nullptr;
        curl_easy_getinfo(c, CURLINFO_CAINFO, &defaultBundle);
        if (defaultBundle && *defaultBundle) {
            try {
                // The line break keeps the bundle's last line from running into the first line of
                // the added file. A default bundle that cannot be read is left out, whereas an
                // unreadable configured file stops the send.
                bundle = ReadFile(defaultBundle) + "\n";
            } catch (const std::exception &) {
                bundle.clear();
            }
        }
        try {
            bundle += ReadFile(server.caFile);
        } catch (const std::exception &e) {
            throw AppError(std::string("Mail not sent: ") + e.what());
        }
        curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    }
    // Without a user no login is attempted.
    if (!server.user.empty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, server.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, server.password.c_str());
    }
    const std::string from = "<" + message.from + ">";
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    SList rcpt;
    for (const std::string &a : message.to)
        rcpt.Add("<" + a + ">");
    // libcurl keeps only the pointer to this list, so rcpt has to live until the transfer is over.
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.list);
    Upload upload{&text};
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &Upload::Read);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(text.size()));
    // The progress callback is called only when this is 0; without it a cancel request would go
    // unnoticed.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &server.cancel);

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        // A cancelled send gets its own wording; otherwise libcurl's detailed text is preferred,
        // and the general text for the code is used when the buffer stayed empty.
        std::string why = rc == CURLE_ABORTED_BY_CALLBACK ? "given up: the program is stopping"
                          : errbuf[0]                     ? std::string(errbuf)
                                                          : std::string(curl_easy_strerror(rc));
        // Stays 0 when no reply arrived, for example when the connection failed, and then nothing
        // is added.
        long reply = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply);
        if (reply > 0)
            why += " (the server's last reply: " + std::to_string(reply) + ")";
        throw AppError("Mail not sent: " + why);
    }
}

} // namespace smtp
