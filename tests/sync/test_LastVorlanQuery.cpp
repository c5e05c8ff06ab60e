#include "JournalFiles.h"
#include "support/TestSupport.h"
#include "sync/LastVorlanQuery.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

namespace fs = std::filesystem;
using synctest::ReadJournal;
using synctest::TJournalRow;

namespace {

// Members are built in order and destroyed in reverse: file needs dir, and the journal lets go of
// its file before the directory goes. Connecting is left to each test, since several of them
// prepare the file first.
class Journal : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    fs::path file = dir.path() / "bbdd.db3";
    TdmLastVorlanQuery journal;

    void SetUp() override { synctest::CreateEmptyJournal(file); }

    static int TableCount(const fs::path &f) {
        // Read-only, so that the check itself can neither create the file nor change it.
        SQLite::Database db(f.string(), SQLite::OPEN_READONLY);
        return db.execAndGet("SELECT count(*) FROM sqlite_master WHERE name = 'last_query'").getInt();
    }
};

TEST_F(Journal, EmptyFileGetsTheTableOnceAndKeepsRowsOnReconnect) {
    // A file of zero bytes is a valid empty database to SQLite, so connecting only has to add what
    // belongs in it.
    journal.connectar(dir.withSeparator());
    EXPECT_TRUE(journal.connectat());
    EXPECT_EQ(TableCount(file), 1);
    {
        SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
        // SQLite keeps the text of the CREATE statement, so this compares the declaration itself,
        // column types included.
        EXPECT_EQ(db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'last_query'").getString(),
                  "CREATE TABLE last_query(dades VARCHAR(255),llegit INTEGER)");
    }
    ASSERT_TRUE(journal.executar("insert into last_query (dades, llegit) values (?, 1)", {"A"}));

    journal.connectar(dir.withSeparator()); // closes the first connection, finds the table
    EXPECT_EQ(TableCount(file), 1);
    EXPECT_EQ(ReadJournal(file), (std::vector<TJournalRow>{{"A", 1}}));
    EXPECT_TRUE(journal.existeix("A"));

    journal.desconnectar();
    EXPECT_FALSE(journal.connectat());
    journal.desconnectar(); // closing a closed journal is harmless
}

// Every row with its rowid, in storage order: what "the rows stay exactly as they are" means.
std::vector<std::string> RawRows(const fs::path &f) {
    SQLite::Database db(f.string(), SQLite::OPEN_READONLY);
    // quote() keeps NULL and the empty text apart, which would both read as an empty string
    // otherwise.
    SQLite::Statement q(db, "SELECT rowid, quote(dades), quote(llegit) FROM last_query ORDER BY rowid");
    std::vector<std::string> rows;
    while (q.executeStep())
        rows.push_back(q.getColumn(0).getString() + "|" + q.getColumn(1).getString() + "|" +
                       q.getColumn(2).getString());
    return rows;
}

std::string QueryPlan(SQLite::Database &db, const std::string &statement) {
    // EXPLAIN QUERY PLAN describes a statement without carrying it out, so even an update can be
    // asked about on a read-only connection and with its parameter unbound.
    SQLite::Statement q(db, "EXPLAIN QUERY PLAN " + statement);
    std::string plan;
    while (q.executeStep())
        plan += q.getColumn("detail").getString() + "\n";
    return plan;
}

TEST_F(Journal, JournalWithoutTheIndexGetsItOnceAndKeepsItsRows) {
    {
        // A journal as earlier versions left it: the table alone, a duplicate row among its rows.
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
        db.exec("CREATE TABLE last_query(dades VARCHAR(255),llegit INTEGER)");
        db.exec(
            "INSERT INTO last_query VALUES ('B', 1), ('A', 0), ('B', 1), ('', 1), (NULL, 0), ('C', NULL)");
    }
    const auto before = RawRows(file);

    journal.connectar(dir.withSeparator());
    journal.connectar(dir.withSeparator()); // a second connection finds it and adds nothing
    journal.desconnectar();

    EXPECT_EQ(RawRows(file), before);
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'last_query'").getString(),
              "CREATE TABLE last_query(dades VARCHAR(255),llegit INTEGER)");
    EXPECT_EQ(
        db.execAndGet("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'last_query'")
            .getInt(),
        1);
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM pragma_index_info('last_query_dades') WHERE name = 'dades'")
                  .getInt(),
              1);
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
}

