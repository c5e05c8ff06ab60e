/*
 * Turns a list of named values into settings text and back. Render writes the header, a comment
 * line and one line per value, passing names and texts through Escape. Parse cuts the text into
 * lines, reads the fields of each with a LineReader, and undoes the escapes in Quoted, so the two
 * escape tables must stay in step. A fault in the text goes to Damaged, which throws, so a caller
 * gets the whole list or nothing.
 */
#include "Generics/SettingsFile.h"

#include "Generics/AppError.h"
#include "Generics/StrUtils.h"

#include <string_view>
#include <unordered_map>

namespace settingsfile {

namespace {

using TValueInfo = TAPIRegistry::TValueInfo;
using TValueType = TAPIRegistry::TValueType;

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
    // Reads as unsigned, since a plain char may be negative for bytes from 0x80 up and would fail
    // the range tests below.
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t len = 0;
    char32_t cp = 0;
    // C0 and C1 could only begin an overlong two-byte form and F5 upwards would pass U+10FFFF, so
    // neither is accepted as a lead byte. This is why the overlong test below covers just lengths
    // 3 and 4.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > s.size())
        return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // The shape can be right and the value still wrong: E0 80 80 gives 0, which fits in one byte,
    // and ED A0 80 gives the surrogate 0xD800. Both return 0.
    bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    if (overlong || surrogate || cp > 0x10FFFF)
        return 0;
    return len;
}

// Escaped text without the surrounding quotes. Bytes that are not valid UTF-8 are written as
// \xHH, so the file stays readable text while every byte still comes back.
std::string Escape(std::string_view s) {
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() + 8);
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // The remaining control characters become two hex digits, so byte 0x1F is written
                // as \x1F and a value cannot break its line.
                if (c < 0x20 || c == 0x7F) {
                    out += "\\x";
                    out += hex[c >> 4];
                    out += hex[c & 0x0F];
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        size_t len = Utf8SequenceLength(s, i);
        // Just the one bad byte is escaped, so a valid sequence starting at the next byte is still
        // kept as text. C3 followed by 'A' gives \xC3A, which reads back correctly because Quoted
        // takes exactly two digits.
        if (len == 0) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0x0F];
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

// Returns -1 for a character that is no hex digit, as 0 is a valid result. Lower case is accepted
// too, although Escape writes upper case.
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The line feed is absent because Parse has already split the text on it.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// A cursor over one line. Each call continues where the last one stopped, so fields must be read
// in file order. It keeps only a view, so the text behind the line must outlive it.
class LineReader {
public:
    explicit LineReader(std::string_view line) : s_(line) {}

    void SkipBlanks() {
        while (pos_ < s_.size() && IsBlank(s_[pos_]))
            ++pos_;
    }
    // Moves past blanks before testing, so trailing blanks count as the end.
    bool AtEnd() {
        SkipBlanks();
        return pos_ >= s_.size();
    }
    // The next run of non-blank characters.
    std::string_view Word() {
        // The result is empty at the end of the line. A word ends only at a blank, so sz"a" is one
        // word and not a type followed by a name.
        SkipBlanks();
        size_t start = pos_;
        while (pos_ < s_.size() && !IsBlank(s_[pos_]))
            ++pos_;
        return s_.substr(start, pos_ - start);
    }
    // A double-quoted text; on failure returns false with the reason.
    bool Quoted(std::string &out, std::string &reason) {
        // On success the cursor stands just after the closing quote. On failure out may hold the
        // part read so far, so it must not be used.
        SkipBlanks();
        if (pos_ >= s_.size() || s_[pos_] != '"') {
            reason = "a text in double quotes was expected";
            return false;
        }
        ++pos_;
        out.clear();
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == '"')
                return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size())
                break;
            char e = s_[pos_++];
            switch (e) {
            case '\\':
                out += '\\';
                break;
            case '"':
                out += '"';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'x': {
                // Both positions are checked against the end of the line before reading. For \x4A
                // the digits are 4 and 10, giving byte 74, the letter J.
                int hi = pos_ < s_.size() ? HexDigit(s_[pos_]) : -1;
                int lo = pos_ + 1 < s_.size() ? HexDigit(s_[pos_ + 1]) : -1;
                if (hi < 0 || lo < 0) {
                    reason = "\\x must be followed by two hexadecimal digits";
                    return false;
                }
                out += static_cast<char>(hi * 16 + lo);
                pos_ += 2;
                break;
            }
            default:
                reason = std::string("unknown escape \\") + e;
                return false;
            }
        }
        reason = "the closing double quote is missing";
        return false;
    }

