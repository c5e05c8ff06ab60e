/*
 * Simulates a BioStar 2 server from state held in memory. Bs2Sim is a thin front over Impl: Start
 * gives a Listener callbacks into Impl, and Dispatch takes each request from there or straight
 * from a caller. Paths under /_sim/ go to Control, which reads and changes the simulator itself;
 * paths under /api/ are logged, matched against the planned faults and then passed to Api, which
 * finds the route, checks the session and runs the handler. One mutex, mu, guards the shared
 * state, and the methods whose names end in Locked expect their caller to hold it.
 */
#include "tools/bs2-sim/Bs2SimImpl.h"

#include "Generics/AppError.h"
#include "Generics/StrUtils.h"

#include <algorithm>

namespace bs2sim {

// ---------------------------------------------------------------------------------------------
// Small helpers

std::string LegacyDateText(dt::TDateTime t) {
    // The cut at 22 characters keeps two digits of the fraction and drops the third without
    // rounding: 2024-03-05T10:20:30.456Z becomes 2024-03-05T10:20:30.45Z.
    std::string s = dt::FormatIsoUtc(t); // yyyy-mm-ddThh:nn:ss.zzzZ
    return s.substr(0, 22) + "Z";
}

std::string V2DateText(dt::TDateTime t) {
    // The first 19 characters end before the fraction, so the text has neither fraction nor zone
    // mark, as in 2024-03-05T10:20:30. The time is still UTC.
    return dt::FormatIsoUtc(t).substr(0, 19);
}

// Decodes %XX in one pass, so decoded text is not decoded again. A broken or cut-off escape, such
// as %zz or a final %4, is copied as it stands rather than refused. Query text passes true for
// plusIsSpace; path segments pass false, where a plus is an ordinary character.
std::string PercentDecode(std::string_view s, bool plusIsSpace) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex(s[i + 1]);
            int lo = hex(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // For %2F, hi is 2 and lo is 15, which gives 47, the slash.
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (plusIsSpace && s[i] == '+') ? ' ' : s[i];
    }
    return out;
}

// The bs-session-id header wins over a cookie of that name. An empty result means that no session
// was sent, which Api answers with a login error.
std::string SessionOf(const HeaderList &headers) {
    for (const auto &h : headers)
        if (strutil::EqualsIgnoreCaseAscii(h.first, "bs-session-id"))
            return h.second;
    for (const auto &h : headers) {
        if (!strutil::EqualsIgnoreCaseAscii(h.first, "Cookie"))
            continue;
        for (const auto &piece : strutil::Split(h.second, ';')) {
            // Cookies are commonly separated by a semicolon and a space, so each piece is trimmed
            // before its name is compared.
            const std::string cookie = strutil::Trim(piece);
            constexpr std::string_view name = "bs-session-id=";
            if (strutil::StartsWith(cookie, name))
                return cookie.substr(name.size());
        }
    }
    return {};
}

// With a repeated name the first value wins. No value at all means the parameter was absent, which
// differs from one present but empty.
std::optional<std::string> ApiCall::Param(std::string_view name) const {
    for (const auto &p : params)
        if (p.first == name)
            return p.second;
    return std::nullopt;
}

// Searches the query as it was sent: the key is decoded for the comparison but the value is
// returned still encoded, so a=%2B yields %2B here where Param yields a plus sign.
std::optional<std::string> ApiCall::RawParam(std::string_view name) const {
    for (const auto &piece : strutil::Split(rawQuery, '&')) {
        auto eq = piece.find('=');
        std::string key = PercentDecode(piece.substr(0, eq), true);
        if (key == name)
            return eq == std::string::npos ? std::string() : piece.substr(eq + 1);
    }
    return std::nullopt;
}

SimReply JsonReply(int status, std::string body) {
    SimReply r;
    r.status = status;
    r.headers.push_back({"Content-Type", "application/json;charset=UTF-8"});
    r.body = std::move(body);
    return r;
}

// Builds a body that holds only the Response object. SuccessReply uses it too, since success has
// the same shape with code 0.
SimReply ErrorReply(int status, std::string_view code, std::string_view message) {
    Out out(false);
    out.w.StartObject();
    out.Response(code, message);
    out.w.EndObject();
    return JsonReply(status, out.Text());
}

SimReply SuccessReply() {
    return ErrorReply(200, "0", "Success");
}

// Call this once the body has failed to parse; it does not try again, and only tells a blank body
// from one with unreadable text.
SimReply UnreadableBody(const std::string &body) {
    if (strutil::Trim(body).empty())
        return ErrorReply(400, "702", "Request body is empty.");
    return ErrorReply(400, "700", "Failed to parse JSON.");
}

SimReply InvalidParameter(const std::string &what) {
    return ErrorReply(400, "30", "Invalid parameter: " + what);
}

