#include "SyncFixture.h"

#include "Generics/Parameters.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace synctest;

namespace {

const std::string kAna =
    Emp("12345678Z", "Ana", "Ruiz", "Pérez", "ACME S.L.", {{"01/03/2025", "Fin de obra"}});
const std::string kAnaRecord = "12345678ZAnaRuizPérezACME S.L.01/03/2025Fin de obra";
const std::string kJoan = Emp("X1234567L", "Joan", "Puig", "Soler", "Beta Serveis", {{"15/06/2025", "Fin"}});
const std::string kJoanRecord = "X1234567LJoanPuigSolerBeta Serveis15/06/2025Fin";
const std::string kPere = Emp("Y7654321M", "Pere", "Vila", "Roca", "ACME S.L.",
                              {{"01/01/2024", "Alta"}, {"10/01/2024", "Trabajador inactivo"}});
const std::string kPereRecord = "Y7654321MPereVilaRocaACME S.L.10/01/2024Trabajador inactivo";
const std::string kMarta = Emp("Z1111111H", "Marta", "Soler", "Gil", "ACME S.L.", {{"01/09/2025", "Fin"}});
const std::string kMartaRecord = "Z1111111HMartaSolerGilACME S.L.01/09/2025Fin";
const std::string kErrorPrefix = "\"for JV in JA do\" ERROR: ";
const std::string kEndLine = "VORLAN to BS2: Fi Timer\r\n";

bs2sim::Fault Drop(const std::string &method, const std::string &path, int count = -1) {
    bs2sim::Fault f;
    f.method = method;
    f.path = path;
    f.drop = true;
    f.count = count;
    return f;
}

bs2sim::Fault Status(const std::string &method, const std::string &path, int status, const std::string &code,
                     int count = -1) {
    bs2sim::Fault f;
    f.method = method;
    f.path = path;
    f.status = status;
    f.code = code;
    f.message = "injected";
    f.count = count;
    return f;
}

bs2sim::SimUser User(const std::string &id) {
    bs2sim::SimUser u;
    u.userId = id;
    u.name = "someone";
    return u;
}

using Faults = SyncRun;

TEST_F(Faults, BioStarDownAtLoginEndsTheRunWithTheTransportError) {
    sim.Stop();
    Run(List({kAna}));
    ASSERT_EQ(lines.size(), 1u) << AllLines();
    EXPECT_EQ(lines[0].rfind(kErrorPrefix, 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), kErrorPrefix.size());
    EXPECT_EQ(lines[0].find("Error Login"), std::string::npos) << lines[0];
    EXPECT_EQ(std::filesystem::file_size(journalFile), 0u);
}

TEST_F(Faults, A500OnOnePutFallsBackToCreationAndTheRunGoesOn) {
    Run(List({kAna, kJoan}));
    sim.AddFault(Status("PUT", "users/12345678Z", 500, "500", 1));
    Run(List({kAna, kJoan}));
    // The write failed as an error: the user is created instead, which the server refuses.
    EXPECT_TRUE(
        ContainsInOrder(lines, {"READ=12345678Z / Ana Ruiz Pérez / ACME S.L. / 01/03/2025 / Fin de obra"}));
    ASSERT_EQ(LinesStartingWith("Error creating user 12345678Z: 202 ").size(), 1u) << AllLines();
    EXPECT_TRUE(LinesStartingWith("REDATED: id:12345678Z").empty());
    EXPECT_EQ(LinesStartingWith("REDATED: id:X1234567L").size(), 1u) << AllLines();
    EXPECT_EQ(counters, (TCounters{0, 0, 2}));
    EXPECT_EQ(lines.back(), kEndLine);
    EXPECT_EQ(ReadJournal(journalFile), (std::vector<TJournalRow>{{kAnaRecord, 1}, {kJoanRecord, 1}}));
}

TEST_F(Faults, OneDroppedConnectionCostsOneEmployeeAndTheNextRunMendsIt) {
    sim.AddGroup("Externos", 1);
    // Two drops: the client tries a request once more on a fresh connection when a kept-alive
    // one dies before the reply.
    sim.AddFault(Drop("GET", "users/12345678Z", 2));
    Run(List({kAna, kJoan}));
    // The read failed: taken as a missing user and created, since it really is missing.
    EXPECT_EQ(LinesStartingWith("INSERTED: id:12345678Z").size(), 1u) << AllLines();
    EXPECT_EQ(LinesStartingWith("INSERTED: id:X1234567L").size(), 1u) << AllLines();
    EXPECT_EQ(lines.back(), kEndLine);

    sim.AddFault(Drop("POST", "v2/user_groups/search", 2));
    Run(List({kAna, kJoan}));
    // The group list could not be read for Ana: her user is left as it is, Joan is written.
    EXPECT_EQ(LinesStartingWith("Error updating user 12345678Z: Error on finging/creating User Group: "
                                "Externos/ACME S.L.\r\n")
                  .size(),
              1u)
        << AllLines();
    EXPECT_EQ(LinesStartingWith("REDATED: id:X1234567L").size(), 1u) << AllLines();
    EXPECT_EQ(counters, (TCounters{0, 0, 2}));

    Run(List({kAna, kJoan}));
    EXPECT_EQ(LinesStartingWith("REDATED: ").size(), 2u) << AllLines();
    EXPECT_TRUE(LinesStartingWith("Error").empty()) << AllLines();
}

TEST_F(Faults, ServerGoneMidRunStopsTheRunAndACompleteRunSetsEverythingRight) {
    Run(List({kAna, kMarta}));
    ASSERT_EQ(ReadJournal(journalFile), (std::vector<TJournalRow>{{kAnaRecord, 1}, {kMartaRecord, 1}}));
    sim.PutUser(User("Y7654321M"));

    // The deletion of Pere loses its connection: the run stops half-way.
    sim.AddFault(Drop("DELETE", "users*"));
    Run(List({kAna, kPere, kJoan}));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind(kErrorPrefix + "Error Deleting Y7654321M: ", 0), 0u) << AllLines();
    EXPECT_TRUE(LinesStartingWith(" New or Updated:").empty());
    EXPECT_TRUE(LinesStartingWith("NEW=X1234567L").empty()) << "the run went on after the failure";
    // Nothing was cleaned: Marta's row stays unseen, Pere's and Joan's were never written.
    EXPECT_EQ(ReadJournal(journalFile), (std::vector<TJournalRow>{{kAnaRecord, 1}, {kMartaRecord, 0}}));
    EXPECT_TRUE(journal.connectat()); // left for the next run to replace
    EXPECT_TRUE(sim.FindUser("Y7654321M").has_value());
    EXPECT_FALSE(sim.FindUser("X1234567L").has_value());
    EXPECT_GT(sim.SessionCount(), 0u); // not logged out

