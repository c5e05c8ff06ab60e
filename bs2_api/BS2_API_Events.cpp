// Events and event types of the BioStar 2 client.
#include "bs2_api/BS2_API.h"

#include "Generics/AppError.h"
#include "Generics/StrUtils.h"
#include "bs2_api/BS2_API_CustomTypes.h"
#include "bs2_api/BS2_API_Detail.h"

using bs2detail::BodyWriter;
using bs2detail::ForEachRow;
using bs2detail::Guarded;

namespace {

// Upper bound written into both event searches. Each getEvents call sends one request, so a caller
// expecting more than 3000 events has to narrow the time range or ask again.
constexpr int kEventLimit = 3000;

// Condition operators of an event search.
constexpr int kOpEqual = 0;
constexpr int kOpContains = 2;
// Takes two values, the start and then the end of the range; the other operators are used here
// with one value or a list of codes.
constexpr int kOpBetween = 3;
constexpr int kOpGreater = 5;

// The codes of a comma-separated event type list. Each item is a whole integer (blanks around it
// allowed), so the text can never change the shape of the request body; an empty text is no code.
std::vector<int64_t> EventTypeCodes(const std::string &t_evttyp) {
    // " 4096, 4864 " becomes {4096, 4864}, while "4096,x" throws and yields no codes at all. Blank
    // text leaves early with an empty list, before any item could be judged invalid.
    std::vector<int64_t> codes;
    if (strutil::Trim(t_evttyp).empty())
        return codes;
    for (const auto &item : strutil::Split(t_evttyp, ',')) {
        auto code = strutil::TryParseInt64(strutil::Trim(item));
        if (!code)
            throw AppError("Invalid event type '" + item + "' in the event type list '" + t_evttyp + "'");
        codes.push_back(*code);
    }
    return codes;
}

// Values go out as JSON strings, even numeric ones: device "541" with kOpEqual gives
// {"column":"device_id","operator":0,"values":["541"]}.
void WriteCondition(json::Writer &w, const char *column, int op, const std::vector<std::string> &values) {
    w.StartObject();
    json::WriteKey(w, "column");
    json::WriteString(w, column);
    json::WriteKey(w, "operator");
    w.Int(op);
    json::WriteKey(w, "values");
    w.StartArray();
    for (const auto &v : values)
        json::WriteString(w, v);
    w.EndArray();
    w.EndObject();
}

// Separate from WriteCondition because the codes must be written as JSON numbers: {4096, 4864}
// gives "values":[4096,4864]. With no codes the condition is still written, with an empty values
// array.
void WriteEventTypeCondition(json::Writer &w, const std::vector<int64_t> &codes) {
    w.StartObject();
    json::WriteKey(w, "column");
    json::WriteString(w, "event_type_id");
    json::WriteKey(w, "operator");
    w.Int(kOpContains);
    json::WriteKey(w, "values");
    w.StartArray();
    for (int64_t c : codes)
        w.Int64(c);
    w.EndArray();
    w.EndObject();
}

// {"Query":{"limit":3000,"conditions":[...],"orders":[{"column":"datetime","descending":<d>}]}}
template <class Conditions> std::string EventQuery(Conditions &&writeConditions, bool descending) {
    // The callback runs once, inside the open conditions array, so it must write complete objects
    // and close whatever it opens; otherwise the End calls below no longer match their Start
    // calls.
    BodyWriter b;
    b.w.StartObject();
    json::WriteKey(b.w, "Query");
    b.w.StartObject();
    json::WriteKey(b.w, "limit");
    b.w.Int(kEventLimit);
    json::WriteKey(b.w, "conditions");
    b.w.StartArray();
    writeConditions(b.w);
    b.w.EndArray();
    json::WriteKey(b.w, "orders");
    b.w.StartArray();
    b.w.StartObject();
    json::WriteKey(b.w, "column");
    json::WriteString(b.w, "datetime");
    json::WriteKey(b.w, "descending");
    b.w.Bool(descending);
    b.w.EndObject();
    b.w.EndArray();
    b.w.EndObject();
    b.w.EndObject();
    return b.Text();
}

// Adds to the end of marcatges and keeps the entries already there, in the order the rows have in
// the reply.
void AppendEvents(const json::Value &reply, TMarcatges &marcatges) {
    ForEachRow(reply, "EventCollection", [&](const json::Value &row) {
        marcatges.push_back(std::make_unique<TMarcatge>());
        marcatges.back()->Load(row);
    });
}

} // namespace