namespace {

bool PathMatches(const Fault &f, const std::string &relPath) {
    if (f.path.empty())
        return true;
    if (f.path.back() == '*')
        return strutil::StartsWith(relPath, std::string_view(f.path).substr(0, f.path.size() - 1));
    return f.path == relPath;
}

// The path must begin with /api/, which Dispatch checks first; substr would throw on a path
// shorter than the prefix. /api/users/5 becomes users/5.
std::string RelPathOf(std::string_view path) {
    constexpr std::string_view prefix = "/api/";
    return std::string(path.substr(prefix.size()));
}

// A missing key and a null both give the fallback, while an empty string that is present is kept
// as empty.
std::string Text(const json::Value &obj, const char *key, const std::string &fallback = "") {
    const json::Value *v = json::FindFirst(obj, key);
    return v && !v->IsNull() ? json::ValueText(*v) : fallback;
}

// The value is parsed from its text, so a number written as a string is accepted too. Text that is
// no integer throws instead of turning into the fallback.
int64_t Integer(const json::Value &obj, const char *key, int64_t fallback) {
    const json::Value *v = json::FindFirst(obj, key);
    if (!v || v->IsNull())
        return fallback;
    auto n = strutil::TryParseInt64(json::ValueText(*v));
    if (!n)
        throw AppError(std::string(key) + " must be an integer");
    return *n;
}

// Only the text true, in any case, counts as true. Any other value that is present, 1 included, is
// false and not an error.
bool Boolean(const json::Value &obj, const char *key, bool fallback) {
    const json::Value *v = json::FindFirst(obj, key);
    if (!v || v->IsNull())
        return fallback;
    return strutil::EqualsIgnoreCaseAscii(json::ValueText(*v), "true");
}

Fault FaultFromJson(const json::Value &f) {
    if (!f.IsObject())
        throw AppError("a fault must be a JSON object");
    Fault out;
    out.method = Text(f, "method");
    out.path = Text(f, "path");
    // A missing skip applies the fault from the first match on. A missing count gives -1, which
    // TakeFault never counts down, so the fault stays until it is cleared.
    out.skip = static_cast<int>(Integer(f, "skip", 0));
    out.count = static_cast<int>(Integer(f, "count", -1));
    out.bodyContains = Text(f, "body_contains");
    out.delay = std::chrono::milliseconds(Integer(f, "delay_ms", 0));
    out.status = static_cast<int>(Integer(f, "status", 0));
    out.code = Text(f, "code");
    out.message = Text(f, "message");
    // The body is optional, so an empty string still counts as set and replaces the reply with an
    // empty body, whereas a missing key leaves the body unset.
    if (const json::Value *b = json::FindFirst(f, "body"); b && b->IsString())
        out.body = json::ValueText(*b);
    out.drop = Boolean(f, "drop", false);
    out.malformed = Boolean(f, "malformed", false);
    out.afterHandling = Boolean(f, "after_handling", false);
    if (const json::Value *h = json::FindFirst(f, "headers"); h && h->IsObject())
        for (auto m = h->MemberBegin(); m != h->MemberEnd(); ++m)
            out.headers.emplace_back(std::string(m->name.GetString(), m->name.GetStringLength()),
                                     json::ValueText(m->value));
    return out;
}

// Uses the keys that FaultFromJson reads, so the output can be posted back. skip and count show
// what is left now, after the matches already counted by TakeFault.
void WriteFault(json::Writer &w, const Fault &f) {
    w.StartObject();
    json::WriteKey(w, "method");
    json::WriteString(w, f.method);
    json::WriteKey(w, "path");
    json::WriteString(w, f.path);
    json::WriteKey(w, "skip");
    w.Int(f.skip);
    json::WriteKey(w, "count");
    w.Int(f.count);
    json::WriteKey(w, "body_contains");
    json::WriteString(w, f.bodyContains);
    json::WriteKey(w, "delay_ms");
    w.Int64(f.delay.count());
    json::WriteKey(w, "status");
    w.Int(f.status);
    json::WriteKey(w, "code");
    json::WriteString(w, f.code);
    json::WriteKey(w, "message");
    json::WriteString(w, f.message);
    // Written only when set: an empty string in its place would be read back as a body to send.
    if (f.body) {
        json::WriteKey(w, "body");
        json::WriteString(w, *f.body);
    }
    json::WriteKey(w, "drop");
    w.Bool(f.drop);
    json::WriteKey(w, "malformed");
    w.Bool(f.malformed);
    json::WriteKey(w, "after_handling");
    w.Bool(f.afterHandling);
    if (!f.headers.empty()) {
        json::WriteKey(w, "headers");
        w.StartObject();
        for (const auto &[name, value] : f.headers) {
            json::WriteKey(w, name);
            json::WriteString(w, value);
        }
        w.EndObject();
    }
    w.EndObject();
}

Switches SwitchesFromJson(const json::Value &obj) {
    // Starts from a default set, so a switch not named in the object is at its default in the
    // result.
    Switches out;
    for (auto s = obj.MemberBegin(); s != obj.MemberEnd(); ++s)
        out.Set(std::string(s->name.GetString(), s->name.GetStringLength()), json::ValueText(s->value));
    return out;
}

// {"NAME":"VALUE",...}: every switch of the table (`all`), or those away from their default.
void WriteSwitches(json::Writer &w, const Switches &switches, bool all) {
    w.StartObject();
    for (const auto &s : SwitchTable()) {
        const std::string &value = switches.Get(s.name);
        // The default is the first listed value, or 0 for a switch that lists none. The
        // conditional makes a temporary string, which the reference keeps alive to the end of the
        // loop body.
        const std::string &fallback = s.values.empty() ? std::string("0") : s.values[0];
        if (!all && value == fallback)
            continue;
        json::WriteKey(w, s.name);
        json::WriteString(w, value);
    }
    w.EndObject();
}

// The reply a fault gives in place of the normal one; `normal` is the reply of the handled
// request (after-handling faults) or null.
SimReply FaultReplyBody(const Fault &f, const SimReply *normal) {
    // The order sets the precedence: a given body beats malformed, and malformed beats a status
    // with code and message. A body without a status goes out with 200.
    if (f.body)
        return JsonReply(f.status ? f.status : 200, *f.body);
    if (f.malformed) {
        // A body of at most two characters leaves too little to cut, so the standard success text
        // stands in. Its 45 characters are cut to 22, which ends inside the code string and so
        // cannot parse.
        std::string full = normal && normal->body.size() > 2
                               ? normal->body
                               : std::string(R"({"Response":{"code":"0","message":"Success"}})");
        return JsonReply(200, full.substr(0, full.size() / 2));
    }
    if (f.status)
        return ErrorReply(f.status, f.code, f.message);
    return normal ? *normal : SuccessReply();
}

SimReply FaultReply(const Fault &f, const SimReply *normal) {
    // Drop beats every other setting, and the reply then carries nothing but the flag.
    if (f.drop) {
        SimReply r;
        r.drop = true;
        return r;
    }
    SimReply r = FaultReplyBody(f, normal);
    // The fault's headers are added after those of the reply and replace none, so a Content-Type
    // given here appears beside the usual one.
    r.headers.insert(r.headers.end(), f.headers.begin(), f.headers.end());
    return r;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Impl

Bs2Sim::Impl::Impl(Config c) : config(std::move(c)), rng(std::random_device{}()), catalog(DefaultCatalog()) {
    ResetGroups();
    // The order of routes matters, because Api takes the first one whose pattern and method both
    // fit.
    AddUserRoutes();
    AddCardRoutes();
    AddDoorRoutes();
    AddEventRoutes();
}

// Group 1 is the root: its parent 0 stands for no parent, and users of a removed group move to it.
// SeedLocked starts from the same root and the same next id.
void Bs2Sim::Impl::ResetGroups() {
    groups.clear();
    groups[1] = SimGroup{1, "All Users", 0};
    nextGroupId = 1002;
}

// Makes 32 hex digits, each from the low four bits of one draw from rng.
std::string Bs2Sim::Impl::NewSessionId() {
    static const char *hex = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 32; ++i)
        id += hex[rng() & 15];
    return id;
}

// Counts the steps up to the root: group 1 has depth 0, its child 1, and a grandchild 2. An
// unknown id also gives 0. The walk relies on the parent links forming no cycle.
int Bs2Sim::Impl::GroupDepth(int id) const {
    int depth = 0;
    for (auto it = groups.find(id); it != groups.end() && it->second.parentId != 0;
         it = groups.find(it->second.parentId))
        ++depth;
    return depth;
}

// A group counts as part of its own tree, so equal ids give true if the group exists. An unknown
// groupId gives false.
bool Bs2Sim::Impl::IsInGroupTree(int groupId, int ancestorId) const {
    for (auto it = groups.find(groupId); it != groups.end(); it = groups.find(it->second.parentId)) {
        if (it->second.id == ancestorId)
            return true;
        if (it->second.parentId == 0)
            break;
    }
    return false;
}

std::string Bs2Sim::Impl::GroupName(int id) const {
    auto it = groups.find(id);
    return it == groups.end() ? std::string() : it->second.name;
}

// Waits on the condition variable instead of sleeping, so Stop can end the delay early. It locks
// mu itself, so the caller must not hold it; the wait releases it, and other requests go on
// meanwhile.
void Bs2Sim::Impl::Delay(std::chrono::milliseconds d) {
    if (d.count() <= 0)
        return;
    std::unique_lock<std::mutex> lock(mu);
    // The predicate ignores stray wake-ups and returns at once when stopping is already set.
    cv.wait_for(lock, d, [this] { return stopping; });
}

// Finds the first fault in list order that fits the request and uses up one of its turns. The
// caller must hold mu, since the counters change here. With skip 2 and count 1, two matching
// requests pass, the third gets the fault, and from then on count is 0 and the fault stays in the
// list without effect.
std::optional<Fault> Bs2Sim::Impl::TakeFault(const std::string &method, const std::string &relPath,
                                             const std::string &body) {
    for (auto &f : faults) {
        if ((!f.method.empty() && !strutil::EqualsIgnoreCaseAscii(f.method, method)) ||
            !PathMatches(f, relPath) || f.count == 0 ||
            (!f.bodyContains.empty() && body.find(f.bodyContains) == std::string::npos))
            continue;
        // A fault that is still skipping does not end the search, so a later one may apply to this
        // same request.
        if (f.skip > 0) {
            --f.skip;
            continue;
        }
        if (f.count > 0)
            --f.count;
        // Returned as a copy, so the caller can use it after releasing mu, when the list may
        // change.
        return f;
    }
    return std::nullopt;
}

// Control requests leave before the log and the faults, so a test can inspect or repair the
// simulator without using up a fault or adding to the log.
SimReply Bs2Sim::Impl::Dispatch(const SimRequest &request) {
    std::string_view target = request.target;
    auto q = target.find('?');
    // Without a question mark q is npos, and substr then takes the whole target.
    std::string path(target.substr(0, q));
    std::string query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));

    if (strutil::StartsWith(path, "/_sim/"))
        return Control(request, path);
    if (!strutil::StartsWith(path, "/api/")) {
        // UnknownRoute reads a switch, and the switches are guarded by mu.
        std::lock_guard<std::mutex> lock(mu);
        return UnknownRoute();
    }

    ApiCall call;
    call.method = request.method;
    call.relPath = RelPathOf(path);
    call.rawQuery = query;
    // Body and headers are pointers into the request, which outlives the call object.
    call.body = &request.body;
    call.headers = &request.headers;
    // Splitting comes before decoding, so an encoded slash stays inside its segment: users/a%2Fb
    // gives the two segments users and a/b.
    for (const auto &seg : strutil::Split(call.relPath, '/'))
        call.segments.push_back(PercentDecode(seg, false));
    if (!query.empty()) {
        for (const auto &piece : strutil::Split(query, '&')) {
            // A piece without an equals sign becomes a parameter with an empty value.
            auto eq = piece.find('=');
            call.params.emplace_back(PercentDecode(piece.substr(0, eq), true),
                                     eq == std::string::npos ? std::string()
                                                             : PercentDecode(piece.substr(eq + 1), true));
        }
    }

    std::optional<Fault> fault;
    {
        std::lock_guard<std::mutex> lock(mu);
        // Logging and taking the fault share one lock, so requests use up faults in the order in
        // which the log lists them.
        log.Add(LoggedRequest{request.method, path, query, request.headers, request.body});
        fault = TakeFault(request.method, call.relPath, request.body);
    }
    // Runs outside the lock, because Delay locks mu itself.
    if (fault)
        Delay(fault->delay);
    // A fault with none of these settings, such as one with only a delay, slows the request but
    // leaves its normal reply alone.
    bool replaces = fault && (fault->drop || fault->malformed || fault->status || fault->body);
    // A fault of this kind answers before any handler runs, so the state stays unchanged. With
    // afterHandling the request takes full effect first and only its reply is exchanged, as when a
    // server does the work but its answer is lost.
    if (replaces && !fault->afterHandling)
        return FaultReply(*fault, nullptr);

    SimReply reply;
    {
        std::unique_lock<std::mutex> lock(mu);
        // Lets the handler reach the lock that holds mu. The pointer is good only inside this
        // block.
        call.lock = &lock;
        reply = Api(call);
    }
    if (replaces)
        return FaultReply(*fault, &reply);
    return reply;
}

