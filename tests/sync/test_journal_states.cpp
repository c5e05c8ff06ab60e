// A journal that is missing, damaged, locked or unusable when a run starts: a missing or damaged
// one is replaced (the damaged one kept aside) and the run writes every listed employee, one
// held by another program ends the run after one busy time-out, and nothing else is moved.
#include "SyncFixture.h"

#include "Generics/APIRegistry.h"
#include "Generics/Parameters.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <thread>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>

using namespace synctest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kAna =
    Emp("12345678Z", "Ana", "Ruiz", "Pérez", "ACME S.L.", {{"01/03/2025", "Fin de obra"}});
const std::string kJoan = Emp("X1234567L", "Joan", "Puig", "Soler", "Beta Serveis", {{"15/06/2025", "Fin"}});
const std::string kMarta = Emp("Z1111111H", "Marta", "Soler", "Gil", "ACME S.L.", {{"01/09/2025", "Fin"}});
// Has to stay above kJournalCases, which builds its lines from it: globals in one source file are
// initialised in the order they are defined.
const std::string kErrorPrefix = "\"for JV in JA do\" ERROR: ";

// Journals set aside in the folder ("bbdd.db3.damaged-<stamp>"), without their side files.
std::vector<fs::path> AsideFiles(const fs::path &folder) {
    std::vector<fs::path> out;
    for (const auto &e : fs::directory_iterator(folder)) {
        // Matches on the start of the name and drops side files, so a journal set aside together
        // with its "-wal" still counts as one.
        const std::string name = e.path().filename().string();
        if (name.rfind("bbdd.db3.damaged-", 0) == 0 && name.find("-wal") == std::string::npos &&
            name.find("-journal") == std::string::npos)
            out.push_back(e.path());
    }
    return out;
}

// A database whose pages after the first are overwritten: SQLite opens it, then finds it damaged.
void Corrupt(const fs::path &file) {
    // The journal left by the earlier run already has this table, and CREATE TABLE would fail on
    // it.
    fs::remove(file);
    {
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE last_query(dades VARCHAR(255),llegit INTEGER)");
        SQLite::Transaction t(db);
        // 400 rows of 200 characters are at least 80,000 bytes, about 20 pages of 4096, well above
        // the three pages asserted below.
        for (int i = 0; i < 400; ++i)
            db.exec("INSERT INTO last_query VALUES ('" + std::string(200, static_cast<char>('a' + i % 26)) +
                    "', 1)");
        t.commit();
    }
    // Read only after the block above has closed the connection, so that no open handle is at work
    // on the file while its bytes are replaced.
    std::string bytes = testsupport::ReadFileText(file);
    ASSERT_GT(bytes.size(), 3 * 4096u);
    // Starting at 4096 spares the first page with the file header and the schema, so the file
    // still passes for a database. Offsets 4096, 4103, 4110 and so on are overwritten, which
    // reaches every later page.
    for (size_t i = 4096; i < bytes.size(); i += 7)
        bytes[i] = static_cast<char>(0xA5);
    testsupport::WriteFileText(file, bytes);
}

