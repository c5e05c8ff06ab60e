/*
 * Text helpers that keep no state and do not depend on the locale: strict integer parsing, ASCII
 * and Latin-1 case changes, searching and splitting, and UTF-8 handling. The code point functions
 * share one path, in which DecodeUtf8 turns bytes into code points and AppendUtf8 writes them
 * back. The others work on single bytes, which leaves multi-byte characters whole as long as the
 * characters searched for are ASCII.
 */
#include "Generics/StrUtils.h"

#include "Generics/AppError.h"

#include <charconv>
#include <limits>

namespace strutil {

namespace {
// Holds the rules for both integer widths; from_chars does the conversion and the range check for
// T.
template <typename T> std::optional<T> TryParse(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::string_view digits = text;
    if (digits.front() == '+') // from_chars does not accept a plus sign
        digits.remove_prefix(1);
    // With the plus removed, "+-5" would leave "-5", which from_chars accepts, so a second sign is
    // refused here. A lone "+" leaves nothing and is refused too.
    if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && text.front() == '+'))
        return std::nullopt;
    T value{};
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    // from_chars stops at the first character it cannot use, so "12abc" yields 12 with ptr short
    // of the end. A number out of range sets ec instead.
    if (ec != std::errc() || ptr != digits.data() + digits.size())
        return std::nullopt;
    return value;
}
} // namespace

std::optional<int32_t> TryParseInt32(std::string_view text) {
    return TryParse<int32_t>(text);
}
std::optional<int64_t> TryParseInt64(std::string_view text) {
    return TryParse<int64_t>(text);
}

int32_t ParseInt32(std::string_view text) {
    auto v = TryParseInt32(text);
    if (!v)
        throw AppError("'" + std::string(text) + "' is not a valid integer value");
    return *v;
}

int64_t ParseInt64(std::string_view text) {
    auto v = TryParseInt64(text);
    if (!v)
        throw AppError("'" + std::string(text) + "' is not a valid integer value");
    return *v;
}

std::string ToLowerAscii(std::string_view s) {
    std::string r(s);
    for (char &c : r)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return r;
}

std::string ToUpperUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : DecodeUtf8(s)) {
        // Lower-case Latin-1 letters lie 0x20 above their capitals, so é (E9) becomes É (C9). F7
        // is the division sign, not a letter, and ÿ (FF) is left out because its capital is
        // outside Latin-1.
        if (cp >= U'a' && cp <= U'z')
            cp = cp - U'a' + U'A';
        else if ((cp >= 0xE0 && cp <= 0xFE && cp != 0xF7))
            cp -= 0x20;
        AppendUtf8(out, cp);
    }
    return out;
}

bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b) {
    // Folding ASCII never changes the length, so different sizes settle the answer. Bytes outside
    // A-Z must match exactly, so é and É differ here, unlike after ToUpperUtf8.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    // Without the cast, UTF-8 bytes could be negative where char is signed, and would be trimmed
    // as if they were control characters.
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        --e;
    return std::string(s.substr(b, e - b));
}

bool StartsWith(std::string_view s, std::string_view prefix) {
    // substr shortens the count when s is shorter than the prefix, so the comparison is simply
    // false.
    return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
    // The size test must come first, or the unsigned subtraction would wrap around.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
    // An empty search text matches at every position, so the loop would never end.
    if (from.empty())
        return s;
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // Continues after the inserted text, so replacing "a" with "aa" does not match its own
        // output again.
        pos += to.size();
    }
    return s;
}

// Yields one piece more than there are separators: "a,,b" gives three, and an empty text gives one
// empty piece.
std::vector<std::string> Split(std::string_view s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.emplace_back(s.substr(start));
            return parts;
        }
        parts.emplace_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

std::vector<char32_t> DecodeUtf8(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto b0 = static_cast<unsigned char>(s[i]);
        int len = 0;
        char32_t cp = 0;
        // A stray continuation byte, or one from F8 up, matches no branch and leaves len at 0,
        // which marks it invalid.
        if (b0 < 0x80) {
            len = 1;
            cp = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            len = 2;
            cp = b0 & 0x1F;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3;
            cp = b0 & 0x0F;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4;
            cp = b0 & 0x07;
        }
        bool ok = len > 0 && i + static_cast<size_t>(len) <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
            if ((b & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (b & 0x3F);
        }
        // Rejects overlong forms, such as C0 80 for zero, values past U+10FFFF and surrogates.
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                   cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (!ok) {
            out.push_back(0xFFFD);
            // Advances one byte whatever length the lead byte announced, so nothing valid after it
            // is swallowed: E2 82 41 gives U+FFFD twice, then 'A'.
            ++i;
        } else {
            out.push_back(cp);
            i += static_cast<size_t>(len);
        }
    }
    return out;
}

// Picks the shortest form by range and puts six bits in each continuation byte: U+20AC becomes E2
// 82 AC. The value is not checked, so the caller must pass a valid code point.
void AppendUtf8(std::string &out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string EncodeUtf8(const std::u32string &cps) {
    std::string out;
    for (char32_t cp : cps)
        AppendUtf8(out, cp);
    return out;
}

size_t Utf8Length(std::string_view s) {
    return DecodeUtf8(s).size();
}

std::string Utf8Left(std::string_view s, size_t count) {
    // Every byte is at most one code point (a byte that is not UTF-8 counts as one).
    if (s.size() <= count)
        return std::string(s);
    // A shortened text is encoded anew, so invalid bytes in it come out as U+FFFD, while a text
    // that already fits is returned byte for byte.
    auto cps = DecodeUtf8(s);
    if (cps.size() <= count)
        return std::string(s);
    std::string out;
    for (size_t i = 0; i < count; ++i)
        AppendUtf8(out, cps[i]);
    return out;
}

// Works on bytes, so é becomes %C3%A9. A slash and a percent sign are encoded too, so pass a
// single segment, not a whole path, and encode it once.
std::string PercentEncode(std::string_view s) {
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

// Each character is replaced singly, so CR LF becomes two blanks and the length stays the same.
std::string OneLine(std::string_view s) {
    std::string r(s);
    for (char &c : r)
        if (c == '\r' || c == '\n')
            c = ' ';
    return r;
}

} // namespace strutil
