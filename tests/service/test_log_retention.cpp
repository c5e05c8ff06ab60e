#include "Generics/APIRegistry.h"
#include "Generics/EventLoop.h"
#include "Generics/Parameters.h"
#include "Generics/SettingsCatalogue.h"
#include "Generics/Utf8Path.h"
#include "service/LogRetention.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

dt::LocalTime Day(int y, int m, int d) {
    dt::LocalTime t;
    t.year = y;
    t.month = m;
    t.day = d;
    return t;
}

class LogRetention : public ::testing::Test {
protected:
    void SetUp() override {
        InitAppIdentity("VORLAN", "VORLAN Access To Biostar 2", "V.1.0.0", "", TProgramKind::Service);
        for (const char *f :
             {"logs/log_20250301.log", "logs/log_20250302.log", "logs/log_20250310.log",
              "logs/error_20250228.log", "audit/audit_20250201.jsonl", "audit/audit_20250309.jsonl",
              // Not ours by name: kept whatever their age.
              "logs/log_20250230.log", "logs/log_2025030.log", "logs/notes_20250101.log",
              "logs/log_20250101.log.bak", "audit/audit_20250101.json", "bbdd.db3", "old/log_20200101.log"})
            Touch(f);
        fs::create_directories(data_ / "logs" / "log_20200101.log"); // a folder, not a file
        // Named like an old log, but a link: never removed (where the system can make one).
        linked_ = testsupport::MakeSymlink(data_ / "bbdd.db3", data_ / "logs" / "log_20200102.log");
    }
    void Touch(const std::string &rel) {
        fs::create_directories((data_ / rel).parent_path());
        testsupport::WriteFileText(data_ / rel, "x");
    }
    std::vector<std::string> Names(const std::vector<std::string> &paths) {
        std::vector<std::string> out;
        for (const auto &p : paths)
            out.push_back(
                PathUtf8(Utf8Path(p).lexically_relative(data_).generic_u8string())); // "/" on every system
        return out;
    }
    testsupport::ScopedRegistryRoot root_;
    testsupport::TempDir dir_;
    // The data folder, named as an installation in "C:\Año é" would be.
    const fs::path data_ = dir_.path() / fs::path(u8"Año é");
    bool linked_ = false; // the link named like an old log could be made
};

TEST_F(LogRetention, OlderThanTheDaysByTheDateInTheName) {
    // On 10 March with 7 days kept, 3 March is the oldest day kept.
    const std::string folder = PathUtf8(data_);
    EXPECT_THAT(Names(logretention::Expired(folder, Day(2025, 3, 10), 7)),
                ElementsAre("audit/audit_20250201.jsonl", "logs/error_20250228.log", "logs/log_20250301.log",
                            "logs/log_20250302.log"));
    EXPECT_THAT(
        Names(logretention::Expired(folder, Day(2025, 3, 10), 8)),
        ElementsAre("audit/audit_20250201.jsonl", "logs/error_20250228.log", "logs/log_20250301.log"));
    // Across a year's end, and 0 keeping everything.
    EXPECT_EQ(logretention::Expired(folder, Day(2026, 1, 2), 300).size(), 4u);
    EXPECT_THAT(logretention::Expired(folder, Day(2025, 3, 10), 0), IsEmpty());
}

TEST_F(LogRetention, PruneRemovesOnlyThoseFiles) {
    const auto removed = logretention::Prune(PathUtf8(data_), Day(2025, 3, 10), 7, nullptr);
    EXPECT_EQ(removed.size(), 4u);
    EXPECT_TRUE(fs::exists(data_ / "logs/log_20250310.log"));
    EXPECT_TRUE(fs::exists(data_ / "audit/audit_20250309.jsonl"));
    for (const char *kept :
         {"logs/log_20250230.log", "logs/notes_20250101.log", "logs/log_20250101.log.bak",
          "audit/audit_20250101.json", "bbdd.db3", "old/log_20200101.log", "logs/log_20200101.log"})
        EXPECT_TRUE(fs::exists(data_ / kept)) << kept;
    if (linked_) {
        EXPECT_TRUE(fs::is_symlink(data_ / "logs/log_20200102.log"));
    }
}

TEST_F(LogRetention, TheServiceChecksOnceADayWithTheStoredDays) {
    auto clock = std::make_shared<TManualClock>(2025, 3, 10, 9, 0);
    TEventLoop loop(clock);
    std::vector<std::string> lines;
    logretention::TDailyPruner pruner(
        loop, [this] { return PathUtf8(data_); }, [&](const std::string &l) { lines.push_back(l); },
        std::chrono::seconds(20));
    loop.RunFor(std::chrono::minutes(1));
    // Off by default: nothing removed.
    EXPECT_TRUE(fs::exists(data_ / "logs/log_20250301.log"));
    EXPECT_THAT(lines, IsEmpty());

    {
        TAPIRegistry reg(AppConfFolder, true);
        reg.WriteInteger(catalogue::log_retention_days, 7);
    }
    // The same day is not looked at again.
    loop.RunFor(std::chrono::hours(2));
    EXPECT_TRUE(fs::exists(data_ / "logs/log_20250301.log"));
    // The next day is.
    loop.RunFor(std::chrono::hours(14));
    EXPECT_FALSE(fs::exists(data_ / "logs/log_20250301.log"));
    EXPECT_THAT(lines, ElementsAre("Log retention: removed 4 file(s) older than 7 days"));

    // A value against its rule is said, and nothing is removed.
    {
        TAPIRegistry reg(AppConfFolder, true);
        reg.WriteInteger(catalogue::log_retention_days, -1);
    }
    loop.RunFor(std::chrono::hours(24));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("Settings value 'log-retention-days'"), std::string::npos) << lines[1];
    EXPECT_TRUE(fs::exists(data_ / "logs/log_20250310.log"));
}

} // namespace
