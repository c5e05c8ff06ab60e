// The simulator's named switches: one table, so that a new variant is one row here and one test of
// the reply it changes.
#include "tools/bs2-sim/Bs2Sim.h"

#include "Generics/AppError.h"
#include "Generics/StrUtils.h"

#include <stdexcept>

namespace bs2sim {

namespace {

// Keeps a fixed table of named switches and, per Switches object, a map of the values chosen away
// from their defaults. Parse cuts a text into NAME=VALUE items and passes them to Set, which
// checks them against the table row that Find returns. Get looks in the map first and falls back
// to the row's first value, so a switch left alone has no entry. A row without values stands for a
// number whose default is 0. SwitchHelp and Text walk the same table, so its row order is also
// their output order.
const SwitchInfo *Find(std::string_view name) {
    for (const auto &s : SwitchTable())
        if (s.name == name)
            return &s;
    return nullptr;
}

// Joins the values with commas and puts "or" before the last: "none", "found", "found-refused"
// become "none, found or found-refused", and two values become "off or on". Both the help and the
// error messages of Set use it.
std::string Choices(const SwitchInfo &s) {
    if (s.values.empty())
        return "a whole number (0 or more)";
    std::string out;
    for (size_t i = 0; i < s.values.size(); ++i)
        out += (i == 0 ? "" : i + 1 == s.values.size() ? " or " : ", ") + s.values[i];
    return out;
}

} // namespace

// The first value of a row is its default, so reordering the values changes behaviour, not just
// the help. The table is a function-local static that is built on first use and then never
// changes, which keeps the pointers from Find and the references from Get valid.
const std::vector<SwitchInfo> &SwitchTable() {
    static const std::vector<SwitchInfo> table = {
        {"empty-rows",
         {"string", "missing", "null", "array"},
         "a legacy list without rows (users, cards, devices, events) sends \"rows\":\"\", no \"rows\", "
         "\"rows\":null or \"rows\":[]"},
        {"response-first", {"off", "on"}, "\"Response\" comes before the data member of every reply"},
        {"v2-response",
         {"code", "web"},
         "the \"Response\" of the v2 searches: {\"code\":\"0\"} alone, or with \"by\":\"web\" and "
         "\"message\":\"success\""},
        {"group-rows-parent",
         {"off", "on"},
         "the rows of POST v2/user_groups/search carry \"parent_id\" (the documented rows have none)"},
        {"group-create-reply",
         {"collection", "object", "none"},
         "POST user_groups answers {\"UserGroupCollection\":{\"rows\":[{\"id\",\"name\"}]}}, "
         "{\"UserGroup\":{\"id\",\"name\"}}, or \"Response\" alone (no new id)"},
        {"group-duplicate",
         {"refused", "accepted"},
         "a group name already used below the same parent is refused (HTTP 400, code \"205\") or "
         "makes a second group of that name"},
        {"users-search-typing",
         {"typed", "strings"},
         "the rows of POST v2/users/search are typed (numbers, booleans, dates without zone) or "
         "legacy rows (every scalar a string)"},
        {"users-search-offset",
         {"on", "off"},
         "POST v2/users/search honours \"offset\", or ignores it (every page starts at the first row)"},
        {"doors-search-typing",
         {"strings", "typed"},
         "the rows and total of POST v2/doors/search are strings or typed"},
        {"not-found-status",
         {"400", "404", "200"},
         "HTTP status of code \"201\" (user not found) of GET, PUT and DELETE users"},
        {"unknown-route",
         {"400", "404"},
         "a path the server does not serve: HTTP 400 with code \"103\", or HTTP 404 with an HTML body"},
        {"users-list",
         {"on", "off"},
         "GET users is served, or answered as an unknown route (deprecated since 2.8.12)"},
        {"bulk-route",
         {"on", "off"},
         "PUT users/bulk is served, or answered as an unknown route (a server older than 2.9.6)"},
        {"bulk-all-failed-status",
         {"200", "404"},
         "HTTP status of PUT users/bulk when every row failed (code \"8\")"},
        {"delete-partial",
         {"none", "found", "found-refused"},
         "DELETE users?id=a+b with an unknown id: nothing is deleted (HTTP 400, code \"201\"); the "
         "known ones are deleted (code \"0\"); or the known ones are deleted and the reply is HTTP 400, "
         "code \"201\""},
        {"session-requests", {}, "a session times out after this many requests (0: never)"},
        {"session-end-code",
         {"11", "10"},
         "the code (HTTP 401) of a timed-out session: \"11\" (timeout) or \"10\" (login required)"},
        {"one-session", {"off", "on"}, "a login ends every other session (their requests get code \"10\")"},
        {"login-duplicate-keys",
         {"off", "on"},
         "the login reply repeats the key \"id\" inside its permission objects"},
    };
    return table;
}

// Prints two lines for a row, for example "  v2-response=code or web (default code)" and, indented
// below it, the help text.
std::string SwitchHelp() {
    std::string out;
    for (const auto &s : SwitchTable())
        out += "  " + s.name + "=" + Choices(s) + " (default " + (s.values.empty() ? "0" : s.values[0]) +
               ")\n      " + s.help + "\n";
    return out;
}

// Commas, blanks, tabs and newlines all separate items, so no value can contain one of them. When
// a switch is named twice the later item wins, because the items reach Set in text order.
Switches Switches::Parse(std::string_view text) {
    Switches out;
    std::string item;
    // Empty items are skipped, so "a=1, b=2" with both a comma and a blank is fine. The split is
    // at the first "=", which leaves a further "=" to the value, where Set judges it.
    auto flush = [&] {
        if (item.empty())
            return;
        auto eq = item.find('=');
        if (eq == std::string::npos)
            throw AppError("a switch is NAME=VALUE, not '" + item + "'");
        out.Set(item.substr(0, eq), item.substr(eq + 1));
        item.clear();
    };
    for (char c : text) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\n')
            flush();
        else
            item += c;
    }
    // The last item has no separator behind it and would be lost without this call.
    flush();
    return out;
}