// One way of spoiling the journal and what the next run must do about it. In the table, each case
// that sets a file aside also completes, while a missing journal completes with nothing to set
// aside.
struct JournalCase {
    const char *name;
    // Spoils the file; what it returns is kept until the run has ended (a lock, a read-only mode).
    std::function<std::shared_ptr<void>(const fs::path &file)> spoil;
    bool completes;
    std::string line; // a line of the run begins with this (the file's path stands for "<file>")
    bool setAside;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// JournalCase; without it a failing case would be printed as raw bytes.
void PrintTo(const JournalCase &c, std::ostream *os) {
    *os << c.name;
}

class JournalAtStart : public SyncRun, public ::testing::WithParamInterface<JournalCase> {};

// A first run leaves a sound journal with two rows, the case spoils it, and a second run with a
// third employee meets the result.
TEST_P(JournalAtStart, IsReplacedOrEndsTheRunWithAClearLine) {
    const JournalCase &c = GetParam();
    Run(List({kAna, kJoan}));
    ASSERT_EQ(ReadJournal(journalFile).size(), 2u) << AllLines();
    // Closed before it is spoiled, so that the next run has to open the file afresh and meets the
    // damage, lock or link there.
    journal.desconnectar();
    // The locked case waits this time-out out, so a short one keeps the test quick.
    journal.SetBusyTimeout(200ms);

    // Must live past the second Run: dropping it earlier would release the lock or the read-only
    // mode. The void pointer still destroys the real object, as shared_ptr remembers its deleter.
    const std::shared_ptr<void> kept = c.spoil(journalFile);
    // GTEST_SKIP inside a spoiler returns only from the lambda it stands in, so the test has to
    // leave here itself.
    if (IsSkipped())
        return;
    // symlink_status asks about the link itself; following it would report a dangling link as no
    // file at all. It is read before the run, which may create the file.
    const bool wasThere = fs::exists(fs::symlink_status(journalFile));
    Run(List({kAna, kJoan, kMarta}));

    std::string expected = c.line;
    // Only the first placeholder is replaced, which is enough as no line in the table holds more
    // than one.
    if (auto at = expected.find("<file>"); at != std::string::npos)
        expected.replace(at, 6, journalFile.string());
    EXPECT_FALSE(LinesStartingWith(expected).empty()) << "no line begins with " << expected << "\n"
                                                      << AllLines();
    EXPECT_EQ(AsideFiles(dir.path()).size(), c.setAside ? 1u : 0u);
    // Ana and Joan were already in the old journal, so three NEW= lines rather than one show that
    // the run began with an empty one.
    if (c.completes) {
        // A new journal: every listed employee is applied again, nothing is lost.
        EXPECT_EQ(LinesStartingWith("NEW=").size(), 3u) << AllLines();
        EXPECT_EQ(lines.back(), "VORLAN to BS2: Fi Timer\r\n") << AllLines();
        EXPECT_EQ(ReadJournal(journalFile).size(), 3u);
        // A journal created by the run, whether for a missing or a damaged one, must be readable
        // and writable by its owner alone (0600).
        if (testsupport::FileModesApply()) {
            EXPECT_EQ(fs::status(journalFile).permissions() & fs::perms::all,
                      c.setAside || !wasThere ? fs::perms::owner_read | fs::perms::owner_write
                                              : fs::status(journalFile).permissions() & fs::perms::all);
        }
        EXPECT_TRUE(sim.FindUser("Z1111111H").has_value());
    } else {
        EXPECT_EQ(lines.back().rfind(kErrorPrefix, 0), 0u) << AllLines();
        // The session is opened and closed even though the journal fails, with no request in
        // between.
        EXPECT_EQ(RequestLines(), (std::vector<std::string>{"POST /api/login", "POST /api/logout"}))
            << "no user is touched";
        EXPECT_EQ(sim.SessionCount(), 0u) << "no session is left behind";
    }
    if (c.setAside) {
        // The count above is only an EXPECT, so at() is needed: with no file set aside it throws
        // and fails the test instead of reading past the end.
        const auto aside = AsideFiles(dir.path()).at(0);
        // bbdd.db3.damaged-yyyymmddhhmmss
        EXPECT_EQ(aside.filename().string().size(), std::string("bbdd.db3.damaged-").size() + 14) << aside;
        EXPECT_NE(testsupport::ReadFileText(aside), "") << "the damaged content is kept";
    }
}

const JournalCase kJournalCases[] = {
    {"Missing",
     [](const fs::path &f) {
         fs::remove(f);
         return nullptr;
     },
     true, "Local D.B. - Created the empty journal <file>", false},
    {"NotADatabase",
     [](const fs::path &f) {
         // The content must not be empty: SQLite takes an empty file for a new database, while
         // 2048 bytes without its header are refused.
         testsupport::WriteFileText(f, std::string(2048, 'j'));
         return nullptr;
     },
     true, "Local D.B. - The journal was damaged (file is not a database); it is kept as <file>.damaged-",
     true},
    {"FailsTheIntegrityCheck",
     [](const fs::path &f) {
         // The expected line stops at the opening bracket, which leaves SQLite's wording of the
         // damage open.
         Corrupt(f);
         return nullptr;
     },
     true, "Local D.B. - The journal was damaged (", true},
    {"LockedByAnotherProgram",
     [](const fs::path &f) {
         auto holder = std::make_shared<SQLite::Database>(f.string(), SQLite::OPEN_READWRITE);
         holder->exec("BEGIN EXCLUSIVE");
         // Never committed: when the holder is destroyed its connection closes and SQLite rolls
         // the deletion back.
         holder->exec("DELETE FROM last_query");
         return holder;
     },
     false, kErrorPrefix + "The journal <file> is locked by another program (database is locked)", false},
    {"ReadOnly",
     [](const fs::path &f) -> std::shared_ptr<void> {
         auto readOnly = std::make_shared<ReadOnlyFile>(f);
         // GTEST_SKIP returns void and would not compile directly in a lambda that returns a
         // pointer, hence the small inner one.
         if (!readOnly->Ready())
             []() { GTEST_SKIP() << "cannot make a file read-only for this user here"; }();
         return readOnly;
     },
     false, kErrorPrefix + "attempt to write a readonly database", false},
    {"AFolderInItsPlace",
     [](const fs::path &f) {
         fs::remove(f);
         fs::create_directory(f);
         return nullptr;
     },
     false, kErrorPrefix + "The journal <file> cannot be opened (", false},
    {"ALinkToNothing",
     [](const fs::path &f) {
         // The name has to be free before a link can take it. The folder "nowhere" is never
         // created, so the link leads to nothing.
         fs::remove(f);
         if (!testsupport::MakeSymlink(f.parent_path() / "nowhere" / "bbdd.db3", f))
             [] { GTEST_SKIP() << "this system makes no symbolic links (Wine)"; }();
         return nullptr;
     },
     false,
     kErrorPrefix + "The journal <file> is a symbolic link to nothing; no journal is created through it",
     false},
};

// The case name becomes the end of the test's name, as in
// States/JournalAtStart.IsReplacedOrEndsTheRunWithAClearLine/Missing, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(States, JournalAtStart, ::testing::ValuesIn(kJournalCases),
                         [](const auto &info) { return std::string(info.param.name); });

