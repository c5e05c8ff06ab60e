#include "Generics/AppError.h"
#include "Generics/AppServiceMin.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

#include <clocale>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::ReadFileText;
namespace fs = std::filesystem;

namespace {

// Cuts the text at each CR LF, so "a\r\nb\r\n" gives "a" and "b", and an empty text gives no
// lines. Anything after the last CR LF is reported as a failure and left out of the result, which
// catches an entry that was cut short.
std::vector<std::string> SplitCrLf(const std::string &text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    for (;;) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            EXPECT_EQ(pos, text.size()) << "text after the last CR LF";
            return lines;
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
}

// A writer on 31 January 2024 with its day files in a temporary logs folder.
struct LogWriterTest : ::testing::Test {
    testsupport::TempDir dir;
    // Must stay declared before the writer, because members are built in declaration order and the
    // writer is built from this clock.
    std::shared_ptr<TManualClock> clock = std::make_shared<TManualClock>(2024, 1, 31, 10, 15, 0);
    TGuardarLogThread writer{clock};

    void SetUp() override {
        // The stamp's date and time forms depend on the process locale, so it is fixed before any
        // entry is compared.
        std::setlocale(LC_TIME, "C");
        // The writer already exists when SetUp runs, so these tests also rely on the template
        // being looked up at the time of a write and not at construction.
        LogFileTemplate = dir.withSeparator() + "log_%s.log";
        ErrorFileTemplate = dir.withSeparator() + "error_%s.log";
    }
    void TearDown() override {
        // The templates outlive the fixture. Left set, they would point later tests at this test's
        // folder.
        LogFileTemplate = "";
        ErrorFileTemplate = "";
    }
    std::string Day(const char *name) const { return ReadFileText(dir.path() / name); }
};

} // namespace

TEST_F(LogWriterTest, EntriesAreAppendedInOrderWithTheLocaleStamp) {
    writer.GuardarLog("first");
    // The clock now stands at 10:15:01.5. The stamp drops the half second and shows 10:15:01, not
    // a rounded 10:15:02.
    clock->Advance(1500ms);
    writer.GuardarLog("second");
    // C locale: %x is mm/dd/yy and %X hh:mm:ss.
    EXPECT_EQ(Day("log_20240131.log"), "01/31/24 10:15:00 - first\r\n"
                                       "01/31/24 10:15:01 - second\r\n");
    EXPECT_FALSE(fs::exists(dir.path() / "error_20240131.log"));
}

TEST_F(LogWriterTest, ExistingContentIsKeptByteForByte) {
    // The earlier text has no line end on purpose: the new entry must follow its last character
    // directly, with no separator added.
    const std::string earlier = "01/31/24 08:00:00 - BS2_VORLAN: Start - V.1.0.0\r\n\r\nno CR LF at the end";
    testsupport::WriteFileText(dir.path() / "log_20240131.log", earlier);
    // The literal is split after \xb1 because a hexadecimal escape takes in every hex digit that
    // follows, and the letter "a" is one.
    writer.GuardarLog("Pe\xc3\xb1"
                      "a \xe2\x82\xac"); // UTF-8 text goes through unchanged
    EXPECT_EQ(Day("log_20240131.log"), earlier + "01/31/24 10:15:00 - Pe\xc3\xb1"
                                                 "a \xe2\x82\xac\r\n");
}

TEST_F(LogWriterTest, LineBreaksInAMessageAreKept) {
    struct Row {
        const char *message;
        const char *file;
    } rows[] = {
        {"A\r\nB", "01/31/24 10:15:00 - A\r\nB\r\n"},
        {"end of block\r\n", "01/31/24 10:15:00 - end of block\r\n\r\n"},
        {"", "01/31/24 10:15:00 - \r\n"},
    };
    for (const Row &r : rows) {
        // Each row expects a file that holds its own entry and nothing else, so the previous row's
        // file has to go first.
        fs::remove(dir.path() / "log_20240131.log");
        writer.GuardarLog(r.message);
        EXPECT_EQ(Day("log_20240131.log"), r.file) << r.message;
    }
}

TEST_F(LogWriterTest, TheFirstEntryAfterMidnightStartsTheNextDaysFile) {
    // One second before midnight on the last day of January, so the next step changes both the day
    // and the month in the file name, from 20240131 to 20240201.
    clock->SetLocal(2024, 1, 31, 23, 59, 59);
    writer.GuardarLog("before");
    clock->Advance(1s);
    writer.GuardarLog("at midnight");
    clock->Advance(5s);
    // The first error of the new day opens its own dated file, although the log file has already
    // moved on.
    writer.GuardarError("an error");
    EXPECT_EQ(Day("log_20240131.log"), "01/31/24 23:59:59 - before\r\n");
    EXPECT_EQ(Day("log_20240201.log"), "02/01/24 00:00:00 - at midnight\r\n");
    EXPECT_EQ(Day("error_20240201.log"), "02/01/24 00:00:05 - an error\r\n");
}