// Applies logging and faults to a WebSocket handshake; fault paths match it as wsapi. An empty
// result means that no fault replaces the handshake, though a delay may already have been waited
// out.
std::optional<SimReply> Bs2Sim::Impl::WsUpgrade(const SimRequest &request) {
    std::string_view target = request.target;
    std::string path(target.substr(0, target.find('?')));
    // The path is shorter than the target only if a question mark was found, and the added 1 steps
    // over it.
    std::string query =
        path.size() < target.size() ? std::string(target.substr(path.size() + 1)) : std::string();
    std::optional<Fault> fault;
    {
        std::lock_guard<std::mutex> lock(mu);
        log.Add(LoggedRequest{request.method, path, query, request.headers, request.body});
        fault = TakeFault(request.method, "wsapi");
    }
    if (!fault)
        return std::nullopt;
    Delay(fault->delay);
    if (fault->drop || fault->malformed || fault->status || fault->body)
        return FaultReply(*fault, nullptr);
    return std::nullopt;
}

// The unknown-route switch chooses between a plain HTML 404 and a JSON error with status 400. The
// caller must hold mu for reading it.
SimReply Bs2Sim::Impl::UnknownRoute() const {
    if (Sw().Is("unknown-route", "404")) {
        SimReply r;
        r.status = 404;
        r.headers.push_back({"Content-Type", "text/html;charset=UTF-8"});
        r.body = "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>";
        return r;
    }
    return ErrorReply(400, "103", "Request is not supported.");
}

