#pragma once

// Helpers shared by the source files of TDM_BS2API. Not for use outside bs2_api.
#include "Generics/AppError.h"
#include "Generics/Json.h"

#include <string>
#include <string_view>

namespace bs2detail {

// Runs one operation so that every failure reaches the caller as an AppError with the message
// of the first error, optionally reworded by `compose`.
template <class F> decltype(auto) Guarded(F &&f) {
    try {
        return f();
    } catch (const AppError &) {
        throw;
    } catch (const std::exception &e) {
        throw AppError(ExceptionMessage(e));
    }
}

template <class F, class C> decltype(auto) GuardedAs(F &&f, C &&compose) {
    try {
        return f();
    } catch (const std::exception &e) {
        throw AppError(compose(ExceptionMessage(e)));
    }
}

// Collects the JSON text of a request body written with the JSON writer.
class BodyWriter {
public:
    json::Writer w{sb_};
    std::string Text() const { return std::string(sb_.GetString(), sb_.GetSize()); }

private:
    rapidjson::StringBuffer sb_;
};

inline void WriteMember(json::Writer &w, std::string_view key, std::string_view value) {
    json::WriteKey(w, key);
    json::WriteString(w, value);
}

inline std::string_view NameOf(const json::Value::Member &m) {
    return std::string_view(m.name.GetString(), m.name.GetStringLength());
}

// Every object element of every "rows" array in every `collection` object of the reply, in
// document order. Values of another kind (a real server sends "rows":"" for an empty list) are
// skipped.
template <class F> void ForEachRow(const json::Value &reply, std::string_view collection, F &&visit) {
    if (!reply.IsObject())
        return;
    for (auto m = reply.MemberBegin(); m != reply.MemberEnd(); ++m) {
        if (NameOf(*m) != collection || !m->value.IsObject())
            continue;
        const json::Value &coll = m->value;
        for (auto c = coll.MemberBegin(); c != coll.MemberEnd(); ++c) {
            if (NameOf(*c) != "rows" || !c->value.IsArray())
                continue;
            for (const auto &row : c->value.GetArray())
                if (row.IsObject())
                    visit(row);
        }
    }
}

} // namespace bs2detail
