/*
 * Parses outside text into RapidJSON documents, looks values up in them and renders them back to
 * text. Both parse functions go through ParseInto, where the reader sends its events to
 * NumberConverter, which types the numbers, counts the nesting and passes the rest on to the
 * document. Lookups return pointers into the caller's document, so these hold only while that
 * document lives unchanged. Rendering recurses through the value, which is why the depth limit is
 * applied while parsing.
 */
#include "Generics/Json.h"

#include "Generics/AppError.h"
#include "Generics/StrUtils.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>

#include <charconv>
#include <cstdint>

namespace json {

namespace {

// Numbers reach the document as their text and are converted here: RapidJSON 1.1's own
// full-precision conversion reads a number whose digits are all zeros and whose exponent is large
// ("0E44") as an arbitrary value, through undefined behaviour. Doubles are converted correctly
// rounded, as full precision would; integers keep RapidJSON's types. It also refuses nesting
// deeper than kMaxDepth.
class NumberConverter {
public:
    explicit NumberConverter(Document &doc) : d_(doc) {}

    // Tells a refusal for depth from other refusals by the handler, which RapidJSON reports with
    // one and the same termination code.
    bool TooDeep() const { return tooDeep_; }

    bool Null() { return d_.Null(); }
    bool Bool(bool b) { return d_.Bool(b); }
    // With numbers read as strings, the reader delivers them to RawNumber; these typed forwards
    // complete the handler interface it is compiled against.
    bool Int(int i) { return d_.Int(i); }
    bool Uint(unsigned u) { return d_.Uint(u); }
    bool Int64(int64_t i) { return d_.Int64(i); }
    bool Uint64(uint64_t u) { return d_.Uint64(u); }
    bool Double(double v) { return d_.Double(v); }
    bool String(const char *s, rapidjson::SizeType n, bool copy) { return d_.String(s, n, copy); }
    // Open comes first, so a level that is refused never reaches the document.
    bool StartObject() { return Open() && d_.StartObject(); }
    bool Key(const char *s, rapidjson::SizeType n, bool copy) { return d_.Key(s, n, copy); }
    bool EndObject(rapidjson::SizeType members) {
        // The depth counts containers open now, not containers seen: "[[],[]]" reaches 2, not 3.
        --depth_;
        return d_.EndObject(members);
    }
    bool StartArray() { return Open() && d_.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) {
        --depth_;
        return d_.EndArray(elements);
    }

    // The reader has checked the literal's syntax already.
    bool RawNumber(const char *s, rapidjson::SizeType n, bool) {
        const char *end = s + n;
        const std::string_view text(s, n);
        const bool minus = n > 0 && s[0] == '-';
        // No point or exponent means an integer, and from_chars must use up the whole text within
        // 64 bits. "-0" therefore becomes the integer 0, while "-0.0" stays a double with its
        // sign.
        if (text.find_first_of(".eE") == std::string_view::npos) {
            if (minus) {
                int64_t i = 0;
                if (auto r = std::from_chars(s, end, i); r.ec == std::errc() && r.ptr == end)
                    return d_.Int64(i);
            } else {
                uint64_t u = 0;
                if (auto r = std::from_chars(s, end, u); r.ec == std::errc() && r.ptr == end)
                    return d_.Uint64(u);
            }
            // Beyond 64 bits: a double, as RapidJSON makes it.
        }
        const size_t e = text.find_first_of("eE");
        // No digit from 1 to 9 before the exponent means zero, whatever the exponent: for "0E44" e
        // is 1, the part tested is "0" and the result is 0.0. With no exponent, e is npos and the
        // whole text is tested.
        if (text.substr(0, e).find_first_of("123456789") == std::string_view::npos)
            return d_.Double(minus ? -0.0 : 0.0);
        double v = 0;
        // from_chars ignores the locale, so the separator is the point whatever the process has
        // set. It leaves v alone when the result is out of range.
        auto r = std::from_chars(s, end, v);
        if (r.ec == std::errc::result_out_of_range) {
            // Too small reads as zero; too large is refused, as RapidJSON refuses it.
            const bool tiny = e == std::string_view::npos || (e + 1 < n && s[e + 1] == '-');
            if (!tiny)
                return false;
            return d_.Double(minus ? -0.0 : 0.0);
        }
        if (r.ec != std::errc() || r.ptr != end)
            return false;
        return d_.Double(v);
    }

private:
    bool Open() {
        // Counted before the test: level 512 is accepted and level 513 stops the parse.
        if (++depth_ > kMaxDepth) {
            tooDeep_ = true;
            return false;
        }
        return true;
    }

