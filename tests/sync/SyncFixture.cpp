/*
 * Drives one synchronisation run against the simulator and keeps what it left behind for
 * assertions. SetUp starts the simulator, creates the journal and stores settings that point at
 * it; Run parses a JSON list and hands it to RunOn, which performs the run and fills lines,
 * counters and outcome. The remaining members read those results, the simulator's request log or
 * its current groups. Each run replaces the results and clears the log, so check one run before
 * starting the next.
 */
#include "SyncFixture.h"

#include "Generics/APIRegistry.h"
#include "Generics/Json.h"
#include "Generics/Parameters.h"
#include "support/ServiceSettings.h"

#include <rapidjson/stringbuffer.h>

#include <chrono>
#include <sstream>

namespace synctest {

// Every member is written even when its string is empty, and no cuts gives an empty
// datesCortsCenters array rather than a missing one.
std::string Emp(const std::string &nif, const std::string &name, const std::string &firstSurname,
                const std::string &secondSurname, const std::string &company, const std::vector<TCut> &cuts) {
    rapidjson::StringBuffer sb;
    json::Writer w(sb);
    w.StartObject();
    json::WriteKey(w, "nif");
    json::WriteString(w, nif);
    json::WriteKey(w, "name");
    json::WriteString(w, name);
    json::WriteKey(w, "firstSurname");
    json::WriteString(w, firstSurname);
    json::WriteKey(w, "secondSurname");
    json::WriteString(w, secondSurname);
    json::WriteKey(w, "nameCompany");
    json::WriteString(w, company);
    json::WriteKey(w, "datesCortsCenters");
    w.StartArray();
    for (const auto &c : cuts) {
        w.StartObject();
        json::WriteKey(w, "cutDate");
        json::WriteString(w, c.cutDate);
        json::WriteKey(w, "reason");
        json::WriteString(w, c.reason);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return std::string(sb.GetString(), sb.GetSize());
}

// Elements are pasted in as they are, so each must already be JSON text: "1" and "2" give [1,2],
// and no elements give [].
std::string List(const std::vector<std::string> &elements) {
    std::string s = "[";
    for (size_t i = 0; i < elements.size(); ++i)
        s += (i ? "," : "") + elements[i];
    return s + "]";
}

std::ostream &operator<<(std::ostream &os, const TCounters &c) {
    return os << "{new or updated " << c.newOrUpdated << ", deleted " << c.deleted << ", repeated "
              << c.repeated << "}";
}

// The names end up in the generated test names, so each must be unique and hold only characters
// GoogleTest accepts there. The sets are built on the first call and live until the program ends,
// so the returned reference stays valid.
const std::vector<TShapes> &ShapeSets() {
    // Each set sends the client down other paths: how the tree's parents are learnt (from the
    // search rows, the legacy list, the id a creation returns), empty lists, member order, a user
    // not found as 400, 404 or 200, one session at a time.
    static const std::vector<TShapes> sets = {
        {"Documented", ""},
        {"Alternates", "group-rows-parent=on,group-create-reply=object,group-duplicate=accepted,"
                       "empty-rows=null,response-first=on,v2-response=web,users-search-typing=strings,"
                       "not-found-status=404,one-session=on,login-duplicate-keys=on,unknown-route=404"},
        {"NoIdFromCreation", "group-create-reply=none,group-duplicate=accepted,empty-rows=array,"
                             "not-found-status=200,session-end-code=10,delete-partial=found"},
    };
    return sets;
}

std::ostream &operator<<(std::ostream &os, const TShapes &s) {
    return os << s.name;
}

void SyncRun::SetUp() {
    InitAppIdentity("VORLAN", "VORLAN Access To Biostar 2", "V.1.0.0", "", TProgramKind::Service);
    // Retries go ahead without pausing, so tests that provoke them stay quick.
    api.SetRetryWait([](std::chrono::milliseconds) {});
    // Switches() is virtual and reaches a derived suite's override here; called from the
    // constructor of SyncRun it would not.
    sim.SetSwitches(bs2sim::Switches::Parse(Switches()));
    sim.Start();
    journalFile = dir.path() / TdmLastVorlanQuery::FileName;
    CreateEmptyJournal(journalFile);
    // Comes after Start because the stored settings contain sim.BaseUrl().
    WriteSettings();
    // A fault must show as an error within the test, never as a hang.
    api.SetTimeouts(std::chrono::seconds(5), std::chrono::seconds(5));
}

// Calling this again in a test also puts E_user_group and E_inc_cut_date back to the values below.
void SyncRun::WriteSettings(const std::string &password) {
    testsupport::WriteBs2Settings({sim.BaseUrl(), "admin", password});
    SetSetting("E_user_group", "Externos");
    SetSetting("E_inc_cut_date", "");
}

void SyncRun::SetSetting(const std::string &name, const std::string &value) {
    TAPIRegistry::SetString(AppConfFolder, name, value);
}

// The assertion leaves only this function: on text that does not parse, the calling test continues
// with the results of the previous run still in place.
void SyncRun::Run(const std::string &listJson, bool withLog, const syncrun::TRunOptions &options) {
    auto doc = json::Parse(listJson);
    ASSERT_TRUE(doc) << listJson;
    RunOn(doc.get(), withLog, options);
}

// The synchroniser is new for each run, while api, journal and the simulator belong to the fixture
// and carry their state from one run to the next within a test.
void SyncRun::RunOn(const json::Value *list, bool withLog, const syncrun::TRunOptions &options) {
    lines.clear();
    sim.ClearRequests();
    TVorlanToBS2 sync(api, journal);
    TLog log;
    // Without a log the callback stays unset and lines remains empty, so assertions on lines need
    // withLog.
    if (withLog)
        log = [this](const std::string &line) { lines.push_back(line); };
    outcome = sync.UpgradeBiostar2(list, dir.withSeparator(), log, options);
    // Copied out now because sync is destroyed on return.
    counters = {sync.NewOrUpdated(), sync.Deleted(), sync.Repeated()};
}

std::vector<std::string> SyncRun::LinesStartingWith(const std::string &prefix) const {
    std::vector<std::string> r;
    for (const auto &l : lines)
        if (l.rfind(prefix, 0) == 0)
            r.push_back(l);
    return r;
}

std::string SyncRun::AllLines() const {
    std::ostringstream os;
    for (const auto &l : lines)
        os << "  [" << l << "]\n";
    return os.str();
}

// A request for /api/users with the query group_id=5 becomes "GET /api/users?group_id=5"; without
// a query no question mark is added.
std::vector<std::string> SyncRun::RequestLines() const {
    std::vector<std::string> r;
    for (const auto &q : sim.Requests())
        r.push_back(q.method + " " + q.path + (q.query.empty() ? "" : "?" + q.query));
    return r;
}

std::vector<std::string> SyncRun::RequestLinesBeyondTheTree() const {
    std::vector<std::string> r = RequestLines();
    // Matches the whole line, so a read of the same path with a query is kept.
    std::erase(r, "GET /api/user_groups");
    return r;
}

// An unknown id yields a text such as "<no group 7>", so a failed comparison shows which id was
// looked up.
std::string SyncRun::GroupNameOf(int groupId) const {
    for (const auto &g : sim.Groups())
        if (g.id == groupId)
            return g.name;
    return "<no group " + std::to_string(groupId) + ">";
}

// Returns 0 when no group has that name.
int SyncRun::GroupId(const std::string &name) const {
    auto g = sim.FindGroupByName(name);
    return g ? g->id : 0;
}

::testing::AssertionResult ContainsInOrder(const std::vector<std::string> &actual,
                                           const std::vector<std::string> &expected) {
    // Position in actual where the search for the next expected line starts; it only moves
    // forward. Taking the earliest match leaves the longest remainder for the lines still to come.
    size_t at = 0;
    for (const auto &e : expected) {
        while (at < actual.size() && actual[at] != e)
            ++at;
        if (at == actual.size()) {
            auto r = ::testing::AssertionFailure() << "missing (in order): [" << e << "]\nactual:\n";
            for (const auto &a : actual)
                r << "  [" << a << "]\n";
            return r;
        }
        // Steps past the match so that a repeated expected line needs an occurrence of its own:
        // {a, a} is found in {a, b, a} but not in {a, b}.
        ++at;
    }
    return ::testing::AssertionSuccess();
}

} // namespace synctest
