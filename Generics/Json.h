#pragma once

// Shared JSON helpers over RapidJSON. Its DOM keeps members in document order and keeps
// duplicate keys; FindMember finds the first, which the record loaders rely on.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <memory>
#include <string>
#include <string_view>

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

} // namespace json
