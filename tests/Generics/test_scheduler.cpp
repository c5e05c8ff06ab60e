#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/AppServiceMin.h"
#include "Generics/Crypt.h"
#include "Generics/ExePath.h"
#include "Generics/Parameters.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <optional>
#include <stdexcept>

using namespace std::chrono;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- next-run arithmetic

namespace {

struct NextRunCase {
    const char *name;
    int32_t start, rep, nowMin;
    TNextRun expected;
};

constexpr int32_t At(int h, int m) {
    return h * 60 + m;
}

class NextRun : public ::testing::TestWithParam<NextRunCase> {};

} // namespace

TEST_P(NextRun, FromTheRunMinute) {
    const NextRunCase &c = GetParam();
    EXPECT_EQ(NextPeriodicRun(c.start, c.rep, c.nowMin), c.expected)
        << "got minute " << NextPeriodicRun(c.start, c.rep, c.nowMin).minute;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NextRun,
    ::testing::Values(
        // d >= 0: the first multiple of rep that reaches d, tomorrow from 23:59 on.
        NextRunCase{"Defaults_0930_To_1200", 0, 240, At(9, 30), {At(12, 0), false}},
        NextRunCase{"Defaults_2000_To_Tomorrow0000", 0, 240, At(20, 0), {0, true}},
        NextRunCase{"Start0800Rep300_2300_To_Tomorrow0400", 480, 300, At(23, 0), {At(4, 0), true}},
        NextRunCase{"Slot2359_GoesToTheNextDay", 1199, 240, At(19, 59), {At(23, 59), true}},
        NextRunCase{"Slot2358_StaysToday", 1198, 240, At(19, 58), {At(23, 58), false}},
        NextRunCase{"AMinuteBeforeStart_SkipsTheStartSlot", 480, 300, At(7, 59), {At(13, 0), false}},
        NextRunCase{"Rep1440_To_TomorrowsStart", 600, 1440, At(10, 0), {At(10, 0), true}},
        NextRunCase{"RepAbove1440_To_TomorrowsStart", 0, 1500, At(9, 30), {0, true}},
        NextRunCase{"Rep0_To_TomorrowsStart", 0, 0, At(9, 30), {0, true}},
        NextRunCase{"RepNegative_To_TomorrowsStart", 480, -5, At(9, 30), {At(8, 0), true}},
        // d < 0: the run belongs to the cycle that began at yesterday's start minute.
        NextRunCase{"AfterMidnight_0400_To_0800", 480, 300, At(4, 0), {At(8, 0), false}},
        NextRunCase{"ForcedBeforeStart_0700_To_0800", 480, 240, At(7, 0), {At(8, 0), false}},
        NextRunCase{"Start2359_1000_To_1159", 1439, 240, At(10, 0), {At(11, 59), false}},
        NextRunCase{"BeforeStartRep0_To_TodaysStart", 480, 0, At(7, 0), {At(8, 0), false}},
        NextRunCase{"BeforeStartRepAbove1440_To_TodaysStart", 600, 1500, At(9, 30), {At(10, 0), false}},
        NextRunCase{"Midnight_Start2300Rep60_To_0000", 1380, 60, At(23, 59) - 1439, {At(0, 0) + 60, false}}),
    [](const ::testing::TestParamInfo<NextRunCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- the service object

namespace {

const char *const Job = "refresh-users";

std::string Setting(const char *suffix) {
    return std::string(Job) + suffix;
}

// A service on a virtual clock, with a temporary settings store and service folder.
struct SchedulerTest : ::testing::Test {
    testsupport::ScopedRegistryRoot root;
    testsupport::TempDir serviceDir;
    std::shared_ptr<TManualClock> clock;
    std::unique_ptr<TEventLoop> loop;
    std::unique_ptr<TAppService> service;
    std::vector<std::string> runs;
    int jobMinutes = 0;

    void SetUp() override {
        std::setlocale(LC_TIME, "C");
        InitAppIdentity("VORLAN", "VORLAN Access To Biostar 2", "V.1.0.0", "", TProgramKind::Service);
    }
    void TearDown() override {
        service.reset();
        LogFileTemplate = "";
        ErrorFileTemplate = "";
    }

    void StartAt(int y, int mo, int d, int h, int mi, TAppServiceOptions options = {}) {
        clock = std::make_shared<TManualClock>(y, mo, d, h, mi, 0);
        loop = std::make_unique<TEventLoop>(clock);
        service = std::make_unique<TAppService>(*loop, std::move(options));
    }
    void SetImagePath(const std::string &v) { TAPIRegistry::SetString(AppServiceName, "ImagePath", v); }
    void InstalledBeside() { SetImagePath("\"" + serviceDir.withSeparator() + "BS2_VORLAN\" --daemon"); }
    void Schedule(int32_t start, int32_t rep) {
        TAPIRegistry::SetInteger(AppConfFolder, Setting("-timer-periodically-start-time"), start);
        TAPIRegistry::SetInteger(AppConfFolder, Setting("-timer-periodically-repetitions"), rep);
        TAPIRegistry::SetString(AppConfFolder, Setting("-timer-periodically-descripcio"), "Refresh users");
    }
    TEventExecute RecordingJob() {
        return [this] {
            runs.push_back(Now());
            TAppService::GuardarLog("job ran");
            clock->Advance(minutes(jobMinutes));
        };
    }
    std::string Now() const {
        dt::LocalTime t = clock->LocalNow();
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                      t.minute, t.second);
        return buf;
    }
    fs::path Logs() const { return serviceDir.path() / "logs"; }
    // Every line of the day files in order, without the stamps (lines from a multi-line
    // message have none).
    std::vector<std::string> LogLines() const {
        std::vector<fs::path> files;
        for (const auto &e : fs::directory_iterator(Logs()))
            if (e.path().filename().string().rfind("log_", 0) == 0)
                files.push_back(e.path());
        std::sort(files.begin(), files.end());
        std::vector<std::string> lines;
        for (auto &f : files) {
            std::string text = testsupport::ReadFileText(f);
            size_t pos = 0, end;
            while ((end = text.find("\r\n", pos)) != std::string::npos) {
                std::string line = text.substr(pos, end - pos);
                // C locale stamp: "mm/dd/yy hh:mm:ss - "
                if (line.size() >= 20 && line[2] == '/' && line.compare(17, 3, " - ") == 0)
                    line.erase(0, 20);
                lines.push_back(line);
                pos = end + 2;
            }
        }
        return lines;
    }
    std::vector<std::string> LinesStartingWith(const std::string &prefix) const {
        std::vector<std::string> out;
        for (auto &l : LogLines())
            if (l.rfind(prefix, 0) == 0)
                out.push_back(l);
        return out;
    }
};

} // namespace

TEST_F(SchedulerTest, StartRegistersTheServiceAndLogsTheFirstForcedRun) {
    InstalledBeside();
    StartAt(2024, 1, 10, 9, 30);
    EXPECT_EQ(service->pathServei, serviceDir.withSeparator());
    EXPECT_EQ(TAPIRegistry::GetString(AppServiceName, "Description"), "VORLAN Access To Biostar 2 - V.1.0.0");
    EXPECT_EQ(TAPIRegistry::GetString(AppServiceName, "ImagePath"),
              "\"" + serviceDir.withSeparator() + "BS2_VORLAN\" --daemon"); // only read
    EXPECT_TRUE(fs::is_directory(Logs()));

    Schedule(0, 240);
    service->TimerPeriodically_Afegir(Job, RecordingJob(), 20, true);
    EXPECT_TRUE(loop->RunFor(25s));

    EXPECT_EQ(testsupport::ReadFileText(Logs() / "log_20240110.log"),
              "01/10/24 09:30:00 - BS2_VORLAN: Start - V.1.0.0\r\n"
              "\r\n"
              "01/10/24 09:30:20 - ************** Refresh users ****************\r\n"
              "01/10/24 09:30:20 - job ran\r\n"
              "01/10/24 09:30:20 - Next \"refresh-users\" day 10 at 12:00\r\n"
              "01/10/24 09:30:20 - ************ END. \"Refresh users\" *************\r\n"
              "\r\n");
    EXPECT_EQ(TAPIRegistry::GetInteger(AppConfFolder, Setting("-timer-periodically-day")), 10);

    service.reset();
    EXPECT_EQ(LogWriter.load(), nullptr);
    TAppService::AfterInstall();
    EXPECT_EQ(TAPIRegistry::GetString(AppServiceName, "Description"), "BS2_VORLAN - PRE-INSTAL");
}

TEST(ImagePathFolder, QuotesAndArgumentsAreNotPartOfThePath) {
    struct Row {
        const char *imagePath, *folder;
    } rows[] = {
        {"\"/opt/bs2 vorlan/BS2_VORLAN\" --unit a/b", "/opt/bs2 vorlan/"},
        {"\"/opt/bs2_vorlan/BS2_VORLAN\"", "/opt/bs2_vorlan/"},
        {"/opt/bs2_vorlan/BS2_VORLAN", "/opt/bs2_vorlan/"},
        {"\"/opt/unclosed/BS2_VORLAN", "/opt/unclosed/"},
        {"BS2_VORLAN", ""},
        {"", ""},
    };
    for (const Row &r : rows)
        EXPECT_EQ(TAppService::FolderOfImagePath(r.imagePath), r.folder) << r.imagePath;
}

// One rule finds the data folder for the service and for every command: ImagePath's folder, else
// the executable's own, always ending in a separator.
TEST(ImagePathFolder, TheDataFolderIsImagePathsOrTheExecutables) {
    const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
    EXPECT_EQ(TAppService::DataFolder("\"/opt/bs2_vorlan/BS2_VORLAN\" --x", "/usr/bin"), "/opt/bs2_vorlan/");
    EXPECT_EQ(TAppService::DataFolder("BS2_VORLAN", "/usr/bin"), "/usr/bin" + sep);
    EXPECT_EQ(TAppService::DataFolder("", "/usr/bin/"), "/usr/bin/");
}

TEST_F(SchedulerTest, WithoutAFolderInImagePathTheExecutablesFolderIsUsed) {
    const std::string exe = ExePath();
    ASSERT_TRUE(fs::exists(exe)) << exe;
    EXPECT_EQ(fs::path(exe).stem().string(), "Generics_test_scheduler");

    for (const char *imagePath : {"", "BS2_VORLAN --daemon"}) {
        SetImagePath(imagePath);
        TAppServiceOptions o;
        o.exeFolder = serviceDir.path().string(); // stands in for the executable's folder
        StartAt(2024, 1, 10, 9, 30, o);
        EXPECT_EQ(service->pathServei, serviceDir.withSeparator()) << imagePath;
        EXPECT_EQ(LinesStartingWith("BS2_VORLAN: Start").size(), *imagePath ? 2u : 1u);
        service.reset();
    }
}

// A logs/ folder that cannot be made stops nothing: the service starts and its jobs run; each
// write that fails is kept as a log failure, and once the folder can be made the log is written.
TEST_F(SchedulerTest, ALogsFolderThatCannotBeMadeStopsNoJob) {
    InstalledBeside();
    testsupport::WriteFileText(serviceDir.path() / "logs", "a file in the way");
    TLogFailures::BeginPeriod();
    StartAt(2024, 1, 10, 9, 30);
    EXPECT_NE(LogWriter.load(), nullptr);
    EXPECT_NE(TLogFailures::LastError().find("logs"), std::string::npos) << TLogFailures::LastError();
    Schedule(0, 240);
    service->TimerPeriodically_Afegir(Job, RecordingJob(), 20, true);
    EXPECT_TRUE(loop->RunFor(25s));
    EXPECT_EQ(runs.size(), 1u) << "the job ran all the same";

    fs::remove(serviceDir.path() / "logs");
    TLogFailures::BeginPeriod();
    TAppService::GuardarLog("the folder is back");
    EXPECT_EQ(TLogFailures::LastError(), "");
    EXPECT_EQ(LinesStartingWith("the folder is back").size(), 1u);
    if (testsupport::FileModesApply()) {
        EXPECT_EQ(fs::status(Logs()).permissions() & fs::perms::all, fs::perms::owner_all);
    }
}

// Folders and files another user could have put there are not written through, and a wider
// logs/ folder of the service's own is narrowed. (Links and modes of the Linux side: the Windows
// run leaves this case out, as the data folder's DACL covers logs/ there.)
TEST_F(SchedulerTest, ALogsFolderThatIsALinkOrTooWideIsRefusedOrNarrowed) {
    InstalledBeside();
    testsupport::TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), Logs());
    TLogFailures::BeginPeriod();
    StartAt(2024, 1, 10, 9, 30);
    EXPECT_NE(TLogFailures::LastError().find("is a symbolic link"), std::string::npos)
        << TLogFailures::LastError();
    EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "nothing written through the link";
    service.reset();

    fs::remove(Logs());
    fs::create_directory(Logs());
    fs::permissions(Logs(), fs::perms::all);
    StartAt(2024, 1, 10, 9, 30);
    if (testsupport::FileModesApply()) {
        EXPECT_EQ(fs::status(Logs()).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    EXPECT_EQ(LinesStartingWith("BS2_VORLAN: Start").size(), 1u);
}

// ---- days of schedule on the virtual clock

namespace {

struct ScheduleCase {
    const char *name;
    int32_t start, rep;
    int y, mo, d, h, mi; // service start
    bool force;
    std::optional<int32_t> storedDay;
    int jobMinutes;
    minutes runFor;
    std::vector<std::string> runs;
    std::vector<std::string> nextDays; // "dd hh:mm" of the Next lines in order
};

class ScheduleDays : public SchedulerTest, public ::testing::WithParamInterface<ScheduleCase> {};

} // namespace

TEST_P(ScheduleDays, RunsAtTheExpectedMoments) {
    const ScheduleCase &c = GetParam();
    InstalledBeside();
    Schedule(c.start, c.rep);
    if (c.storedDay)
        TAPIRegistry::SetInteger(AppConfFolder, Setting("-timer-periodically-day"), *c.storedDay);
    jobMinutes = c.jobMinutes;
    StartAt(c.y, c.mo, c.d, c.h, c.mi);
    service->TimerPeriodically_Afegir(Job, RecordingJob(), 20, c.force);
    EXPECT_TRUE(loop->RunFor(c.runFor));

    EXPECT_EQ(runs, c.runs);
    std::vector<std::string> next;
    for (auto &l : LinesStartingWith("Next \"refresh-users\" day "))
        next.push_back(l.substr(std::string("Next \"refresh-users\" day ").size()));
    std::vector<std::string> expected;
    for (const auto &n : c.nextDays)
        expected.push_back(n.substr(0, 2) + " at " + n.substr(3));
    EXPECT_EQ(next, expected);
    EXPECT_TRUE(LinesStartingWith("BS2_VORLAN_Service:").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Days, ScheduleDays,
    ::testing::Values(ScheduleCase{"StartedAt0930OnThe10thWithTheDefaults",
                                   0,
                                   240,
                                   2024,
                                   1,
                                   10,
                                   9,
                                   30,
                                   true,
                                   std::nullopt,
                                   0,
                                   19h + 30min,
                                   {"2024-01-10 09:30:20", "2024-01-10 12:00:20", "2024-01-10 16:00:20",
                                    "2024-01-10 20:00:20", "2024-01-11 00:00:20", "2024-01-11 04:00:20"},
                                   {"10 12:00", "10 16:00", "10 20:00", "11 00:00", "11 04:00", "11 08:00"}},
                      ScheduleCase{"ASlotAt2359IsStoredForTheNextDay",
                                   1199,
                                   240,
                                   2024,
                                   1,
                                   10,
                                   19,
                                   59,
                                   true,
                                   std::nullopt,
                                   0,
                                   30h,
                                   {"2024-01-10 19:59:20", "2024-01-11 23:59:20"},
                                   {"11 23:59", "12 03:59"}},
                      ScheduleCase{"OnTheLastDayOfTheMonthNothingMoreRunsOnceTheFirstIsStored",
                                   0,
                                   240,
                                   2024,
                                   1,
                                   31,
                                   20,
                                   30,
                                   true,
                                   std::nullopt,
                                   0,
                                   8h,
                                   {"2024-01-31 20:30:20", "2024-02-01 00:00:20", "2024-02-01 04:00:20"},
                                   {"01 00:00", "01 04:00", "01 08:00"}},
                      ScheduleCase{"AStoredDayEarlierThanTodayRunsAtTheNextCheck",
                                   0,
                                   240,
                                   2024,
                                   1,
                                   10,
                                   9,
                                   30,
                                   false,
                                   5,
                                   0,
                                   3h,
                                   {"2024-01-10 09:30:20", "2024-01-10 12:00:20"},
                                   {"05 00:00", "10 12:00", "10 16:00"}},
                      ScheduleCase{"ARepetitionAbove1440RunsOnceADayAtTheStartMinute",
                                   600,
                                   1500,
                                   2024,
                                   1,
                                   10,
                                   9,
                                   30,
                                   true,
                                   std::nullopt,
                                   0,
                                   48h,
                                   {"2024-01-10 09:30:20", "2024-01-10 10:00:20", "2024-01-11 10:00:20"},
                                   {"10 10:00", "11 10:00", "12 10:00"}},
                      ScheduleCase{"ARepetitionOf0RunsOnceADay",
                                   0,
                                   0,
                                   2024,
                                   1,
                                   10,
                                   9,
                                   30,
                                   true,
                                   std::nullopt,
                                   0,
                                   48h,
                                   {"2024-01-10 09:30:20", "2024-01-11 00:00:20", "2024-01-12 00:00:20"},
                                   {"11 00:00", "12 00:00", "13 00:00"}},
                      ScheduleCase{"AfterMidnightRunsKeepTheNextDaysCycle",
                                   480,
                                   300,
                                   2024,
                                   1,
                                   10,
                                   7,
                                   0,
                                   true,
                                   std::nullopt,
                                   0,
                                   46h,
                                   {"2024-01-10 07:00:20", "2024-01-10 08:00:20", "2024-01-10 13:00:20",
                                    "2024-01-10 18:00:20", "2024-01-10 23:00:20", "2024-01-11 04:00:20",
                                    "2024-01-11 08:00:20", "2024-01-11 13:00:20", "2024-01-11 18:00:20",
                                    "2024-01-11 23:00:20", "2024-01-12 04:00:20"},
                                   {"10 08:00", "10 13:00", "10 18:00", "10 23:00", "11 04:00", "11 08:00",
                                    "11 13:00", "11 18:00", "11 23:00", "12 04:00", "12 08:00"}},
                      ScheduleCase{"ARunThatCrossesMidnightDoesNotSkipADay",
                                   0,
                                   240,
                                   2024,
                                   1,
                                   10,
                                   23,
                                   50,
                                   true,
                                   std::nullopt,
                                   20,
                                   5h,
                                   {"2024-01-10 23:50:20", "2024-01-11 00:11:20", "2024-01-11 04:00:20"},
                                   {"11 00:00", "11 04:00", "11 08:00"}}),
    [](const ::testing::TestParamInfo<ScheduleCase> &i) { return std::string(i.param.name); });

// ---- failures of a tick

namespace {

struct NotReadyCase {
    const char *name;
    std::function<void()> settings;
    const char *reason;
};

class NotReady : public SchedulerTest, public ::testing::WithParamInterface<NotReadyCase> {};

} // namespace

TEST_P(NotReady, OneLineAMinuteUntilTheScheduleExists) {
    InstalledBeside();
    TAPIRegistry::SetString(AppConfFolder, Setting("-timer-periodically-descripcio"), "Refresh users");
    GetParam().settings();
    StartAt(2024, 1, 10, 9, 30);
    service->TimerPeriodically_Afegir(Job, RecordingJob(), 20, true);
    EXPECT_TRUE(loop->RunFor(3min));

    const std::string line = std::string("BS2_VORLAN_Service: \"Refresh users\" ERROR: BS2_VORLAN_Service: "
                                         "\"Refresh users\" NOT ready (") +
                             GetParam().reason + ").";
    const std::vector<std::string> block = {
        line,
        "  --> Execute \"BS2_VORLAN_Settings\" to finish installation, or \"BS2_VORLAN config defaults\" and "
        "\"BS2_VORLAN config set NAME VALUE\" (BS2_VORLAN config --help)",
        ""};
    std::vector<std::string> expected = {"BS2_VORLAN: Start - V.1.0.0", ""};
    for (int minute = 0; minute < 3; ++minute) // at 09:30:20, 09:31:20 and 09:32:20
        expected.insert(expected.end(), block.begin(), block.end());
    EXPECT_EQ(LogLines(), expected);
    EXPECT_TRUE(runs.empty());

    Schedule(0, 240); // the settings program finishes the installation
    EXPECT_TRUE(loop->RunFor(1min));
    EXPECT_EQ(runs, std::vector<std::string>{"2024-01-10 09:33:20"});
}

INSTANTIATE_TEST_SUITE_P(
    Settings, NotReady,
    ::testing::Values(
        NotReadyCase{"NothingStored", [] {},
                     "Failed to get data for 'refresh-users-timer-periodically-repetitions'"},
        NotReadyCase{
            "NoStartTime",
            [] { TAPIRegistry::SetInteger(AppConfFolder, Setting("-timer-periodically-repetitions"), 240); },
            "Failed to get data for 'refresh-users-timer-periodically-start-time'"},
        NotReadyCase{"StartTimeAsText",
                     [] {
                         TAPIRegistry::SetInteger(AppConfFolder, Setting("-timer-periodically-repetitions"),
                                                  240);
                         TAPIRegistry::SetString(AppConfFolder, Setting("-timer-periodically-start-time"),
                                                 "0");
                     },
                     "Invalid data type for 'refresh-users-timer-periodically-start-time'"},
        NotReadyCase{"StartTimePastTheDay",
                     [] {
                         TAPIRegistry::SetInteger(AppConfFolder, Setting("-timer-periodically-repetitions"),
                                                  240);
                         TAPIRegistry::SetInteger(AppConfFolder, Setting("-timer-periodically-start-time"),
                                                  1440);
                     },
                     "Value out of range for 'refresh-users-timer-periodically-start-time'"},
        NotReadyCase{"StartTimeNegative",
                     [] {
                         TAPIRegistry::SetInteger(AppConfFolder, Setting("-timer-periodically-repetitions"),
                                                  240);
                         TAPIRegistry::SetInteger(AppConfFolder, Setting("-timer-periodically-start-time"),
                                                  -1);
                     },
                     "Value out of range for 'refresh-users-timer-periodically-start-time'"}),
    [](const ::testing::TestParamInfo<NotReadyCase> &i) { return std::string(i.param.name); });

// A job whose own settings are missing (an installed service nobody configured yet) never runs,
// says why at every check, on the operator's channel too, and runs at the first check after
// they are set: its forced first run is still owed.
TEST_F(SchedulerTest, AJobThatIsNotReadyNeverRunsAndSaysWhyAtEveryCheck) {
    InstalledBeside();
    Schedule(0, 240);
    std::vector<std::string> notices;
    TAppService::SetNoticeSink([&notices](const std::string &s) { notices.push_back(s); });
    std::string missing = "E_api_url is not set";
    StartAt(2024, 1, 10, 9, 30);
    service->TimerPeriodically_Afegir(Job, RecordingJob(), 20, true);
    service->Timers().back()->NotReady = [&missing](TAPIRegistry &) { return missing; };
    EXPECT_TRUE(loop->RunFor(3min));
    EXPECT_TRUE(runs.empty());
    size_t lines = 0;
    for (const auto &l : LogLines())
        lines += l.find("NOT ready (E_api_url is not set).") != std::string::npos;
    EXPECT_EQ(lines, 3u); // at 09:30:20, 09:31:20 and 09:32:20
    ASSERT_EQ(notices.size(), 4u) << "the start line and one per check";
    EXPECT_EQ(notices[0], "BS2_VORLAN: Start - V.1.0.0\r\n");
    EXPECT_NE(notices[3].find("NOT ready (E_api_url is not set)."), std::string::npos) << notices[3];

    missing.clear();
    EXPECT_TRUE(loop->RunFor(1min));
    EXPECT_EQ(runs, std::vector<std::string>{"2024-01-10 09:33:20"});
    TAppService::SetNoticeSink(nullptr);
}

TEST_F(SchedulerTest, AFailingJobIsTriedAgainAMinuteLaterWithoutAdvancingTheSchedule) {
    InstalledBeside();
    Schedule(0, 240);
    StartAt(2024, 1, 10, 9, 30);
    int calls = 0;
    service->TimerPeriodically_Afegir(
        Job,
        [&] {
            if (++calls <= 2)
                throw AppError("BioStar 2 unreachable");
            runs.push_back(Now());
        },
        20, true);
    EXPECT_TRUE(loop->RunFor(3min));

    EXPECT_EQ(runs, std::vector<std::string>{"2024-01-10 09:32:20"});
    const std::string error = "BS2_VORLAN_Service: \"Refresh users\" ERROR: BioStar 2 unreachable";
    EXPECT_EQ(LogLines(),
              (std::vector<std::string>{
                  "BS2_VORLAN: Start - V.1.0.0", "", "************** Refresh users ****************", error,
                  "", "************** Refresh users ****************", error, "",
                  "************** Refresh users ****************", "Next \"refresh-users\" day 10 at 12:00",
                  "************ END. \"Refresh users\" *************", ""}));
}

TEST_F(SchedulerTest, ALogThatCannotBeWrittenIsReportedOnceAndTheJobStillRuns) {
    InstalledBeside();
    Schedule(0, 240);
    StartAt(2024, 1, 10, 9, 30);
    service->TimerPeriodically_Afegir(Job, RecordingJob(), 20, true);
    // Today's log cannot be written: neither the banner nor any later line.
    fs::rename(Logs() / "log_20240110.log", Logs() / "start.log");
    fs::create_directory(Logs() / "log_20240110.log");
    TLogFailures::BeginPeriod();

    testing::internal::CaptureStderr();
    EXPECT_TRUE(loop->RunFor(30s));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(runs, std::vector<std::string>{"2024-01-10 09:30:20"});
    // Reported once for the period, however many lines were lost.
    const std::string name = "log_20240110.log";
    EXPECT_NE(err.find(name), std::string::npos) << err;
    EXPECT_EQ(err.find(name, err.find(name) + name.size()), std::string::npos) << err;
    EXPECT_NE(TLogFailures::LastError().find(name), std::string::npos);
    ASSERT_EQ(service->Timers().size(), 1u);
    EXPECT_TRUE(service->Timers()[0]->Enabled());

    // The schedule advanced as after any run: nothing more is due this morning.
    fs::remove(Logs() / "log_20240110.log");
    EXPECT_TRUE(loop->RunFor(2min));
    EXPECT_EQ(runs.size(), 1u);
    EXPECT_TRUE(service->Timers()[0]->Enabled());
}

TEST_F(SchedulerTest, ANonStandardExceptionFromTheJobLeavesTheTimerEnabled) {
    InstalledBeside();
    Schedule(0, 240);
    StartAt(2024, 1, 10, 9, 30);
    int calls = 0;
    service->TimerPeriodically_Afegir(
        Job,
        [&] {
            if (++calls == 1)
                throw 7;
            runs.push_back(Now());
        },
        20, true);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(loop->RunFor(90s));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("unknown exception"), std::string::npos) << err;
    EXPECT_TRUE(service->Timers()[0]->Enabled());
    EXPECT_EQ(runs, std::vector<std::string>{"2024-01-10 09:31:20"});
}

// The file-backed store's own damage (the Windows run leaves this case out: the settings are in
// the registry there).
TEST_F(SchedulerTest, SettingsDamagedAtStartAreTriedAgainAtEveryCheckAndTheForcedRunComesOnceRepaired) {
    InstalledBeside();
    Schedule(0, 240);
    const fs::path file =
        root.root() / "SYSTEM" / "CurrentControlSet" / "Services" / AppConfFolder / "values.reg";
    ASSERT_TRUE(fs::exists(file));
    const std::string good = testsupport::ReadFileText(file);
    testsupport::WriteFileText(file, "damaged");
    StartAt(2024, 1, 10, 9, 30);
    service->TimerPeriodically_Afegir(Job, RecordingJob(), 20, true);
    ASSERT_EQ(service->Timers().size(), 1u);
    EXPECT_TRUE(service->Timers()[0]->Enabled()) << "scheduled although the settings cannot be read";

    // Five checks, one failure: one line. Another failure: one more line.
    EXPECT_TRUE(loop->RunFor(5min));
    auto errors =
        LinesStartingWith("BS2_VORLAN_Service: \"refresh-users\" ERROR: The settings cannot be read (");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(file.string()), std::string::npos) << errors[0];
    testsupport::WriteFileText(file, "BS2V-SETTINGS 1\nsz \"broken");
    EXPECT_TRUE(loop->RunFor(3min));
    EXPECT_EQ(LinesStartingWith("BS2_VORLAN_Service: \"refresh-users\" ERROR: The settings cannot be read (")
                  .size(),
              2u);
    EXPECT_TRUE(runs.empty());

    // Repaired: the next check stores the day and makes the forced run of the start.
    testsupport::WriteFileText(file, good);
    EXPECT_TRUE(loop->RunFor(1min));
    EXPECT_EQ(runs, std::vector<std::string>{"2024-01-10 09:38:20"});
    EXPECT_EQ(TAPIRegistry::GetInteger(AppConfFolder, Setting("-timer-periodically-day")), 10);
    EXPECT_EQ(LinesStartingWith("Next \"refresh-users\" day 10 at 12:00").size(), 1u);

    // The same damage later is reported again, once.
    testsupport::WriteFileText(file, "damaged");
    EXPECT_TRUE(loop->RunFor(3min));
    EXPECT_EQ(LinesStartingWith("BS2_VORLAN_Service: \"refresh-users\" ERROR: The settings cannot be read (")
                  .size(),
              3u);
    EXPECT_TRUE(service->Timers()[0]->Enabled());
}