    sim.ClearFaults();
    Run(List({kAna, kPere, kJoan}));
    EXPECT_EQ(lines.back(), kEndLine) << AllLines();
    EXPECT_EQ(counters, (TCounters{1, 1, 1}));
    EXPECT_FALSE(sim.FindUser("Y7654321M").has_value());
    ASSERT_TRUE(sim.FindUser("X1234567L").has_value());
    EXPECT_EQ(GroupNameOf(sim.FindUser("X1234567L")->groupId), "Beta Serveis");
    EXPECT_EQ(ReadJournal(journalFile),
              (std::vector<TJournalRow>{{kAnaRecord, 1}, {kJoanRecord, 1}, {kPereRecord, 1}}));
    EXPECT_FALSE(journal.connectat());
}

TEST_F(Faults, JournalThatCannotBeOpenedEndsTheRunLoggedIn) {
    struct Case {
        const char *name;
        std::function<void(const std::filesystem::path &)> spoil;
        const char *message;
    };
    std::unique_ptr<ReadOnlyFile> readOnly;
    const Case cases[] = {
        {"missing", [](const auto &f) { std::filesystem::remove(f); }, "unable to open database file"},
        {"not a database", [](const auto &f) { testsupport::WriteFileText(f, std::string(2048, 'j')); },
         "file is not a database"},
        {"read-only",
         [&](const auto &f) {
             readOnly = std::make_unique<ReadOnlyFile>(f);
             if (!readOnly->Ready())
                 GTEST_SKIP() << "cannot make a file read-only for this user here";
         },
         "attempt to write a readonly database"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CreateEmptyJournal(journalFile);
        c.spoil(journalFile);
        if (IsSkipped())
            return;
        Run(List({kAna}));
        EXPECT_EQ(lines, (std::vector<std::string>{"Biostar2 Login - OK", kErrorPrefix + c.message}));
        EXPECT_EQ(RequestLines(), std::vector<std::string>{"POST /api/login"});
        EXPECT_FALSE(sim.FindUser("12345678Z").has_value());
        EXPECT_EQ(std::filesystem::exists(journalFile), std::string(c.name) != "missing");
    }
}

TEST_F(Faults, JournalQueryThatCannotRunEndsTheRun) {
    {
        SQLite::Database db(journalFile.string(), SQLite::OPEN_READWRITE);
        // A view in place of the table: the check finds no table, the creation fails, and the
        // existence query cannot read the view's missing source.
        db.exec("CREATE TABLE gone(dades VARCHAR(255),llegit INTEGER)");
        db.exec("CREATE VIEW last_query AS SELECT dades, llegit FROM gone");
        db.exec("DROP TABLE gone");
    }
    Run(List({kAna}));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(LinesStartingWith(" --> D.B. last_queri set llegit=0 -> FAILED: ").size(), 1u) << AllLines();
    EXPECT_EQ(lines.back().rfind(kErrorPrefix, 0), 0u) << AllLines();
    EXPECT_NE(lines.back().find("gone"), std::string::npos) << lines.back();
    EXPECT_FALSE(sim.FindUser("12345678Z").has_value());
}

TEST_F(Faults, SettingsFolderThatCannotBeOpenedReachesTheCaller) {
    const auto blocker = dir.path() / "not-a-folder";
    testsupport::WriteFileText(blocker, "x");
    if (!testsupport::PointSettingsStoreAt(blocker / "registry")) // restored by the fixture
        GTEST_SKIP() << "the settings store is the registry here; an unopenable root exists only for the "
                        "file-backed store";
    TVorlanToBS2 sync(api, journal);
    std::vector<std::string> got;
    auto doc = json::Parse(List({kAna}));
    try {
        sync.UpgradeBiostar2(doc.get(), dir.withSeparator(), [&](const std::string &l) { got.push_back(l); });
        FAIL() << "the run went on without its settings";
    } catch (const std::exception &e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error opening ", 0), 0u) << e.what();
    }
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(sim.Requests().empty());
}

TEST_F(Faults, RefusedLogoutEndsTheRunAfterTheSummary) {
    sim.AddFault(Status("POST", "logout", 400, "10"));
    Run(List({kAna}));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], " New or Updated: 1 / Deleted: 0 / Repeated: 0");
    EXPECT_EQ(lines[lines.size() - 2], kEndLine);
    EXPECT_EQ(lines.back(), kErrorPrefix + "Error Logout");
    EXPECT_FALSE(journal.connectat());
}