TEST_F(Journal, PerEmployeeStatementsSearchTheIndex) {
    journal.connectar(dir.withSeparator()); // a fresh empty file: table and index
    for (const char *s : {"A", "B", "C"})
        ASSERT_TRUE(journal.executar("insert into last_query (dades, llegit) values (?, 1)", {s}));
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    // existeix, and the update that marks a row seen, as the run sends them.
    for (const std::string &statement : {std::string(TdmLastVorlanQuery::ExisteixQuery),
                                         std::string("update last_query set llegit=1 where dades=?;")}) {
        const std::string plan = QueryPlan(db, statement);
        // The searched part leaves out the words before INDEX, so the plan passes whether or not
        // SQLite answers from the index alone.
        EXPECT_NE(plan.find("INDEX last_query_dades (dades=?)"), std::string::npos) << statement << "\n"
                                                                                    << plan;
        EXPECT_EQ(plan.find("SCAN last_query"), std::string::npos) << statement << "\n" << plan;
    }
    EXPECT_TRUE(journal.existeix("B"));
    // The comparison respects case: only the capital B was stored.
    EXPECT_FALSE(journal.existeix("b"));
}

TEST_F(Journal, MissingFileFailsAndIsNotCreated) {
    testsupport::TempDir other;
    try {
        journal.connectar(other.withSeparator());
        // FAIL records the failure and returns from the test instead of throwing, so the catch
        // below sees only what connectar raises.
        FAIL() << "connectar opened a missing file";
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "unable to open database file");
    }
    EXPECT_FALSE(fs::exists(other.path() / "bbdd.db3"));
    EXPECT_FALSE(journal.connectat());
}

TEST_F(Journal, FileThatIsNotADatabaseFailsAtConnect) {
    // SQLite does not read a file while opening it; the bad header shows at the first access. An
    // error from connectar therefore means that it already uses the database while connecting.
    testsupport::WriteFileText(file, std::string(4096, 'x'));
    try {
        journal.connectar(dir.withSeparator());
        FAIL() << "connectar accepted a file that is not a database";
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "file is not a database");
    }
    EXPECT_FALSE(journal.connectat());
}

TEST_F(Journal, ReadOnlyFileFailsAtConnect) {
    synctest::ReadOnlyFile ro(file);
    if (!ro.Ready())
        GTEST_SKIP() << "cannot make a file read-only for this user here";
    try {
        journal.connectar(dir.withSeparator());
        FAIL() << "connectar accepted a journal it cannot write";
    } catch (const std::exception &e) {
        // The file is still empty, so connecting has a table to write and meets the refusal at
        // once, not in the middle of a run.
        EXPECT_STREQ(e.what(), "attempt to write a readonly database");
    }
}

TEST_F(Journal, ReconnectAfterAFailedConnectLeavesNoConnection) {
    journal.connectar(dir.withSeparator());
    testsupport::TempDir other;
    EXPECT_ANY_THROW(journal.connectar(other.withSeparator()));
    EXPECT_FALSE(journal.connectat()); // the old connection was closed first
}

TEST_F(Journal, PathIsGluedToTheFileNameWithoutSeparator) {
    fs::create_directory(dir.path() / "svc");
    synctest::CreateEmptyJournal(dir.path() / "svcbbdd.db3");
    // "svc" and "bbdd.db3" join to "svcbbdd.db3", a file beside the directory and not inside it.
    // Callers that mean the directory must pass the separator.
    journal.connectar((dir.path() / "svc").string());
    EXPECT_EQ(TableCount(dir.path() / "svcbbdd.db3"), 1);
}

TEST_F(Journal, ExisteixMatchesTheWholeTextExactly) {
    journal.connectar(dir.withSeparator());
    // Quotes, a column name and a piece of SQL are all plain data here, and the empty text is a
    // value like the others: it is found once stored, while a single blank is not.
    const std::vector<std::string> stored = {
        "12345678ZAnaRuizPérezACME S.L.01/03/2025Baja",
        "with \"double\" quotes",
        "with 'single' quotes",
        "dades",
        "' OR '1'='1",
        "",
    };
    for (const auto &s : stored)
        ASSERT_TRUE(journal.executar("insert into last_query (dades, llegit) values (?, 1)", {s}));

    for (const auto &s : stored)
        EXPECT_TRUE(journal.existeix(s)) << s;
    for (const std::string absent : {"12345678zanaruizpérezacme s.l.01/03/2025baja", "with \"double\"",
                                     "llegit", "' OR 1=1 --", "x' OR 'x'='x", " "})
        EXPECT_FALSE(journal.existeix(absent)) << absent;
}

