// Login, logout, users and user groups of the simulator.
#include "tools/bs2-sim/Bs2SimImpl.h"

#include "Generics/StrUtils.h"

#include <date/date.h>

#include <algorithm>

namespace bs2sim {

namespace {

constexpr size_t kMaxNameLength = 48;
constexpr size_t kMaxUserIdLength = 32;

const dt::TDateTime kMinStart = dt::Make(2001, 1, 1);
const dt::TDateTime kMaxExpiry = dt::Make(2037, 12, 31, 23, 59);

SimReply BadBody(const std::string &what) {
    return ErrorReply(400, "100", "Invalid request body: " + what);
}
SimReply BadUserValue(const std::string &what) {
    return ErrorReply(400, "204", what);
}
SimReply BadParam(const std::string &what) {
    return ErrorReply(400, "104", "Invalid parameter: " + what);
}

std::string_view NameOf(const json::Value &member) {
    return {member.GetString(), member.GetStringLength()};
}

// The same calendar day `years` later (28 February when the day does not exist), same time.
dt::TDateTime AddYears(dt::TDateTime t, int years) {
    auto days = date::floor<date::days>(t);
    auto tod = t - days;
    date::year_month_day ymd(days);
    date::year_month_day later = ymd + date::years(years);
    if (!later.ok())
        later = date::year_month_day(later.year() / later.month() / date::last);
    return std::chrono::time_point_cast<std::chrono::milliseconds>(date::sys_days(later)) + tod;
}

std::optional<std::string> SessionOf(const ApiCall &call) {
    for (const auto &h : *call.headers)
        if (strutil::EqualsIgnoreCaseAscii(h.first, "bs-session-id"))
            return h.second;
    return std::nullopt;
}

bool ParseFlag(const json::Value &v, bool &out) {
    if (v.IsBool()) {
        out = v.GetBool();
        return true;
    }
    if (!v.IsString())
        return false;
    std::string t = json::ValueText(v);
    if (strutil::EqualsIgnoreCaseAscii(t, "true") || strutil::EqualsIgnoreCaseAscii(t, "false")) {
        out = strutil::EqualsIgnoreCaseAscii(t, "true");
        return true;
    }
    return false;
}

bool IsText(const json::Value &v) {
    return v.IsString() || v.IsNumber();
}

std::optional<std::string> NameProblem(const std::string &name) {
    if (strutil::Utf8Length(name) > kMaxNameLength)
        return "name must be at most " + std::to_string(kMaxNameLength) + " characters";
    if (name.find('\'') != std::string::npos)
        return "name must not contain a single quote";
    return std::nullopt;
}

// Numeric ids in numeric order, then the others in text order.
bool UserIdLess(const std::string &a, const std::string &b) {
    bool da = !a.empty() && std::all_of(a.begin(), a.end(), [](char c) { return c >= '0' && c <= '9'; });
    bool db = !b.empty() && std::all_of(b.begin(), b.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (da != db)
        return da;
    if (da && a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

struct ListQuery {
    int64_t limit = 0; // 0: all
    int64_t offset = 0;
    std::optional<int> groupId;
    std::string searchText;
    std::string orderField = "user_id";
    bool descending = false;
};

std::optional<std::string> ParseOrderBy(const std::string &text, ListQuery &q) {
    auto colon = text.find(':');
    std::string field = text.substr(0, colon);
    std::string dir = colon == std::string::npos ? "false" : text.substr(colon + 1);
    if (field != "user_id" && field != "name")
        return "order_by field must be user_id or name";
    if (!strutil::EqualsIgnoreCaseAscii(dir, "true") && !strutil::EqualsIgnoreCaseAscii(dir, "false"))
        return "order_by direction must be true or false";
    q.orderField = field;
    q.descending = strutil::EqualsIgnoreCaseAscii(dir, "true");
    return std::nullopt;
}

} // namespace

void Bs2Sim::Impl::AddUserRoutes() {
    routes.push_back({"POST", {"login"}, &Impl::Login, false});
    routes.push_back({"POST", {"logout"}, &Impl::Logout});
    routes.push_back({"GET", {"users"}, &Impl::ListUsers});
    routes.push_back({"POST", {"users"}, &Impl::CreateUser});
    routes.push_back({"DELETE", {"users"}, &Impl::DeleteUsers});
    // A server without the bulk route answers it as an unknown route.
    routes.push_back({"PUT", {"users", "bulk"}, &Impl::BulkUpdateUsers});
    routes.push_back({"GET", {"users", "*"}, &Impl::GetUser});
    routes.push_back({"PUT", {"users", "*"}, &Impl::UpdateUser});
    routes.push_back({"POST", {"v2", "users", "search"}, &Impl::SearchUsers});
    routes.push_back({"GET", {"user_groups"}, &Impl::ListGroups});
    routes.push_back({"POST", {"user_groups"}, &Impl::CreateGroup});
    routes.push_back({"POST", {"v2", "user_groups", "search"}, &Impl::SearchGroups});
}

// ---------------------------------------------------------------------------------------------
// Reply shapes

void Bs2Sim::Impl::WriteUser(Out &out, const SimUser &u, bool full) const {
    auto &w = out.w;
    w.StartObject();
    out.Str("user_id", u.userId);
    out.Str("name", u.name);
    out.Bool("photo_exists", !u.photo.empty());
    out.Bool("pin_exists", false);
    out.Bool("password_exists", false);
    out.Int("last_modified", u.lastModified);
    out.Date("start_datetime", u.start);
    out.Date("expiry_datetime", u.expiry);
    out.Key("user_group_id");
    w.StartObject();
    out.Int("id", u.groupId);
    out.Str("name", GroupName(u.groupId));
    w.EndObject();
    out.Bool("disabled", u.disabled);
    auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    out.Bool("expired", u.expiry < now);
    out.Int("fingerprint_template_count", 0);
    out.Int("face_count", 0);
    out.Int("card_count", static_cast<int64_t>(u.cards.size()));
    out.Str("email", u.email);
    out.Str("phone", u.phone);
    if (full) {
        out.Key("cards");
        w.StartArray();
        for (const auto &c : u.cards) {
            // A card of the card list shows its number; an id without a card record, itself.
            auto n = strutil::TryParseInt64(c);
            auto rec = n ? catalog.cards.find(*n) : catalog.cards.end();
            const SimCard *card = rec == catalog.cards.end() ? nullptr : &rec->second;
            w.StartObject();
            out.Str("id", c);
            out.Str("card_id", card ? card->cardId : c);
            out.Str("display_card_id", card ? card->displayCardId : c);
            out.Int("status", card ? card->status : 0);
            out.Bool("is_blocked", card && card->blocked);
            out.Bool("is_assigned", true);
            out.Bool("mobile_card", card && card->mobile);
            w.EndObject();
        }
        w.EndArray();
        if (!u.photo.empty())
            out.Str("photo", u.photo);
    }
    w.EndObject();
}

void Bs2Sim::Impl::WriteGroup(Out &out, const SimGroup &g) const {
    auto &w = out.w;
    w.StartObject();
    out.Int("id", g.id);
    out.Str("name", g.name);
    out.Int("depth", GroupDepth(g.id));
    out.Bool("inherited", false);
    if (g.parentId != 0) {
        out.Key("parent_id");
        w.StartObject();
        out.Int("id", g.parentId);
        out.Str("name", GroupName(g.parentId));
        w.EndObject();
    }
    w.EndObject();
}

// ---------------------------------------------------------------------------------------------
// Session

SimReply Bs2Sim::Impl::Login(const ApiCall &call) {
    auto doc = json::Parse(*call.body);
    const json::Value *user = doc ? json::FindFirst(*doc, "User") : nullptr;
    if (!user || !user->IsObject())
        return BadBody("a User object is required");
    const json::Value *id = json::FindFirst(*user, "login_id");
    const json::Value *pw = json::FindFirst(*user, "password");
    if (!id || !pw || !id->IsString() || !pw->IsString() || json::ValueText(*id) != config.loginId ||
        json::ValueText(*pw) != config.password)
        return ErrorReply(400, "101", "Login failed: invalid login id or password");

    std::string session = NewSessionId();
    sessions.insert(session);
    Out out(false);
    auto &w = out.w;
    w.StartObject();
    out.Key("User");
    w.StartObject();
    out.Str("user_id", "1");
    out.Str("name", "Administrator");
    out.Str("login_id", config.loginId);
    out.Key("user_group_id");
    w.StartObject();
    out.Str("id", "1");
    out.Str("name", GroupName(1));
    w.EndObject();
    out.Str("disabled", "false");
    out.Key("permission");
    w.StartObject();
    out.Str("id", "1");
    out.Str("name", "Administrator");
    w.EndObject();
    out.Str("user_id", "1"); // a real server repeats keys inside this object
    w.EndObject();
    out.Response("0", "Success");
    w.EndObject();
    SimReply r = JsonReply(200, out.Text());
    r.headers.push_back({"bs-session-id", session});
    return r;
}

SimReply Bs2Sim::Impl::Logout(const ApiCall &call) {
    if (auto s = SessionOf(call)) {
        sessions.erase(*s);
        StopChannels(*s);
    }
    return SuccessReply();
}

// ---------------------------------------------------------------------------------------------
// Users

namespace {

// Copies the members of a user object into `u`; an error reply when a value is refused.
std::optional<SimReply> ApplyUserMembers(const json::Value &obj, SimUser &u, bool creating,
                                         const std::map<int, SimGroup> &groups) {
    bool sawId = false;
    for (auto m = obj.MemberBegin(); m != obj.MemberEnd(); ++m) {
        std::string_view key = NameOf(m->name);
        const json::Value &v = m->value;
        if (v.IsNull())
            continue;
        if (key == "user_id") {
            if (!IsText(v))
                return BadUserValue("user_id must be a text");
            if (creating) {
                u.userId = json::ValueText(v);
                sawId = true;
            }
        } else if (key == "name") {
            if (!IsText(v))
                return BadUserValue("name must be a text");
            std::string name = json::ValueText(v);
            if (auto p = NameProblem(name))
                return BadUserValue(*p);
            u.name = name;
        } else if (key == "email" || key == "phone") {
            if (!IsText(v))
                return BadUserValue(std::string(key) + " must be a text");
            (key == "email" ? u.email : u.phone) = json::ValueText(v);
        } else if (key == "user_group_id") {
            const json::Value *gid = v.IsObject() ? json::FindFirst(v, "id") : nullptr;
            auto n = gid && IsText(*gid) ? strutil::TryParseInt32(json::ValueText(*gid)) : std::nullopt;
            if (!n)
                return BadUserValue("user_group_id must be an object with a numeric id");
            if (!groups.count(*n))
                return ErrorReply(400, "203", "User group not found: " + std::to_string(*n));
            u.groupId = *n;
        } else if (key == "disabled") {
            if (!ParseFlag(v, u.disabled))
                return BadUserValue("disabled must be true or false");
        } else if (key == "start_datetime" || key == "expiry_datetime") {
            auto t = v.IsString() ? dt::TryParseIso8601(json::ValueText(v)) : std::nullopt;
            if (!t)
                return BadUserValue(std::string(key) + " is not a valid date and time");
            (key == "start_datetime" ? u.start : u.expiry) = *t;
        } else if (key == "cards") {
            if (!v.IsArray())
                return BadUserValue("cards must be an array");
            std::vector<std::string> cards;
            for (const auto &c : v.GetArray()) {
                const json::Value *cid = c.IsObject() ? json::FindFirst(c, "id") : nullptr;
                if (!cid || !IsText(*cid))
                    return BadUserValue("every card needs an id");
                cards.push_back(json::ValueText(*cid));
            }
            u.cards = std::move(cards);
        } else if (key == "photo") {
            if (!v.IsString())
                return BadUserValue("photo must be a text");
            u.photo = json::ValueText(v);
        }
    }
    if (creating) {
        if (!sawId || u.userId.empty())
            return BadUserValue("user_id is required");
        if (strutil::Utf8Length(u.userId) > kMaxUserIdLength)
            return BadUserValue("user_id must be at most " + std::to_string(kMaxUserIdLength) +
                                " characters");
    }
    if (u.start < kMinStart || u.start > kMaxExpiry)
        return BadUserValue("start_datetime must be between 2001-01-01 00:00 and 2037-12-31 23:59");
    if (u.expiry > kMaxExpiry || u.expiry < kMinStart)
        return BadUserValue("expiry_datetime must be between 2001-01-01 00:00 and 2037-12-31 23:59");
    if (u.expiry < u.start)
        return BadUserValue("expiry_datetime must not be before start_datetime");
    if (u.expiry > AddYears(u.start, 30))
        return BadUserValue("expiry_datetime must be at most 30 years after start_datetime");
    return std::nullopt;
}

} // namespace

SimReply Bs2Sim::Impl::GetUser(const ApiCall &call) {
    auto it = users.find(call.segments[1]);
    if (it == users.end())
        return ErrorReply(400, "201", "User not found");
    Out out(false);
    out.w.StartObject();
    out.Key("User");
    WriteUser(out, it->second, true);
    out.Response("0", "Success");
    out.w.EndObject();
    return JsonReply(200, out.Text());
}

SimReply Bs2Sim::Impl::CreateUser(const ApiCall &call) {
    auto doc = json::Parse(*call.body);
    const json::Value *obj = doc ? json::FindFirst(*doc, "User") : nullptr;
    if (!obj || !obj->IsObject())
        return BadBody("a User object is required");
    SimUser u;
    if (auto err = ApplyUserMembers(*obj, u, true, groups))
        return *err;
    if (users.count(u.userId))
        return ErrorReply(400, "202", "User id already exists: " + u.userId);
    u.lastModified = ++modCounter;
    users[u.userId] = std::move(u);
    return SuccessReply();
}

SimReply Bs2Sim::Impl::UpdateUser(const ApiCall &call) {
    auto it = users.find(call.segments[1]);
    if (it == users.end())
        return ErrorReply(400, "201", "User not found");
    auto doc = json::Parse(*call.body);
    const json::Value *obj = doc ? json::FindFirst(*doc, "User") : nullptr;
    if (!obj || !obj->IsObject())
        return BadBody("a User object is required");
    SimUser u = it->second;
    if (auto err = ApplyUserMembers(*obj, u, false, groups))
        return *err;
    u.lastModified = ++modCounter;
    it->second = std::move(u);
    return SuccessReply();
}

SimReply Bs2Sim::Impl::BulkUpdateUsers(const ApiCall &call) {
    constexpr size_t kMaxRows = 100;
    if (!config.bulkUsers)
        return ErrorReply(400, "103", "Request is not supported");
    auto doc = json::Parse(*call.body);
    const json::Value *rows = doc ? json::FindPath(*doc, "UserCollection.rows") : nullptr;
    if (!rows || !rows->IsArray())
        return BadBody("UserCollection.rows is required");
    if (rows->Size() > kMaxRows)
        return ErrorReply(400, "700", "Failed to parse JSON: more than 100 rows");
    struct RowResult {
        std::string userId;
        std::string code;
    };
    std::vector<RowResult> results;
    size_t done = 0;
    for (const auto &row : rows->GetArray()) {
        const json::Value *id = row.IsObject() ? json::FindFirst(row, "user_id") : nullptr;
        RowResult r{id && IsText(*id) ? json::ValueText(*id) : std::string(), "0"};
        auto it = users.find(r.userId);
        if (it == users.end()) {
            r.code = "201";
        } else {
            SimUser u = it->second;
            if (auto err = ApplyUserMembers(row, u, false, groups)) {
                auto reply = json::Parse(err->body);
                const json::Value *code = reply ? json::FindPath(*reply, "Response.code") : nullptr;
                r.code = code ? json::ValueText(*code) : "204";
            } else {
                u.lastModified = ++modCounter;
                it->second = std::move(u);
                ++done;
            }
        }
        results.push_back(std::move(r));
    }
    const bool none = done == 0 && !results.empty();
    Out out(false);
    auto &w = out.w;
    w.StartObject();
    out.Key("UserCollection");
    w.StartObject();
    out.Key("rows");
    w.StartArray();
    for (const auto &r : results) {
        w.StartObject();
        out.Str("user_id", r.userId);
        out.Str("ret_code", r.code);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    if (done == results.size())
        out.Response("0", "Success");
    else if (none)
        out.Response("8", "All requests failed");
    else
        out.Response("1", "Request is successful, but partially");
    w.EndObject();
    return JsonReply(none ? config.bulkAllFailedStatus : 200, out.Text());
}

SimReply Bs2Sim::Impl::DeleteUsers(const ApiCall &call) {
    auto raw = call.RawParam("id");
    if (!raw || raw->empty())
        return BadParam("id is required");
    // "+" separates ids; an encoded "%2B" is a plus sign inside one.
    std::vector<std::string> ids;
    for (const auto &piece : strutil::Split(*raw, '+'))
        ids.push_back(PercentDecode(piece, false));
    for (const auto &id : ids)
        if (!users.count(id))
            return ErrorReply(400, "201", "User not found: " + id);
    for (const auto &id : ids)
        users.erase(id);
    ++modCounter;
    return SuccessReply();
}

namespace {

template <class Users, class Groups>
std::vector<const SimUser *> Select(const Users &users, const ListQuery &q, const Groups &inTree) {
    std::vector<const SimUser *> out;
    std::string needle = strutil::ToLowerAscii(q.searchText);
    for (const auto &[id, u] : users) {
        if (q.groupId && !inTree(u.groupId, *q.groupId))
            continue;
        if (!needle.empty() && strutil::ToLowerAscii(u.userId).find(needle) == std::string::npos &&
            strutil::ToLowerAscii(u.name).find(needle) == std::string::npos)
            continue;
        out.push_back(&u);
    }
    std::stable_sort(out.begin(), out.end(), [&](const SimUser *a, const SimUser *b) {
        bool less = q.orderField == "name"
                        ? (a->name != b->name ? a->name < b->name : UserIdLess(a->userId, b->userId))
                        : UserIdLess(a->userId, b->userId);
        bool greater = q.orderField == "name"
                           ? (a->name != b->name ? b->name < a->name : UserIdLess(b->userId, a->userId))
                           : UserIdLess(b->userId, a->userId);
        return q.descending ? greater : less;
    });
    return out;
}

} // namespace

SimReply Bs2Sim::Impl::ListUsers(const ApiCall &call) {
    if (config.refuseUserList)
        return ErrorReply(400, "103", "Request is not supported");
    ListQuery q;
    for (const auto &[k, v] : call.params) {
        if (k == "limit" || k == "offset") {
            auto n = strutil::TryParseInt64(v);
            if (!n || *n < 0)
                return BadParam(k + " must be a non-negative integer");
            (k == "limit" ? q.limit : q.offset) = *n;
        } else if (k == "group_id") {
            auto n = strutil::TryParseInt32(v);
            if (!n)
                return BadParam("group_id must be an integer");
            q.groupId = *n;
        } else if (k == "search_text") {
            q.searchText = v;
        } else if (k == "order_by") {
            if (auto p = ParseOrderBy(v, q))
                return BadParam(*p);
        }
    }
    if (q.groupId && !groups.count(*q.groupId))
        return ErrorReply(400, "203", "User group not found: " + std::to_string(*q.groupId));

    auto selected = Select(users, q, [this](int g, int a) { return IsInGroupTree(g, a); });
    size_t total = selected.size();
    size_t first = std::min<size_t>(static_cast<size_t>(q.offset), total);
    size_t last = q.limit == 0 ? total : std::min<size_t>(total, first + static_cast<size_t>(q.limit));

    Out out(false);
    auto &w = out.w;
    w.StartObject();
    out.Key("UserCollection");
    w.StartObject();
    if (first < last || config.emptyRows == EmptyRows::Array) {
        out.Key("rows");
        w.StartArray();
        for (size_t i = first; i < last; ++i)
            WriteUser(out, *selected[i], false);
        w.EndArray();
    } else if (config.emptyRows == EmptyRows::String) {
        out.Str("rows", "");
    }
    out.Int("total", static_cast<int64_t>(total));
    w.EndObject();
    out.Response("0", "Success");
    w.EndObject();
    return JsonReply(200, out.Text());
}

SimReply Bs2Sim::Impl::SearchUsers(const ApiCall &call) {
    auto doc = json::Parse(*call.body);
    if (!doc || !doc->IsObject())
        return BadBody("a JSON object is required");
    ListQuery q;
    for (auto m = doc->MemberBegin(); m != doc->MemberEnd(); ++m) {
        std::string_view key = NameOf(m->name);
        const json::Value &v = m->value;
        if (v.IsNull())
            continue;
        std::string text = IsText(v) ? json::ValueText(v) : std::string();
        if (key == "limit" || key == "offset") {
            auto n = strutil::TryParseInt64(text);
            if (!n || *n < 0)
                return BadParam(std::string(key) + " must be a non-negative integer");
            (key == "limit" ? q.limit : q.offset) = *n;
        } else if (key == "user_group_id") {
            auto n = strutil::TryParseInt32(text);
            if (!n)
                return BadParam("user_group_id must be an integer");
            if (!groups.count(*n))
                return ErrorReply(400, "203", "User group not found: " + text);
            q.groupId = *n;
        } else if (key == "search_text") {
            q.searchText = text;
        } else if (key == "order_by") {
            if (auto p = ParseOrderBy(text, q))
                return BadParam(*p);
        }
    }
    auto selected = Select(users, q, [this](int g, int a) { return IsInGroupTree(g, a); });
    size_t total = selected.size();
    size_t first = std::min<size_t>(static_cast<size_t>(q.offset), total);
    size_t last = q.limit == 0 ? total : std::min<size_t>(total, first + static_cast<size_t>(q.limit));

    Out out(true);
    auto &w = out.w;
    w.StartObject();
    out.Response("0", "Success");
    out.Key("UserCollection");
    w.StartObject();
    out.Int("total", static_cast<int64_t>(total));
    out.Key("rows");
    w.StartArray();
    for (size_t i = first; i < last; ++i)
        WriteUser(out, *selected[i], false);
    w.EndArray();
    w.EndObject();
    out.Key("httpResponseStatus");
    w.Int(200);
    w.EndObject();
    return JsonReply(200, out.Text());
}

// ---------------------------------------------------------------------------------------------
// User groups

SimReply Bs2Sim::Impl::ListGroups(const ApiCall &) {
    Out out(false);
    auto &w = out.w;
    w.StartObject();
    out.Key("UserGroupCollection");
    w.StartObject();
    out.Key("rows");
    w.StartArray();
    for (const auto &[id, g] : groups)
        WriteGroup(out, g);
    w.EndArray();
    out.Int("total", static_cast<int64_t>(groups.size()));
    w.EndObject();
    out.Response("0", "Success");
    w.EndObject();
    return JsonReply(200, out.Text());
}

SimReply Bs2Sim::Impl::SearchGroups(const ApiCall &call) {
    auto doc = json::Parse(*call.body);
    if (!doc || !doc->IsObject())
        return BadBody("a JSON object is required");
    Out out(true);
    auto &w = out.w;
    w.StartObject();
    out.Response("0", "Success");
    out.Key("UserGroupCollection");
    w.StartObject();
    out.Int("total", static_cast<int64_t>(groups.size()));
    out.Key("rows");
    w.StartArray();
    for (const auto &[id, g] : groups)
        WriteGroup(out, g);
    w.EndArray();
    w.EndObject();
    out.Key("httpResponseStatus");
    w.Int(200);
    w.EndObject();
    return JsonReply(200, out.Text());
}

SimReply Bs2Sim::Impl::CreateGroup(const ApiCall &call) {
    auto doc = json::Parse(*call.body);
    const json::Value *obj = doc ? json::FindFirst(*doc, "UserGroup") : nullptr;
    if (!obj || !obj->IsObject())
        return BadBody("a UserGroup object is required");
    const json::Value *nameV = json::FindFirst(*obj, "name");
    if (!nameV || !IsText(*nameV) || json::ValueText(*nameV).empty())
        return ErrorReply(400, "206", "name is required");
    std::string name = json::ValueText(*nameV);
    if (strutil::Utf8Length(name) > kMaxNameLength)
        return ErrorReply(400, "206",
                          "name must be at most " + std::to_string(kMaxNameLength) + " characters");
    const json::Value *pid = json::FindPath(*obj, "parent_id.id");
    auto parent = pid && IsText(*pid) ? strutil::TryParseInt32(json::ValueText(*pid)) : std::nullopt;
    if (!parent)
        return ErrorReply(400, "206", "parent_id must be an object with a numeric id");
    if (!groups.count(*parent))
        return ErrorReply(400, "203", "Parent user group not found: " + std::to_string(*parent));
    for (const auto &[id, g] : groups)
        if (g.parentId == *parent && g.name == name)
            return ErrorReply(400, "205", "User group name already used: " + name);

    int id = nextGroupId++;
    groups[id] = SimGroup{id, name, *parent};
    Out out(false);
    auto &w = out.w;
    w.StartObject();
    out.Key("UserGroup");
    w.StartObject();
    out.Int("id", id);
    out.Str("name", name);
    w.EndObject();
    out.Response("0", "Success");
    w.EndObject();
    return JsonReply(200, out.Text());
}

} // namespace bs2sim
