/*
 * Looks up headers of a logged request and writes a series of requests as one JSON array. The
 * requests come through a callback, not a container, so logs whose entries derive from
 * LoggedRequest share this writer. RequestLog::Json calls it with the log's mutex held, so the
 * callback must not call back into the log.
 */
#include "tools/sim-log/RequestLog.h"

#include "Generics/Json.h"
#include "Generics/StrUtils.h"

namespace simlog {

std::optional<std::string> LoggedRequest::Header(std::string_view name) const {
    for (const auto &h : headers)
        if (strutil::EqualsIgnoreCaseAscii(h.first, name))
            return h.second;
    return std::nullopt;
}

std::string RequestsJson(std::size_t count, const std::function<const LoggedRequest &(std::size_t)> &at,
                         THeadersJson headers) {
    rapidjson::StringBuffer sb;
    json::Writer w(sb);
    w.StartArray();
    for (std::size_t i = 0; i < count; ++i) {
        // Held by reference for the whole iteration, so `at` has to return something that outlives
        // it.
        const LoggedRequest &r = at(i);
        w.StartObject();
        json::WriteKey(w, "method");
        json::WriteString(w, r.method);
        json::WriteKey(w, "path");
        json::WriteString(w, r.path);
        json::WriteKey(w, "query");
        json::WriteString(w, r.query);
        json::WriteKey(w, "headers");
        if (headers == THeadersJson::Pairs) {
            w.StartArray();
            for (const auto &h : r.headers) {
                w.StartArray();
                json::WriteString(w, h.first);
                json::WriteString(w, h.second);
                w.EndArray();
            }
            w.EndArray();
        } else {
            // Repeated headers are not merged: two "Accept" entries write that key twice, and a
            // reader may keep just one. The Pairs form avoids this.
            w.StartObject();
            for (const auto &h : r.headers) {
                json::WriteKey(w, h.first);
                json::WriteString(w, h.second);
            }
            w.EndObject();
        }
        json::WriteKey(w, "body");
        json::WriteString(w, r.body);
        w.EndObject();
    }
    w.EndArray();
    return std::string(sb.GetString(), sb.GetSize());
}

} // namespace simlog