// Checks before it stores: an unknown name or a refused value throws and leaves the earlier choice
// in place.
void Switches::Set(const std::string &name, const std::string &value) {
    const SwitchInfo *s = Find(name);
    if (!s)
        throw AppError("unknown switch '" + name + "'");
    if (s->values.empty()) {
        auto n = strutil::TryParseInt64(value);
        if (!n || *n < 0)
            throw AppError("switch " + name + " takes " + Choices(*s) + ", not '" + value + "'");
        // The number is stored as printed again from its parsed value, so that the comparison with
        // "0" below does not depend on how it was spelled.
        set_[name] = std::to_string(*n);
    } else {
        bool known = false;
        for (const auto &v : s->values)
            known = known || v == value;
        if (!known)
            throw AppError("switch " + name + " takes " + Choices(*s) + ", not '" + value + "'");
        set_[name] = value;
    }
    // A default is not kept. Setting a switch back to its first value therefore undoes an earlier
    // choice, and Text does not mention it.
    if (set_[name] == (s->values.empty() ? std::string("0") : s->values[0]))
        set_.erase(name);
}

// An unknown name is a mistake in the calling code here, hence logic_error, whereas Set gets names
// from outside and throws AppError. A returned reference into the map ends when that switch is set
// back to its default.
const std::string &Switches::Get(std::string_view name) const {
    if (auto it = set_.find(name); it != set_.end())
        return it->second;
    const SwitchInfo *s = Find(name);
    if (!s)
        throw std::logic_error("bs2-sim has no switch " + std::string(name));
    // Get returns a reference, and a numeric row has no value string to refer to, so the default
    // needs storage that outlives the call.
    static const std::string zero = "0";
    return s->values.empty() ? zero : s->values[0];
}

// Meant for switches whose values are digits; the text of a switch such as "off" or "on" would go
// to the number parser as it is.
int64_t Switches::Number(std::string_view name) const {
    return strutil::ParseInt64(Get(name));
}

// Lists the switches that differ from their defaults, in table order and not in the order they
// were set. Parse turns the result into the same choices again; with nothing changed it is empty.
std::string Switches::Text() const {
    std::string out;
    for (const auto &s : SwitchTable())
        if (auto it = set_.find(s.name); it != set_.end())
            out += (out.empty() ? "" : ",") + s.name + "=" + it->second;
    return out;
}

} // namespace bs2sim
