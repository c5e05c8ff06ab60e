// The journal when its writer is killed: every statement that returned is still there, the file
// stays sound, and a cleanly closed journal is one file again.
#include "support/TestSupport.h"
#include "sync/LastVorlanQuery.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>

namespace {

namespace fs = std::filesystem;

std::string Row(int i) {
    return "12345678Z" + std::to_string(i) + "AnaRuizPérezACME S.L.01/03/2025Fin de obra";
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
    explicit KilledWriter(const std::string &folder) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            try {
                TdmLastVorlanQuery journal;
                journal.connectar(folder);
                journal.executar("update last_query set llegit=0;");
                for (int i = 0;; ++i) {
                    if (!journal.executar("insert into last_query (dades, llegit) values (?, 1);", {Row(i)}))
                        ::_exit(3);
                    if (::write(fds[1], &i, sizeof i) != sizeof i)
                        ::_exit(4);
                }
            } catch (...) {
                ::_exit(5);
            }
        }
        ::close(fds[1]);
        reports_ = fds[0];
    }
    ~KilledWriter() {
        Kill();
        ::close(reports_);
    }
    int NextReport() {
        int i = 0;
        ssize_t n;
        do
            n = ::read(reports_, &i, sizeof i);
        while (n < 0 && errno == EINTR);
        return n == sizeof i ? i : -1;
    }
    void Kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int reports_ = -1;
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