// The HTTP status comes from the not-found-status switch, while code 201 in the body stays the
// same.
SimReply Bs2Sim::Impl::UserNotFound(const std::string &id) const {
    return ErrorReply(static_cast<int>(strutil::ParseInt32(Sw().Get("not-found-status"))), "201",
                      "User not found" + (id.empty() ? std::string() : ": " + id));
}

// Writes the object's braces and the response part around whatever members writes, so the callback
// must add only keys and values. Caller holds mu, as the switches are read here.
SimReply Bs2Sim::Impl::Answer(Style style, const std::function<void(Out &)> &members, bool httpResponseStatus,
                              int status, std::string_view code, std::string_view message) const {
    Out out(style == Style::V2);
    auto response = [&] {
        // Only success has the separate V2 form; an error in V2 style uses the same Response
        // object as the legacy style.
        if (style == Style::V2 && code == "0")
            out.V2Response(Sw().Is("v2-response", "web"));
        else
            out.Response(code, message);
    };
    const bool first = Sw().On("response-first");
    out.w.StartObject();
    if (first)
        response();
    members(out);
    if (!first)
        response();
    // Repeats the HTTP status inside the body for replies that ask for it.
    if (httpResponseStatus) {
        out.Key("httpResponseStatus");
        out.w.Int(status);
    }
    out.w.EndObject();
    return JsonReply(status, out.Text());
}

// Rows that exist are written as an array whatever the switch says. For an empty list the
// empty-rows switch picks an empty array, an empty string or null, and any other value leaves the
// key out. In the array case write is still called and must then add nothing.
void Bs2Sim::Impl::Rows(Out &out, bool empty, const std::function<void()> &write) const {
    const std::string &shape = Sw().Get("empty-rows");
    if (!empty || shape == "array") {
        out.Key("rows");
        out.w.StartArray();
        write();
        out.w.EndArray();
    } else if (shape == "string") {
        out.Str("rows", "");
    } else if (shape == "null") {
        out.Key("rows");
        out.w.Null();
    }
}

SimReply Bs2Sim::Impl::Api(const ApiCall &call) {
    // Refused before the routes are searched, so a trailing slash gets this answer whatever the
    // unknown-route switch says.
    if (call.relPath.empty() || call.relPath.back() == '/')
        return ErrorReply(400, "103", "Request is not supported.");

    const Route *found = nullptr;
    // Remembers that some route had this path, which separates a wrong method (405) from an
    // unknown path.
    bool pathKnown = false;
    for (const auto &r : routes) {
        if (r.pattern.size() != call.segments.size())
            continue;
        bool match = true;
        // A star fits any one segment that is not empty. Literal parts are compared with the
        // decoded segments, including case.
        for (size_t i = 0; i < r.pattern.size() && match; ++i)
            match = r.pattern[i] == "*" ? !call.segments[i].empty() : r.pattern[i] == call.segments[i];
        if (!match)
            continue;
        pathKnown = true;
        // On a different method the search goes on, since the same pattern may be listed again for
        // another one.
        if (r.method == call.method) {
            found = &r;
            break;
        }
    }
    if (!found)
        return pathKnown ? ErrorReply(405, "102", "Method not allowed.") : UnknownRoute();

    if (found->needsSession) {
        const std::string session = SessionOf(*call.headers);
        const int64_t limit = Sw().Number("session-requests");
        // Counts requests only for a live session and only when a limit is set. With a limit of 2,
        // requests one and two pass; the third makes the count 3, moves the session to the expired
        // ones and is itself refused below.
        if (sessions.contains(session) && limit > 0 && ++sessionRequests[session] > limit) {
            sessions.erase(session);
            sessionRequests.erase(session);
            expiredSessions.insert(session);
        }
        // An id that was never issued gets the login error. Expired ids are remembered so that
        // they can be told apart and answered as the session-end-code switch says.
        if (session.empty() || (!sessions.contains(session) && !expiredSessions.contains(session)))
            return ErrorReply(401, "10", "Login required.");
        if (expiredSessions.contains(session))
            return Sw().Is("session-end-code", "10")
                       ? ErrorReply(401, "10", "Login required.")
                       : ErrorReply(401, "11", "Session is invalid for timeout.");
    }
    // mu is held when the handler starts, through the lock that Dispatch put into the call.
    return (this->*(found->handler))(call);
}

