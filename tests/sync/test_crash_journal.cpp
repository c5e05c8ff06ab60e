// The journal when its writer is killed: every statement that returned is still there, the file
// stays sound, and a cleanly closed journal is one file again. When the machine loses power, the
// commits that only reached the write-ahead log may be lost, and the next run sets that right.
#include "SyncFixture.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/child/ChildWork.h"
#include "sync/LastVorlanQuery.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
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

// One employee of the power-cut runs; `cut` moves the cut date, `reason` may make it inactive.
std::string Worker(int i, const std::string &cut = "30/06/2027", const std::string &reason = "Fin de obra") {
    return synctest::Emp(std::to_string(20000000 + i) + "T", "Name" + std::to_string(i), "First", "Second",
                         "Company " + std::to_string(i % 3), {{"01/01/2024", "Alta"}, {cut, reason}});
}

class JournalPowerCut : public synctest::SyncRun {
protected:
    // The journal's files as the disk holds them: the database and its write-ahead log.
    struct Image {
        std::string database;
        std::string wal;
    };

    Image Take() const {
        return {testsupport::ReadFileText(journalFile), testsupport::ReadFileText(WalFile())};
    }
    void Restore(const Image &image) const {
        testsupport::WriteFileText(journalFile, image.database);
        testsupport::WriteFileText(WalFile(), image.wal);
        std::error_code ec;
        fs::remove(journalFile.string() + "-shm", ec); // shared memory does not outlive a power cut
    }
    fs::path WalFile() const { return journalFile.string() + "-wal"; }

    std::vector<std::string> ErrorLines() const {
        std::vector<std::string> r;
        for (const auto &l : lines)
            if (l.find("ERROR") != std::string::npos || l.find("FAILED") != std::string::npos)
                r.push_back(l);
        return r;
    }
};

TEST_F(JournalPowerCut, CommitsLostFromTheLogAreSetRightByTheNextRun) {
    std::vector<std::string> before, after;
    for (int i = 0; i < 24; ++i)
        before.push_back(Worker(i, "30/06/2027", i >= 21 ? "Trabajador inactivo" : "Fin de obra"));
    for (int i = 0; i < 8; ++i) // unchanged
        after.push_back(before[i]);
    for (int i = 8; i < 12; ++i) // the cut date moved
        after.push_back(Worker(i, "31/12/2027"));
    for (int i = 12; i < 15; ++i) // now inactive
        after.push_back(Worker(i, "31/12/2027", "Trabajador inactivo"));
    for (int i = 18; i < 24; ++i) // 15 to 17 left the list; the rest unchanged
        after.push_back(before[i]);
    for (int i = 24; i < 30; ++i) // new, a new company among them
        after.push_back(synctest::Emp(std::to_string(20000000 + i) + "T", "New", "First", "Second",
                                      "Company new", {{"30/06/2027", "Fin de obra"}}));
    Run(synctest::List(before));
    ASSERT_TRUE(ErrorLines().empty()) << AllLines();
    const auto journalBefore = synctest::ReadJournal(journalFile);

    // A reader holding a snapshot from before the run keeps every checkpoint, the closing one too,
    // from copying the log into the database: the files then hold what a kill just before the
    // checkpoint leaves, every commit of the run in the log and none in the database.
    // The run's journal rows go in small batches, one commit each, so that the log holds many.
    syncrun::TRunOptions small;
    small.batch = 2;
    Image image;
    {
        SQLite::Database reader(journalFile.string(), SQLite::OPEN_READONLY);
        SQLite::Transaction snapshot(reader);
        reader.execAndGet("SELECT count(*) FROM last_query");
        Run(synctest::List(after), true, small);
        ASSERT_TRUE(ErrorLines().empty()) << AllLines();
        image = Take();
    }
    const auto journalAfter = synctest::ReadJournal(journalFile);
    const std::string serverAfter = sim.Dump();
    constexpr size_t kHeader = 32, kFrame = 24 + 4096;
    ASSERT_GT(image.wal.size(), kHeader + 20 * kFrame) << "the log holds too little of the run";

    // What a clean next run leaves.
    Restore(image);
    Run(synctest::List(after));
    ASSERT_TRUE(ErrorLines().empty()) << AllLines();
    ASSERT_EQ(synctest::ReadJournal(journalFile), journalAfter);
    const std::string serverNext = sim.Dump();

    // Unsynced log pages may be lost from any point on: cuts at frame boundaries and inside frames,
    // and a hole where a later page reached the disk and an earlier one did not.
    const size_t frames = (image.wal.size() - kHeader) / kFrame;
    std::vector<std::pair<std::string, Image>> cuts;
    for (size_t k = 0; k <= 8; ++k) {
        const size_t at = kHeader + frames * k / 8 * kFrame;
        for (size_t extra : {size_t{0}, kFrame / 2}) {
            Image cut = image;
            cut.wal.resize(std::min(at + extra, image.wal.size()));
            cuts.emplace_back("log cut at byte " + std::to_string(cut.wal.size()), cut);
        }
    }
    cuts.emplace_back("log lost", Image{image.database, ""});
    {
        Image hole = image;
        std::fill_n(hole.wal.begin() + static_cast<long>(kHeader + frames / 2 * kFrame), kFrame, '\0');
        cuts.emplace_back("a hole in the middle of the log", hole);
    }

    std::vector<std::vector<synctest::TJournalRow>> recovered; // the distinct states, once each
    for (const auto &[name, cut] : cuts) {
        SCOPED_TRACE(name);
        sim.Seed(serverAfter); // the server kept what the run applied
        Restore(cut);
        {
            SQLite::Database db(journalFile.string(), SQLite::OPEN_READWRITE);
            ASSERT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
        }
        if (auto rows = synctest::ReadJournal(journalFile);
            std::find(recovered.begin(), recovered.end(), rows) == recovered.end())
            recovered.push_back(std::move(rows));
        Run(synctest::List(after));
        EXPECT_TRUE(ErrorLines().empty()) << AllLines();
        EXPECT_EQ(synctest::ReadJournal(journalFile), journalAfter);
        EXPECT_EQ(sim.Dump(), serverNext);
    }
    // The cuts did lose commits: the journal came back in many states, the one before the run too.
    EXPECT_GE(recovered.size(), 8u);
    EXPECT_NE(std::find(recovered.begin(), recovered.end(), journalBefore), recovered.end());
}

} // namespace
