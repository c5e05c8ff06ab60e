/*
 * Turns the service's status into JSON text and back, and answers questions about a status that
 * was read. On the way out, LastRunOf flattens a finished run into a TLastRun, and StatusJson
 * writes that with the rest of the status. On the way in, ReadStatus loads the file of a folder
 * and hands its text to ParseStatus, and Releasable judges the result. StatusJson and ParseStatus
 * must agree on member names, because a name changed on one side alone reads back as a default
 * without an error. CycleInterrupted is meant to be asked before RecordInterrupted, which resets
 * the state it looks at.
 */
#include "sync/StatusFile.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/AppServiceMin.h"
#include "Generics/Json.h"
#include "Generics/Parameters.h"
#include "Generics/PrivateFile.h"
#include "Generics/RunLock.h"
#include "Generics/SettingsCatalogue.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

namespace runreport {

namespace {

using json::WriteKey;
using json::WriteString;

// Writes null for an absent time, so the member stays in the file; Time turns that null back into
// an empty optional.
void WriteTime(json::Writer &w, const std::optional<dt::TDateTime> &t) {
    if (t)
        WriteString(w, dt::FormatIsoUtc(*t));
    else
        w.Null();
}

void WriteInt(json::Writer &w, const char *key, int32_t v) {
    WriteKey(w, key);
    w.Int(v);
}

std::string Text(const json::Value &obj, const char *name) {
    const json::Value *v = json::FindFirst(obj, name);
    return v && v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : std::string();
}

// A missing member, a non-number, a fraction or a number beyond 32 bits (3000000000, say) all give
// 0, so a caller cannot tell these from a stored 0.
int32_t Int(const json::Value &obj, const char *name) {
    const json::Value *v = json::FindFirst(obj, name);
    return v && v->IsInt() ? v->GetInt() : 0;
}

std::optional<dt::TDateTime> Time(const json::Value &obj, const char *name) {
    const json::Value *v = json::FindFirst(obj, name);
    if (!v || !v->IsString())
        return std::nullopt;
    return dt::TryParseIso8601(std::string_view(v->GetString(), v->GetStringLength()));
}

} // namespace

std::string Age(dt::TDateTime from, dt::TDateTime now) {
    // The cast cuts towards zero, so a `from` less than one second ahead of `now` still gives "0s
    // ago"; "in the future" starts at a full second.
    auto s = std::chrono::duration_cast<std::chrono::seconds>(now - from).count();
    if (s < 0)
        return "in the future";
    char buf[64];
    // Units are cut, not rounded: 119 s gives "1m ago". 11520 s gives 3 h with 720 s left, so "3h
    // 12m ago"; 187200 s gives 2 d with 14400 s left, so "2d 4h ago".
    if (s < 60)
        std::snprintf(buf, sizeof buf, "%llds ago", static_cast<long long>(s));
    else if (s < 3600)
        std::snprintf(buf, sizeof buf, "%lldm ago", static_cast<long long>(s / 60));
    else if (s < 86400)
        std::snprintf(buf, sizeof buf, "%lldh %lldm ago", static_cast<long long>(s / 3600),
                      static_cast<long long>(s % 3600 / 60));
    else
        std::snprintf(buf, sizeof buf, "%lldd %lldh ago", static_cast<long long>(s / 86400),
                      static_cast<long long>(s % 86400 / 3600));
    return buf;
}

// Seconds are dropped, not rounded: 09:05:59 shows as 09:05.
std::string LocalMinuteText(dt::TDateTime t) {
    const dt::LocalTime l = dt::ToLocal(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", l.year, l.month, l.day, l.hour, l.minute);
    return buf;
}

// The checks run from the file inwards to the brake. Each refusal returns with `why` set and
// `brake` empty; only the last step sets `brake`, so a caller can test that alone.
TReleasable Releasable(const TStatusRead &read) {
    TReleasable r;
    // Must come before the next check: a file that was found but not understood also has no
    // status, and would otherwise be reported as no run recorded.
    if (!read.error.empty()) {
        r.why = read.file + ": " + read.error;
        return r;
    }
    if (!read.found || !read.status) {
        r.why = "no run recorded yet (no " + read.file + "); nothing to release";
        return r;
    }
    const TServiceStatus &s = *read.status;
    // Filled in before the brake is looked at, so the refusals below carry the next run too.
    if (s.nextRun)
        r.nextRun = LocalMinuteText(*s.nextRun);
    // A brake can be recorded without holding anything, when a release let the deletions through;
    // that leaves nothing to release either.
    if (!s.lastRun || !s.lastRun->brake || !s.lastRun->brake->held) {
        r.why = "the last run held no deletions; nothing to release";
        return r;
    }
    // A release approves named people, so a held brake without names cannot be offered for
    // approval.
    if (s.lastRun->brake->users.empty()) {
        r.why = "the status of the last run names none of the users held (an earlier version wrote it); the "
                "next refresh cycle names them";
        return r;
    }
    r.brake = s.lastRun->brake;
    return r;
}

// Absent optional values are written as null rather than left out, so the set of top-level members
// is the same for every status.
std::string StatusJson(const TServiceStatus &s) {
    rapidjson::StringBuffer sb;
    json::Writer w(sb);
    w.StartObject();
    WriteKey(w, "version");
    WriteString(w, s.version);
    WriteKey(w, "state");
    WriteString(w, s.state);
    WriteInt(w, "pid", s.pid);
    WriteKey(w, "run_started");
    // A start time left over in an idle status is not written; the member is null unless the state
    // is "running".
    WriteTime(w, s.state == "running" ? s.runStarted : std::nullopt);
    WriteKey(w, "next_run");
    WriteTime(w, s.nextRun);
    WriteKey(w, "last_run");
    if (s.lastRun) {
        const TLastRun &r = *s.lastRun;
        w.StartObject();
        WriteKey(w, "started");
        WriteString(w, dt::FormatIsoUtc(r.started));
        WriteKey(w, "ended");
        WriteString(w, dt::FormatIsoUtc(r.ended));
        WriteKey(w, "outcome");
        WriteString(w, r.outcome);
        WriteKey(w, "message");
        WriteString(w, r.message);
        WriteInt(w, "employees", r.employees);
        WriteInt(w, "created", r.created);
        WriteInt(w, "updated", r.updated);
        WriteInt(w, "redated", r.redated);
        WriteInt(w, "deleted", r.deleted);
        WriteInt(w, "delete_refused", r.deleteRefused);
        WriteInt(w, "write_refused", r.writeRefused);
        WriteInt(w, "skipped", r.skipped);
        WriteInt(w, "expired", r.expired);
        WriteInt(w, "unchanged", r.unchanged);
        WriteInt(w, "delete_held", r.deleteHeld);
        WriteInt(w, "disabled", r.disabled);
        WriteInt(w, "enabled", r.enabled);
        WriteInt(w, "orphans", r.orphans);
        WriteKey(w, "brake");
        if (r.brake) {
            const syncrun::TBrake &b = *r.brake;
            w.StartObject();
            WriteInt(w, "deletions", b.deletions);
            WriteKey(w, "held");
            w.Bool(b.held);
            // Written for those who read the file: ParseStatus ignores it and restores only the
            // values stored beside it.
            WriteInt(w, "limit", b.Limit());
            WriteInt(w, "count_limit", b.countLimit);
            WriteInt(w, "percent_limit", b.percentLimit);
            WriteInt(w, "employees", b.employees);
            WriteInt(w, "min_limit", b.minimum);
            WriteKey(w, "action");
            WriteString(w, syncrun::LossKindName(b.kind));
            WriteKey(w, "released_for");
            // Null means no release was used, which differs from a release for 0; ParseStatus
            // keeps the two apart.
            if (b.released)
                w.Int(*b.released);
            else
                w.Null();
            WriteInt(w, "unreleased", b.unreleased);
            // Who was held, so that a release approves these people and no others.
            WriteKey(w, "held_users");
            w.StartArray();
            for (const auto &u : b.users) {
                w.StartObject();
                WriteKey(w, "nif");
                WriteString(w, u.nif);
                WriteKey(w, "name");
                WriteString(w, u.name);
                WriteKey(w, "company");
                WriteString(w, u.company);
                w.EndObject();
            }
            w.EndArray();
            w.EndObject();
        } else {
            w.Null();
        }
        w.EndObject();
    } else {
        w.Null();
    }
    WriteKey(w, "last_success");
    WriteTime(w, s.lastSuccess);
    WriteInt(w, "consecutive_failures", s.consecutiveFailures);
    WriteKey(w, "log_error");
    if (s.logError)
        WriteString(w, *s.logError);
    else
        w.Null();
    w.EndObject();
    // The finished text is parsed again only so that ToPrettyText can lay it out with an indent of
    // 2.
    auto doc = json::Parse(std::string_view(sb.GetString(), sb.GetSize()));
    return json::ToPrettyText(*doc, 2) + "\n";
}

// Only text that is not a JSON object is rejected here. Missing or mistyped members become empty,
// 0 or unset, so a status with fewer members still loads. A missing "state" becomes an empty
// string, not the "idle" a new TServiceStatus starts with.
TServiceStatus ParseStatus(const std::string &text) {
    auto doc = json::Parse(text);
    if (!doc || !doc->IsObject())
        throw AppError("the status is not a JSON object");
    const json::Value &o = *doc;
    TServiceStatus s;
    s.version = Text(o, "version");
    s.state = Text(o, "state");
    s.pid = Int(o, "pid");
    s.runStarted = Time(o, "run_started");
    s.nextRun = Time(o, "next_run");
    if (const json::Value *r = json::FindFirst(o, "last_run"); r && r->IsObject()) {
        TLastRun l;
        l.started = Time(*r, "started").value_or(dt::Unset());
        l.ended = Time(*r, "ended").value_or(dt::Unset());
        l.outcome = Text(*r, "outcome");
        l.message = Text(*r, "message");
        l.employees = Int(*r, "employees");
        l.created = Int(*r, "created");
        l.updated = Int(*r, "updated");
        l.redated = Int(*r, "redated");
        l.deleted = Int(*r, "deleted");
        l.deleteRefused = Int(*r, "delete_refused");
        l.writeRefused = Int(*r, "write_refused");
        l.skipped = Int(*r, "skipped");
        l.expired = Int(*r, "expired");
        l.unchanged = Int(*r, "unchanged");
        l.deleteHeld = Int(*r, "delete_held");
        l.disabled = Int(*r, "disabled");
        l.enabled = Int(*r, "enabled");
        l.orphans = Int(*r, "orphans");
        if (const json::Value *b = json::FindFirst(*r, "brake"); b && b->IsObject()) {
            syncrun::TBrake brake;
            brake.deletions = Int(*b, "deletions");
            const json::Value *held = json::FindFirst(*b, "held");
            // Anything but a JSON true counts as not held, so a damaged member never makes a brake
            // look releasable.
            brake.held = held && held->IsBool() && held->GetBool();
            brake.countLimit = Int(*b, "count_limit");
            brake.percentLimit = Int(*b, "percent_limit");
            brake.employees = Int(*b, "employees");
            brake.minimum = Int(*b, "min_limit");
            brake.kind = syncrun::LossKindOf(Text(*b, "action"));
            if (const json::Value *rel = json::FindFirst(*b, "released_for"); rel && rel->IsInt())
                brake.released = rel->GetInt();
            brake.unreleased = Int(*b, "unreleased");
            // Without this array `users` stays empty, the case Releasable refuses with its own
            // message. Elements that are not objects are passed over.
            if (const json::Value *users = json::FindFirst(*b, "held_users"); users && users->IsArray())
                for (const auto &u : users->GetArray())
                    if (u.IsObject())
                        brake.users.push_back({Text(u, "nif"), Text(u, "name"), Text(u, "company")});
            // Not stored in the file: a run records a brake only when a limit was exceeded, so the
            // presence of the object implies it.
            brake.exceeded = true;
            l.brake = brake;
        }
        s.lastRun = l;
    }
    s.lastSuccess = Time(o, "last_success");
    s.consecutiveFailures = Int(o, "consecutive_failures");
    if (const json::Value *e = json::FindFirst(o, "log_error"); e && e->IsString())
        s.logError = std::string(e->GetString(), e->GetStringLength());
    return s;
}

// Each part starts with its own comma, so the result can be appended to a sentence as it is: with
// disabled 3 and the rest 0 it is ", disabled 3".
std::string OtherCountsText(const TLastRun &r) {
    std::string out;
    const std::pair<const char *, int32_t> counts[] = {{"expired", r.expired},
                                                       {"unchanged", r.unchanged},
                                                       {"disabled", r.disabled},
                                                       {"enabled", r.enabled},
                                                       {"orphans", r.orphans}};
    for (const auto &[what, n] : counts)
        if (n > 0)
            out += ", " + std::string(what) + " " + std::to_string(n);
    return out;
}

// Call it once the run has returned: held users are added to the outcome's brake while decisions
// are applied, and an earlier copy would lack them. Some counters, such as those for absent and
// protected users, are not carried over.
TLastRun LastRunOf(const syncrun::TRunOutcome &o) {
    TLastRun r;
    r.started = o.started;
    r.ended = o.ended;
    r.outcome = o.OutcomeName();
    r.message = o.message;
    r.employees = o.employees;
    r.created = o.counts.created;
    r.updated = o.counts.updated;
    r.redated = o.counts.redated;
    r.deleted = o.counts.deleted;
    r.deleteRefused = o.counts.deleteRefused;
    r.writeRefused = o.counts.writeRefused;
    r.skipped = o.counts.skipped;
    r.expired = o.counts.expired;
    r.unchanged = o.counts.unchanged;
    r.deleteHeld = o.counts.held;
    r.disabled = o.counts.disabled;
    r.enabled = o.counts.enabled;
    r.orphans = o.counts.orphans;
    r.brake = o.brake;
    return r;
}

// The process lookup comes last and is made only for a running state that names another process. A
// cycle of the calling process itself is never taken as interrupted. The program name is compared
// because the system may give an ended process's number to another program.
bool CycleInterrupted(const TServiceStatus &status) {
    return status.state == "running" && status.pid != CurrentProcessId() &&
           !ProcessRunsProgram(status.pid, kServiceProgramName);
}

// Changes only the object passed in; saving it is up to the caller. The previous last run is
// replaced, with all counts at 0 and no brake, so deletions it held can no longer be released from
// this status. `lastSuccess` and `nextRun` stay as they were.
void RecordInterrupted(TServiceStatus &status, dt::TDateTime now) {
    TLastRun r;
    // Without a recorded start, the cycle begins and ends at `now` and shows no duration.
    r.started = status.runStarted.value_or(now);
    r.ended = now;
    r.outcome = "failed";
    r.message = "the cycle was interrupted: process " + std::to_string(status.pid) + " ended";
    status.lastRun = r;
    ++status.consecutiveFailures;
    // Leaving "running" makes CycleInterrupted false from here on, so one interruption raises the
    // failures from 2 to 3, say, and not again at the next check.
    status.state = "idle";
    status.runStarted.reset();
}

TStatusRead ReadStatus(const std::string &folder) {
    TStatusRead read;
    std::string dir = folder;
    // An empty folder stays empty, giving the relative name "status.json" rather than one at the
    // root; "data" gives "data/status.json".
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\')
        dir += '/';
    read.file = dir + kStatusFileName;
    try {
        // The text is kept before it is parsed, so after a parse failure the caller still has it,
        // with `found` true, `status` empty and `error` set. A file not found is no error: `error`
        // stays empty and nothing is parsed.
        read.text = privatefile::ReadAll(read.file, read.found);
        if (read.found)
            read.status = ParseStatus(read.text);
    } catch (const std::exception &e) {
        read.error = e.what();
    }
    return read;
}

// Failing to open the service's key and failing to read its value are treated alike: DataFolder
// then gets an empty path along with `fallback`.
std::string InstalledDataFolder(const std::string &fallback) {
    std::string imagePath;
    try {
        TAPIRegistry reg(AppServiceName, false);
        imagePath = reg.ReadString(catalogue::ImagePath);
    } catch (const std::exception &) {
        imagePath.clear(); // no service registered: the executable's own folder
    }
    return TAppService::DataFolder(imagePath, fallback);
}

} // namespace runreport
