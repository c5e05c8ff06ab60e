/*
 * Reads JSON through RapidJSON's reader, either into a Document or as events to a caller's
 * handler, and turns values back into text. Both routes receive numbers as raw text for
 * ConvertNumber and count nesting with DepthGuard. A callback that returns false stops the reader,
 * which reports only that it was terminated, so the adapters keep flags that tell the reason
 * afterwards. TValueBuilder goes the other way: it takes the events of one value and assembles
 * them on a stack into a Value.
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
#include <utility>

namespace json {

namespace {

// Numbers reach the handler as their text and are converted here: RapidJSON 1.1's own
// full-precision conversion reads a number whose digits are all zeros and whose exponent is large
// ("0E44") as an arbitrary value, through undefined behaviour. Doubles are converted correctly
// rounded, as full precision would; integers keep RapidJSON's types. False for a number that
// is refused (too large for a double).
template <class Sink> bool ConvertNumber(const char *s, size_t n, Sink &sink) {
    const char *end = s + n;
    const std::string_view text(s, n);
    const bool minus = n > 0 && s[0] == '-';
    // With no fraction or exponent the text is tried as an integer: "-5" goes to Int64 and "5" to
    // Uint64. "18446744073709551616", one past the largest uint64_t, fails from_chars and falls
    // through to the double conversion.
    if (text.find_first_of(".eE") == std::string_view::npos) {
        if (minus) {
            int64_t i = 0;
            if (auto r = std::from_chars(s, end, i); r.ec == std::errc() && r.ptr == end)
                return sink.Int64(i);
        } else {
            uint64_t u = 0;
            if (auto r = std::from_chars(s, end, u); r.ec == std::errc() && r.ptr == end)
                return sink.Uint64(u);
        }
        // Beyond 64 bits: a double, as RapidJSON makes it.
    }
    // Only the digits before the exponent decide whether the number is zero. For "-0E44" the part
    // looked at is "-0", which has no digit from 1 to 9, so the result is -0.0 whatever the
    // exponent says.
    const size_t e = text.find_first_of("eE");
    if (text.substr(0, e).find_first_of("123456789") == std::string_view::npos)
        return sink.Double(minus ? -0.0 : 0.0);
    double v = 0;
    // from_chars ignores the locale, so the decimal point is "." on every system.
    auto r = std::from_chars(s, end, v);
    if (r.ec == std::errc::result_out_of_range) {
        // Too small reads as zero; too large is refused, as RapidJSON refuses it.
        const bool tiny = e == std::string_view::npos || (e + 1 < n && s[e + 1] == '-');
        if (!tiny)
            return false;
        return sink.Double(minus ? -0.0 : 0.0);
    }
    if (r.ec != std::errc() || r.ptr != end)
        return false;
    return sink.Double(v);
}

// Refuses nesting deeper than kMaxDepth.
class DepthGuard {
public:
    bool TooDeep() const { return tooDeep_; }
    bool Open() {
        // Objects and arrays share this count. kMaxDepth containers may be open at once; the next
        // one sets the flag, and the false returned ends the parse.
        if (++depth_ > kMaxDepth) {
            tooDeep_ = true;
            return false;
        }
        return true;
    }
    void Close() { --depth_; }

private:
    unsigned depth_ = 0;
    bool tooDeep_ = false;
};

// The reader's events into a document, with the number and depth rules.
class NumberConverter {
public:
    explicit NumberConverter(Document &doc) : d_(doc) {}

    bool TooDeep() const { return depth_.TooDeep(); }

    bool Null() { return d_.Null(); }
    bool Bool(bool b) { return d_.Bool(b); }
    // With numbers parsed as strings the reader calls RawNumber instead of the numeric callbacks,
    // but its templates still name them, so they have to exist.
    bool Int(int i) { return d_.Int(i); }
    bool Uint(unsigned u) { return d_.Uint(u); }
    bool Int64(int64_t i) { return d_.Int64(i); }
    bool Uint64(uint64_t u) { return d_.Uint64(u); }
    bool Double(double v) { return d_.Double(v); }
    bool String(const char *s, rapidjson::SizeType n, bool copy) { return d_.String(s, n, copy); }
    // The depth is checked first, so a container that is too deep never reaches the document.
    bool StartObject() { return depth_.Open() && d_.StartObject(); }
    bool Key(const char *s, rapidjson::SizeType n, bool copy) { return d_.Key(s, n, copy); }
    bool EndObject(rapidjson::SizeType members) {
        depth_.Close();
        return d_.EndObject(members);
    }
    bool StartArray() { return depth_.Open() && d_.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) {
        depth_.Close();
        return d_.EndArray(elements);
    }
    // The reader has checked the literal's syntax already.
    bool RawNumber(const char *s, rapidjson::SizeType n, bool) { return ConvertNumber(s, n, d_); }

private:
    Document &d_;
    DepthGuard depth_;
};

// The reader's events to a TSaxHandler, with the same rules.
class SaxAdapter {
public:
    explicit SaxAdapter(TSaxHandler &h) : h_(h) {}

    bool TooDeep() const { return depth_.TooDeep(); }
    bool Stopped() const { return stopped_; }

    bool Null() { return Go(h_.Null()); }
    bool Bool(bool b) { return Go(h_.Bool(b)); }
    bool Int(int i) { return Go(h_.Int64(i)); }
    bool Uint(unsigned u) { return Go(h_.Uint64(u)); }
    bool Int64(int64_t i) { return Go(h_.Int64(i)); }
    bool Uint64(uint64_t u) { return Go(h_.Uint64(u)); }
    bool Double(double v) { return Go(h_.Double(v)); }
    // The view points into the reader's own buffer and holds only during the call; a handler must
    // copy what it wants to keep.
    bool String(const char *s, rapidjson::SizeType n, bool) { return Go(h_.String(std::string_view(s, n))); }
    bool StartObject() { return depth_.Open() && Go(h_.StartObject()); }
    bool Key(const char *s, rapidjson::SizeType n, bool) { return Go(h_.Key(std::string_view(s, n))); }
    bool EndObject(rapidjson::SizeType) {
        depth_.Close();
        return Go(h_.EndObject());
    }
    bool StartArray() { return depth_.Open() && Go(h_.StartArray()); }
    bool EndArray(rapidjson::SizeType) {
        depth_.Close();
        return Go(h_.EndArray());
    }
    // The sink is this adapter, not the handler, so that the handler's answer passes through Go. A
    // number refused by ConvertNumber itself returns false without setting stopped_, and so ends
    // as NotJson rather than Stopped.
    bool RawNumber(const char *s, rapidjson::SizeType n, bool) { return ConvertNumber(s, n, *this); }

private:
    // Records that the handler itself asked to stop, which the reader's error code cannot tell
    // apart from other refusals.
    bool Go(bool goOn) {
        if (!goOn)
            stopped_ = true;
        return goOn;
    }
    TSaxHandler &h_;
    DepthGuard depth_;
    bool stopped_ = false;
};

// A text that arrives in pieces, as RapidJSON reads a stream. A NUL byte reads as the end, as in
// a memory stream.
class ChunkStream {
public:
    using Ch = char;
    explicit ChunkStream(const std::function<std::string_view()> &next) : next_(next) {}

    // Fetches the next piece only once the current one is used up, so a source may reuse its
    // buffer at each call.
    Ch Peek() {
        if (cur_ == end_ && !Fill())
            return '\0';
        return *cur_;
    }
    Ch Take() {
        const Ch c = Peek();
        // Tested after Peek, which may have fetched a new piece. At the end nothing is consumed,
        // so Tell stays at the number of bytes really taken.
        if (cur_ != end_) {
            ++cur_;
            ++taken_;
        }
        return c;
    }
    size_t Tell() const { return taken_; }
    // The writing half of RapidJSON's stream interface, which matters only for in situ parsing;
    // here it does nothing.
    Ch *PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    size_t PutEnd(Ch *) { return 0; }

private:
    bool Fill() {
        if (done_)
            return false;
        const std::string_view piece = next_();
        // An empty piece is final: done_ keeps the source from being called again, however often
        // the reader peeks at the end.
        if (piece.empty()) {
            done_ = true;
            return false;
        }
        cur_ = piece.data();
        end_ = piece.data() + piece.size();
        return true;
    }
    // Held by reference, so the function must outlive the stream.
    const std::function<std::string_view()> &next_;
    const char *cur_ = nullptr;
    const char *end_ = nullptr;
    size_t taken_ = 0;
    bool done_ = false;
};

// Peek of RapidJSON's reader is called on a const stream in places; this wrapper gives it one.
class ConstChunkStream {
public:
    using Ch = char;
    explicit ConstChunkStream(ChunkStream &s) : s_(&s) {}
    Ch Peek() const { return s_->Peek(); }
    Ch Take() { return s_->Take(); }
    size_t Tell() const { return s_->Tell(); }
    Ch *PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    size_t PutEnd(Ch *) { return 0; }

private:
    // A pointer, so that copies of the wrapper share one reading position.
    ChunkStream *s_;
};

constexpr unsigned kParseFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;

// Exactly standard JSON: no comments, no trailing commas, nothing after the value. The iterative
// parser keeps its stack on the heap, so no input can exhaust the thread's stack.
rapidjson::ParseResult ParseInto(Document &doc, std::string_view text, bool &tooDeep) {
    rapidjson::ParseResult result;
    tooDeep = false;
    auto generate = [&](Document &handler) {
        rapidjson::Reader reader;
        rapidjson::MemoryStream ms(text.data(), text.size());
        // Steps over a leading UTF-8 byte order mark, which the reader would otherwise reject as
        // the start of a value.
        rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> is(ms);
        NumberConverter converter(handler);
        result = reader.Parse<kParseFlags>(is, converter);
        // Copied out here because the converter dies with this lambda.
        tooDeep = converter.TooDeep();
        return !result.IsError();
    };
    // Populate hands the document to the lambda as the handler and takes over the finished root
    // only when it returns true; after a failure the partial values are dropped.
    doc.Populate(generate);
    return result;
}

} // namespace

DocumentPtr Parse(std::string_view text, bool *tooDeep) {
    auto doc = std::make_unique<Document>();
    bool deep = false;
    const bool failed = ParseInto(*doc, text, deep).IsError();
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
    const rapidjson::ParseResult r = ParseInto(*doc, text, deep);
    if (r.IsError())
        throw AppError(std::string("Invalid JSON: ") +
                       (deep ? kTooDeepText : rapidjson::GetParseError_En(r.Code())) + " (offset " +
                       std::to_string(r.Offset()) + ")");
    return doc;
}

// Strings come back bare, without quotes or escapes, so the string "true" and the literal true
// give the same text. Arrays and objects give an empty one.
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
        // Tried first because most integers fit both types; only those above the int64_t maximum
        // reach the unsigned branch.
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
    auto it = obj.FindMember(key);
    if (it == obj.MemberEnd())
        return nullptr;
    return &it->value;
}

// Each step must land on an object, so a path cannot go through an array, nor reach a member whose
// name contains a dot. For "a.bc" the first dot is at 1: "a" is looked up, start becomes 2, and
// "bc", with no dot after it, is the result.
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
    doc->SetObject();
    return doc;
}

void WriteIntegerText(Writer &w, std::string_view digits) {
    // Checked before anything is written, so a bad text throws and leaves the writer as it was.
    auto v = strutil::TryParseInt64(digits);
    if (!v)
        throw AppError("'" + std::string(digits) + "' is not a valid integer value");
    w.Int64(*v);
}

TStreamResult ParseStream(const std::function<std::string_view()> &next, TSaxHandler &handler) {
    ChunkStream chunks(next);
    ConstChunkStream is(chunks);
    SaxAdapter adapter(handler);
    rapidjson::Reader reader;
    const rapidjson::ParseResult r = reader.Parse<kParseFlags>(is, adapter);
    if (!r.IsError())
        return TStreamResult::Ok;
    // Both flags come before NotJson, since the reader returns an error in these cases too, even
    // when the text so far was well formed.
    if (adapter.TooDeep())
        return TStreamResult::TooDeep;
    if (adapter.Stopped())
        return TStreamResult::Stopped;
    return TStreamResult::NotJson;
}

// Presents the whole text as a source of one piece: the first call gives it, the second gives the
// empty view that marks the end.
TStreamResult ParseStream(std::string_view text, TSaxHandler &handler) {
    bool given = false;
    const std::function<std::string_view()> next = [&]() -> std::string_view {
        if (given)
            return {};
        given = true;
        return text;
    };
    return ParseStream(next, handler);
}

bool TValueBuilder::Push(Value &&v) {
    stack_.push_back(std::move(v));
    return true;
}

bool TValueBuilder::Null() {
    return Push(Value());
}
bool TValueBuilder::Bool(bool b) {
    return Push(Value(b));
}
bool TValueBuilder::Int64(int64_t i) {
    return Push(Value(i));
}
bool TValueBuilder::Uint64(uint64_t u) {
    return Push(Value(u));
}
bool TValueBuilder::Double(double d) {
    return Push(Value(d));
}
bool TValueBuilder::String(std::string_view s) {
    // The characters are copied into allocator_, so the event's text may vanish afterwards, but
    // the built value must not outlive that memory.
    return Push(Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), allocator_));
}
bool TValueBuilder::Key(std::string_view s) {
    // A key is stacked like any string; EndObject tells it from a value by position alone.
    return String(s);
}
bool TValueBuilder::StartObject() {
    // Remembers where this container's contents begin. For {"a":[1,2]} the object opens at 0, "a"
    // is pushed, and the array opens at 1. EndArray folds the entries from 1 on into one array,
    // leaving "a" and the array, which EndObject then pairs from 0.
    opens_.push_back(stack_.size());
    return true;
}
bool TValueBuilder::EndObject() {
    const size_t from = opens_.back();
    opens_.pop_back();
    Value obj(rapidjson::kObjectType);
    // Keys and values alternate from the object's start. Members are added without looking for the
    // name, so duplicates stay in their order and FindFirst finds the earliest.
    for (size_t i = from; i + 1 < stack_.size(); i += 2)
        obj.AddMember(stack_[i], stack_[i + 1], allocator_);
    // AddMember has moved the contents out, so only empty values are dropped here.
    stack_.resize(from);
    return Push(std::move(obj));
}
bool TValueBuilder::StartArray() {
    opens_.push_back(stack_.size());
    return true;
}
bool TValueBuilder::EndArray() {
    const size_t from = opens_.back();
    opens_.pop_back();
    Value arr(rapidjson::kArrayType);
    // The count is already known, so the array is allocated once instead of growing.
    arr.Reserve(static_cast<rapidjson::SizeType>(stack_.size() - from), allocator_);
    for (size_t i = from; i < stack_.size(); ++i)
        arr.PushBack(stack_[i], allocator_);
    stack_.resize(from);
    return Push(std::move(arr));
}

// Call it only after a complete value: an empty stack has no back() to take.
Value TValueBuilder::Take() {
    Value v(std::move(stack_.back()));
    stack_.clear();
    return v;
}

void TValueBuilder::Reset() {
    stack_.clear();
    // A parse that stopped midway leaves the starts of unclosed containers here, which Take does
    // not clear; they would misplace the contents of the next value.
    opens_.clear();
}

} // namespace json
