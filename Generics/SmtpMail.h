#pragma once

// Plain-text mail sent through libcurl's SMTP: smtps:// (TLS from the start) or smtp:// with
// STARTTLS required, the server's certificate always verified. Header values are made safe here:
// no CR or LF from a caller's text ever reaches a header.
#include "Generics/DateTime.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace smtp {

struct TMessage {
    std::string from;            // one address (name@domain)
    std::vector<std::string> to; // at least one address
    std::string subject;         // UTF-8, one line (line ends and control characters become blanks)
    std::string body;            // UTF-8; line ends are made CRLF
};

// Named limits of one mail; the total bounds a server that accepts the connection and then stalls.
inline constexpr std::chrono::milliseconds kConnectTimeout{30000};
inline constexpr std::chrono::milliseconds kTotalTimeout{60000};

struct TServer {
    std::string url;      // smtps://host[:port] or smtp://host[:port]
    std::string user;     // empty: no login
    std::string password; // with `user`
    std::string caFile;   // PEM certificates trusted besides the system's; empty for none
    std::chrono::milliseconds connectTimeout = kConnectTimeout;
    std::chrono::milliseconds totalTimeout = kTotalTimeout;
    // Polled while the mail is sent; true gives it up.
    std::function<bool()> cancel;
};

// A text for a header: control characters (CR and LF among them) become blanks, runs of blanks
// one, and the ends are trimmed.
std::string HeaderText(std::string_view text);
// A Subject value: the text as it is when it is printable ASCII, else RFC 2047 encoded words
// (UTF-8, base64) on folded lines. Cut to `maxChars` characters first.
std::string SubjectValue(std::string_view text, size_t maxChars = 200);
// The whole message as sent: Date, From, To, Subject, Message-ID and MIME headers, then the body
// in base64 (any UTF-8 and any line passes every server unchanged).
std::string MessageText(const TMessage &message, dt::TDateTime date, const std::string &messageId);

// Sends the message. AppError "Mail not sent: <reason>" (with the server's last reply code when
// there was one) on any failure; nothing is retried.
void Send(const TServer &server, const TMessage &message);

} // namespace smtp