// ---------------------------------------------------------------------------------------------
// State as JSON

void Bs2Sim::Impl::SeedLocked(const std::string &stateJson) {
    // The new state is built in local variables and replaces the members only at the end, so input
    // that throws on the way leaves users, groups, config and catalog as they were. Users and
    // groups missing from the input are not kept: the result then has no users and only the root
    // group.
    auto doc = json::ParseOrThrow(stateJson);
    if (!doc->IsObject())
        throw AppError("the state must be a JSON object");
    std::map<std::string, SimUser> newUsers;
    std::map<int, SimGroup> newGroups;
    newGroups[1] = SimGroup{1, "All Users", 0};
    int newNext = 1002;
    Config newConfig = config;
    Catalog newCatalog = catalog;
    SeedCatalog(*doc, newCatalog);

    if (const json::Value *admin = json::FindFirst(*doc, "admin"); admin && admin->IsObject()) {
        newConfig.loginId = Text(*admin, "login_id", config.loginId);
        newConfig.password = Text(*admin, "password", config.password);
    }
    if (const json::Value *sw = json::FindFirst(*doc, "switches"); sw && !sw->IsNull()) {
        if (!sw->IsObject())
            throw AppError("switches must be an object of switch names and values");
        // Replaces the whole set, so switches not named here return to their defaults. If the key
        // is absent or null, the current set stays.
        newConfig.switches = SwitchesFromJson(*sw);
    }
    // The older form of one switch.
    if (const json::Value *e = json::FindFirst(*doc, "empty_rows"); e && e->IsString())
        newConfig.switches.Set("empty-rows", json::ValueText(*e));

    if (const json::Value *gs = json::FindFirst(*doc, "user_groups"); gs && gs->IsArray()) {
        for (const auto &g : gs->GetArray()) {
            if (!g.IsObject())
                throw AppError("a user group must be a JSON object");
            SimGroup sg;
            sg.id = static_cast<int>(Integer(g, "id", 0));
            sg.name = Text(g, "name");
            // Group 1 stays the root even if the input gives it a parent; it can still be renamed.
            // Other groups without a parent_id go under it.
            sg.parentId = sg.id == 1 ? 0 : static_cast<int>(Integer(g, "parent_id", 1));
            if (sg.id <= 0)
                throw AppError("a user group needs a positive id");
            newGroups[sg.id] = sg;
            // Keeps the next id above each seeded one: a group 2000 makes it 2001, while a group 5
            // leaves it at 1002.
            newNext = std::max(newNext, sg.id + 1);
        }
        // Checked after all groups are read, so a child may be listed before its parent.
        for (const auto &[id, g] : newGroups)
            if (id != 1 && !newGroups.contains(g.parentId))
                throw AppError("user group " + std::to_string(id) + " has an unknown parent");
    }
    // An explicit next_group_id wins over the computed one.
    newNext = static_cast<int>(Integer(*doc, "next_group_id", newNext));

    if (const json::Value *us = json::FindFirst(*doc, "users"); us && us->IsArray()) {
        for (const auto &u : us->GetArray()) {
            if (!u.IsObject())
                throw AppError("a user must be a JSON object");
            SimUser su;
            su.userId = Text(u, "user_id");
            if (su.userId.empty())
                throw AppError("a user needs a user_id");
            su.name = Text(u, "name");
            su.email = Text(u, "email");
            su.phone = Text(u, "phone");
            su.groupId = static_cast<int>(Integer(u, "user_group_id", 1));
            // Needs the complete group list, which is why groups are read before users.
            if (!newGroups.contains(su.groupId))
                throw AppError("user " + su.userId + " is in an unknown group");
            su.disabled = Boolean(u, "disabled", false);
            // An absent or empty date keeps the default that SimUser starts with.
            if (std::string s = Text(u, "start_datetime"); !s.empty())
                su.start = dt::ParseIso8601(s);
            if (std::string s = Text(u, "expiry_datetime"); !s.empty())
                su.expiry = dt::ParseIso8601(s);
            if (const json::Value *cs = json::FindFirst(u, "cards"); cs && cs->IsArray())
                for (const auto &c : cs->GetArray())
                    su.cards.push_back(json::ValueText(c));
            su.photo = Text(u, "photo");
            // Each user gets a higher number than the one before, so seeded users count as changed
            // later than those numbered earlier.
            su.lastModified = ++modCounter;
            // If a user_id occurs twice, the later entry replaces the earlier one.
            newUsers[su.userId] = std::move(su);
        }
    }
    users = std::move(newUsers);
    userOrder = {}; // it points into the users replaced
    groups = std::move(newGroups);
    nextGroupId = newNext;
    config = std::move(newConfig);
    catalog = std::move(newCatalog);
}