TEST_F(SchedulerTest, RegistrationWithoutForcingReadsTheStoredSchedule) {
    InstalledBeside();
    StartAt(2024, 1, 10, 9, 30);
    // No start time: the registration fails and its timer stays off.
    EXPECT_THROW(service->TimerPeriodically_Afegir(Job, RecordingJob(), 20, false), AppError);
    ASSERT_EQ(service->Timers().size(), 1u);
    EXPECT_FALSE(service->Timers()[0]->Enabled());

    // No stored day: today's is written and named in the Next line.
    Schedule(480, 300);
    service->TimerPeriodically_Afegir("refresh-users", RecordingJob(), 20, false);
    EXPECT_EQ(TAPIRegistry::GetInteger(AppConfFolder, Setting("-timer-periodically-day")), 10);
    EXPECT_EQ(LinesStartingWith("Next"), std::vector<std::string>{"Next \"refresh-users\" day 10 at 08:00"});
    EXPECT_TRUE(loop->RunFor(4h));
    // 08:00 of the stored day has passed: the first check runs it, then the cycle goes on.
    EXPECT_EQ(runs, (std::vector<std::string>{"2024-01-10 09:30:20", "2024-01-10 13:00:20"}));
}

TEST_F(SchedulerTest, ARepeatedJobRunsEveryFrequencyMinutes) {
    InstalledBeside();
    TAPIRegistry::SetInteger(AppConfFolder, "poll-timer-repeatedly-frequency", 30);
    TAPIRegistry::SetString(AppConfFolder, "poll-timer-repeatedly-descripcio", "Poll");
    TAppServiceOptions o;
    o.firstCheckDelay = 5s; // instead of the 60 s the caller asks for
    StartAt(2024, 1, 10, 9, 30, o);
    service->TimerRepeatedly_Afegir("poll", RecordingJob(), 60);
    EXPECT_TRUE(loop->RunFor(65min));
    EXPECT_EQ(runs, (std::vector<std::string>{"2024-01-10 09:30:05", "2024-01-10 10:00:05",
                                              "2024-01-10 10:30:05"}));
    auto lines = LogLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 6),
              (std::vector<std::string>{"************** Poll ****************", "job ran",
                                        "*********** END. \"Poll\" **************", ""}));

    // Without a frequency it does not run and looks again a minute later; below 1 counts as 1.
    TAPIRegistry::DelValue(AppConfFolder, "poll-timer-repeatedly-frequency");
    EXPECT_TRUE(loop->RunFor(26min)); // to 11:01:00
    EXPECT_EQ(
        LinesStartingWith("BS2_VORLAN_Service:"),
        std::vector<std::string>{
            "BS2_VORLAN_Service: \"Poll\" ERROR: Failed to get data for 'poll-timer-repeatedly-frequency'"});
    TAPIRegistry::SetInteger(AppConfFolder, "poll-timer-repeatedly-frequency", 0);
    EXPECT_TRUE(loop->RunFor(2min)); // runs at 11:01:05 and 11:02:05
    EXPECT_EQ(runs.size(), 5u);
    EXPECT_EQ(runs.back(), "2024-01-10 11:02:05");
}

TEST_F(SchedulerTest, BasicAuthenticationSettingsAreReadAndUnscrambled) {
    InstalledBeside();
    StartAt(2024, 1, 10, 9, 30);
    std::string url = "x", user = "x", password = "x";
    service->API_BasicAuthenticator("erp", url, user, password);
    EXPECT_EQ(url, "");
    EXPECT_EQ(user, "");
    EXPECT_EQ(password, "");

    TAPIRegistry::SetString(AppConfFolder, "erp-api-url", "https://127.0.0.1:8443/api");
    TAPIRegistry::SetString(AppConfFolder, "erp-api-basic-auth-username", "admin");
    TAPIRegistry::SetString(AppConfFolder, "erp-api-basic-auth-password",
                            TCrypt::EncodePWDEx("s3cr\xc3\xa9t \"x\"", PwdSecurityString(), 0, 5));
    service->API_BasicAuthenticator("erp", url, user, password);
    EXPECT_EQ(url, "https://127.0.0.1:8443/api");
    EXPECT_EQ(user, "admin");
    EXPECT_EQ(password, "s3cr\xc3\xa9t \"x\"");
}