TEST_F(Journal, ExecutarReportsFailureWithoutRaising) {
    // Failure comes back as false, with the database's message in LastError; existeix and comptar
    // raise instead.
    EXPECT_FALSE(journal.executar("update last_query set llegit=0;")); // not connected
    journal.connectar(dir.withSeparator());
    EXPECT_FALSE(journal.executar("update no_such_table set llegit=0;"));
    EXPECT_NE(journal.LastError().find("no such table"), std::string::npos) << journal.LastError();
    EXPECT_FALSE(journal.executar("this is not sql"));
    // Success means that the statement ran, not that it changed something: the table has no rows
    // here. The failures before it do not spoil the connection.
    EXPECT_TRUE(journal.executar("update last_query set llegit=0;"));
}

TEST_F(Journal, ExecutarBindsParametersInOrder) {
    journal.connectar(dir.withSeparator());
    // Parameters are bound as text; the INTEGER column turns "0" into the number 0, which is why
    // ReadJournal can compare numbers.
    ASSERT_TRUE(journal.executar("insert into last_query (dades, llegit) values (?, ?)", {"B", "0"}));
    ASSERT_TRUE(journal.executar("insert into last_query (dades, llegit) values (?, ?)", {"A", "1"}));
    ASSERT_TRUE(journal.executar("update last_query set llegit=1 where dades=?", {"B"}));
    // Both values go to one statement. No row has C, so only A is removed and B stays.
    ASSERT_TRUE(journal.executar("delete from last_query where dades=? or dades=?", {"A", "C"}));
    EXPECT_EQ(ReadJournal(file), (std::vector<TJournalRow>{{"B", 1}}));
    EXPECT_EQ(journal.comptar("select count(*) as camp from last_query", "camp"), 1);
}

// existeix on a journal whose table is gone fails with the database's message.
void ExpectNoSuchTable(TdmLastVorlanQuery &journal, const std::string &dades) {
    // FAIL leaves only this helper, so the calling test carries on after a failure here.
    try {
        journal.existeix(dades);
        FAIL() << "existeix answered without its table";
    } catch (const std::exception &e) {
        EXPECT_NE(std::string(e.what()).find("no such table"), std::string::npos) << e.what();
    }
}

// The per-employee statements are kept prepared for the connection: each use must see only its
// own parameters and the journal as it is now.
TEST_F(Journal, KeptStatementsStartAfreshAtEachUse) {
    journal.connectar(dir.withSeparator());
    const std::string insert = "insert into last_query (dades, llegit) values (?, ?)";
    ASSERT_TRUE(journal.executar(insert, {"A", "1"}));
    ASSERT_TRUE(journal.executar(insert, {"B"}));            // the second value is unbound, not "1"
    EXPECT_FALSE(journal.executar(insert, {"C", "1", "x"})); // a failed bind leaves nothing behind
    ASSERT_TRUE(journal.executar(insert, {"D", "0"}));
    EXPECT_EQ(journal.comptar("select count(*) as camp from last_query where llegit is null", "camp"), 1);
    // A, B and D were stored and C was not: its third value had no parameter to go to, so the
    // whole statement was refused.
    EXPECT_EQ(journal.comptar("select count(*) as camp from last_query", "camp"), 3);

    // More distinct statements than the connection keeps: the others are prepared for one use.
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(
            journal.executar("update last_query set llegit=" + std::to_string(i) + " where dades=?", {"D"}))
            << journal.LastError();
    // The number is part of the statement's text, so the loop sends twelve different statements;
    // the last one, with i = 11, leaves its value.
    EXPECT_EQ(journal.comptar("select llegit as camp from last_query where dades='D'", "camp"), 11);

    // Another program's change shows at the next question: no read is left open between two.
    EXPECT_TRUE(journal.existeix("A"));
    {
        // The block closes this connection before the journal is asked again.
        SQLite::Database other(file.string(), SQLite::OPEN_READWRITE);
        other.exec("delete from last_query where dades='A'");
    }
    EXPECT_FALSE(journal.existeix("A"));
    EXPECT_TRUE(journal.existeix("B"));

    // A kept statement whose table has gone fails as a new one would.
    ASSERT_TRUE(journal.executar("drop table last_query"));
    // existeix has already run on this connection, so its statement was prepared while the table
    // still existed.
    ExpectNoSuchTable(journal, "B");
    EXPECT_FALSE(journal.executar(insert, {"E", "1"}));
    EXPECT_NE(journal.LastError().find("no such table"), std::string::npos) << journal.LastError();

    // Reconnecting closes the kept statements with their connection.
    journal.connectar(dir.withSeparator());
    // The reconnect found no table and made a new, empty one, so F is its only row.
    ASSERT_TRUE(journal.executar(insert, {"F", "1"}));
    EXPECT_EQ(ReadJournal(file), (std::vector<TJournalRow>{{"F", 1}}));
}

