// Events, event types and the /wsapi channels of the simulator.
#include "tools/bs2-sim/Bs2SimImpl.h"

#include "Generics/AppError.h"
#include "Generics/StrUtils.h"

#include <algorithm>

namespace bs2sim {

namespace {

// How long events/start waits for the "bs-session-id=" text of a channel that is still on its
// way: the client sends it before the start request, but over another connection.
constexpr std::chrono::milliseconds kChannelBindWait{2000};

// The rest of the message after this prefix is taken whole as the session id, so a trailing blank
// would make it an unknown session.
constexpr std::string_view kBindPrefix = "bs-session-id=";

SimReply BadCondition(const std::string &what) {
    return InvalidParameter("search condition: " + what);
}

// Selects how Compare reads both sides and which getter of a Column is set.
enum class Kind { Time, Number, Text };

// Describes how to read one searchable field of an event. Exactly one of the three functions is
// set, the one that fits kind; calling an empty std::function throws, so check kind first.
struct Column {
    Kind kind;
    // The event's value as a comparable text or number.
    std::function<dt::TDateTime(const SimEvent &)> time;
    std::function<int64_t(const SimEvent &)> number;
    std::function<std::string(const SimEvent &)> text;
};

// Maps a condition's column name to its getter. Reference columns are accepted both bare and with
// the member path, so "door_id" and "door_id.id" mean the same. An unknown name gives nullopt,
// which the search turns into a refusal.
std::optional<Column> ColumnOf(const std::string &name) {
    if (name == "datetime")
        return Column{Kind::Time, [](const SimEvent &e) { return e.datetime; }, {}, {}};
    if (name == "server_datetime")
        return Column{Kind::Time, [](const SimEvent &e) { return e.serverDatetime; }, {}, {}};
    if (name == "id")
        return Column{Kind::Number, {}, [](const SimEvent &e) { return e.id; }, {}};
    if (name == "event_type_id" || name == "event_type_id.code")
        return Column{Kind::Number, {}, [](const SimEvent &e) { return int64_t{e.eventTypeCode}; }, {}};
    if (name == "user_group_id" || name == "user_group_id.id")
        return Column{Kind::Number, {}, [](const SimEvent &e) { return int64_t{e.userGroupId}; }, {}};
    if (name == "door_id" || name == "door_id.id")
        return Column{Kind::Number, {}, [](const SimEvent &e) { return int64_t{e.doorId}; }, {}};
    // Device and user ids are texts in an event, so they are Kind::Text; Compare still orders them
    // as numbers where it can.
    if (name == "device_id" || name == "device_id.id")
        return Column{Kind::Text, {}, {}, [](const SimEvent &e) { return e.deviceId; }};
    if (name == "user_id" || name == "user_id.user_id")
        return Column{Kind::Text, {}, {}, [](const SimEvent &e) { return e.userId; }};
    return std::nullopt;
}

// -1, 0 or 1: the event's value against one condition value.
int Compare(const Column &c, const SimEvent &e, const json::Value &v) {
    std::string text = json::ValueText(v);
    switch (c.kind) {
    case Kind::Time: {
        dt::TDateTime a = c.time(e);
        dt::TDateTime b = dt::ParseIso8601(text);
        return a < b ? -1 : (b < a ? 1 : 0);
    }
    case Kind::Number: {
        int64_t a = c.number(e);
        int64_t b = strutil::ParseInt64(text);
        return a < b ? -1 : (b < a ? 1 : 0);
    }
    case Kind::Text: {
        std::string a = c.text(e);
        auto na = strutil::TryParseInt64(a);
        auto nb = strutil::TryParseInt64(text);
        // When both sides are integers they compare as numbers: "9" comes before "10", and "007"
        // equals "7". Otherwise the order is that of the plain text, where "10" comes before "9".
        if (na && nb)
            return *na < *nb ? -1 : (*nb < *na ? 1 : 0);
        return a < text ? -1 : (text < a ? 1 : 0);
    }
    }
    return 0;
}

// The values point into the parsed request body, so a Condition must not outlive that document.
struct Condition {
    Column column;
    int op = 0;
    const json::Value *values = nullptr;
};

// Relies on CheckCondition having run, because vals[0] and vals[1] are read without a size check.
bool Matches(const Condition &c, const SimEvent &e) {
    const auto &vals = c.values->GetArray();
    switch (c.op) {
    // Operators 0 and 1 are equal and not equal, and look at the first value only.
    case 0:
        return Compare(c.column, e, vals[0]) == 0;
    case 1:
        return Compare(c.column, e, vals[0]) != 0;
    // Matches when the event equals one of the values. An empty list is allowed and matches no
    // event.
    case 2:
        return std::any_of(vals.begin(), vals.end(),
                           [&](const json::Value &v) { return Compare(c.column, e, v) == 0; });
    // A range with both ends included: for ids with values 10 and 20, events 10 and 20 match, and
    // 21 does not. Reversed ends match nothing.
    case 3:
        return Compare(c.column, e, vals[0]) >= 0 && Compare(c.column, e, vals[1]) <= 0;
    case 4: {
        // Contains, with case respected, on the raw text of a text column. The other kinds search
        // an empty text, so a non-empty value is not found in them.
        std::string hay = c.column.kind == Kind::Text ? c.column.text(e) : std::string();
        return hay.find(json::ValueText(vals[0])) != std::string::npos;
    }
    case 5:
        return Compare(c.column, e, vals[0]) > 0;
    case 6:
        return Compare(c.column, e, vals[0]) < 0;
    default:
        return false;
    }
}

// Checks a condition's values once, so that matching cannot fail half way.
std::optional<std::string> CheckCondition(const Condition &c) {
    const auto &vals = c.values->GetArray();
    // The least number of values: two for a range, none for the list operator, one for the others.
    // The range is also held to exactly two below, while other operators may carry extra values.
    size_t need = c.op == 3 ? 2 : (c.op == 2 ? 0 : 1);
    if (c.op < 0 || c.op > 6)
        return "operator must be 0 to 6";
    if ((c.op == 3 && vals.Size() != 2) || vals.Size() < need)
        return "operator " + std::to_string(c.op) + " needs " + (c.op == 3 ? "two values" : "a value");
    // Every value is checked, including those the operator will not read, so one bad entry refuses
    // the condition.
    for (const auto &v : vals) {
        if (!v.IsString() && !v.IsNumber())
            return "values must be strings or numbers";
        std::string text = json::ValueText(v);
        if (c.column.kind == Kind::Time && !dt::TryParseIso8601(text))
            return "'" + text + "' is not a date and time";
        if (c.column.kind == Kind::Number && !strutil::TryParseInt64(text))
            return "'" + text + "' is not an integer";
    }
    return std::nullopt;
}

// Reads a JSON bool or the words true and false in either case, since clients of the legacy
// endpoints send scalars as strings. On failure it returns false and leaves out unchanged; the
// return value tells validity, not the flag.
bool FlagOf(const json::Value &v, bool &out) {
    if (v.IsBool()) {
        out = v.GetBool();
        return true;
    }
    std::string t = v.IsString() ? json::ValueText(v) : std::string();
    if (!strutil::EqualsIgnoreCaseAscii(t, "true") && !strutil::EqualsIgnoreCaseAscii(t, "false"))
        return false;
    out = strutil::EqualsIgnoreCaseAscii(t, "true");
    return true;
}

} // namespace

// The session requirement stays at the Route default of true, so StartEvents and StopEvents can
// rely on a request that belongs to a session.
void Bs2Sim::Impl::AddEventRoutes() {
    routes.push_back({"POST", {"events", "search"}, &Impl::SearchEvents});
    routes.push_back({"GET", {"event_types"}, &Impl::ListEventTypes});
    routes.push_back({"POST", {"events", "start"}, &Impl::StartEvents});
    routes.push_back({"POST", {"events", "stop"}, &Impl::StopEvents});
}

// Writes one whole event object, for search rows and for pushed messages alike. It reads the
// catalog, so the caller must hold the lock. The scalar style comes from the Out it is given.
void Bs2Sim::Impl::WriteEvent(Out &out, const SimEvent &e, bool pushed) const {
    auto &w = out.w;
    w.StartObject();
    out.Int("id", e.id);
    out.Date("server_datetime", e.serverDatetime);
    out.Date("datetime", e.datetime);
    out.Int("index", e.id);
    // An event without a user, group or door leaves that member out; an empty user id or an id of
    // 0 marks the absence. The device is written regardless.
    if (!e.userId.empty()) {
        out.Key("user_id");
        w.StartObject();
        out.Str("user_id", e.userId);
        out.Str("name", e.userName);
        out.Bool("photo_exists", false);
        w.EndObject();
    }
    if (e.userGroupId != 0) {
        out.Key("user_group_id");
        w.StartObject();
        out.Int("id", e.userGroupId);
        out.Str("name", e.userGroupName);
        w.EndObject();
    }
    out.Key("device_id");
    w.StartObject();
    out.Str("id", e.deviceId);
    out.Str("name", e.deviceName);
    w.EndObject();
    out.Key("event_type_id");
    w.StartObject();
    out.Int("code", e.eventTypeCode);
    if (pushed) {
        auto t = std::find_if(catalog.eventTypes.begin(), catalog.eventTypes.end(),
                              [&](const SimEventType &x) { return x.code == e.eventTypeCode; });
        // A type code missing from the catalog still gets every member, with empty texts and false
        // flags, so the shape of a pushed event does not vary.
        const bool known = t != catalog.eventTypes.end();
        out.Str("name", known ? t->name : std::string());
        out.Str("description", known ? t->description : std::string());
        out.Bool("enable_alert", known && t->enableAlert);
        out.Bool("alertable", known && t->alertable);
        out.Str("alert_name", "");
        out.Str("alert_message", "");
    }
    w.EndObject();
    if (e.doorId != 0) {
        out.Key("door_id");
        w.StartObject();
        out.Int("id", e.doorId);
        // The event stores only the door's id, so the name is the one the door has now. User,
        // group and device names are stored with the event and stay as they were.
        auto d = catalog.doors.find(e.doorId);
        out.Str("name", d == catalog.doors.end() ? std::string() : d->second.name);
        w.EndObject();
    }
    out.Int("tna_key", e.tnaKey);
    out.Int("parameter", 0);
    out.Bool("user_update_by_device", false);
    out.Str("hint", e.hint);
    out.Str("is_dst", "0");
    out.Key("timezone");
    w.StartObject();
    out.Str("half", "0");
    out.Str("hour", "0");
    out.Str("negative", "0");
    w.EndObject();
    out.Str("temperature", "0");
    w.EndObject();
}

// Completes an event, stores it and sends it to the started channels. The caller must hold mu,
// because it touches users, the catalog and the channels. Returns the id the event got.
int64_t Bs2Sim::Impl::AddEventLocked(SimEvent e) {
    // An id of 0 asks for the next free one.
    if (e.id == 0)
        e.id = catalog.nextEventId;
    // Keeps catalog.events in id order. After event 7, a given id of 7 is refused, while 10 is
    // accepted and makes the next one 11. The throw comes before any state is changed.
    if (!catalog.events.empty() && e.id <= catalog.events.back().id)
        throw AppError("event ids must increase: " + std::to_string(e.id));
    catalog.nextEventId = e.id + 1;
    if (e.datetime == dt::Unset())
        e.datetime =
            std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    // Must follow the default for datetime, so that an event without either time gets the same
    // moment for both.
    if (e.serverDatetime == dt::Unset())
        e.serverDatetime = e.datetime;
    // Only what the caller left blank is filled in, so an event can carry names that differ from
    // the catalog.
    if (e.deviceName.empty()) {
        auto d = std::find_if(catalog.devices.begin(), catalog.devices.end(),
                              [&](const SimDevice &x) { return x.id == e.deviceId; });
        if (d != catalog.devices.end())
            e.deviceName = d->name;
    }
    // An unknown user is no error: the event keeps the id with whatever name and group it came
    // with.
    if (auto u = users.find(e.userId); !e.userId.empty() && u != users.end()) {
        if (e.userName.empty())
            e.userName = u->second.name;
        if (e.userGroupId == 0)
            e.userGroupId = u->second.groupId;
    }
    // Comes after the user lookup, because the group id may have been taken from the user just
    // above.
    if (e.userGroupId != 0 && e.userGroupName.empty())
        e.userGroupName = GroupName(e.userGroupId);
    catalog.events.push_back(e);

    // Skips building the message when nobody listens.
    bool anyStarted =
        std::any_of(channels.begin(), channels.end(), [](const Channel &c) { return c.started; });
    if (anyStarted) {
        Out out(false);
        out.w.StartObject();
        out.Key("Event");
        WriteEvent(out, e, true);
        out.w.EndObject();
        // The text is built once and the same message goes to every started channel, whatever its
        // session. The 0 asks for an unfragmented message.
        std::string text = out.Text();
        for (const auto &c : channels)
            if (c.started)
                c.link->SendText(text, 0);
    }
    return e.id;
}

// Validates the whole query before it looks at an event, then filters, sorts and cuts to the
// limit. The selected pointers refer into catalog.events, which must not grow until the reply is
// written.
SimReply Bs2Sim::Impl::SearchEvents(const ApiCall &call) {
    auto doc = json::Parse(*call.body);
    if (!doc)
        return UnreadableBody(*call.body);
    const json::Value *query = json::FindFirst(*doc, "Query");
    if (!query || !query->IsObject())
        return InvalidParameter("a Query object is required");

    // 0 stands for no limit, whether it was sent or the member is absent or null.
    int64_t limit = 0;
    if (const json::Value *l = json::FindFirst(*query, "limit"); l && !l->IsNull()) {
        auto n =
            (l->IsString() || l->IsNumber()) ? strutil::TryParseInt64(json::ValueText(*l)) : std::nullopt;
        if (!n || *n < 0)
            return BadCondition("limit must be a non-negative integer");
        limit = *n;
    }
    std::vector<Condition> conditions;
    if (const json::Value *cs = json::FindFirst(*query, "conditions"); cs && !cs->IsNull()) {
        if (!cs->IsArray())
            return BadCondition("conditions must be an array");
        for (const auto &c : cs->GetArray()) {
            const json::Value *col = c.IsObject() ? json::FindFirst(c, "column") : nullptr;
            const json::Value *op = c.IsObject() ? json::FindFirst(c, "operator") : nullptr;
            const json::Value *vals = c.IsObject() ? json::FindFirst(c, "values") : nullptr;
            if (!col || !col->IsString() || !op || !(op->IsNumber() || op->IsString()) || !vals ||
                !vals->IsArray())
                return BadCondition("every condition needs a column, an operator and values");
            auto column = ColumnOf(json::ValueText(*col));
            if (!column)
                return BadCondition("unknown column " + json::ValueText(*col));
            auto opN = strutil::TryParseInt32(json::ValueText(*op));
            if (!opN)
                return BadCondition("operator must be an integer");
            // Built only from a known column and an integer operator, then checked at once, so
            // each stored condition is fit for Matches.
            Condition cond{*column, *opN, vals};
            if (auto problem = CheckCondition(cond))
                return BadCondition(json::ValueText(*col) + ": " + *problem);
            conditions.push_back(std::move(cond));
        }
    }
    std::string orderColumn = "id";
    bool descending = false;
    if (const json::Value *os = json::FindFirst(*query, "orders"); os && !os->IsNull()) {
        if (!os->IsArray())
            return BadCondition("orders must be an array");
        // Only the first entry of orders is used. An empty array keeps the default of ascending
        // ids.
        if (!os->Empty()) {
            const json::Value &o = (*os)[0];
            const json::Value *col = o.IsObject() ? json::FindFirst(o, "column") : nullptr;
            std::string name = col && col->IsString() ? json::ValueText(*col) : std::string();
            if (name != "datetime" && name != "server_datetime" && name != "id")
                return BadCondition("orders column must be datetime, server_datetime or id");
            orderColumn = name;
            // FlagOf writes descending only when the value is valid; a missing or null member
            // keeps it false.
            if (const json::Value *d = json::FindFirst(o, "descending");
                d && !d->IsNull() && !FlagOf(*d, descending))
                return BadCondition("descending must be true or false");
        }
    }

    std::vector<const SimEvent *> selected;
    // All conditions must hold. With none, all_of is true and every event is selected.
    for (const auto &e : catalog.events)
        if (std::all_of(conditions.begin(), conditions.end(),
                        [&](const Condition &c) { return Matches(c, e); }))
            selected.push_back(&e);
    // The pair sorts by time and then by id, so events of the same time have a fixed order. For
    // the id order the time is the same constant everywhere and the id alone decides.
    auto key = [&](const SimEvent *e) {
        dt::TDateTime t = orderColumn == "datetime"          ? e->datetime
                          : orderColumn == "server_datetime" ? e->serverDatetime
                                                             : dt::TDateTime{};
        return std::make_pair(t, e->id);
    };
    std::stable_sort(selected.begin(), selected.end(), [&](const SimEvent *a, const SimEvent *b) {
        // Swapping the operands reverses the id order within equal times as well.
        return descending ? key(b) < key(a) : key(a) < key(b);
    });
    // Cut only after sorting, so that the limit keeps the first events in the requested order: ids
    // 1 to 5, descending with limit 2, give 5 and 4.
    if (limit > 0 && selected.size() > static_cast<size_t>(limit))
        selected.resize(static_cast<size_t>(limit));

    // No total: a client pages on id or datetime and the limit.
    return Answer(Style::Legacy, [&](Out &out) {
        out.Key("EventCollection");
        out.w.StartObject();
        Rows(out, selected.empty(), [&] {
            for (const SimEvent *e : selected)
                WriteEvent(out, *e);
        });
        out.w.EndObject();
    });
}

SimReply Bs2Sim::Impl::ListEventTypes(const ApiCall &) {
    return Answer(Style::Legacy, [&](Out &out) {
        auto &w = out.w;
        out.Key("EventTypeCollection");
        w.StartObject();
        out.Int("total", static_cast<int64_t>(catalog.eventTypes.size()));
        // Written directly and not through Rows, so an empty list is an empty array whatever the
        // empty-rows switch says.
        out.Key("rows");
        w.StartArray();
        for (const auto &t : catalog.eventTypes) {
            w.StartObject();
            out.Int("code", t.code);
            out.Str("name", t.name);
            out.Str("description", t.description);
            out.Bool("alertable", t.alertable);
            out.Bool("enable_alert", t.enableAlert);
            out.Str("alert_name", "");
            out.Str("alert_message", "");
            out.Key("sound");
            w.StartObject();
            out.Str("id", "0");
            out.Str("play_option", "0");
            out.Str("name", "");
            out.Str("file_name", "");
            w.EndObject();
            w.EndObject();
        }
        w.EndArray();
        w.EndObject();
    });
}

// Turns on pushing for the channels bound to the caller's session. The binding message may still
// be in transit, so it first waits for a channel that no earlier start has claimed.
SimReply Bs2Sim::Impl::StartEvents(const ApiCall &call) {
    std::string session = SessionOf(*call.headers);
    auto bound = [&] {
        // A bound channel that was started before does not count, or a client that reconnects
        // could have its old channel end the wait before the new one is bound.
        return stopping || std::any_of(channels.begin(), channels.end(),
                                       [&](const Channel &c) { return c.session == session && c.fresh; });
    };
    // Waiting releases the simulator's lock, without which WsMessage could not take it to bind the
    // channel. The condition is tested first, so a channel that is already bound costs no delay.
    if (call.lock)
        cv.wait_for(*call.lock, kChannelBindWait, bound);
    // Runs after a timeout too: channels of the session that are already bound are started, and
    // the reply is a success even if there is none.
    for (auto &c : channels)
        if (c.session == session) {
            c.started = true;
            c.fresh = false;
        }
    return SuccessReply();
}

SimReply Bs2Sim::Impl::StopEvents(const ApiCall &call) {
    StopChannels(SessionOf(*call.headers));
    return SuccessReply();
}

// Takes no lock itself, so the caller must hold mu. The channels stay open and bound to the
// session, so a later start can turn them on again.
void Bs2Sim::Impl::StopChannels(const std::string &session) {
    for (auto &c : channels)
        if (c.session == session) {
            c.started = false;
            c.fresh = false;
        }
}

void Bs2Sim::Impl::WsOpened(const std::shared_ptr<WsLink> &link) {
    std::lock_guard<std::mutex> lock(mu);
    // A new channel has no session and receives nothing until a binding message and then a start
    // request arrive.
    channels.push_back(Channel{link, {}, false, false});
}

// Binds a channel to the session named in its text and wakes a waiting StartEvents. Other messages
// are logged and otherwise ignored.
void Bs2Sim::Impl::WsMessage(const std::shared_ptr<WsLink> &link, const std::string &text) {
    {
        std::lock_guard<std::mutex> lock(mu);
        // Logged before the checks, so messages that bind nothing are recorded too.
        log.Add(LoggedRequest{"WS", "/wsapi", "", {}, text});
        if (!strutil::StartsWith(text, kBindPrefix))
            return;
        std::string session = text.substr(kBindPrefix.size());
        // An unknown or timed-out session binds nothing, as on a real server.
        if (!sessions.contains(session))
            return;
        for (auto &c : channels)
            if (c.link == link) {
                // Binding again replaces the session and stops the pushing until the next start
                // claims the channel.
                c.session = session;
                c.started = false;
                c.fresh = true;
            }
    }
    // Called after the block has released the lock, so that a woken StartEvents does not at once
    // block on it. The early returns skip it because they changed no channel.
    cv.notify_all();
}

// Removes the channel and with it this list's reference to the link, so later events are no longer
// sent there. The remaining channels keep their opening order.
void Bs2Sim::Impl::WsClosed(const std::shared_ptr<WsLink> &link) {
    std::lock_guard<std::mutex> lock(mu);
    channels.erase(
        std::remove_if(channels.begin(), channels.end(), [&](const Channel &c) { return c.link == link; }),
        channels.end());
}

} // namespace bs2sim