std::string Bs2Sim::Impl::DumpLocked() const {
    // Writes the keys that SeedLocked reads, so a dump can serve as a seed.
    rapidjson::StringBuffer sb;
    json::Writer w(sb);
    w.StartObject();
    json::WriteKey(w, "admin");
    w.StartObject();
    json::WriteKey(w, "login_id");
    json::WriteString(w, config.loginId);
    json::WriteKey(w, "password");
    json::WriteString(w, config.password);
    w.EndObject();
    json::WriteKey(w, "switches");
    // Switches at their default are left out. That loses nothing, because seeding puts unnamed
    // switches back to their defaults.
    WriteSwitches(w, config.switches, false);
    json::WriteKey(w, "next_group_id");
    w.Int(nextGroupId);
    json::WriteKey(w, "user_groups");
    w.StartArray();
    for (const auto &[id, g] : groups) {
        w.StartObject();
        json::WriteKey(w, "id");
        w.Int(id);
        json::WriteKey(w, "name");
        json::WriteString(w, g.name);
        // The root has no parent to write; when read back, group 1 gets parent 0 anyway.
        if (g.parentId != 0) {
            json::WriteKey(w, "parent_id");
            w.Int(g.parentId);
        }
        w.EndObject();
    }
    w.EndArray();
    json::WriteKey(w, "users");
    w.StartArray();
    for (const auto &[id, u] : users) {
        w.StartObject();
        json::WriteKey(w, "user_id");
        json::WriteString(w, u.userId);
        json::WriteKey(w, "name");
        json::WriteString(w, u.name);
        json::WriteKey(w, "email");
        json::WriteString(w, u.email);
        json::WriteKey(w, "phone");
        json::WriteString(w, u.phone);
        json::WriteKey(w, "user_group_id");
        w.Int(u.groupId);
        json::WriteKey(w, "disabled");
        w.Bool(u.disabled);
        json::WriteKey(w, "start_datetime");
        json::WriteString(w, dt::FormatIsoUtc(u.start));
        json::WriteKey(w, "expiry_datetime");
        json::WriteString(w, dt::FormatIsoUtc(u.expiry));
        json::WriteKey(w, "cards");
        w.StartArray();
        for (const auto &c : u.cards)
            json::WriteString(w, c);
        w.EndArray();
        if (!u.photo.empty()) {
            json::WriteKey(w, "photo");
            json::WriteString(w, u.photo);
        }
        w.EndObject();
    }
    w.EndArray();
    DumpCatalog(w);
    w.EndObject();
    return std::string(sb.GetString(), sb.GetSize());
}

// ---------------------------------------------------------------------------------------------
// Control interface

