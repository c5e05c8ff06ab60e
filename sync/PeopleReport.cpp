/*
 * Picks out the employees whose access ends within a given number of days and carries that list,
 * together with the orphans a run met, to disk and to readers. ExpiringEmployees filters, dates
 * and sorts the decisions. The report as a whole goes through PeopleReportJson into one file in a
 * folder and comes back through ParsePeopleReport, while the text, JSON and CSV forms are built
 * from the sorted rows alone. The text and JSON forms group by company by watching for a change
 * between neighbouring rows, so they rely on that sort order. The functions share no state;
 * everything passes through arguments and return values.
 */
#include "sync/PeopleReport.h"

#include "Generics/AppError.h"
#include "Generics/Json.h"
#include "Generics/PrivateFile.h"
#include "Generics/StrUtils.h"
#include "sync/EmployeeRecord.h"
#include "sync/PlanText.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <map>
#include <utility>

namespace syncrun {

namespace {

using json::WriteKey;
using json::WriteString;
using std::chrono::floor;
using TDays = std::chrono::duration<int64_t, std::ratio<86400>>;

// The machine's wall-clock time at `t`, kept as UTC as expiries are.
dt::TDateTime WallClock(dt::TDateTime t) {
    const dt::LocalTime l = dt::ToLocal(t);
    return dt::Make(l.year, static_cast<unsigned>(l.month), static_cast<unsigned>(l.day), l.hour, l.minute,
                    l.second);
}

// A missing member and one of another type, null included, both read as an empty string. The
// length is passed along so that text containing a NUL character is not cut short.
std::string Text(const json::Value &obj, const char *name) {
    const json::Value *v = json::FindFirst(obj, name);
    return v && v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : std::string();
}

// Gives 0 for a missing member, a non-number, a fraction or a number outside 32 bits, so a caller
// that must tell absence from 0 has to look the member up itself.
int32_t Int(const json::Value &obj, const char *name) {
    const json::Value *v = json::FindFirst(obj, name);
    return v && v->IsInt() ? v->GetInt() : 0;
}

// Text members, in this order, into the object being written.
void WriteTexts(json::Writer &w,
                std::initializer_list<std::pair<const char *, const std::string &>> members) {
    // The pairs hold references, so each value passed must be a std::string that stays alive
    // through the call.
    for (const auto &[key, value] : members) {
        WriteKey(w, key);
        WriteString(w, value);
    }
}

// Shared by the stored report and by ExpiringJson, so a change of member here alters both outputs
// and must be matched in ReadExpiring.
void WriteExpiring(json::Writer &w, const TExpiring &e) {
    w.StartObject();
    WriteTexts(w, {{"nif", e.nif}, {"name", e.name}, {"company", e.company}});
    WriteKey(w, "expiry");
    WriteString(w, dt::FormatIsoUtc(e.expiry));
    WriteKey(w, "days_left");
    w.Int(e.daysLeft);
    WriteTexts(w, {{"cut_date", e.cutDate}, {"reason", e.reason}});
    w.EndObject();
}

TExpiring ReadExpiring(const json::Value &v) {
    TExpiring e;
    e.nif = Text(v, "nif");
    e.name = Text(v, "name");
    e.company = Text(v, "company");
    // An expiry that is missing or unparsable becomes the unset date instead of failing the whole
    // report.
    e.expiry = dt::TryParseIso8601(Text(v, "expiry")).value_or(dt::Unset());
    e.daysLeft = Int(v, "days_left");
    e.cutDate = Text(v, "cut_date");
    e.reason = Text(v, "reason");
    return e;
}

// The writer's compact output is parsed again only to be indented by 2. The result is dereferenced
// unchecked, so callers must have closed every object and array first.
std::string Pretty(const rapidjson::StringBuffer &sb) {
    auto doc = json::Parse(std::string_view(sb.GetString(), sb.GetSize()));
    return json::ToPrettyText(*doc, 2) + "\n";
}

// `text` cut to width - 1 characters and padded to `width` characters.
std::string Column(const std::string &text, size_t width) {
    // Cutting to width - 1 leaves room for at least one space between columns: at width 12, a
    // 15-character value keeps 11 characters and gets one space. Widths count characters, not
    // bytes, so accented names still line up.
    std::string cell = strutil::Utf8Left(emp::LogText(text), width - 1);
    const size_t chars = strutil::Utf8Length(cell);
    return cell + std::string(width > chars ? width - chars : 1, ' ');
}

} // namespace

std::vector<TExpiring> ExpiringEmployees(const std::vector<TDecision> &decisions, dt::TDateTime now,
                                         int32_t days) {
    // Expiries hold local clock time labelled as UTC, so now has to be converted the same way
    // before comparing. At two hours ahead of UTC, 10:00 UTC becomes 12:00 here, and an expiry of
    // 11:00 has already passed.
    const dt::TDateTime wall = WallClock(now);
    const auto today = floor<TDays>(wall.time_since_epoch());
    std::vector<TExpiring> rows;
    for (const TDecision &d : decisions) {
        const auto e = d.Employee();
        // A leaver is on its way out; a protected user or one that could not be read gets no expiry
        // from the run.
        if (!e || e->Inactive() || d.action == TAction::Protected || d.action == TAction::Skip)
            continue;
        // The expiry used is the one the decision leaves the user with. Users left without a
        // state, or whose access has already ended, are not listed.
        const auto after = d.After();
        if (!after || after->expiry <= wall)
            continue;
        // Counts calendar days, not spans of 24 hours: at 23:00 on the 10th, an expiry at 01:00 on
        // the 11th gives 1, and one at 23:30 the same evening gives 0.
        const int64_t left = (floor<TDays>(after->expiry.time_since_epoch()) - today).count();
        if (left > days)
            continue;
        // The narrowing cast cannot overflow: the checks above leave a count between 0 and days,
        // itself an int32_t.
        rows.push_back({d.Nif(), d.FullName(), d.Company(), after->expiry, static_cast<int32_t>(left),
                        std::string(e->cutDate), emp::ValidUtf8(e->reason)});
    }
    // Company comes first because ExpiringText and ExpiringJson need each company's rows side by
    // side; within a company the earliest expiry leads, and nif settles ties.
    std::stable_sort(rows.begin(), rows.end(), [](const TExpiring &a, const TExpiring &b) {
        if (a.company != b.company)
            return a.company < b.company;
        if (a.expiry != b.expiry)
            return a.expiry < b.expiry;
        return a.nif < b.nif;
    });
    return rows;
}

std::string PeopleReportJson(const TPeopleReport &r) {
    rapidjson::StringBuffer sb;
    json::Writer w(sb);
    w.StartObject();
    WriteKey(w, "generated");
    WriteString(w, dt::FormatIsoUtc(r.generated));
    WriteKey(w, "orphans");
    w.StartArray();
    for (const TOrphanSeen &o : r.orphans) {
        w.StartObject();
        WriteTexts(w, {{"nif", o.nif},
                       {"name", o.name},
                       {"group", o.group},
                       {"action", o.action},
                       {"result", o.result}});
        w.EndObject();
    }
    w.EndArray();
    WriteKey(w, "orphan_problem");
    // An empty problem is written as null, which Text turns back into an empty string on reading.
    if (r.orphanProblem.empty())
        w.Null();
    else
        WriteString(w, r.orphanProblem);
    WriteKey(w, "expiring_days");
    w.Int(r.days);
    WriteKey(w, "expiring");
    w.StartArray();
    for (const TExpiring &e : r.expiring)
        WriteExpiring(w, e);
    w.EndArray();
    w.EndObject();
    return Pretty(sb);
}

// Only text that is not a JSON object is refused. Missing members fall back to empty or default
// values, and array elements that are not objects are passed over.
TPeopleReport ParsePeopleReport(const std::string &text) {
    auto doc = json::Parse(text);
    if (!doc || !doc->IsObject())
        throw AppError("not a JSON object");
    const json::Value &o = *doc;
    TPeopleReport r;
    r.generated = dt::TryParseIso8601(Text(o, "generated")).value_or(dt::Unset());
    // The braced values fill the row by position, so their order must follow the struct's
    // declaration.
    if (const json::Value *a = json::FindFirst(o, "orphans"); a && a->IsArray())
        for (const auto &v : a->GetArray())
            if (v.IsObject())
                r.orphans.push_back({Text(v, "nif"), Text(v, "name"), Text(v, "group"), Text(v, "action"),
                                     Text(v, "result")});
    r.orphanProblem = Text(o, "orphan_problem");
    // Presence is tested first because Int would turn an absent member into 0 days; absent means
    // the default period instead.
    r.days = json::FindFirst(o, "expiring_days") ? Int(o, "expiring_days") : kExpiringDays;
    if (const json::Value *a = json::FindFirst(o, "expiring"); a && a->IsArray())
        for (const auto &v : a->GetArray())
            if (v.IsObject())
                r.expiring.push_back(ReadExpiring(v));
    return r;
}

// No file gives nullopt, whereas a file that cannot be read or parsed throws, with its path put
// before the reason. The folder is joined by plain concatenation, so it must end with a separator.
std::optional<TPeopleReport> ReadPeopleReport(const std::string &folder) {
    const std::string file = folder + kPeopleReportFileName;
    bool found = false;
    try {
        const std::string text = privatefile::ReadAll(file, found);
        if (!found)
            return std::nullopt;
        return ParsePeopleReport(text);
    } catch (const std::exception &e) {
        throw AppError(file + ": " + e.what());
    }
}

void StorePeopleReport(const std::string &folder, const TPeopleReport &report) {
    // The complete text is built before the write is called, so a failure while formatting leaves
    // the stored report untouched.
    privatefile::WriteAtomically(folder + kPeopleReportFileName, PeopleReportJson(report));
}

std::string ExpiringText(const std::vector<TExpiring> &rows, int32_t days, dt::TDateTime generated) {
    std::string out = "Access ending within " + std::to_string(days) + " days (report made " +
                      dt::FormatIsoUtc(generated) + "): " + std::to_string(rows.size()) + " employees\n";
    if (rows.empty())
        return out;
    const std::string head = "  " + Column("nif", 12) + Column("name", 30) + Column("expiry", 18) +
                             Column("days", 6) + Column("cut date", 12) + "reason\n";
    std::string company;
    bool first = true;
    for (const TExpiring &e : rows) {
        // The flag is needed because company starts out empty: without it, a first group whose
        // company name is empty would get no heading.
        if (first || e.company != company) {
            company = e.company;
            first = false;
            // Counts over all rows, which equals the size of the group below only while the rows
            // are sorted by company.
            const auto n = std::count_if(rows.begin(), rows.end(),
                                         [&](const TExpiring &r) { return r.company == company; });
            out += "\n" + emp::LogText(company) + " (" + std::to_string(n) + ")\n" + head;
        }
        out += "  " + Column(e.nif, 12) + Column(e.name, 30) + Column(ShortTime(e.expiry), 18) +
               Column(std::to_string(e.daysLeft), 6) + Column(e.cutDate, 12) + emp::LogText(e.reason) + "\n";
    }
    return out;
}

std::string ExpiringJson(const std::vector<TExpiring> &rows, int32_t days, dt::TDateTime generated) {
    rapidjson::StringBuffer sb;
    json::Writer w(sb);
    w.StartObject();
    WriteKey(w, "generated");
    WriteString(w, dt::FormatIsoUtc(generated));
    WriteKey(w, "days");
    w.Int(days);
    WriteKey(w, "employees");
    w.Int(static_cast<int>(rows.size()));
    WriteKey(w, "companies");
    w.StartArray();
    // The outer loop has no increment of its own: the inner one moves i past the whole group. It
    // takes at least one row each time, since row i matches its own company, so the loop ends.
    for (size_t i = 0; i < rows.size();) {
        const std::string &company = rows[i].company;
        w.StartObject();
        WriteKey(w, "company");
        WriteString(w, company);
        WriteKey(w, "employees");
        w.StartArray();
        for (; i < rows.size() && rows[i].company == company; ++i)
            WriteExpiring(w, rows[i]);
        w.EndArray();
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return Pretty(sb);
}

std::string CsvField(const std::string &text) {
    std::string cell = text;
    // A spreadsheet would take a cell starting with one of these characters as a formula; the
    // apostrophe makes it text, so =1+1 becomes '=1+1. This comes before quoting so that the mark
    // ends up inside the quotes.
    if (!cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@'))
        cell.insert(cell.begin(), '\'');
    if (cell.find_first_of(",\"\r\n") == std::string::npos)
        return cell;
    // Quotes inside a quoted cell are doubled: a "b", c becomes "a ""b"", c".
    std::string quoted = "\"";
    for (char c : cell) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// One flat row per employee with the company repeated in each, so unlike the grouped forms it does
// not depend on the sort order. The header's cells and those of the rows must be kept in the same
// order.
std::string ExpiringCsv(const std::vector<TExpiring> &rows) {
    auto line = [](std::initializer_list<std::string> cells) {
        std::string out;
        for (const std::string &c : cells)
            out += (out.empty() ? "" : ",") + CsvField(c);
        return out + "\r\n";
    };
    std::string out = line({"company", "nif", "name", "expiry", "days_left", "cut_date", "reason"});
    for (const TExpiring &e : rows)
        out += line(
            {e.company, e.nif, e.name, ShortTime(e.expiry), std::to_string(e.daysLeft), e.cutDate, e.reason});
    return out;
}

} // namespace syncrun
