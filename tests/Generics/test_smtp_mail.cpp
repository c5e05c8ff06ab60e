// The alert mail as it is sent: its headers hold no line end from a caller's text, non-ASCII
// subjects are encoded words, the body survives any server in base64.
#include "Generics/AppError.h"
#include "Generics/SmtpMail.h"
#include "Generics/StrUtils.h"
#include "Generics/Utf8Path.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

// The header block of a message, one entry per header with its folded lines joined.
std::vector<std::string> Headers(const std::string &message) {
    // Headers end at the first empty line. Without one, find gives npos and substr takes the whole
    // message.
    const std::string block = message.substr(0, message.find("\r\n\r\n"));
    std::vector<std::string> headers;
    size_t start = 0;
    while (start <= block.size()) {
        size_t end = block.find("\r\n", start);
        if (end == std::string::npos)
            end = block.size();
        const std::string line = block.substr(start, end - start);
        // A line that starts with a blank continues the header before it, so a folded subject
        // counts as one header and its words can be decoded together.
        if (!line.empty() && line.front() == ' ' && !headers.empty())
            headers.back() += line;
        else
            headers.push_back(line);
        // Steps over the CRLF. After the last line this lands beyond the block and ends the loop.
        start = end + 2;
    }
    return headers;
}

std::string DecodeBase64(const std::string &text) {
    // A character's position in this string is its six-bit value.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const size_t v = alphabet.find(c);
        // Line ends and the padding sign are not in the alphabet and are skipped, so a wrapped
        // body can be decoded in one call.
        if (v == std::string::npos)
            continue;
        bits = bits << 6 | static_cast<uint32_t>(v);
        // Four characters carry 24 bits and give three bytes, with 4, 2 and then 0 bits left
        // waiting. Bits left over at the end are padding and are dropped.
        if ((count += 6) >= 8) {
            count -= 8;
            out += static_cast<char>(bits >> count & 0xFF);
        }
    }
    return out;
}

// The subject back from its encoded words.
std::string DecodedSubject(const std::string &value) {
    // A subject sent as plain text has no encoded word and is returned as it is.
    if (value.rfind("=?UTF-8?B?", 0) != 0)
        return value;
    std::string out;
    size_t at = 0;
    while ((at = value.find("=?UTF-8?B?", at)) != std::string::npos) {
        // The prefix is ten characters long. Base64 has no question mark, so the next ?= closes
        // this word. Text between words is passed over, which removes the folding.
        const size_t end = value.find("?=", at + 10);
        out += DecodeBase64(value.substr(at + 10, end - at - 10));
        at = end + 2;
    }
    return out;
}

smtp::TMessage Message(const std::string &subject, const std::string &body = "body") {
    return {"alerts@site.example", {"ops@site.example", "it@site.example"}, subject, body};
}

const dt::TDateTime kMonday = dt::TDateTime(std::chrono::seconds(1741599021)); // 2025-03-10 09:30:21 UTC

TEST(SmtpMail, LineEndsInTheSubjectNeverMakeAHeader) {
    for (const std::string &subject :
         {std::string("cycle failed\r\nBcc: victim@else.example"), std::string("a\nX-Injected: 1"),
          std::string("a\rX-Injected: 1"), std::string("caf\xc3\xa9\r\nBcc: victim@else.example"),
          std::string("tab\there and \x85 next line")}) {
        const std::string text = smtp::MessageText(Message(subject), kMonday, "id@site.example");
        const auto headers = Headers(text);
        for (const std::string &h : headers) {
            // Searching backwards from position 0 can match only at the start, so this asks
            // whether the header begins with the name. The same text inside the subject is
            // allowed.
            EXPECT_EQ(h.rfind("Bcc", 0), std::string::npos) << h;
            EXPECT_EQ(h.rfind("X-Injected", 0), std::string::npos) << h;
        }
        // The eight headers listed in the next test. An injected header of any other name would
        // raise the count.
        EXPECT_EQ(headers.size(), 8u) << text;
        for (const std::string &h : headers)
            if (h.rfind("Subject: ", 0) == 0) {
                // Drops the nine characters of the header name and its blank. Decoding shows that
                // line ends were removed and not just hidden in base64.
                const std::string decoded = DecodedSubject(h.substr(9));
                EXPECT_EQ(decoded.find_first_of("\r\n\t"), std::string::npos) << decoded;
            }
    }
}

TEST(SmtpMail, HeadersOfTheMessage) {
    // Date and message id are passed in, so the result is fixed and the whole header block can be
    // compared, order included.
    const std::string text = smtp::MessageText(Message("cycle failed"), kMonday, "20250310.ab@site.example");
    const auto headers = Headers(text);
    const std::vector<std::string> expected = {
        "Date: Mon, 10 Mar 2025 09:30:21 +0000",   "From: alerts@site.example",
        "To: ops@site.example, it@site.example",   "Subject: cycle failed",
        "Message-ID: <20250310.ab@site.example>",  "MIME-Version: 1.0",
        "Content-Type: text/plain; charset=UTF-8", "Content-Transfer-Encoding: base64"};
    EXPECT_EQ(headers, expected);
}