SimReply Bs2Sim::Impl::Control(const SimRequest &request, std::string_view path) {
    const std::string &m = request.method;
    // Parsing and conversion report bad input by throwing, and the handler at the end turns each
    // such error into a 400 reply with its text. The lock covers the whole request, so each
    // control call is one step as seen by API requests.
    try {
        std::lock_guard<std::mutex> lock(mu);
        if (path == "/_sim/state") {
            if (m == "GET")
                return JsonReply(200, DumpLocked());
            if (m == "PUT" || m == "POST") {
                SeedLocked(request.body);
                return SuccessReply();
            }
        } else if (path == "/_sim/requests") {
            if (m == "GET")
                return JsonReply(200, log.Json());
            if (m == "DELETE") {
                log.Clear();
                return SuccessReply();
            }
        } else if (path == "/_sim/faults") {
            if (m == "GET") {
                rapidjson::StringBuffer sb;
                json::Writer w(sb);
                w.StartArray();
                for (const auto &f : faults)
                    WriteFault(w, f);
                w.EndArray();
                return JsonReply(200, std::string(sb.GetString(), sb.GetSize()));
            }
            if (m == "POST") {
                auto doc = json::ParseOrThrow(request.body);
                // All entries are converted before one is added, so a bad entry in an array means
                // that none of it takes effect.
                std::vector<Fault> added;
                if (doc->IsArray()) {
                    for (const auto &f : doc->GetArray())
                        added.push_back(FaultFromJson(f));
                } else {
                    added.push_back(FaultFromJson(*doc));
                }
                faults.insert(faults.end(), added.begin(), added.end());
                return SuccessReply();
            }
            if (m == "DELETE") {
                faults.clear();
                return SuccessReply();
            }
        } else if (path == "/_sim/switches") {
            if (m == "GET") {
                rapidjson::StringBuffer sb;
                json::Writer w(sb);
                WriteSwitches(w, config.switches, true);
                return JsonReply(200, std::string(sb.GetString(), sb.GetSize()));
            }
            if (m == "PUT" || m == "POST") {
                auto doc = json::ParseOrThrow(request.body);
                if (!doc->IsObject())
                    throw AppError("the switches must be a JSON object of names and values");
                // Works on a copy, so an error halfway leaves the current switches alone. Switches
                // not named keep their present value here, whereas a seed resets them.
                Switches changed = config.switches;
                for (auto s = doc->MemberBegin(); s != doc->MemberEnd(); ++s)
                    changed.Set(std::string(s->name.GetString(), s->name.GetStringLength()),
                                json::ValueText(s->value));
                config.switches = changed;
                return SuccessReply();
            }
            if (m == "DELETE") {
                config.switches = Switches();
                return SuccessReply();
            }
        } else if (path == "/_sim/sessions/expire" && m == "POST") {
            ExpireSessionsLocked();
            return SuccessReply();
        } else if (path == "/_sim/events" && m == "POST") {
            auto doc = json::ParseOrThrow(request.body);
            // Converted in full first, as with faults, so a bad event stops the request before any
            // is added.
            std::vector<SimEvent> added;
            if (doc->IsArray()) {
                for (const auto &e : doc->GetArray())
                    added.push_back(EventFromJson(e));
            } else {
                added.push_back(EventFromJson(*doc));
            }
            rapidjson::StringBuffer sb;
            json::Writer w(sb);
            w.StartObject();
            json::WriteKey(w, "ids");
            w.StartArray();
            // The ids are listed in the order in which the events were posted.
            for (auto &e : added)
                w.Int64(AddEventLocked(std::move(e)));
            w.EndArray();
            w.EndObject();
            return JsonReply(200, std::string(sb.GetString(), sb.GetSize()));
        } else if (path == "/_sim/channels" && m == "GET") {
            rapidjson::StringBuffer sb;
            json::Writer w(sb);
            w.StartArray();
            for (const auto &c : channels) {
                w.StartObject();
                json::WriteKey(w, "session");
                json::WriteString(w, c.session);
                json::WriteKey(w, "started");
                w.Bool(c.started);
                w.EndObject();
            }
            w.EndArray();
            return JsonReply(200, std::string(sb.GetString(), sb.GetSize()));
        } else if (path == "/_sim/channels/close" && m == "POST") {
            // The body may be empty, in which case abrupt is false.
            auto doc = request.body.empty() ? json::NewObject() : json::ParseOrThrow(request.body);
            bool abrupt = doc->IsObject() && Boolean(*doc, "abrupt", false);
            for (const auto &c : channels)
                c.link->Close(abrupt);
            return SuccessReply();
        } else {
            return ErrorReply(404, "404", "Not found");
        }
        // Reached when a path above is known but the method did not fit. Paths tested together
        // with their method, such as /_sim/events, give 404 for another method instead.
        return ErrorReply(405, "405", "Method not allowed");
    } catch (const std::exception &e) {
        return ErrorReply(400, "700", e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Facade

Bs2Sim::Bs2Sim(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}

// The listener's callbacks use this object and impl_, so it has to be stopped before they go away.
Bs2Sim::~Bs2Sim() {
    Stop();
}

void Bs2Sim::Start() {
    // A second call while running does nothing.
    if (impl_->listener)
        return;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        // Cleared for a start after an earlier Stop; left set, it would make every Delay return at
        // once.
        impl_->stopping = false;
    }
    WsHooks hooks;
    // The callbacks capture this, so the object must stay at its address while the listener runs.
    hooks.upgrade = [this](const SimRequest &r) { return impl_->WsUpgrade(r); };
    hooks.opened = [this](const std::shared_ptr<WsLink> &l) { impl_->WsOpened(l); };
    hooks.message = [this](const std::shared_ptr<WsLink> &l, const std::string &t) {
        impl_->WsMessage(l, t);
    };
    hooks.closed = [this](const std::shared_ptr<WsLink> &l) { impl_->WsClosed(l); };
    auto listener = std::make_unique<Listener>([this](const SimRequest &r) { return impl_->Dispatch(r); },
                                               std::move(hooks), impl_->config);
    // Started before it is stored: if starting throws, impl_->listener stays empty, Port still
    // gives 0 and Start can be tried again.
    listener->Start();
    impl_->listener = std::move(listener);
}

void Bs2Sim::Stop() {
    if (!impl_->listener)
        return;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        // Set before the listener is stopped, so requests waiting in Delay wake instead of
        // sleeping out their time. Changing it under mu keeps a request that is just about to wait
        // from missing the notification.
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    impl_->listener->Stop();
    impl_->listener.reset();
}

// Gives 0 while the simulator is not running.
int Bs2Sim::Port() const {
    return impl_->listener ? impl_->listener->Port() : 0;
}

// Needs both files; a certificate without a key, or the reverse, means plain HTTP in BaseUrl.
bool Bs2Sim::Tls() const {
    return !impl_->config.tlsCertFile.empty() && !impl_->config.tlsKeyFile.empty();
}

// Ends with a slash, so a relative path such as users can be appended directly. Call it after
// Start, as the port is 0 before.
std::string Bs2Sim::BaseUrl() const {
    return std::string(Tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port()) + "/api/";
}

// Takes the same path as a request from the listener, with logging and faults, but needs no
// network connection.
SimReply Bs2Sim::Dispatch(const SimRequest &request) {
    return impl_->Dispatch(request);
}

void Bs2Sim::Seed(const std::string &stateJson) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->SeedLocked(stateJson);
}

std::string Bs2Sim::Dump() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->DumpLocked();
}

// Adds the user or replaces the whole record with that id. The caller's lastModified is
// overwritten with the next counter value, so the user counts as just changed.
void Bs2Sim::PutUser(const SimUser &user) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->groups.contains(user.groupId))
        throw AppError("unknown user group " + std::to_string(user.groupId));
    SimUser u = user;
    u.lastModified = ++impl_->modCounter;
    impl_->users[u.userId] = std::move(u);
}

// Returns a copy, so it stays valid after the lock is released but does not follow later changes.
std::optional<SimUser> Bs2Sim::FindUser(const std::string &userId) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->users.find(userId);
    if (it == impl_->users.end())
        return std::nullopt;
    return it->second;
}

// The order is that of the ids as text, so 10 comes before 9.
std::vector<SimUser> Bs2Sim::Users() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::vector<SimUser> out;
    for (const auto &[id, u] : impl_->users)
        out.push_back(u);
    return out;
}

int Bs2Sim::AddGroup(const std::string &name, int parentId) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Checked before an id is taken, so a failed call uses up no number.
    if (!impl_->groups.contains(parentId))
        throw AppError("unknown parent group " + std::to_string(parentId));
    int id = impl_->nextGroupId++;
    impl_->groups[id] = SimGroup{id, name, parentId};
    return id;
}