using JournalDuringRun = SyncRun;

TEST_F(JournalDuringRun, ALockTakenMidRunEndsTheRunAfterOneBusyTimeOut) {
    journal.SetBusyTimeout(200ms);
    std::unique_ptr<SQLite::Database> other;
    auto doc = json::Parse(List({kAna, kJoan, kMarta}));
    ASSERT_TRUE(doc);
    // One employee at a time; another program takes the journal while the first employee's user
    // is being created (its reply held back a while), before her row is written.
    TAPIRegistry::SetInteger(AppConfFolder, "bs2-connections", 1);
    syncrun::TRunOptions one;
    one.batch = 1;
    bs2sim::Fault slow;
    slow.method = "POST";
    slow.path = "users";
    slow.count = 1;
    // The delay is the window in which the other thread must see the request, open the journal and
    // lock it; shortening it could let the row be written first.
    slow.delay = 300ms;
    sim.AddFault(slow);
    // The wait is bounded, so join() returns even if no user is ever posted; other then stays null
    // and the assertion after the join reports it.
    std::thread taker([&] {
        if (testsupport::WaitUntil(
                [&] {
                    for (const auto &r : sim.Requests())
                        if (r.method == "POST" && r.path == "/api/users")
                            return true;
                    return false;
                },
                std::chrono::seconds(10))) {
            other = std::make_unique<SQLite::Database>(journalFile.string(), SQLite::OPEN_READWRITE);
            other->exec("BEGIN EXCLUSIVE");
        }
    });
    TVorlanToBS2 sync(api, journal);
    sync.UpgradeBiostar2(
        doc.get(), dir.withSeparator(), [&](const std::string &line) { lines.push_back(line); }, one);
    // other is written by the thread, so it may be read only after the join.
    taker.join();
    ASSERT_TRUE(other) << AllLines();
    // Exactly one failed insert shows that the run did not go on to wait out the time-out again
    // for the next employee.
    EXPECT_EQ(LinesStartingWith(" --> D.B. last_query insert -> FAILED: database is locked").size(), 1u)
        << AllLines();
    EXPECT_EQ(lines.back(), kErrorPrefix + "The journal is locked by another program (database is locked)")
        << AllLines();
    EXPECT_FALSE(sim.FindUser("X1234567L").has_value()) << "the run ended before the next employee";
    // Without this the exclusive lock would last until other is destroyed, and the run below would
    // fail as well.
    other->exec("ROLLBACK");

    // The next run finds the journal free again and applies everyone.
    journal.SetBusyTimeout(TdmLastVorlanQuery::DefaultBusyTimeout);
    Run(List({kAna, kJoan, kMarta}));
    EXPECT_EQ(lines.back(), "VORLAN to BS2: Fi Timer\r\n") << AllLines();
    EXPECT_EQ(ReadJournal(journalFile).size(), 3u);
}

} // namespace