// A held writer keeps the day's file open from one entry to the next (an entry costs one write),
// opens the next day's file at midnight, and opens the file at each entry again once released.
TEST_F(LogWriterTest, AHeldWriterKeepsTheDaysFileOpenUntilTheDayOrTheRunEnds) {
    clock->SetLocal(2024, 1, 31, 23, 59, 58);
    writer.Hold(true);
    writer.GuardarLog("first");
    std::error_code ec;
    fs::rename(dir.path() / "log_20240131.log", dir.path() / "moved.log", ec);
    if (testsupport::OpenFilesCanBeRemoved()) {
        // The open file is renamed away: the next entry still goes to it, not to a new file.
        ASSERT_FALSE(ec) << ec.message();
        writer.GuardarLog("second");
        EXPECT_FALSE(fs::exists(dir.path() / "log_20240131.log"));
    } else {
        // Windows keeps the open file from being renamed: the writer holds it.
        EXPECT_TRUE(ec) << "the held file was renamed";
        writer.GuardarLog("second");
    }
    clock->Advance(2s);
    writer.GuardarLog("the next day");
    EXPECT_EQ(Day("log_20240201.log"), "02/01/24 00:00:00 - the next day\r\n");
    if (!testsupport::OpenFilesCanBeRemoved()) {
        // The next day's file open, the old one is closed.
        fs::rename(dir.path() / "log_20240131.log", dir.path() / "moved.log", ec);
        ASSERT_FALSE(ec) << "the day's end left the old file open: " << ec.message();
    }
    EXPECT_EQ(Day("moved.log"), "01/31/24 23:59:58 - first\r\n01/31/24 23:59:58 - second\r\n");
    writer.Hold(false);
    fs::rename(dir.path() / "log_20240201.log", dir.path() / "moved2.log");
    writer.GuardarLog("released");
    EXPECT_EQ(Day("log_20240201.log"), "02/01/24 00:00:00 - released\r\n");
    EXPECT_EQ(Day("moved2.log"), "02/01/24 00:00:00 - the next day\r\n");
}

TEST_F(LogWriterTest, AFailedWriteReportsTheErrorAndTheNextOneProceeds) {
    // A folder where the day's file should be: the write cannot open it, even for root.
    fs::create_directory(dir.path() / "log_20240131.log");
    try {
        writer.GuardarLog("lost");
        FAIL() << "the write should fail";
    } catch (const AppError &e) {
        std::string m = e.what();
        EXPECT_NE(m.find("log_20240131.log"), std::string::npos) << m;
        // The system's reason: "Is a directory" on Linux, "Access denied" on Windows.
        EXPECT_TRUE(m.find("directory") != std::string::npos ||
                    m.find("Permission denied") != std::string::npos ||
                    m.find("Access denied") != std::string::npos)
            << m;
    }
    // The other kind is not held up, and neither is the next write of the same kind.
    writer.GuardarError("error file still works");
    EXPECT_EQ(Day("error_20240131.log"), "01/31/24 10:15:00 - error file still works\r\n");
    fs::remove(dir.path() / "log_20240131.log");
    writer.GuardarLog("kept");
    EXPECT_EQ(Day("log_20240131.log"), "01/31/24 10:15:00 - kept\r\n");

    // A missing folder is made by the write (a logs/ folder removed, or that could not be made at
    // the start); one that cannot be made fails the write as any other failure.
    LogFileTemplate = (dir.path() / "missing" / "log_%s.log").string();
    writer.GuardarLog("made");
    EXPECT_EQ(testsupport::ReadFileText(dir.path() / "missing" / "log_20240131.log"),
              "01/31/24 10:15:00 - made\r\n");
    testsupport::WriteFileText(dir.path() / "afile", "in the way");
    LogFileTemplate = (dir.path() / "afile" / "log_%s.log").string();
    EXPECT_THROW(writer.GuardarLog("x"), AppError);
}

