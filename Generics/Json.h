#pragma once

// Shared JSON helpers over RapidJSON. Its DOM keeps members in document order and keeps
// duplicate keys; FindMember finds the first, which the record loaders rely on.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace json {

using Value = rapidjson::Value;
using Document = rapidjson::Document;
using DocumentPtr = std::unique_ptr<rapidjson::Document>;

// Deepest nesting of arrays and objects accepted from outside text. A parsed value is never
// deeper, so every walk of one (rendering, copying, the record loaders) stays bounded.
inline constexpr unsigned kMaxDepth = 512;
// How a refused text is named in error messages.
inline constexpr const char *kTooDeepText = "nested deeper than 512 levels";

// Parses a whole text without recursion. Returns null when it is empty, not JSON (trailing
// garbage included) or nested deeper than kMaxDepth; `tooDeep`, when given, tells the last case.
DocumentPtr Parse(std::string_view text, bool *tooDeep = nullptr);
// As Parse, but fails with an AppError naming the parse error and its offset.
DocumentPtr ParseOrThrow(std::string_view text);

// "Text of a value": a string gives its characters, a number its decimal literal, true and false
// the words, null the four letters "null", an object or an array the empty text.
std::string ValueText(const Value &v);

// Dotted-path lookup ("parent_id.id"): each step takes the first member of that name in an
// object. Returns null when a step is missing or not an object.
const Value *FindPath(const Value &root, std::string_view dotted);
// First member named `name` of an object; null when absent or when `obj` is not an object.
const Value *FindFirst(const Value &obj, std::string_view name);

// Rendering: compact, and indented with `indent` blanks (PrettyWriter).
std::string ToText(const Value &v);
std::string ToPrettyText(const Value &v, unsigned indent = 4);

// A new empty JSON object owned by the caller ("{}").
DocumentPtr NewObject();

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;
// Writes a std::string as a JSON string with standard escaping.
inline void WriteString(Writer &w, std::string_view s) {
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}
inline void WriteKey(Writer &w, std::string_view s) {
    w.Key(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}
// Writes a decimal integer text (already validated) as a JSON number.
void WriteIntegerText(Writer &w, std::string_view digits);

// ---------------------------------------------------------------- reading as it arrives

// The events of a JSON text in document order, numbers converted as Parse converts them. A
// handler that returns false ends the reading (TStreamResult::Stopped).
class TSaxHandler {
public:
    virtual ~TSaxHandler() = default;
    virtual bool Null() = 0;
    virtual bool Bool(bool b) = 0;
    virtual bool Int64(int64_t i) = 0;
    virtual bool Uint64(uint64_t u) = 0;
    virtual bool Double(double d) = 0;
    virtual bool String(std::string_view s) = 0;
    virtual bool Key(std::string_view s) = 0;
    virtual bool StartObject() = 0;
    virtual bool EndObject() = 0;
    virtual bool StartArray() = 0;
    virtual bool EndArray() = 0;
};

enum class TStreamResult {
    Ok,
    NotJson, // empty, not JSON, or trailing text after the value
    TooDeep, // nested deeper than kMaxDepth
    Stopped, // the handler ended the reading
};

// Reads a JSON text piece by piece: `next` gives the following piece, an empty one at the end.
// The text need never be whole in memory. The syntax and depth rules are those of Parse; what
// `next` throws reaches the caller.
TStreamResult ParseStream(const std::function<std::string_view()> &next, TSaxHandler &handler);
// The same over a whole text.
TStreamResult ParseStream(std::string_view text, TSaxHandler &handler);

// Builds the value whose events it is handed, as Parse would build it, with the allocator given.
// Once the outermost value has ended, Complete() is true and Take() hands it over; the builder
// is then ready for the next value.
class TValueBuilder final : public TSaxHandler {
public:
    using Allocator = rapidjson::MemoryPoolAllocator<>;
    explicit TValueBuilder(Allocator &allocator) : allocator_(allocator) {}

    bool Null() override;
    bool Bool(bool b) override;
    bool Int64(int64_t i) override;
    bool Uint64(uint64_t u) override;
    bool Double(double d) override;
    bool String(std::string_view s) override;
    bool Key(std::string_view s) override;
    bool StartObject() override;
    bool EndObject() override;
    bool StartArray() override;
    bool EndArray() override;

    bool Complete() const { return opens_.empty() && stack_.size() == 1; }
    Value Take();
    // Drops a value half built.
    void Reset();

private:
    bool Push(Value &&v);
    Allocator &allocator_;
    std::vector<Value> stack_;
    std::vector<size_t> opens_; // where each open object or array begins on the stack
};

} // namespace json