TEST_F(Journal, QueriesFailWhenTheDatabaseCannotAnswer) {
    EXPECT_ANY_THROW(journal.existeix("A")); // not connected
    journal.connectar(dir.withSeparator());
    ASSERT_TRUE(journal.executar("drop table last_query"));
    ExpectNoSuchTable(journal, "A");
    EXPECT_ANY_THROW(journal.comptar("select 1 as camp from nowhere", "camp"));
    // The query itself works, but its result has no column of the name asked for.
    EXPECT_ANY_THROW(journal.comptar("select 1 as camp", "other"));
}

TEST_F(Journal, WriterWaitsForAnotherProgramsLock) {
    journal.connectar(dir.withSeparator());
    SQLite::Database other(file.string(), SQLite::OPEN_READWRITE);
    // An exclusive transaction keeps other connections from writing until the COMMIT below, and
    // its row stays invisible to them until then.
    other.exec("BEGIN EXCLUSIVE");
    other.exec("insert into last_query (dades, llegit) values ('other', 1)");

    // The update runs on its own thread because it blocks; this thread must stay free to commit,
    // and leaves the journal alone until get() has returned.
    auto write =
        std::async(std::launch::async, [&] { return journal.executar("update last_query set llegit=0;"); });
    // Still waiting for the lock rather than failed at once.
    EXPECT_EQ(write.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    other.exec("COMMIT");
    EXPECT_TRUE(write.get()) << journal.LastError();
    // The row was inserted with 1 and now reads 0, which proves that the update ran after the
    // commit and saw the other program's row.
    EXPECT_EQ(ReadJournal(file), (std::vector<TJournalRow>{{"other", 0}}));
}

} // namespace

// The run's named operations: which records the journal holds, asked many at a time; a batch of
// records written in one transaction, each text kept once; unseen rows gone at the end.
TEST_F(Journal, ARunsOperationsOnManyRecordsAtOnce) {
    journal.connectar(dir.withSeparator());
    std::vector<std::string> texts;
    for (int i = 0; i < 1200; ++i)
        texts.push_back("rec" + std::to_string(i) + (i % 7 == 0 ? "\"'; drop table last_query;" : ""));
    std::vector<TdmLastVorlanQuery::TRecord> batch;
    for (int i = 0; i < 1200; i += 2)
        batch.push_back({texts[static_cast<size_t>(i)], false});
    batch.push_back({texts[0], false}); // the same text twice: one row
    const std::vector<bool> written = journal.Record(batch);
    EXPECT_EQ(written, std::vector<bool>(batch.size(), true));
    EXPECT_EQ(ReadJournal(file).size(), 600u);

    const std::vector<bool> held = journal.Holds(texts); // in three queries of at most 500
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(held[i], i % 2 == 0) << i;

    ASSERT_TRUE(journal.MarkAllUnseen());
    EXPECT_EQ(journal.Record({{texts[0], true}, {texts[1], false}}), (std::vector<bool>{true, true}));
    ASSERT_TRUE(journal.DeleteUnseen());
    EXPECT_EQ(ReadJournal(file), (std::vector<TJournalRow>{{texts[0], 1}, {texts[1], 1}}));
}

// A batch that cannot be written fails whole, with the database's message, and leaves the journal
// as it was.
TEST_F(Journal, ABatchThatCannotBeWrittenFailsWhole) {
    journal.connectar(dir.withSeparator());
    journal.SetBusyTimeout(std::chrono::milliseconds(100));
    ASSERT_EQ(journal.Record({{"kept", false}}), std::vector<bool>{true});
    SQLite::Database other(file.string(), SQLite::OPEN_READWRITE);
    other.exec("BEGIN EXCLUSIVE");
    EXPECT_EQ(journal.Record({{"a", false}, {"kept", true}}), (std::vector<bool>{false, false}));
    EXPECT_NE(journal.LastError().find("locked"), std::string::npos) << journal.LastError();
    other.exec("ROLLBACK");
    EXPECT_EQ(ReadJournal(file), (std::vector<TJournalRow>{{"kept", 1}}));
}
