#include "Generics/Json.h"

#include "Generics/AppError.h"
#include "Generics/StrUtils.h"

#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>

namespace json {

namespace {
// Full-precision numbers; no comments, no trailing commas: exactly standard JSON.
constexpr unsigned kParseFlags = rapidjson::kParseFullPrecisionFlag;
} // namespace

DocumentPtr Parse(std::string_view text) {
    auto doc = std::make_unique<Document>();
    doc->Parse<kParseFlags>(text.data(), text.size());
    if (doc->HasParseError())
        return nullptr;
    return doc;
}

DocumentPtr ParseOrThrow(std::string_view text) {
    if (text.empty())
        throw AppError("Empty reply: no JSON");
    auto doc = std::make_unique<Document>();
    doc->Parse<kParseFlags>(text.data(), text.size());
    if (doc->HasParseError())
        throw AppError(std::string("Invalid JSON: ") + rapidjson::GetParseError_En(doc->GetParseError()) +
                       " (offset " + std::to_string(doc->GetErrorOffset()) + ")");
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
    auto v = strutil::TryParseInt64(digits);
    if (!v)
        throw AppError("'" + std::string(digits) + "' is not a valid integer value");
    w.Int64(*v);
}

} // namespace json