TEST_F(LogWriterTest, ManyThreadsLoseNoEntryAndInterleaveNone) {
    constexpr int Threads = 8;
    constexpr int PerThread = 400;
    const std::string padding(300, 'x'); // longer than a small stdio buffer
    std::vector<std::thread> pool;
    for (int t = 0; t < Threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i)
                writer.GuardarLog("t" + std::to_string(t) + " n" + std::to_string(i) + " " + padding);
        });
    for (auto &th : pool)
        th.join();

    auto lines = SplitCrLf(Day("log_20240131.log"));
    ASSERT_EQ(lines.size(), static_cast<size_t>(Threads) * PerThread);
    std::vector<int> next(Threads, 0);
    for (const std::string &line : lines) {
        int t = -1, i = -1;
        char tail[400] = {};
        ASSERT_EQ(std::sscanf(line.c_str(), "01/31/24 10:15:00 - t%d n%d %399s", &t, &i, tail), 3) << line;
        ASSERT_TRUE(t >= 0 && t < Threads) << line;
        EXPECT_EQ(i, next[t]) << "entries of one thread out of order: " << line;
        EXPECT_EQ(tail, padding) << line;
        next[t] = i + 1;
    }
}

TEST_F(LogWriterTest, NothingIsWrittenWithoutAWriterOrATemplate) {
    // The fixture's writer is not installed as the process's writer, so the class-wide calls below
    // have no target and must do nothing.
    ASSERT_EQ(LogWriter.load(), nullptr);
    EXPECT_NO_THROW(TAppService::GuardarLog("nobody listens"));
    EXPECT_NO_THROW(TAppService::GuardarError("nobody listens"));

    // An empty template means there is no file to write to: the entry is dropped without an error,
    // unlike a template whose folder is missing.
    LogFileTemplate = "";
    EXPECT_NO_THROW(writer.GuardarLog("no template yet"));
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // Installed as the process's writer, the class-wide entry points reach it.
    auto shared = std::make_shared<TGuardarLogThread>(clock);
    LogWriter.store(shared);
    LogFileTemplate = dir.withSeparator() + "log_%s.log";
    TAppService::GuardarLog("through the class");
    TAppService::GuardarError("to the error file");
    // Also needed for the tests that follow, because LogWriter is global and would otherwise keep
    // this writer installed.
    LogWriter.store(nullptr);
    TAppService::GuardarLog("after the writer went");
    EXPECT_EQ(Day("log_20240131.log"), "01/31/24 10:15:00 - through the class\r\n");
    EXPECT_EQ(Day("error_20240131.log"), "01/31/24 10:15:00 - to the error file\r\n");
}

TEST(FileTemplate, TheDayReplacesTheFileNamesPlaceholder) {
    TFileTemplate t;
    dt::LocalTime day;
    day.year = 2024;
    day.month = 3;
    day.day = 5;
    EXPECT_EQ(t.ForDay(day), "");
    // Only the placeholder in the file name is replaced. The %s in the folder name, and the
    // percent sign before it, must stay as they are.
    t = "/srv/100%s off/logs/log_%s.log";
    EXPECT_EQ(t.ForDay(day), "/srv/100%s off/logs/log_20240305.log");
    // A name is kept for its day and template: each change gives the new one.
    day.day = 6;
    EXPECT_EQ(t.ForDay(day), "/srv/100%s off/logs/log_20240306.log");
    t = "/other/log_%s.log";
    EXPECT_EQ(t.ForDay(day), "/other/log_20240306.log");
    day.month = 4;
    EXPECT_EQ(t.ForDay(day), "/other/log_20240406.log");
    day.year = 2025;
    EXPECT_EQ(t.ForDay(day), "/other/log_20250406.log");
    // Asking again with nothing changed must give the same name, which covers the path where the
    // kept name is reused.
    EXPECT_EQ(t.ForDay(day), "/other/log_20250406.log");
}

// The stamp is made once a second and stays that second's.
TEST(FileTemplate, EntryStampsFollowEverySecond) {
    std::setlocale(LC_TIME, "C");
    dt::LocalTime t{2024, 6, 15, 12, 30, 30};
    EXPECT_EQ(TGuardarFitxer::EntryPrefix(t), "06/15/24 12:30:30 - ");
    EXPECT_EQ(TGuardarFitxer::EntryPrefix(t), "06/15/24 12:30:30 - ");
    // The steps add up: each lowers one more field of the same time, and its stamp includes the
    // earlier steps. As just one field changes between calls, a kept stamp that ignored that
    // field, for example the year, would be returned unchanged and fail here.
    const std::pair<int *, const char *> steps[] = {
        {&t.second, "06/15/24 12:30:29 - "}, {&t.minute, "06/15/24 12:29:29 - "},
        {&t.hour, "06/15/24 11:29:29 - "},   {&t.day, "06/14/24 11:29:29 - "},
        {&t.month, "05/14/24 11:29:29 - "},  {&t.year, "05/14/23 11:29:29 - "},
    };
    for (const auto &[field, stamp] : steps) {
        *field -= 1;
        EXPECT_EQ(TGuardarFitxer::EntryPrefix(t), stamp);
    }
}