TEST_F(Faults, ListThatIsMissingOrNotAnArrayEndsTheRunAndKeepsTheJournal) {
    Run(List({kAna}));
    RunOn(nullptr);
    EXPECT_EQ(lines.back(), kErrorPrefix + "The employee list is missing");
    auto obj = json::Parse("{\"Employees\":[]}");
    RunOn(obj.get());
    EXPECT_EQ(lines.back(), kErrorPrefix + "The employee list is not an array");
    EXPECT_TRUE(LinesStartingWith(" New or Updated:").empty());
    // Marked unseen but not deleted: the next complete run decides.
    EXPECT_EQ(ReadJournal(journalFile), (std::vector<TJournalRow>{{kAnaRecord, 0}}));
    Run(List({kAna}));
    EXPECT_EQ(counters, (TCounters{0, 0, 1}));
    EXPECT_EQ(ReadJournal(journalFile), (std::vector<TJournalRow>{{kAnaRecord, 1}}));
}

TEST_F(Faults, SessionEndedByTheServerDamagesNothing) {
    Run(List({kAna}));
    // After the login every request is refused as with a timed-out session.
    bs2sim::Fault ended = Status("", "", 401, "11");
    ended.skip = 1;
    sim.AddFault(ended);
    Run(List({kAna}));
    EXPECT_TRUE(ContainsInOrder(
        lines, {"Error creating user 12345678Z: Error on finging/creating User Group: Externos/ACME S.L.\r\n"
                "The user groups cannot be read: 11 injected",
                " New or Updated: 0 / Deleted: 0 / Repeated: 1", kEndLine, kErrorPrefix + "Error Logout"}));
    EXPECT_TRUE(LinesStartingWith("INSERTED:").empty());
    EXPECT_TRUE(LinesStartingWith("REDATED:").empty());
    for (const auto &r : RequestLines())
        EXPECT_TRUE(r.rfind("PUT", 0) != 0 && r != "POST /api/users" && r != "POST /api/user_groups") << r;
    ASSERT_TRUE(sim.FindUser("12345678Z").has_value());
    EXPECT_EQ(GroupNameOf(sim.FindUser("12345678Z")->groupId), "ACME S.L.");
}

} // namespace
