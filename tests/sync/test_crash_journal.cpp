// The journal when its writer is killed: every statement that returned is still there, the file
// stays sound, and a cleanly closed journal is one file again.
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/child/ChildWork.h"
#include "sync/LastVorlanQuery.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <csignal>
#include <set>

namespace {

namespace fs = std::filesystem;

std::string Row(int i) {
    return childwork::JournalRow(i);
}

std::vector<std::string> FilesIn(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A child process that inserts rows one per statement, as a run does, reporting each that returned.
class KilledWriter {
public:
    explicit KilledWriter(const std::string &folder)
        : child_({testsupport::TestChildProgram().string(), "journal-write", folder}) {}
    // The next insert that returned, or -1 when the child ended (or said nothing for half a minute).
    int NextReport() {
        auto line = child_.ReadLine(std::chrono::seconds(30));
        return line ? std::stoi(*line) : -1;
    }
    void Kill() {
        child_.Signal(SIGKILL);
        child_.Wait(std::chrono::seconds(30));
    }

private:
    testsupport::ChildProcess child_;
};

TEST(JournalCrash, StatementsThatReturnedSurviveAKillOfTheWriter) {
    testsupport::TempDir dir;
    const fs::path file = dir.path() / TdmLastVorlanQuery::FileName;
    testsupport::WriteFileText(file, ""); // as installed: an empty file

    std::set<int> returned;
    for (int round = 0; round < 5; ++round) {
        KilledWriter writer(dir.withSeparator());
        for (int r = 0; r < 20 + 15 * round; ++r) {
            const int i = writer.NextReport();
            ASSERT_GE(i, 0) << "the writer ended by itself";
            returned.insert(round * 100000 + i);
        }
        writer.Kill();
        for (int i = writer.NextReport(); i >= 0; i = writer.NextReport())
            returned.insert(round * 100000 + i);

        // The next connection finds the file sound and every row whose insert returned.
        TdmLastVorlanQuery journal;
        ASSERT_NO_THROW(journal.connectar(dir.withSeparator()));
        for (int key : returned) {
            if (key / 100000 == round) {
                ASSERT_TRUE(journal.existeix(Row(key % 100000)))
                    << "round " << round << " row " << key % 100000;
            }
        }
        // Each round starts over from 0; clear for the next writer.
        ASSERT_TRUE(journal.executar("delete from last_query;"));
        journal.desconnectar();
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
        EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
    }
}

TEST(JournalCrash, WritesGoThroughAWriteAheadLogAndACleanCloseLeavesOneFile) {
    testsupport::TempDir dir;
    testsupport::WriteFileText(dir.path() / TdmLastVorlanQuery::FileName, "");
    {
        TdmLastVorlanQuery journal;
        journal.connectar(dir.withSeparator());
        EXPECT_TRUE(journal.executar("insert into last_query (dades, llegit) values (?, 1);", {Row(1)}));
        journal.desconnectar();
    }
    EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{TdmLastVorlanQuery::FileName});
    SQLite::Database db((dir.path() / TdmLastVorlanQuery::FileName).string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM last_query").getInt(), 1);
}

} // namespace