void Bs2Sim::RemoveGroup(int id) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // The root cannot go, since other groups and users fall back to it. This check and the one for
    // children come before any change, so a refused call alters nothing.
    if (id == 1 || !impl_->groups.contains(id))
        throw AppError("cannot remove group " + std::to_string(id));
    for (const auto &[gid, g] : impl_->groups)
        if (g.parentId == id)
            throw AppError("group " + std::to_string(id) + " has child groups");
    impl_->groups.erase(id);
    // Users of the removed group move to the root, which keeps every user in a group that exists.
    for (auto &[uid, u] : impl_->users)
        if (u.groupId == id)
            u.groupId = 1;
}

std::vector<SimGroup> Bs2Sim::Groups() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::vector<SimGroup> out;
    for (const auto &[id, g] : impl_->groups)
        out.push_back(g);
    return out;
}

// Names need not be unique; with duplicates the group with the lowest id is returned.
std::optional<SimGroup> Bs2Sim::FindGroupByName(const std::string &name) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (const auto &[id, g] : impl_->groups)
        if (g.name == name)
            return g;
    return std::nullopt;
}

// Changes the stored login data only; sessions already open stay open.
void Bs2Sim::SetAdmin(const std::string &loginId, const std::string &password) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->config.loginId = loginId;
    impl_->config.password = password;
}

void Bs2Sim::Impl::ExpireSessionsLocked() {
    // The ids move to the expired set instead of vanishing, so that Api can tell them from ids it
    // never knew.
    expiredSessions.insert(sessions.begin(), sessions.end());
    sessions.clear();
    sessionRequests.clear();
}

void Bs2Sim::ExpireSessions() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->ExpireSessionsLocked();
}

Switches Bs2Sim::GetSwitches() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->config.switches;
}

// Replaces the whole set at once, while SetSwitch changes a single switch and leaves the others.
void Bs2Sim::SetSwitches(const Switches &switches) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->config.switches = switches;
}

void Bs2Sim::SetSwitch(const std::string &name, const std::string &value) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->config.switches.Set(name, value);
}

// Counts live sessions only, not the expired ones that are still remembered.
size_t Bs2Sim::SessionCount() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->sessions.size();
}

void Bs2Sim::AddFault(const Fault &fault) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Goes to the end of the list, so an earlier fault that fits the same request is tried first.
    impl_->faults.push_back(fault);
}

void Bs2Sim::ClearFaults() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.clear();
}

std::vector<LoggedRequest> Bs2Sim::Requests() const {
    return impl_->log.Entries();
}

void Bs2Sim::ClearRequests() {
    impl_->log.Clear();
}

std::string Bs2Sim::AddCard(SimCard card) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->AddCardLocked(std::move(card));
}

std::vector<SimCard> Bs2Sim::Cards() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::vector<SimCard> out;
    for (const auto &[id, c] : impl_->catalog.cards)
        out.push_back(c);
    return out;
}

void Bs2Sim::PutDoor(const SimDoor &door) {
    // Looks only at the argument, so it needs no lock. A door with the same id is replaced.
    if (door.id <= 0)
        throw AppError("a door needs a positive id");
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->catalog.doors[door.id] = door;
}

std::vector<SimDoor> Bs2Sim::Doors() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::vector<SimDoor> out;
    for (const auto &[id, d] : impl_->catalog.doors)
        out.push_back(d);
    return out;
}

namespace {
// Replaces the first item with the same key in its place, so the list keeps its order, and appends
// the item if there is none.
template <class List, class Item, class Key> void Replace(List &list, const Item &item, Key key) {
    for (auto &existing : list)
        if (key(existing) == key(item)) {
            existing = item;
            return;
        }
    list.push_back(item);
}
} // namespace

void Bs2Sim::PutDevice(const SimDevice &device) {
    if (device.id.empty())
        throw AppError("a device needs an id");
    std::lock_guard<std::mutex> lock(impl_->mu);
    Replace(impl_->catalog.devices, device, [](const SimDevice &d) { return d.id; });
}

std::vector<SimDevice> Bs2Sim::Devices() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->catalog.devices;
}

void Bs2Sim::PutEventType(const SimEventType &eventType) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Replace(impl_->catalog.eventTypes, eventType, [](const SimEventType &t) { return t.code; });
}

std::vector<SimEventType> Bs2Sim::EventTypes() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->catalog.eventTypes;
}

void Bs2Sim::PutWiegandFormat(const SimWiegandFormat &format) {
    if (format.id.empty())
        throw AppError("a Wiegand format needs an id");
    std::lock_guard<std::mutex> lock(impl_->mu);
    Replace(impl_->catalog.wiegandFormats, format, [](const SimWiegandFormat &f) { return f.id; });
}

std::vector<SimWiegandFormat> Bs2Sim::WiegandFormats() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->catalog.wiegandFormats;
}

int64_t Bs2Sim::AddEvent(SimEvent event) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->AddEventLocked(std::move(event));
}

std::vector<SimEvent> Bs2Sim::Events() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->catalog.events;
}

// Hands out plain copies of the session and the started flag, without the link itself.
std::vector<SimChannel> Bs2Sim::Channels() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::vector<SimChannel> out;
    for (const auto &c : impl_->channels)
        out.push_back(SimChannel{c.session, c.started});
    return out;
}

void Bs2Sim::PushText(const std::string &text, size_t fragmentBytes) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Channels that have not started yet are passed over and do not get the text later.
    for (const auto &c : impl_->channels)
        if (c.started)
            c.link->SendText(text, fragmentBytes);
}

void Bs2Sim::CloseChannels(bool abrupt) {
    // Unlike PushText, this reaches channels that have not started as well.
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (const auto &c : impl_->channels)
        c.link->Close(abrupt);
}

} // namespace bs2sim