// Fetches events later than the given time, which is excluded because the operator is "greater".
// An empty time drops that condition, so the search has no lower limit. Ascending order is
// requested, so the last entry appended should carry the time to pass in the next call.
const json::Value &TDM_BS2API::getEvents(TResponse &response, TMarcatges &marcatges,
                                         const std::string &t_datetime_ultim_llegit,
                                         const std::string &t_device, const std::string &t_evttyp) {
    return Guarded([&]() -> const json::Value & {
        // Parsed before the body is built, so an invalid list throws without any request being
        // sent.
        std::vector<int64_t> codes = EventTypeCodes(t_evttyp);
        std::string body = EventQuery(
            [&](json::Writer &w) {
                if (!t_datetime_ultim_llegit.empty())
                    WriteCondition(w, "datetime", kOpGreater, {t_datetime_ultim_llegit});
                WriteCondition(w, "device_id", kOpEqual, {t_device});
                WriteEventTypeCondition(w, codes);
            },
            false);
        const json::Value &jv = Send(response, Method::Post, "events/search", &body, Kind::Read);
        // A refused search leaves marcatges untouched; the caller still gets the reply and can
        // look at response.
        if (response.ok)
            AppendEvents(jv, marcatges);
        return jv;
    });
}

// Range variant: the datetime condition is written in every case, so both ends must be given. The
// sort direction matters together with the limit: descending asks for the newest events first,
// ascending for the oldest.
const json::Value &TDM_BS2API::getEvents(TResponse &response, TMarcatges &marcatges,
                                         const std::string &t_dInici, const std::string &t_dFi,
                                         const std::string &t_device, const std::string &t_evttyp,
                                         bool t_descending) {
    return Guarded([&]() -> const json::Value & {
        std::vector<int64_t> codes = EventTypeCodes(t_evttyp);
        std::string body = EventQuery(
            [&](json::Writer &w) {
                WriteCondition(w, "datetime", kOpBetween, {t_dInici, t_dFi});
                WriteCondition(w, "device_id", kOpEqual, {t_device});
                WriteEventTypeCondition(w, codes);
            },
            t_descending);
        const json::Value &jv = Send(response, Method::Post, "events/search", &body, Kind::Read);
        if (response.ok)
            AppendEvents(jv, marcatges);
        return jv;
    });
}

const json::Value &TDM_BS2API::getEventTypes(TResponse &response) {
    return Guarded(
        [&]() -> const json::Value & { return Send(response, Method::Get, "event_types", nullptr); });
}

// Keeps the event types whose name contains at least one filter text, compared case-sensitively.
// Empty texts are skipped, so an empty filter selects nothing rather than everything. A failed
// reply gives a null pointer, unlike getDevicesList, which returns an empty object.
json::DocumentPtr TDM_BS2API::getEventTypesList(TResponse &response, TEventTypes &event_types,
                                                const std::vector<std::string> &filter) {
    return Guarded([&]() -> json::DocumentPtr {
        const json::Value &jv = getEventTypes(response);
        ReadResponse(response, jv);
        if (!response.ok)
            return nullptr;
        ForEachRow(jv, "EventTypeCollection", [&](const json::Value &row) {
            const json::Value *name = bs2rec::FindScalar(row, "name");
            if (!name)
                return;
            std::string text = json::ValueText(*name);
            for (const auto &f : filter) {
                if (f.empty() || text.find(f) == std::string::npos)
                    continue;
                event_types.eventTypes.push_back(std::make_unique<TEventType>());
                event_types.eventTypes.back()->Load(row);
                // Stops at the first match, so a name such as "ACCESS_DENIED" is added once even
                // when the filter holds both "ACCESS" and "DENIED".
                return;
            }
        });
        return TakeReply();
    });
}