    Document &d_;
    unsigned depth_ = 0;
    bool tooDeep_ = false;
};

// Exactly standard JSON: no comments, no trailing commas, nothing after the value. The iterative
// parser keeps its stack on the heap, so no input can exhaust the thread's stack.
rapidjson::ParseResult ParseInto(Document &doc, std::string_view text, bool &tooDeep) {
    rapidjson::ParseResult result;
    tooDeep = false;
    // Populate calls this with the document as handler and takes over the built value only when it
    // returns true, so after a failed parse doc is still null.
    auto generate = [&](Document &handler) {
        rapidjson::Reader reader;
        // Bounded by the size, because a string_view need not end in a null character. The encoded
        // stream over it skips a UTF-8 byte order mark. Strings are copied into the document, so
        // text need not outlive the parse.
        rapidjson::MemoryStream ms(text.data(), text.size());
        rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> is(ms);
        NumberConverter converter(handler);
        result = reader.Parse<rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag>(
            is, converter);
        tooDeep = converter.TooDeep();
        return !result.IsError();
    };
    doc.Populate(generate);
    return result;
}

} // namespace

DocumentPtr Parse(std::string_view text, bool *tooDeep) {
    auto doc = std::make_unique<Document>();
    bool deep = false;
    const bool failed = ParseInto(*doc, text, deep).IsError();
    // Written on success too (as false), so the caller need not set it beforehand.
    if (tooDeep)
        *tooDeep = failed && deep;
    if (failed)
        return nullptr;
    return doc;
}

DocumentPtr ParseOrThrow(std::string_view text) {
    if (text.empty())
        throw AppError("Empty reply: no JSON");
    auto doc = std::make_unique<Document>();
    bool deep = false;
    // For a depth refusal RapidJSON's own text would only say that the handler stopped the parse,
    // so kTooDeepText takes its place in the message.
    const rapidjson::ParseResult r = ParseInto(*doc, text, deep);
    if (r.IsError())
        throw AppError(std::string("Invalid JSON: ") +
                       (deep ? kTooDeepText : rapidjson::GetParseError_En(r.Code())) + " (offset " +
                       std::to_string(r.Offset()) + ")");
    return doc;
}

std::string ValueText(const Value &v) {
    switch (v.GetType()) {
    case rapidjson::kStringType:
        return std::string(v.GetString(), v.GetStringLength());
    case rapidjson::kTrueType:
        return "true";
    case rapidjson::kFalseType:
        return "false";
    case rapidjson::kNullType:
        return "null";
    case rapidjson::kNumberType: {
        // Signed is tried first and covers most integers; 9223372036854775808, one above the
        // signed maximum, fails IsInt64 and is taken as unsigned. Other numbers are rendered from
        // the double, not from their source spelling: 1.50 gives "1.5".
        if (v.IsInt64())
            return std::to_string(v.GetInt64());
        if (v.IsUint64())
            return std::to_string(v.GetUint64());
        rapidjson::StringBuffer sb;
        Writer w(sb);
        w.Double(v.GetDouble());
        return sb.GetString();
    }
    default:
        return "";
    }
}

const Value *FindFirst(const Value &obj, std::string_view name) {
    if (!obj.IsObject())
        return nullptr;
    // FindMember takes the first member of that name, as the loaders expect.
    Value key(rapidjson::StringRef(name.data(), static_cast<rapidjson::SizeType>(name.size())));
    // The key only points at the characters of name and is dropped after the search, so nothing is
    // copied.
    auto it = obj.FindMember(key);
    if (it == obj.MemberEnd())
        return nullptr;
    return &it->value;
}

// For "parent_id.id" the first dot is at 9, so "parent_id" is looked up, start becomes 10, and
// "id" is the last step. A member whose own name holds a dot cannot be reached, and an array on
// the way gives null.
const Value *FindPath(const Value &root, std::string_view dotted) {
    const Value *cur = &root;
    size_t start = 0;
    for (;;) {
        size_t dot = dotted.find('.', start);
        std::string_view part =
            dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        cur = FindFirst(*cur, part);
        if (!cur)
            return nullptr;
        if (dot == std::string_view::npos)
            return cur;
        start = dot + 1;
    }
}

// Unlike ValueText, this keeps the quotes and escapes of a string and renders objects and arrays
// in full.
std::string ToText(const Value &v) {
    rapidjson::StringBuffer sb;
    Writer w(sb);
    v.Accept(w);
    return std::string(sb.GetString(), sb.GetSize());
}

std::string ToPrettyText(const Value &v, unsigned indent) {
    rapidjson::StringBuffer sb;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
    w.SetIndent(' ', indent);
    v.Accept(w);
    return std::string(sb.GetString(), sb.GetSize());
}

DocumentPtr NewObject() {
    auto doc = std::make_unique<Document>();
    // A new Document is null; it must be made an object before members can be added.
    doc->SetObject();
    return doc;
}

void WriteIntegerText(Writer &w, std::string_view digits) {
    // The number is written from the parsed value, not from the text, so the output is valid JSON
    // however the digits were spelled. A failure throws before anything reaches the writer.
    auto v = strutil::TryParseInt64(digits);
    if (!v)
        throw AppError("'" + std::string(digits) + "' is not a valid integer value");
    w.Int64(*v);
}

} // namespace json
