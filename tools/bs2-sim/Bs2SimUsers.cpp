// Login, logout, users and user groups of the simulator.
#include "tools/bs2-sim/Bs2SimImpl.h"

#include "Generics/StrUtils.h"

#include <date/date.h>

#include <algorithm>

namespace bs2sim {

namespace {

// Answers the login, user and user group requests from maps held in memory. A handler typically
// parses the body, checks it, changes the maps and builds its reply in a callback given to Answer.
// Changes to a user are made on a copy by ChangeUser and stored only when it reports no error.
// Creating, changing or deleting users raises modCounter, which gives users their lastModified and
// tells Selected that its cached order, a list of pointers into the user map, is out of date. New
// code that changes users has to raise it too.
constexpr size_t kMaxNameLength = 48;
constexpr size_t kMaxUserIdLength = 32;

// These two limits hold for the start and for the expiry alike. The upper one has zero seconds, so
// 2037-12-31 23:59:30 is already refused.
const dt::TDateTime kMinStart = dt::Make(2001, 1, 1);
const dt::TDateTime kMaxExpiry = dt::Make(2037, 12, 31, 23, 59);

// The refusal in BulkUpdateUsers spells the number 100 out in its text, so change both together.
constexpr size_t kMaxBulkRows = 100;
constexpr int kMaxGroupDepth = 7; // eight levels, the top group's included

SimReply BadUserValue(const std::string &what) {
    return InvalidParameter(what);
}
SimReply BadParam(const std::string &what) {
    return InvalidParameter(what);
}

// A view into the parsed document, valid only as long as the document is.
std::string_view NameOf(const json::Value &member) {
    return {member.GetString(), member.GetStringLength()};
}

// The same calendar day `years` later (28 February when the day does not exist), same time.
dt::TDateTime AddYears(dt::TDateTime t, int years) {
    // Splits the time into calendar day and time of day. floor, unlike a cast, rounds down before
    // 1970 as well, so the time of day is never negative.
    auto days = date::floor<date::days>(t);
    auto tod = t - days;
    date::year_month_day ymd(days);
    date::year_month_day later = ymd + date::years(years);
    // Adding years keeps month and day: 2004-02-29 plus 30 years gives 2034-02-29, which does not
    // exist, and becomes 2034-02-28.
    if (!later.ok())
        later = date::year_month_day(later.year() / later.month() / date::last);
    return std::chrono::time_point_cast<std::chrono::milliseconds>(date::sys_days(later)) + tod;
}

// Takes a JSON boolean or the words true and false in any letter case. Anything else, the numbers
// 0 and 1 included, returns false and leaves `out` untouched.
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

// Numbers count as text, so a client may send an id as 5 or as "5"; callers read both through
// json::ValueText.
bool IsText(const json::Value &v) {
    return v.IsString() || v.IsNumber();
}

// Returns the complaint, or nothing when the name is accepted. The length is counted in
// characters, not bytes, and an empty name passes. Group names do not come through here:
// CreateGroup has its own checks.
std::optional<std::string> NameProblem(const std::string &name) {
    if (strutil::Utf8Length(name) > kMaxNameLength)
        return "name must be at most " + std::to_string(kMaxNameLength) + " characters";
    if (name.find('\'') != std::string::npos)
        return "name must not contain a single quote";
    return std::nullopt;
}

// Numeric ids in numeric order, then the others in text order.
bool UserIdLess(const std::string &a, const std::string &b) {
    // Digit strings are compared by length first and then as text, so "9" comes before "10"
    // without a conversion that a long id could overflow. An empty id counts as not numeric.
    bool da = !a.empty() && std::all_of(a.begin(), a.end(), [](char c) { return c >= '0' && c <= '9'; });
    bool db = !b.empty() && std::all_of(b.begin(), b.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (da != db)
        return da;
    if (da && a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

// What ListUsers and SearchUsers read from their different request forms, so that Selected and
// Page can serve both. limit and offset must not be negative, because Page casts them to size_t;
// both callers check this.
struct ListQuery {
    int64_t limit = 0; // 0: all
    int64_t offset = 0;
    std::optional<int> groupId;
    std::string searchText;
    std::string orderField = "user_id";
    bool descending = false;
};

// Reads "field" or "field:flag", where the flag says descending: "name:true" sorts names backwards
// and "name" alone forwards. The query is written only after both parts have passed, so a refused
// text leaves it as it was.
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
    routes.push_back({"PUT", {"users"}, &Impl::BatchUpdateUsers});
    // Before users/<id>, which would take these paths otherwise.
    routes.push_back({"GET", {"users", "next_user_id"}, &Impl::NextUserId});
    routes.push_back({"PUT", {"users", "bulk"}, &Impl::BulkUpdateUsers});
    // The "*" segment is the user id, which GetUser and UpdateUser read as call.segments[1].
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
    // Writes the legacy form of a user. The lists and the string-typed search pass full = false,
    // which leaves out the cards and the photo; card_count and photo_exists still tell that they
    // are there. Members the simulator does not model, such as the fingerprint count, are
    // constants.
    auto &w = out.w;
    auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    w.StartObject();
    out.Str("user_id", u.userId);
    out.Str("name", u.name);
    out.Int("gender", 0);
    out.Bool("photo_exists", !u.photo.empty());
    out.Bool("pin_exists", false);
    out.Bool("password_exists", false);
    out.Int("updated_count", u.updatedCount);
    out.Int("last_modified", u.lastModified);
    out.Int("idx_last_modified", u.lastModified);
    out.Date("start_datetime", u.start);
    out.Date("expiry_datetime", u.expiry);
    out.Int("security_level", 0);
    out.Int("display_duration", 0);
    out.Int("display_count", 0);
    out.Bool("inherited", false);
    out.IdName("user_group_id", u.groupId, GroupName(u.groupId));
    out.Bool("disabled", u.disabled);
    // Worked out against the clock at the moment of the reply and not stored, so a user expires
    // without any change to the record.
    out.Bool("expired", u.expiry < now);
    out.Int("fingerprint_template_count", 0);
    out.Int("face_count", 0);
    out.Int("card_count", static_cast<int64_t>(u.cards.size()));
    // The legacy tier leaves unset members out.
    if (!u.email.empty())
        out.Str("email", u.email);
    if (!u.phone.empty())
        out.Str("phone", u.phone);
    if (full) {
        if (!u.cards.empty()) {
            out.Key("cards");
            w.StartArray();
            for (const auto &c : u.cards) {
                // A card of the card list shows its number; an id without a card record, itself.
                auto n = strutil::TryParseInt64(c);
                auto rec = n ? catalog.cards.find(*n) : catalog.cards.end();
                // Null when the id is not a number or the catalog has no such card. The lines
                // below then fall back to the id itself, status 0 and type 0, so an unknown card
                // still gives a complete row.
                const SimCard *card = rec == catalog.cards.end() ? nullptr : &rec->second;
                w.StartObject();
                out.Str("id", c);
                out.Str("card_id", card ? card->cardId : c);
                out.Str("display_card_id", card ? card->displayCardId : c);
                out.Int("status", card ? card->status : 0);
                out.Bool("is_blocked", card && card->blocked);
                out.Bool("is_assigned", true);
                out.Bool("mobile_card", card && card->mobile);
                out.Key("card_type");
                w.StartObject();
                out.Int("id", card ? card->cardTypeId : 0);
                out.Str("name", CardTypeName(card ? card->cardTypeId : 0));
                out.Int("type", card ? card->cardTypeType : 1);
                w.EndObject();
                w.EndObject();
            }
            w.EndArray();
        }
        if (!u.photo.empty())
            out.Str("photo", u.photo);
    }
    w.EndObject();
}

// The typed row of the v2 search. Unlike WriteUser it sends email and phone even when they are
// empty, and it carries no card details.
void Bs2Sim::Impl::WriteV2User(Out &out, const SimUser &u) const {
    auto &w = out.w;
    w.StartObject();
    out.Str("user_id", u.userId);
    out.Str("name", u.name);
    out.Str("email", u.email);
    out.Str("department", "");
    out.Str("user_title", "");
    out.Str("phone", u.phone);
    out.IdName("user_group_id", u.groupId, GroupName(u.groupId));
    out.Int("fingerprint_template_count", 0);
    out.Int("face_count", 0);
    out.Int("card_count", static_cast<int64_t>(u.cards.size()));
    out.Date("start_datetime", u.start);
    out.Date("expiry_datetime", u.expiry);
    out.Int("last_modified", u.lastModified);
    out.Int("updated_count", u.updatedCount);
    out.Bool("disabled", u.disabled);
    out.Bool("have_pin", false);
    out.Bool("have_lock_override", false);
    out.Key("access_groups");
    w.StartArray();
    w.EndArray();
    out.Key("user_custom_fields");
    w.StartArray();
    w.EndArray();
    w.EndObject();
}

namespace {

// Users in each group and the groups below it.
std::map<int, int64_t> TreeUserCounts(const std::map<int, SimGroup> &groups,
                                      const std::map<std::string, SimUser> &users) {
    // Climbs from a user's group to the top and adds one at each step: with group 7 below 5 below
    // 1, a user of 7 counts for 7, 5 and 1. A group without users in its tree gets no entry, so
    // callers read a missing one as 0.
    std::map<int, int64_t> counts;
    for (const auto &[id, u] : users) {
        // Bounded by the group count: a tree cannot loop, but a state read from a file is checked
        // only for known parents.
        size_t steps = 0;
        // Ends at a top group, at a parent that is not in the map, or when the step limit is used
        // up.
        for (auto g = groups.find(u.groupId); g != groups.end() && steps <= groups.size(); ++steps) {
            ++counts[g->first];
            if (g->second.parentId == 0)
                break;
            g = groups.find(g->second.parentId);
        }
    }
    return counts;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Session

SimReply Bs2Sim::Impl::Login(const ApiCall &call) {
    // Compares with the one account of the configuration; the user map plays no part in a login.
    auto doc = json::Parse(*call.body);
    if (!doc)
        return UnreadableBody(*call.body);
    const json::Value *user = json::FindFirst(*doc, "User");
    if (!user || !user->IsObject())
        return InvalidParameter("a User object is required");
    const json::Value *id = json::FindFirst(*user, "login_id");
    const json::Value *pw = json::FindFirst(*user, "password");
    // A missing member, a value that is not a string and a wrong id or password all end in the
    // same code "101".
    if (!id || !pw || !id->IsString() || !pw->IsString() || json::ValueText(*id) != config.loginId ||
        json::ValueText(*pw) != config.password) {
        SimReply refused = ErrorReply(400, "101", "Failed to login for invalid username or password");
        // Makes the listener end the connection after this reply, even if the client asked to keep
        // it.
        refused.close = true;
        return refused;
    }

    // Has to come before the insert below, or the new session would be cleared along with the old
    // ones.
    if (Sw().On("one-session")) {
        sessions.clear();
        sessionRequests.clear();
    }
    std::string session = NewSessionId();
    sessions.insert(session);
    const bool repeatKeys = Sw().On("login-duplicate-keys");
    // The account in the reply is a fixed administrator written out member by member, with numbers
    // and booleans as strings. It is not a record of the user map, so changes to user "1" do not
    // show here.
    SimReply r = Answer(Style::Legacy, [&](Out &out) {
        auto &w = out.w;
        out.Key("User");
        w.StartObject();
        out.Str("user_id", "1");
        out.Str("name", "Administrator");
        out.Str("gender", "0");
        out.Str("photo_exists", "false");
        out.Str("pin_exists", "false");
        out.Str("login_id", config.loginId);
        out.Str("password_exists", "true");
        out.Str("updated_count", "0");
        out.Str("last_modified", "0");
        out.Str("start_datetime", "2001-01-01T00:00:00.00Z");
        out.Str("expiry_datetime", "2030-12-31T23:59:00.00Z");
        out.Str("security_level", "0");
        out.Str("display_duration", "0");
        out.Str("display_count", "0");
        out.Key("permission");
        w.StartObject();
        out.Str("id", "1");
        out.Str("name", "Administrator");
        out.Str("description", "");
        if (repeatKeys) {
            // As a server's guide shows them: the same key more than once in one object.
            out.Key("user");
            w.StartObject();
            // A parser that keeps the first of two equal keys reads "1" here, one that keeps the
            // last reads "1002".
            out.Str("id", "1");
            out.Str("id", "1002");
            w.EndObject();
        }
        out.Key("filter");
        w.StartObject();
        for (const char *kind : {"UserGroup", "DeviceGroup", "DoorGroup"}) {
            out.Key(kind);
            w.StartArray();
            // An array element has no key, so the string is written directly instead of through
            // out.Str.
            json::WriteString(w, "1");
            w.EndArray();
        }
        w.EndObject();
        out.Key("module");
        w.StartObject();
        for (const char *module : {"User", "Door", "Monitoring"}) {
            out.Key(module);
            w.StartObject();
            out.Str("read", "true");
            out.Str("write", "true");
            w.EndObject();
        }
        w.EndObject();
        w.EndObject();
        out.Str("inherited", "false");
        out.Key("user_group_id");
        w.StartObject();
        out.Str("id", "1");
        out.Str("name", GroupName(1));
        w.EndObject();
        out.Str("disabled", "false");
        out.Str("expired", "false");
        out.Key("user_custom_fields");
        w.StartArray();
        w.EndArray();
        out.Str("need_to_update_pw", "false");
        w.EndObject();
        out.Key("version");
        w.StartObject();
        out.Str("dbBiostarVersion", "2.9.6.12");
        out.Str("biostarVersion", "2.9.6.12");
        out.Str("isMatchVersion", "true");
        out.Str("notiPopupOpen", "false");
        w.EndObject();
    });
    // The client gets its session id in this header; the body does not contain it.
    r.headers.push_back({"bs-session-id", session});
    return r;
}

SimReply Bs2Sim::Impl::Logout(const ApiCall &call) {
    // Forgets the session, its request count and its channels. Without a session id, or with one
    // already gone, the reply is still a success.
    if (std::string s = SessionOf(*call.headers); !s.empty()) {
        sessions.erase(s);
        sessionRequests.erase(s);
        StopChannels(s);
    }
    return SuccessReply();
}

// ---------------------------------------------------------------------------------------------
// Users

namespace {

// Copies the members of a user object into `u`; an error reply when a value is refused.
std::optional<SimReply> ApplyUserMembers(const json::Value &obj, SimUser &u, bool creating,
                                         const std::map<int, SimGroup> &groups) {
    // Members are written into `u` while the object is read, so after an error `u` may be half
    // changed. Callers therefore pass a copy or a new user and drop it on error. The flags record
    // which required members a new user came with.
    bool sawId = false;
    bool sawStart = false;
    bool sawExpiry = false;
    for (auto m = obj.MemberBegin(); m != obj.MemberEnd(); ++m) {
        std::string_view key = NameOf(m->name);
        const json::Value &v = m->value;
        // A null counts as not sent: an update keeps the old value, and a new user with a null
        // start_datetime is refused for lacking it. Unknown keys are passed over as well.
        if (v.IsNull())
            continue;
        if (key == "user_id") {
            if (!IsText(v))
                return BadUserValue("user_id must be a text");
            // A new user takes its id from here. An update may repeat the id but not change it,
            // since the id is also the key in the user map.
            if (creating) {
                u.userId = json::ValueText(v);
                sawId = true;
            } else if (json::ValueText(v) != u.userId) {
                return BadUserValue("user_id must be the id of the path");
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
            // The group comes as an object such as {"id":"5"}, with the id as text or number. It
            // must exist already; otherwise the code is "203" rather than that of a bad value.
            const json::Value *gid = v.IsObject() ? json::FindFirst(v, "id") : nullptr;
            auto n = gid && IsText(*gid) ? strutil::TryParseInt32(json::ValueText(*gid)) : std::nullopt;
            if (!n)
                return BadUserValue("user_group_id must be an object with a numeric id");
            if (!groups.contains(*n))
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
            (key == "start_datetime" ? sawStart : sawExpiry) = true;
        } else if (key == "cards") {
            if (!v.IsArray())
                return BadUserValue("cards must be an array");
            // Collected aside and moved in once the whole array has passed. The new list replaces
            // the old one, so an empty array takes all cards from the user.
            std::vector<std::string> cards;
            for (const auto &c : v.GetArray()) {
                const json::Value *cid = c.IsObject() ? json::FindFirst(c, "id") : nullptr;
                if (!cid || !IsText(*cid))
                    return BadUserValue("every card needs an id");
                cards.push_back(json::ValueText(*cid));
            }
            u.cards = std::move(cards);
        } else if (key == "photo") {
            // An empty text is allowed and removes the photo, after which photo_exists is false.
            if (!v.IsString())
                return BadUserValue("photo must be a text");
            u.photo = json::ValueText(v);
        }
    }
    // Checked after the loop because the members may come in any order.
    if (creating) {
        if (!sawId || u.userId.empty())
            return BadUserValue("user_id is required");
        if (!sawStart || !sawExpiry)
            return BadUserValue("start_datetime and expiry_datetime are required");
        if (strutil::Utf8Length(u.userId) > kMaxUserIdLength)
            return BadUserValue("user_id must be at most " + std::to_string(kMaxUserIdLength) +
                                " characters");
    }
    // The dates are checked as they stand after the change, so an update that sends only a new
    // expiry is measured against the stored start. Checking inside the loop would make the result
    // depend on the order of the members.
    if (u.start < kMinStart || u.start > kMaxExpiry)
        return BadUserValue("start_datetime must be between 2001-01-01 00:00 and 2037-12-31 23:59");
    if (u.expiry > kMaxExpiry || u.expiry < kMinStart)
        return BadUserValue("expiry_datetime must be between 2001-01-01 00:00 and 2037-12-31 23:59");
    // Equal dates are accepted.
    if (u.expiry < u.start)
        return BadUserValue("expiry_datetime must not be before start_datetime");
    // For a start of 2001-01-01 00:00 the last accepted expiry is 2031-01-01 00:00. For a start in
    // 2010 the sum lies in 2040, so the fixed limit of 2037 decides.
    if (u.expiry > AddYears(u.start, 30))
        return BadUserValue("expiry_datetime must be at most 30 years after start_datetime");
    return std::nullopt;
}

// The code of an error reply.
std::string CodeOf(const SimReply &r) {
    // An error reply holds its code only inside the body text, so the body is parsed again.
    // BulkUpdateUsers uses this to turn the refusal of one row into that row's ret_code. A body
    // without a code gives an empty string.
    auto doc = json::Parse(r.body);
    const json::Value *c = doc ? json::FindPath(*doc, "Response.code") : nullptr;
    return c ? json::ValueText(*c) : std::string();
}

} // namespace

std::optional<SimReply> Bs2Sim::Impl::ChangeUser(const json::Value &obj, SimUser &u, bool creating) const {
    // Changes only `u`: storing it, raising modCounter and counting the update are left to the
    // caller.
    return ApplyUserMembers(obj, u, creating, groups);
}

SimReply Bs2Sim::Impl::GetUser(const ApiCall &call) {
    auto it = users.find(call.segments[1]);
    if (it == users.end())
        return UserNotFound("");
    return Answer(Style::Legacy, [&](Out &out) {
        out.Key("User");
        WriteUser(out, it->second, true);
    });
}

SimReply Bs2Sim::Impl::NextUserId(const ApiCall &) {
    // One more than the highest numeric id: "1", "7" and "abc" give 8, and gaps are not filled.
    // The map is in text order, where "10" comes before "9", so the last entry need not be the
    // highest and the loop looks at all of them. Without numeric ids the answer is 1.
    int64_t next = 1;
    for (const auto &[id, u] : users)
        if (auto n = strutil::TryParseInt64(id); n && *n >= next)
            next = *n + 1;
    // Documented with a "Response" of the code alone.
    Out out(false);
    out.w.StartObject();
    out.Key("User");
    out.w.StartObject();
    out.Str("user_id", std::to_string(next));
    out.w.EndObject();
    out.Key("Response");
    out.w.StartObject();
    out.Str("code", "0");
    out.w.EndObject();
    out.w.EndObject();
    return JsonReply(200, out.Text());
}

SimReply Bs2Sim::Impl::CreateUser(const ApiCall &call) {
    auto doc = json::Parse(*call.body);
    if (!doc)
        return UnreadableBody(*call.body);
    const json::Value *obj = json::FindFirst(*doc, "User");
    if (!obj || !obj->IsObject())
        return InvalidParameter("a User object is required");
    SimUser u;
    if (auto err = ChangeUser(*obj, u, true))
        return *err;
    // Checked after the members, so a request with a bad value and a used id is answered with the
    // bad value. Without this test the assignment below would overwrite the existing user.
    if (users.contains(u.userId))
        return ErrorReply(400, "202", "User id already exists: " + u.userId);
    // A running number and not a time. It is raised only once nothing can be refused any more.
    u.lastModified = ++modCounter;
    // std::move is only a cast, so the key is still read from an intact `u`. Afterwards `u` is
    // emptied, which is why the reply reads the stored record.
    const SimUser &stored = users[u.userId] = std::move(u);
    return Answer(Style::Legacy, [&](Out &out) {
        out.Key("UserCollection");
        out.w.StartObject();
        out.Int("total", 1);
        out.Key("rows");
        out.w.StartArray();
        out.w.StartObject();
        out.Str("user_id", stored.userId);
        out.Str("name", stored.name);
        out.w.EndObject();
        out.w.EndArray();
        out.w.EndObject();
    });
}

SimReply Bs2Sim::Impl::UpdateUser(const ApiCall &call) {
    // The id is looked up before the body is parsed, so an unknown user is reported even when the
    // body is unreadable.
    auto it = users.find(call.segments[1]);
    if (it == users.end())
        return UserNotFound("");
    auto doc = json::Parse(*call.body);
    if (!doc)
        return UnreadableBody(*call.body);
    const json::Value *obj = json::FindFirst(*doc, "User");
    if (!obj || !obj->IsObject())
        return InvalidParameter("a User object is required");
    // Works on a copy, so a refused member leaves the stored user exactly as it was.
    SimUser u = it->second;
    if (auto err = ChangeUser(*obj, u, false))
        return *err;
    u.lastModified = ++modCounter;
    // Counts the accepted updates of this user, while lastModified takes its value from the
    // counter shared by all users.
    ++u.updatedCount;
    it->second = std::move(u);
    return SuccessReply();
}

SimReply Bs2Sim::Impl::BulkUpdateUsers(const ApiCall &call) {
    if (!Sw().On("bulk-route"))
        return UnknownRoute();
    auto doc = json::Parse(*call.body);
    if (!doc || !doc->IsObject())
        return UnreadableBody(*call.body);
    // The rows may be wrapped in UserCollection or stand at the top of the document; the wrapped
    // form is tried first.
    const json::Value *rows = json::FindPath(*doc, "UserCollection.rows");
    if (!rows)
        rows = json::FindFirst(*doc, "rows");
    // An empty list is refused here, and the result code below relies on it: with no rows, "all
    // succeeded" and "none succeeded" would be the same.
    if (!rows || !rows->IsArray() || rows->Empty())
        return InvalidParameter("UserCollection.rows must list the users to change");
    if (rows->Size() > kMaxBulkRows)
        return ErrorReply(400, "700", "Failed to parse JSON: at most 100 users at once.");

    struct Result {
        std::string userId;
        std::string code;
    };
    std::vector<Result> results;
    // Rows are handled one by one and a failed row does not undo earlier ones. If an id appears
    // twice, the second row builds on the result of the first.
    for (const auto &row : rows->GetArray()) {
        const json::Value *idV = row.IsObject() ? json::FindFirst(row, "user_id") : nullptr;
        const std::string id = idV && IsText(*idV) ? json::ValueText(*idV) : std::string();
        auto it = id.empty() ? users.end() : users.find(id);
        if (id.empty()) {
            // A row without a usable user_id gets its own code, and its result is listed with an
            // empty id.
            results.push_back({id, "30"});
            continue;
        }
        if (it == users.end()) {
            results.push_back({id, "201"});
            continue;
        }
        SimUser u = it->second;
        // The row still contains user_id, which passes the check for updates because the record
        // was found by that same id.
        if (auto err = ChangeUser(row, u, false)) {
            results.push_back({id, CodeOf(*err)});
            continue;
        }
        u.lastModified = ++modCounter;
        ++u.updatedCount;
        it->second = std::move(u);
        results.push_back({id, "0"});
    }
    // With three rows, three successes give code "0", one or two give "1", and none gives "8".
    const size_t ok =
        std::count_if(results.begin(), results.end(), [](const Result &r) { return r.code == "0"; });
    const char *code = ok == results.size() ? "0" : ok > 0 ? "1" : "8";
    const char *message = ok == results.size() ? "Success"
                          : ok > 0             ? "Request is successful, but partially"
                                               : "Request failed";
    // The switch matters only when no row succeeded; a partial success stays at HTTP 200.
    const int status = ok == 0 && Sw().Is("bulk-all-failed-status", "404") ? 404 : 200;
    return Answer(
        Style::Legacy,
        [&](Out &out) {
            out.Key("UserCollection");
            out.w.StartObject();
            out.Key("rows");
            out.w.StartArray();
            for (const auto &r : results) {
                out.w.StartObject();
                out.Str("user_id", r.userId);
                out.Str("ret_code", r.code);
                out.w.EndObject();
            }
            out.w.EndArray();
            out.w.EndObject();
        },
        false, status, code, message);
}

SimReply Bs2Sim::Impl::BatchUpdateUsers(const ApiCall &call) {
    // The raw text is needed because "+" separates the ids. "a+b%2Bc" means "a" and "b+c"; decoded
    // before the split, it would fall into three.
    auto raw = call.RawParam("id");
    if (!raw || raw->empty())
        return BadParam("id is required");
    auto doc = json::Parse(*call.body);
    if (!doc)
        return UnreadableBody(*call.body);
    const json::Value *obj = json::FindFirst(*doc, "User");
    if (!obj || !obj->IsObject())
        return InvalidParameter("a User object is required");
    // The same members for every user listed; those that cannot take them are the failed rows.
    std::vector<std::string> failed;
    for (const auto &piece : strutil::Split(*raw, '+')) {
        const std::string id = PercentDecode(piece, false);
        auto it = users.find(id);
        SimUser u = it == users.end() ? SimUser{} : it->second;
        if (it == users.end() || json::FindFirst(*obj, "user_id") || ChangeUser(*obj, u, false)) {
            failed.push_back(id);
            continue;
        }
        u.lastModified = ++modCounter;
        ++u.updatedCount;
        it->second = std::move(u);
    }
    // Counts the pieces of the list, repeated ids included, which is also how `failed` is filled.
    // Of three ids, one failure gives code "1" and three give "8".
    const size_t all = strutil::Split(*raw, '+').size();
    const char *code = failed.empty() ? "0" : failed.size() < all ? "1" : "8";
    return Answer(
        Style::Legacy,
        [&](Out &out) {
            // Lists just the users that failed, unlike BulkUpdateUsers, which reports on each row.
            // The HTTP status is 200 in all three outcomes.
            out.Key("FailedUserCollection");
            out.w.StartObject();
            out.Int("total", static_cast<int64_t>(failed.size()));
            Rows(out, failed.empty(), [&] {
                for (const auto &id : failed) {
                    out.w.StartObject();
                    out.Str("user_id", id);
                    out.w.EndObject();
                }
            });
            out.w.EndObject();
        },
        false, 200, code,
        failed.empty()        ? "Success"
        : failed.size() < all ? "Request is successful, but partially"
                              : "Request failed");
}

SimReply Bs2Sim::Impl::DeleteUsers(const ApiCall &call) {
    auto raw = call.RawParam("id");
    if (!raw || raw->empty())
        return BadParam("id is required");
    // "+" separates ids; an encoded "%2B" is a plus sign inside one.
    std::vector<std::string> ids;
    for (const auto &piece : strutil::Split(*raw, '+'))
        ids.push_back(PercentDecode(piece, false));
    // The unknown ids are gathered before anything is erased, so the "none" variant can still
    // refuse with all users in place.
    std::vector<std::string> unknown;
    for (const auto &id : ids)
        if (!users.contains(id))
            unknown.push_back(id);
    // Take "1+99" where 99 is unknown: "none" keeps user 1 and refuses, "found" deletes 1 and
    // reports success, "found-refused" deletes 1 and still answers that 99 was not found.
    const std::string &partial = Sw().Get("delete-partial");
    if (!unknown.empty() && partial == "none")
        return UserNotFound(unknown.front());
    // Erasing an id that is not in the map does nothing, so the unknown ones need no filter here.
    for (const auto &id : ids)
        users.erase(id);
    // The cached order may hold pointers to the users just erased. The new count makes Selected
    // build it again before they are used.
    ++modCounter;
    if (!unknown.empty() && partial == "found-refused")
        return UserNotFound(unknown.front());
    return SuccessReply();
}

namespace {

// Returns pointers into `users`, good until the users they point to are erased. A user stays when
// the group test passes and the search text occurs in the id or the name, ignoring the case of
// ASCII letters. inTree is called with the user's group first and the group asked for second.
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
    // Descending order uses the mirrored comparison and not the negation of `less`: negated, two
    // equal users would each come before the other, which std::stable_sort does not allow. Equal
    // names are ordered by id, backwards as well when descending.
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

// The users a list query selects, in its order; an unfiltered selection from the cache while the
// users stay as they were.
template <class Users, class Groups>
const std::vector<const SimUser *> &Selected(const Users &users, int64_t modCounter, UserOrder &cache,
                                             const ListQuery &q, const Groups &inTree,
                                             std::vector<const SimUser *> &filtered) {
    // A filtered result goes into the caller's vector and leaves the cache alone. Both ways return
    // a reference, so the caller must keep `filtered` alive, and must be done with a cached list
    // before another query rebuilds it.
    if (q.groupId || !q.searchText.empty()) {
        filtered = Select(users, q, inTree);
        return filtered;
    }
    // The key is the change count, the field and the direction. Limit and offset are not part of
    // it, so a client paging through all users causes one sort and not one per page.
    if (cache.modCounter != modCounter || cache.field != q.orderField || cache.descending != q.descending) {
        cache.users = Select(users, q, inTree);
        cache.modCounter = modCounter;
        cache.field = q.orderField;
        cache.descending = q.descending;
    }
    return cache.users;
}

// The rows [first, last) of a selection paged by the query.
std::pair<size_t, size_t> Page(size_t total, const ListQuery &q) {
    // An offset beyond the end gives an empty range rather than an error. With 25 users, offset 20
    // and limit 10 give [20, 25); limit 0 runs to the end.
    size_t first = std::min<size_t>(static_cast<size_t>(q.offset), total);
    size_t last = q.limit == 0 ? total : std::min<size_t>(total, first + static_cast<size_t>(q.limit));
    return {first, last};
}

} // namespace

SimReply Bs2Sim::Impl::ListUsers(const ApiCall &call) {
    if (!Sw().On("users-list"))
        return UnknownRoute();
    ListQuery q;
    // Unknown parameters are ignored, and the first bad value ends the request before any user is
    // looked at.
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
    // An unknown group is a success with no records.
    std::vector<const SimUser *> filtered;
    const auto &selected = Selected(
        users, modCounter, userOrder, q, [this](int g, int a) { return IsInGroupTree(g, a); }, filtered);
    // The total is the size of the selection before paging, so a client can tell how many pages
    // there are.
    const size_t total = selected.size();
    const auto [first, last] = Page(total, q);
    // first and last are structured bindings, captured by name as copies because not every
    // compiler lets a lambda capture such names directly.
    return Answer(Style::Legacy, [&, first = first, last = last](Out &out) {
        out.Key("UserCollection");
        out.w.StartObject();
        out.Int("total", static_cast<int64_t>(total));
        Rows(out, first == last, [&, first = first, last = last] {
            for (size_t i = first; i < last; ++i)
                WriteUser(out, *selected[i], false);
        });
        out.w.EndObject();
    });
}

SimReply Bs2Sim::Impl::SearchUsers(const ApiCall &call) {
    auto doc = json::Parse(*call.body);
    if (!doc || !doc->IsObject())
        return UnreadableBody(*call.body);
    // Counts members, not usable ones: {} is refused, but {"limit":null} passes and selects all
    // users.
    if (doc->MemberCount() == 0)
        return InvalidParameter("at least one search parameter is required");
    ListQuery q;
    for (auto m = doc->MemberBegin(); m != doc->MemberEnd(); ++m) {
        std::string_view key = NameOf(m->name);
        const json::Value &v = m->value;
        if (v.IsNull())
            continue;
        // A value that is neither string nor number becomes an empty text. As search_text that
        // means no filter; as order_by it is refused for its field.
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
            q.groupId = *n;
        } else if (key == "search_text") {
            q.searchText = text;
        } else if (key == "order_by") {
            if (auto p = ParseOrderBy(text, q))
                return BadParam(*p);
        }
    }
    // Reset only after parsing, so a bad offset is still refused while a good one has no effect.
    if (!Sw().On("users-search-offset"))
        q.offset = 0;
    std::vector<const SimUser *> filtered;
    const auto &selected = Selected(
        users, modCounter, userOrder, q, [this](int g, int a) { return IsInGroupTree(g, a); }, filtered);
    const size_t total = selected.size();
    const auto [first, last] = Page(total, q);
    // One switch sets two things that belong together: the style of the reply and the form of the
    // rows, WriteUser for strings and WriteV2User for typed.
    const bool strings = Sw().Is("users-search-typing", "strings");
    return Answer(strings ? Style::Legacy : Style::V2, [&, first = first, last = last](Out &out) {
        out.Key("UserCollection");
        out.w.StartObject();
        out.Int("total", static_cast<int64_t>(total));
        auto rows = [&] {
            for (size_t i = first; i < last; ++i) {
                if (strings)
                    WriteUser(out, *selected[i], false);
                else
                    WriteV2User(out, *selected[i]);
            }
        };
        // The legacy form goes through Rows, which is told whether the page is empty. The typed
        // form always sends an array, [] when there are no rows.
        if (strings) {
            Rows(out, first == last, rows);
        } else {
            out.Key("rows");
            out.w.StartArray();
            rows();
            out.w.EndArray();
        }
        out.w.EndObject();
    });
}

// ---------------------------------------------------------------------------------------------
// User groups

SimReply Bs2Sim::Impl::ListGroups(const ApiCall &) {
    const auto counts = TreeUserCounts(groups, users);
    // Gathers the direct children in one pass over the groups instead of a search per row. The map
    // runs by id, so the children come out in id order.
    std::map<int, std::vector<int>> children;
    for (const auto &[id, g] : groups)
        if (g.parentId != 0)
            children[g.parentId].push_back(id);
    return Answer(Style::Legacy, [&](Out &out) {
        auto &w = out.w;
        out.Key("UserGroupCollection");
        w.StartObject();
        out.Int("total", static_cast<int64_t>(groups.size()));
        out.Key("rows");
        w.StartArray();
        for (const auto &[id, g] : groups) {
            w.StartObject();
            out.Int("id", g.id);
            out.Str("name", g.name);
            out.Str("description", "");
            // Parent 0 marks a top group, which has no parent_id member at all.
            if (g.parentId != 0) {
                out.IdName("parent_id", g.parentId, GroupName(g.parentId));
            }
            out.Int("depth", GroupDepth(g.id));
            out.Bool("inherited", false);
            out.Int("face_count", 0);
            auto n = counts.find(id);
            out.Int("user_count", n == counts.end() ? 0 : n->second);
            // The direct children, when it has some.
            if (auto c = children.find(id); c != children.end()) {
                out.Key("user_groups");
                w.StartArray();
                for (int child : c->second) {
                    w.StartObject();
                    out.Int("id", child);
                    out.Str("name", GroupName(child));
                    w.EndObject();
                }
                w.EndArray();
            }
            w.EndObject();
        }
        w.EndArray();
        w.EndObject();
    });
}

SimReply Bs2Sim::Impl::SearchGroups(const ApiCall &call) {
    auto doc = json::Parse(*call.body);
    if (!doc || !doc->IsObject())
        return UnreadableBody(*call.body);
    // Unset and empty differ: without a list, or with null, the reply has all groups; with [] it
    // has none. Repeated ids collapse in the set, and unknown ones simply match no group.
    std::optional<std::set<int>> wanted;
    if (const json::Value *list = json::FindFirst(*doc, "user_group_id_list"); list && !list->IsNull()) {
        if (!list->IsArray())
            return InvalidParameter("user_group_id_list must be an array of group ids");
        wanted.emplace();
        for (const auto &v : list->GetArray()) {
            auto n = IsText(v) ? strutil::TryParseInt32(json::ValueText(v)) : std::nullopt;
            if (!n)
                return InvalidParameter("user_group_id_list must be an array of group ids");
            wanted->insert(*n);
        }
    }
    // Counted over the whole tree, whatever the request asks for, so a group's user_count includes
    // subgroups that are not in the reply.
    const auto counts = TreeUserCounts(groups, users);
    const bool withParent = Sw().On("group-rows-parent");
    std::vector<const SimGroup *> rows;
    for (const auto &[id, g] : groups)
        if (!wanted || wanted->count(id))
            rows.push_back(&g);
    return Answer(
        Style::V2,
        [&](Out &out) {
            auto &w = out.w;
            out.Key("UserGroupCollection");
            w.StartObject();
            out.Int("total", static_cast<int64_t>(rows.size()));
            out.Key("rows");
            w.StartArray();
            for (const SimGroup *g : rows) {
                w.StartObject();
                out.Int("id", g->id);
                out.Str("name", g->name);
                out.Int("depth", GroupDepth(g->id));
                auto n = counts.find(g->id);
                out.Int("user_count", n == counts.end() ? 0 : n->second);
                if (withParent && g->parentId != 0) {
                    out.IdName("parent_id", g->parentId, GroupName(g->parentId));
                }
                w.EndObject();
            }
            w.EndArray();
            w.EndObject();
        },
        true);
}

SimReply Bs2Sim::Impl::CreateGroup(const ApiCall &call) {
    auto doc = json::Parse(*call.body);
    if (!doc)
        return UnreadableBody(*call.body);
    const json::Value *obj = json::FindFirst(*doc, "UserGroup");
    if (!obj || !obj->IsObject())
        return InvalidParameter("a UserGroup object is required");
    const json::Value *nameV = json::FindFirst(*obj, "name");
    if (!nameV || !IsText(*nameV) || json::ValueText(*nameV).empty())
        return InvalidParameter("name is required");
    std::string name = json::ValueText(*nameV);
    if (strutil::Utf8Length(name) > kMaxNameLength)
        return InvalidParameter("name must be at most " + std::to_string(kMaxNameLength) + " characters");
    // The parent is required and given as {"parent_id":{"id":...}}, so a new top group cannot be
    // made this way.
    const json::Value *pid = json::FindPath(*obj, "parent_id.id");
    auto parent = pid && IsText(*pid) ? strutil::TryParseInt32(json::ValueText(*pid)) : std::nullopt;
    if (!parent)
        return InvalidParameter("parent_id must be an object with a numeric id");
    if (!groups.contains(*parent))
        return ErrorReply(400, "203", "Parent user group not found: " + std::to_string(*parent));
    // A parent at depth 6 may take a child, which lands at depth 7; a parent at depth 7 may not.
    if (GroupDepth(*parent) + 1 > kMaxGroupDepth)
        return InvalidParameter("user groups nest at most 8 levels deep");
    // Only groups below the same parent are compared, and exactly, letter case included. The same
    // name elsewhere in the tree is no duplicate.
    if (Sw().Is("group-duplicate", "refused"))
        for (const auto &[id, g] : groups)
            if (g.parentId == *parent && g.name == name)
                return ErrorReply(400, "205", "Duplicated user group name: " + name);

    // Taken after the last check, so a refused request uses up no id.
    int id = nextGroupId++;
    // modCounter need not change here: the cached user order is never filtered by group, so it
    // does not depend on the groups.
    groups[id] = SimGroup{id, name, *parent};
    const std::string &shape = Sw().Get("group-create-reply");
    return Answer(Style::Legacy, [&](Out &out) {
        auto &w = out.w;
        // Writes no data member, so the client has to look the new group up by its name. The group
        // has been made all the same.
        if (shape == "none")
            return;
        // The same id and name go into both remaining forms: directly under "UserGroup", or as the
        // one row of a collection.
        auto row = [&] {
            w.StartObject();
            out.Int("id", id);
            out.Str("name", name);
            w.EndObject();
        };
        if (shape == "object") {
            out.Key("UserGroup");
            row();
            return;
        }
        out.Key("UserGroupCollection");
        w.StartObject();
        out.Int("total", 1);
        out.Key("rows");
        w.StartArray();
        row();
        w.EndArray();
        w.EndObject();
    });
}

} // namespace bs2sim