private:
    std::string_view s_;
    size_t pos_ = 0;
};

// Being noreturn, it lets Parse go on after a failed check without a return or an else.
[[noreturn]] void Damaged(const std::string &where, size_t lineNo, const std::string &reason) {
    throw DamagedError("The settings file '" + where + "' is damaged (line " + std::to_string(lineNo) + ": " +
                       reason + "); correct or remove it");
}

} // namespace

// The result is a key for comparing, not for storing: "Left" and "LEFT" both become "LEFT", and
// the original spelling is lost.
std::string FoldName(const std::string &name) {
    return strutil::ToUpperUtf8(name);
}

std::vector<TValueInfo> Parse(const std::string &text, const std::string &where) {
    std::vector<TValueInfo> values;
    // Folded name to the line that first used it, kept so that a duplicate can be reported with
    // both places.
    std::unordered_map<std::string, size_t> lineOfName;
    std::string_view rest(text);
    size_t lineNo = 0;
    bool sawHeader = false;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // A final line feed leaves rest empty, so it does not count as one more line.
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        ++lineNo;
        // Removed before the header comparison, which is exact, so files with CRLF line ends are
        // accepted too.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        if (!sawHeader) {
            // Not even a blank line or a comment may come before the header.
            if (line != Header)
                Damaged(where, lineNo, std::string("the first line must be \"") + Header + "\"");
            sawHeader = true;
            continue;
        }
        LineReader r(line);
        if (r.AtEnd())
            continue;
        std::string_view type = r.Word();
        // AtEnd was false, so the word has at least one character and front() is valid. Only the
        // start of a line is tested: a # after the value is reported as unexpected text.
        if (type.front() == '#')
            continue;

        TValueInfo v;
        std::string reason;
        if (type == "sz")
            v.type = TValueType::String;
        else if (type == "dword")
            v.type = TValueType::Integer;
        else
            Damaged(where, lineNo, "unknown value type '" + std::string(type) + "'");
        if (!r.Quoted(v.name, reason))
            Damaged(where, lineNo, reason);
        if (v.type == TValueType::String) {
            if (!r.Quoted(v.text, reason))
                Damaged(where, lineNo, reason);
        } else {
            std::string_view number = r.Word();
            // An absent number arrives as an empty word and fails here, as does 2147483648, one
            // past the range.
            auto parsed = strutil::TryParseInt32(number);
            if (!parsed)
                Damaged(where, lineNo, "'" + std::string(number) + "' is not a signed 32-bit integer");
            v.integer = *parsed;
        }
        if (!r.AtEnd())
            Damaged(where, lineNo, "unexpected text after the value");

        // When the key exists, emplace leaves the old entry alone, so it->second is the earlier
        // line.
        auto [it, inserted] = lineOfName.emplace(FoldName(v.name), lineNo);
        if (!inserted)
            Damaged(where, lineNo,
                    "the value name \"" + Escape(v.name) + "\" is also on line " +
                        std::to_string(it->second) + " (names are compared ignoring case)");
        values.push_back(std::move(v));
    }
    // Reached without a header only when the text is empty, since any first line either matches or
    // throws.
    if (!sawHeader)
        Damaged(where, 1, std::string("the file is empty; its first line must be \"") + Header + "\"");
    return values;
}

// Values keep their order, and names are not checked for duplicates here, though Parse refuses
// them.
std::string Render(const std::vector<TValueInfo> &values, const std::string &keyPath) {
    std::string out = std::string(Header) + "\n";
    // Escaping keeps a line break in the path from ending the comment and starting a value line.
    out += "# " + Escape(keyPath) + "\n";
    for (const auto &v : values) {
        if (v.type == TValueType::String)
            out += "sz \"" + Escape(v.name) + "\" \"" + Escape(v.text) + "\"\n";
        else
            out += "dword \"" + Escape(v.name) + "\" " + std::to_string(v.integer) + "\n";
    }
    return out;
}

} // namespace settingsfile