TEST(SmtpMail, ANonAsciiSubjectIsEncodedInWordsOfAtMost75Characters) {
    // Two-byte characters whose 45-byte cut would split one: each word must decode on its own.
    const std::string subject = "BS2_VORLAN at Peñalara: cycle failed: " + std::string(40, 'x') +
                                " Núñez Ibáñez Ordóñez Begoña Álvarez " + "ñññññññññññññññññññññññññ";
    // The limit of 500 lies above the subject's length, so nothing is cut and the round trip can
    // be exact.
    const std::string value = smtp::SubjectValue(subject, 500);
    EXPECT_EQ(DecodedSubject(value), subject);
    for (const std::string &line : strutil::Split(value, '\n')) {
        std::string word = strutil::Trim(line);
        // For example, 45 bytes make 60 base64 characters, and with 12 for prefix and ending the
        // word has 72.
        EXPECT_LE(word.size(), 75u) << word;
        ASSERT_EQ(word.rfind("=?UTF-8?B?", 0), 0u) << word;
        // Takes off the ten-character prefix and the two-character ending.
        const std::string decoded = DecodeBase64(word.substr(10, word.size() - 12));
        for (char32_t cp : strutil::DecodeUtf8(decoded))
            EXPECT_NE(cp, U'\uFFFD') << "a word holds part of a character: " << word;
    }
}

TEST(SmtpMail, ALongSubjectIsCutAndAnAsciiOneLeftPlain) {
    // Without a second argument the limit is 200, so 100 of the 300 characters go.
    EXPECT_EQ(smtp::SubjectValue(std::string(300, 'a')), std::string(200, 'a'));
    // Outer blanks are trimmed, and an inner run of blanks and line ends becomes one blank.
    EXPECT_EQ(smtp::SubjectValue("  two   blanks\r\n end "), "two blanks end");
}

TEST(SmtpMail, TheBodyIsBase64OfItsTextWithCrlfLineEnds) {
    // Mixes a bare line feed, which must gain a carriage return, with a CRLF that must not be
    // doubled. A line with a lone dot would end the message in SMTP if it were sent as plain text.
    const std::string body = "line one\nline two: José\r\n.\nlast";
    const std::string text = smtp::MessageText(Message("s", body), kMonday, "id@x.example");
    const std::string encoded = text.substr(text.find("\r\n\r\n") + 4);
    // MIME limits an encoded line to 76 characters; Trim removes the carriage return that the
    // split leaves.
    for (const std::string &line : strutil::Split(encoded, '\n'))
        EXPECT_LE(strutil::Trim(line).size(), 76u);
    EXPECT_EQ(DecodeBase64(encoded), "line one\r\nline two: José\r\n.\r\nlast");
}

TEST(SmtpMail, AddressesThatAreNoAddressesAreRefusedBeforeAnyConnection) {
    smtp::TServer server;
    server.url = "smtp://127.0.0.1:1"; // never reached
    // A line end in the sender, one in a recipient, and no recipient at all.
    for (const smtp::TMessage &m :
         {smtp::TMessage{"a@b.example\r\nRCPT TO:<x@y.example>", {"ops@site.example"}, "s", "b"},
          smtp::TMessage{"a@b.example", {"ops@site.example>\r\nDATA"}, "s", "b"},
          smtp::TMessage{"a@b.example", {}, "s", "b"}}) {
        try {
            smtp::Send(server, m);
            ADD_FAILURE() << "sent";
        } catch (const AppError &e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("Mail not sent: ", 0), 0u) << what;
            // The error must stay on one line even when the refused address contains a line end.
            EXPECT_EQ(what.find_first_of("\r\n"), std::string::npos) << what;
        }
    }
    server.url = "http://127.0.0.1:1";
    // The message is well formed here, so the exception has to come from the server's side.
    EXPECT_THROW(smtp::Send(server, Message("s")), AppError);
}

// The CA file is read by its UTF-8 name (on Windows through the wide API): one in a folder whose
// name is not ASCII is found, one that is missing is named in the error.
TEST(SmtpMail, TheCaFileIsReadByItsUtf8Name) {
    testsupport::TempDir dir;
    const std::filesystem::path folder = dir.path() / std::filesystem::path(u8"Año é");
    std::filesystem::create_directories(folder);
    testsupport::WriteFileText(folder / "ca.pem", "-----BEGIN CERTIFICATE-----\n");
    smtp::TServer server;
    server.url = "smtp://127.0.0.1:1"; // refused: the file is read before the connection
    // Send fails in both rounds, and only the reason differs: with the file present it must be
    // something other than the CA file.
    for (const bool present : {true, false}) {
        server.caFile = PathUtf8(folder / (present ? "ca.pem" : "missing.pem"));
        try {
            smtp::Send(server, Message("s"));
            ADD_FAILURE() << "sent";
        } catch (const AppError &e) {
            const std::string what = e.what();
            // The comparison is true when the error does not mention reading the CA file, which
            // must be so exactly when the file exists.
            EXPECT_EQ(what.find("Cannot read the CA file") == std::string::npos, present) << what;
            if (!present) {
                EXPECT_NE(what.find(server.caFile), std::string::npos) << what;
            }
        }
    }
}

} // namespace
