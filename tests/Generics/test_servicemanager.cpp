/*
 * Tests TServiceManager and the TServiceInfo entries it hands out against a fake systemctl, a unit
 * folder and a registry root that belong to the test. A test scripts units, held states or failing
 * verbs through systemctl, drives manager, and then checks the traces left behind: error text,
 * recorded calls, unit files and the ImagePath registry value. Listing goes through SetActive,
 * which stores a snapshot, while QueryService, CreateService and DeleteService work without it.
 * Recorded calls pile up until ClearCalls, so tests that count or order calls clear them after
 * their setup. Two parameterised suites feed CreateService folder names that it must carry over
 * intact or refuse.
 */
#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/ServiceManager.h"
#include "Generics/StrUtils.h"
#include "Generics/SystemdUnit.h"

#include "support/FakeSystemctl.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

namespace {

const std::string kName = "BS2_VORLAN_Service";
// Must stay kName plus the suffix: the manager is given kName, while the fake systemctl and the
// unit folder are checked under this name.
const std::string kUnit = "BS2_VORLAN_Service.service";
const std::string kDisplay = "VORLAN Access To Biostar 2";
// With --no-block systemctl returns once the job is queued, so the waiting is left to the
// manager's own polling, and --no-ask-password keeps it from prompting. Tests compare the whole
// list, so the order of the arguments counts too.
const Args kStart = {"start", "--no-block", "--no-ask-password", kUnit};
const Args kStop = {"stop", "--no-block", "--no-ask-password", kUnit};

// Turns a thrown AppError into its text so that it can be matched like a value. An exception of
// another type passes through and fails the test, and a call that throws nothing yields "(no
// error)", which shows up plainly in a failed comparison.
std::string ErrorOf(const std::function<void()> &f) {
    try {
        f();
    } catch (const AppError &e) {
        return e.what();
    }
    return "(no error)";
}

// GoogleTest builds a new fixture for each test, so units, calls and registry values don't carry
// over from one test to the next.
class ServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // CreateService refuses an executable below a folder that group or others may write, so
        // the mode is fixed here instead of being left to how the folder was made.
        fs::permissions(programs.path(), fs::perms(0755));
        // A short pause between state queries lets held states pass quickly, and the long limit
        // keeps a slow machine from failing a wait that would succeed.
        manager.SetWaitTiming(2ms, 5s);
    }

    // An executable in a folder of its own below a folder that only its owner may change.
    std::string MakeExecutable(const std::string &folder, const std::string &file = "BS2_VORLAN") {
        fs::path dir = programs.path() / folder;
        fs::create_directories(dir);
        // create_directories applies the umask: with 002 the folder would come out as 0775, a mode
        // that CreateService refuses. The file gets a fixed mode below for the same reason.
        fs::permissions(dir, fs::perms(0755));
        fs::path exe = dir / file;
        testsupport::WriteFileText(exe, "#!/bin/sh\nexit 0\n");
        fs::permissions(exe, fs::perms(0755));
        return exe.string();
    }

    // Closes and reopens the manager so that the entry comes from a new listing and not from an
    // earlier snapshot. Closing empties the list, so treat a reference from a previous call as
    // stale once this has run again.
    TServiceInfo &Service(const std::string &name = kName) {
        manager.SetActive(false);
        manager.SetActive(true);
        return manager.GetServiceByName(name);
    }

    // Counts the recorded calls whose first argument is the verb, going back to the last
    // ClearCalls. The test for an empty call guards a[0].
    size_t CountCalls(const std::string &verb) const {
        auto calls = systemctl.Calls();
        return static_cast<size_t>(std::count_if(calls.begin(), calls.end(),
                                                 [&](const Args &a) { return !a.empty() && a[0] == verb; }));
    }

    // Looks at the whole folder and not just at kUnit, so a leftover under another name is caught
    // as well.
    bool UnitDirEmpty() const { return fs::is_empty(systemctl.UnitDir()); }

    // Declared ahead of manager, so these three exist before it is built and, as members are
    // destroyed in reverse order, are still there when it goes.
    testsupport::ScopedRegistryRoot registry;
    testsupport::FakeSystemctl systemctl;
    testsupport::TempDir programs;
    TServiceManager manager;
};

TEST_F(ServiceManagerTest, WithoutTheServiceItIsNotFound) {
    // Added with sshd first, yet the test expects cron at index 0: the order comes from the
    // listing and not from these calls.
    systemctl.AddUnit("sshd.service", "active", "OpenBSD Secure Shell server");
    systemctl.AddUnit("cron.service", "failed", "Regular background program processing daemon");
    EXPECT_FALSE(manager.Active());
    manager.SetActive(true);
    EXPECT_TRUE(manager.Active());
    // An unknown name throws instead of returning an empty entry. The failed lookup leaves the
    // list as it was, as the count of 2 that follows shows.
    EXPECT_EQ(ErrorOf([&] { manager.GetServiceByName(kName); }), "Service not found");

    // Every service systemd lists, in its order, templates left out.
    ASSERT_EQ(manager.ServiceCount(), 2);
    EXPECT_EQ(manager.Services(0).ServiceName(), "cron");
    // A failed unit is not running, so it is reported as stopped and not as a state of its own.
    EXPECT_EQ(manager.Services(0).State(), TServiceState::ssStopped);
    EXPECT_EQ(manager.Services(1).ServiceName(), "sshd");
    EXPECT_EQ(manager.Services(1).Index(), 1);
    EXPECT_EQ(manager.Services(1).DisplayName(), "OpenBSD Secure Shell server");
    EXPECT_EQ(manager.Services(1).State(), TServiceState::ssRunning);
    // The check for a running systemd comes first, then the names, then a single show for both
    // units together. GetServiceByName adds no call, because it searches the stored list.
    EXPECT_THAT(systemctl.Calls(),
                ElementsAre(Args{"is-system-running"},
                            Args{"list-unit-files", "--type=service", "--no-legend", "--no-pager"},
                            Args{"show", "-p", "Id,Description,LoadState,ActiveState,SubState", "--no-pager",
                                 "cron.service", "sshd.service"}));

    manager.SetActive(false);
    EXPECT_FALSE(manager.Active());
    EXPECT_EQ(manager.ServiceCount(), 0);
}

// One service's state is asked for that service alone: no list of every service, no state of
// every unit.
TEST_F(ServiceManagerTest, QueryServiceAsksForTheOneUnit) {
    // A second unit is present so that a query that read more than it was asked for would show in
    // the calls. The manager is not activated first: QueryService works on a closed one.
    systemctl.AddUnit("sshd.service", "active", "OpenBSD Secure Shell server");
    systemctl.AddUnit(kUnit, "inactive", kDisplay);
    TServiceInfo &service = manager.QueryService(kName);
    EXPECT_EQ(service.ServiceName(), kName);
    EXPECT_EQ(service.DisplayName(), kDisplay);
    EXPECT_EQ(service.State(), TServiceState::ssStopped);
    EXPECT_THAT(systemctl.Calls(),
                ElementsAre(Args{"show", "-p", "Id,Description,LoadState,ActiveState,SubState", "--no-pager",
                                 kUnit}));
    // Asked again, the same entry answers the new state; it can be started as a listed one can.
    systemctl.SetState(kUnit, "active");
    TServiceInfo &again = manager.QueryService(kName);
    // The entry is updated in place: the address is the same, the older reference sees the new
    // state, and the count stays at 1 because no duplicate is added.
    EXPECT_EQ(&again, &service);
    EXPECT_EQ(service.State(), TServiceState::ssRunning);
    EXPECT_EQ(manager.ServiceCount(), 1);
    service.ServiceStop(true);
    EXPECT_EQ(systemctl.State(kUnit), "inactive");
}

TEST_F(ServiceManagerTest, QueryServiceFindsAUnitDifferingInCase) {
    systemctl.AddUnit("bs2_vorlan_service.service", "active", kDisplay);
    TServiceInfo &service = manager.QueryService(kName);
    EXPECT_EQ(service.ServiceName(), "bs2_vorlan_service");
    EXPECT_EQ(service.State(), TServiceState::ssRunning);
    // Unit names are case-sensitive in systemd, so the first show for the name as given finds
    // nothing. The list then supplies the real spelling and a second show reads that unit: one
    // list, two shows.
    EXPECT_EQ(CountCalls("list-unit-files"), 1u);
    EXPECT_EQ(CountCalls("show"), 2u);
}

TEST_F(ServiceManagerTest, QueryServiceTellsAMissingServiceFromAMissingSystemd) {
    EXPECT_EQ(ErrorOf([&] { manager.QueryService(kName); }), "Service not found");
    systemctl.SetSystemState("offline");
    // The separate exception type lets a caller tell this case apart without comparing texts.
    EXPECT_THROW(manager.QueryService(kName), TNoServiceFramework);
    // Another failure of systemctl is said as it is.
    systemctl.SetSystemState("running");
    systemctl.FailVerb("show", "Failed to connect to bus: Permission denied");
    EXPECT_EQ(ErrorOf([&] { manager.QueryService(kName); }), "Failed to connect to bus: Permission denied");
}

TEST_F(ServiceManagerTest, UnreachableSystemdFailsActivation) {
    systemctl.FailVerb("list-unit-files",
                       "System has not been booted with systemd as init system (PID 1). Can't operate.");
    // The text from systemctl comes through unchanged, without a heading, and an activation that
    // fails on the way leaves the manager inactive.
    EXPECT_EQ(ErrorOf([&] { manager.SetActive(true); }),
              "System has not been booted with systemd as init system (PID 1). Can't operate.");
    EXPECT_FALSE(manager.Active());

    // Names a program that does not exist, so that running systemctl itself fails. That counts as
    // having no systemd, with the reason in brackets after the fixed text.
    setenv("BS2_VORLAN_SYSTEMCTL", (programs.path() / "missing-systemctl").c_str(), 1);
    EXPECT_THROW(manager.SetActive(true), TNoServiceFramework);
    EXPECT_THAT(ErrorOf([&] { manager.SetActive(true); }),
                StartsWith(std::string(kNoSystemd) + " (Cannot run "));
    EXPECT_FALSE(manager.Active());
}

// A container or chroot: systemctl is there but systemd is not running. Neither creating nor
// removing touches anything, and the caller can tell the state from a missing service.
TEST_F(ServiceManagerTest, WithoutRunningSystemdNothingIsWritten) {
    systemctl.SetSystemState("offline");
    const std::string exe = MakeExecutable("vorlan");
    EXPECT_THROW(manager.SetActive(true), TNoServiceFramework);
    try {
        // Caught by hand because both the exception type and its text are checked.
        manager.CreateService(kName, kDisplay, exe);
        ADD_FAILURE() << "created without systemd";
    } catch (const TNoServiceFramework &e) {
        EXPECT_THAT(std::string(e.what()), HasSubstr(kNoSystemd));
    }
    EXPECT_THROW(manager.DeleteService(kName), TNoServiceFramework);
    EXPECT_TRUE(UnitDirEmpty());
    // Activation, creation and deletion each stop at this check, so no other verb may turn up in
    // the record.
    EXPECT_THAT(systemctl.Calls(), ::testing::Each(ElementsAre("is-system-running")));
    EXPECT_EQ(TAPIRegistry::GetString(kName, "ImagePath"), "");
}

TEST_F(ServiceManagerTest, DeleteStopsARunningServiceBeforeRemovingIt) {
    const std::string exe = MakeExecutable("vorlan");
    manager.CreateService(kName, kDisplay, exe);
    systemctl.SetState(kUnit, "active");
    // The unit stays pending for two state queries after the stop, so removal has to wait and not
    // just send the command.
    systemctl.Hold(kUnit, 2);
    // Drops the calls made by CreateService, so the sequence checked below begins with the
    // deletion.
    systemctl.ClearCalls();
    manager.SetWaitTiming(std::chrono::milliseconds(1), std::chrono::seconds(30));
    EXPECT_TRUE(manager.DeleteService(kName));
    EXPECT_EQ(systemctl.State(kUnit), ""); // systemd no longer knows it
    EXPECT_FALSE(systemctl.Enabled(kUnit));
    EXPECT_TRUE(UnitDirEmpty());
    std::vector<std::string> verbs;
    // Folds repeats of the same verb into one, since the number of polls is not the point: stop,
    // show, show, show, disable becomes stop, show, disable.
    for (const auto &call : systemctl.Calls())
        if (verbs.empty() || verbs.back() != call.at(0))
            verbs.push_back(call.at(0));
    // The show after stop is the wait for the unit to end. Only then is it disabled, and the
    // reload comes last so that systemd drops the removed unit.
    EXPECT_THAT(verbs, ElementsAre("is-system-running", "show", "stop", "show", "disable", "daemon-reload"));
    EXPECT_EQ(TAPIRegistry::GetString(kName, "ImagePath"), "");
    // Nothing left: a second removal says so.
    EXPECT_FALSE(manager.DeleteService(kName));
}

TEST_F(ServiceManagerTest, CreateWritesTheUnitEnablesItAndRecordsImagePath) {
    const std::string exe = MakeExecutable("vorlan");
    manager.CreateService(kName, kDisplay, exe);

    EXPECT_EQ(testsupport::ReadFileText(systemctl.UnitDir() / kUnit),
              systemdunit::UnitFileText(kDisplay, exe));
    // Checked apart from the comparison above, which takes its expected text from UnitFileText and
    // so would agree with a mistake made there.
    EXPECT_THAT(testsupport::ReadFileText(systemctl.UnitDir() / kUnit),
                HasSubstr("\nExecStart=\"" + exe + "\"\n"));
    EXPECT_EQ(fs::status(systemctl.UnitDir() / kUnit).permissions(), fs::perms(0644));
    // FragmentPath is asked first to find out whether a unit from elsewhere already holds the
    // name. The reload has to come before enable, so that systemd has read the new file by then.
    EXPECT_THAT(systemctl.Calls(), ElementsAre(Args{"is-system-running"},
                                               Args{"show", "-p", "FragmentPath", "--no-pager", kUnit},
                                               Args{"daemon-reload", "--no-ask-password"},
                                               Args{"enable", "--no-ask-password", kUnit}));
    EXPECT_TRUE(systemctl.Enabled(kUnit));
    EXPECT_EQ(TAPIRegistry::GetString(kName, "ImagePath"), "\"" + exe + "\"");

    // Created, stopped, not started by the creation.
    auto &s = Service();
    EXPECT_EQ(s.ServiceName(), kName);
    EXPECT_EQ(s.DisplayName(), kDisplay);
    EXPECT_EQ(s.State(), TServiceState::ssStopped);
    // Stop is accepted only while the service runs, so a freshly created one must not offer it.
    EXPECT_FALSE(s.Accepts().Contains(TServiceAccept::saStop));
    EXPECT_EQ(CountCalls("start"), 0u);
}

// A unit that a package laid down in systemd's own folders is never shadowed by a second one in
// the unit folder; a unit written there before may be written again.
TEST_F(ServiceManagerTest, CreateRefusesWhereThePackagedUnitExists) {
    const std::string exe = MakeExecutable("vorlan");
    systemctl.AddUnit(kUnit, "inactive");
    // A fragment path outside the unit folder is what marks the unit as packaged.
    systemctl.SetFragment(kUnit, "/lib/systemd/system/" + kUnit);
    const std::string error = ErrorOf([&] { manager.CreateService(kName, kDisplay, exe); });
    EXPECT_THAT(error, HasSubstr("The service is installed already: its package laid down the unit "
                                 "/lib/systemd/system/BS2_VORLAN_Service.service"));
    EXPECT_THAT(error, HasSubstr("systemctl enable BS2_VORLAN_Service.service"));
    EXPECT_TRUE(UnitDirEmpty());
    // Both counts are unsigned, so a sum of 0 means that neither verb was run.
    EXPECT_EQ(CountCalls("daemon-reload") + CountCalls("enable"), 0u);
    EXPECT_EQ(TAPIRegistry::GetString(kName, "ImagePath"), "");

    systemctl.SetFragment(kUnit, (systemctl.UnitDir() / kUnit).string());
    manager.CreateService(kName, kDisplay, exe);
    EXPECT_TRUE(systemctl.Enabled(kUnit));
}

// The two folder spellings differ for the Percent row alone: systemd would replace %n with the
// unit name, so "100%n" has to be written "100%%n" to reach it as a literal percent sign.
struct FolderRow {
    const char *name;
    std::string folder;
    std::string execStartFolder; // the folder as ExecStart writes it
};

class ServiceManagerFolders : public ServiceManagerTest, public ::testing::WithParamInterface<FolderRow> {};

TEST_P(ServiceManagerFolders, AwkwardFolderStillRunsExactlyThatFile) {
    const auto &row = GetParam();
    const std::string exe = MakeExecutable(row.folder);
    const std::string prefix = programs.path().string() + "/";
    manager.CreateService(kName, kDisplay, exe);

    std::string unit = testsupport::ReadFileText(systemctl.UnitDir() / kUnit);
    std::string expected = "\"" + prefix + row.execStartFolder + "/BS2_VORLAN\"";
    // A dollar sign needs another form of the line. The leading @ tells systemd to take the next
    // word as argv[0], so the path keeps its plain "cost$HOME" while argv[0], where variables
    // would be expanded, is written separately through QuoteWord.
    if (row.folder.find('$') != std::string::npos) {
        std::string argv0 = prefix + row.folder + "/BS2_VORLAN";
        expected = "@\"" + prefix + row.execStartFolder + "/BS2_VORLAN\" " + systemdunit::QuoteWord(argv0);
    }
    EXPECT_THAT(unit, HasSubstr("\nExecStart=" + expected + "\n"));
    // No folder name adds a line to the unit.
    const std::string plain = systemdunit::UnitFileText(kDisplay, "/x/BS2_VORLAN");
    EXPECT_EQ(std::count(unit.begin(), unit.end(), '\n'), std::count(plain.begin(), plain.end(), '\n'));
    // The folder of the executable is also made writable for the service, and there it needs the
    // same percent escaping as in ExecStart.
    EXPECT_THAT(unit, HasSubstr("\nReadWritePaths=\"" + prefix + row.execStartFolder + "\" "));
    // The registry gets the real path in quotes, without the unit file's escaping: "100%n" stays
    // as it is.
    EXPECT_EQ(TAPIRegistry::GetString(kName, "ImagePath"), "\"" + exe + "\"");
    EXPECT_EQ(Service().State(), TServiceState::ssStopped);
}

// Each row holds a character with a meaning in a unit's command line: blanks split words, % starts
// a specifier, $ a variable, and a semicolon standing alone separates commands. The row name
// becomes part of the test name, so it has to be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceManagerFolders,
    ::testing::Values(FolderRow{"Blanks", "my programs/VORLAN sync", "my programs/VORLAN sync"},
                      FolderRow{"Percent", "100%n", "100%%n"}, FolderRow{"Dollar", "cost$HOME", "cost$HOME"},
                      FolderRow{"Semicolon", "a;b", "a;b"}),
    [](const auto &info) { return std::string(info.param.name); });

// The why field is a piece of the expected message, so a row passes only if the folder is refused
// for the intended reason.
struct RefusedRow {
    const char *name;
    std::string folder;
    const char *why;
};

class ServiceManagerRefusedFolders : public ServiceManagerTest,
                                     public ::testing::WithParamInterface<RefusedRow> {};

TEST_P(ServiceManagerRefusedFolders, NothingWrittenNothingRun) {
    const auto &row = GetParam();
    // The folder and file really are created, so the refusal comes from the characters in the path
    // and not from a missing file.
    const std::string exe = MakeExecutable(row.folder);
    std::string error = ErrorOf([&] { manager.CreateService(kName, kDisplay, exe); });
    EXPECT_THAT(error, StartsWith("ERROR Creating Service !\r\n"));
    EXPECT_THAT(error, HasSubstr(row.why));
    EXPECT_TRUE(UnitDirEmpty());
    // Not even is-system-running was called: the path is checked before systemctl is used at all.
    EXPECT_TRUE(systemctl.Calls().empty());
    EXPECT_EQ(TAPIRegistry::GetString(kName, "ImagePath"), "");
}

// Written raw, the Newline row would end the ExecStart line and add an ExecStartPre line of its
// own. Its slashes make it five nested folders, with the control characters in the first and the
// last.
INSTANTIATE_TEST_SUITE_P(Table, ServiceManagerRefusedFolders,
                         ::testing::Values(RefusedRow{"Newline", "x\nExecStartPre=/bin/touch /tmp/pwned\n",
                                                      "control character"},
                                           RefusedRow{"CarriageReturn", "x\ry", "control character"},
                                           RefusedRow{"Tab", "x\ty", "control character"},
                                           RefusedRow{"DoubleQuote", "x\" \"y", "quote or a backslash"},
                                           RefusedRow{"Backslash", "x\\y", "quote or a backslash"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ServiceManagerTest, CreateRefusesAMissingOrReplaceableExecutable) {
    std::string error =
        ErrorOf([&] { manager.CreateService(kName, kDisplay, (programs.path() / "none").string()); });
    EXPECT_THAT(error, StartsWith("ERROR Creating Service !\r\n"));
    EXPECT_THAT(error, HasSubstr("does not exist"));

    // A root service must not run a file that anyone but root can swap: a group or other users
    // that may write the file or a folder above it, or a file or folder of another owner.
    struct Row {
        const char *name;
        // Each row departs from an accepted setup in one respect only, so the message can be
        // traced to that one cause.
        fs::perms folderMode, fileMode;
        bool otherFileOwner, otherFolderOwner;
        const char *why;
    };
    const Row rows[] = {
        {"folder writable by all", fs::perms(0777), fs::perms(0755), false, false,
         "which other users can change (mode 0777)"},
        {"folder writable by its group", fs::perms(0775), fs::perms(0755), false, false,
         "which other users can change (mode 0775)"},
        {"file writable by all", fs::perms(0755), fs::perms(0777), false, false,
         "can be changed by other users (mode 0777)"},
        {"file writable by its group", fs::perms(0755), fs::perms(0775), false, false,
         "can be changed by other users (mode 0775)"},
        {"file of another user", fs::perms(0755), fs::perms(0755), true, false, "is not owned by root"},
        {"folder of another user", fs::perms(0755), fs::perms(0755), false, true,
         "which is not owned by root"},
        // Its own folder is the data folder: sticky or not, not one that others can write into.
        {"sticky folder writable by all", fs::perms(01777), fs::perms(0755), false, false,
         "which other users can change (mode 1777)"},
    };
    const std::string exe = MakeExecutable("open");
    const fs::path folder = fs::path(exe).parent_path();
    // Every row that runs sets both modes and both owners, so nothing carries over from the row
    // before.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if ((row.otherFileOwner || row.otherFolderOwner) && ::geteuid() != 0)
            continue; // only root can give a file away
        fs::permissions(folder, row.folderMode);
        fs::permissions(exe, row.fileMode);
        ASSERT_EQ(::chown(exe.c_str(), row.otherFileOwner ? 65534 : 0, 0), 0);
        ASSERT_EQ(::chown(folder.c_str(), row.otherFolderOwner ? 65534 : 0, 0), 0);
        EXPECT_THAT(ErrorOf([&] { manager.CreateService(kName, kDisplay, exe); }), HasSubstr(row.why));
    }
    fs::permissions(folder, fs::perms(0755));
    fs::permissions(exe, fs::perms(0755));
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(exe.c_str(), 0, 0), 0);
        ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    }

    // Checked once after the loop, which covers the missing file and every row that ran: each
    // refusal came before a file was written or systemctl was called.
    EXPECT_TRUE(UnitDirEmpty());
    EXPECT_TRUE(systemctl.Calls().empty());
}

TEST_F(ServiceManagerTest, CreateRefusesNamesThatCouldChangeTheCommand) {
    const std::string exe = MakeExecutable("vorlan");
    // The name becomes both a file name and a systemctl argument. "../evil" would leave the unit
    // folder, "-x" would read as an option, and "x.service --now" carries an option behind a
    // blank.
    for (std::string bad : {"../evil", "a b", "-x", "x.service --now", ""}) {
        std::string error = ErrorOf([&] { manager.CreateService(bad, kDisplay, exe); });
        EXPECT_THAT(error, StartsWith("ERROR Creating Service !\r\nInvalid service name")) << bad;
    }
    // The display name goes into the unit's text as well, where a line break would open a section
    // of its own.
    EXPECT_THAT(ErrorOf([&] { manager.CreateService(kName, "x\n[Service]\nUser=root", exe); }),
                HasSubstr("control character"));
    EXPECT_TRUE(UnitDirEmpty());
    EXPECT_TRUE(systemctl.Calls().empty());
}

TEST_F(ServiceManagerTest, CreateReportsSystemctlFailureAndRemovesTheUnitAgain) {
    const std::string exe = MakeExecutable("vorlan");
    // Reload runs after the unit file is written and before enable, so failing it shows whether
    // the file is taken back.
    systemctl.FailVerb("daemon-reload", "Failed to reload daemon: Access denied");
    EXPECT_EQ(
        ErrorOf([&] { manager.CreateService(kName, kDisplay, exe); }),
        "ERROR Creating Service !\r\nsystemctl daemon-reload failed: Failed to reload daemon: Access denied");
    // The cause alone travels beside the heading.
    try {
        manager.CreateService(kName, kDisplay, exe);
        ADD_FAILURE() << "no error";
    } catch (const TServiceControlError &e) {
        // what() carries the heading and the cause, while Cause() leaves the heading out for
        // callers that show their own.
        EXPECT_EQ(e.Cause(), "systemctl daemon-reload failed: Failed to reload daemon: Access denied");
    }
    EXPECT_EQ(CountCalls("enable"), 0u);
    EXPECT_TRUE(UnitDirEmpty());
    EXPECT_EQ(TAPIRegistry::GetString(kName, "ImagePath"), "");

    // A unit that was there before the failed registration is given back as it was.
    testsupport::WriteFileText(systemctl.UnitDir() / kUnit, "[Unit]\nDescription=before\n");
    EXPECT_THAT(ErrorOf([&] { manager.CreateService(kName, kDisplay, exe); }),
                HasSubstr("daemon-reload failed"));
    // The old content has to be kept before the file is overwritten. Deleting the file on failure,
    // as is right for a new unit, would lose it here.
    EXPECT_EQ(testsupport::ReadFileText(systemctl.UnitDir() / kUnit), "[Unit]\nDescription=before\n");
}

TEST_F(ServiceManagerTest, ClosingStopsWaitingForTheRegistration) {
    const std::string exe = MakeExecutable("vorlan");
    // The last argument is asked during the wait, and true gives up waiting. CreateService then
    // returns without an error, but it neither enables the unit nor records ImagePath.
    manager.CreateService(kName, kDisplay, exe, [] { return true; });
    EXPECT_EQ(TAPIRegistry::GetString(kName, "ImagePath"), "");
    EXPECT_EQ(CountCalls("enable"), 0u);
    // The reload left running ends on its own.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return CountCalls("daemon-reload") == 1; }));
    // The reload may still be running when CreateService returns, so both checks poll instead of
    // looking once.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return systemctl.State(kUnit) == "inactive"; }));
}

TEST_F(ServiceManagerTest, FoundByANameDifferingInCase) {
    systemctl.AddUnit("bs2_vorlan_service.service", "inactive", kDisplay);
    auto &s = Service("BS2_VORLAN_Service");
    EXPECT_EQ(s.ServiceName(), "bs2_vorlan_service");
    s.ServiceStart(true);
    // The unit is addressed by its own name.
    EXPECT_EQ(CountCalls("start"), 1u);
    auto calls = systemctl.Calls();
    auto start = std::find_if(calls.begin(), calls.end(), [](const Args &a) { return a[0] == "start"; });
    // Using the caller's spelling here would address a unit that systemd does not know.
    EXPECT_EQ(*start, (Args{"start", "--no-block", "--no-ask-password", "bs2_vorlan_service.service"}));
    EXPECT_EQ(systemctl.State("bs2_vorlan_service.service"), "active");
}

TEST_F(ServiceManagerTest, StartWaitsThroughPendingUntilRunning) {
    systemctl.AddUnit(kUnit, "inactive", kDisplay);
    systemctl.Hold(kUnit, 3);
    auto &s = Service();
    // The listing in Service() ran a show too; without this the count below would be 5 and the
    // first call would not be the start.
    systemctl.ClearCalls();
    s.ServiceStart(true);
    EXPECT_EQ(s.State(), TServiceState::ssRunning);
    // What the service accepts is refreshed along with its state, so it can be stopped without a
    // new listing.
    EXPECT_TRUE(s.Accepts().Contains(TServiceAccept::saStop));
    EXPECT_EQ(systemctl.State(kUnit), "active");
    auto calls = systemctl.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), kStart);
    // Three queries while pending, the fourth sees it running.
    EXPECT_EQ(CountCalls("show"), 4u);
}

TEST_F(ServiceManagerTest, StopWaitsUntilStopped) {
    systemctl.AddUnit(kUnit, "active", kDisplay);
    systemctl.Hold(kUnit, 2);
    auto &s = Service();
    systemctl.ClearCalls();
    s.ServiceStop(true);
    EXPECT_EQ(s.State(), TServiceState::ssStopped);
    EXPECT_EQ(systemctl.State(kUnit), "inactive");
    EXPECT_EQ(systemctl.Calls().front(), kStop);
    // Two queries see the unit still stopping and the third sees it stopped. The show made by
    // Service() after Hold does not use up the hold, which applies to the stop.
    EXPECT_EQ(CountCalls("show"), 3u);
}

TEST_F(ServiceManagerTest, WithoutWaitTheStoredStateStaysAsEnumerated) {
    systemctl.AddUnit(kUnit, "inactive", kDisplay);
    systemctl.HoldForever(kUnit);
    auto &s = Service();
    systemctl.ClearCalls();
    s.ServiceStart(false);
    EXPECT_EQ(s.State(), TServiceState::ssStopped);
    // No state is asked before or after the command, so the entry keeps what the listing stored.
    // Only the new listing below sees the pending start.
    EXPECT_THAT(systemctl.Calls(), ElementsAre(kStart));
    EXPECT_EQ(Service().State(), TServiceState::ssStartPending);
}

TEST_F(ServiceManagerTest, AServiceThatNeverAdvancesFailsTheWait) {
    struct {
        const char *from;
        bool start;
        TServiceState pending;
    } rows[] = {{"inactive", true, TServiceState::ssStartPending},
                {"active", false, TServiceState::ssStopPending}};
    // The unit cannot leave its pending state here, so each row runs into the limit; 150 ms keeps
    // that short.
    manager.SetWaitTiming(5ms, 150ms);
    for (const auto &row : rows) {
        systemctl.AddUnit(kUnit, row.from, kDisplay);
        systemctl.HoldForever(kUnit);
        auto &s = Service();
        std::string error = ErrorOf([&] { row.start ? s.ServiceStart(true) : s.ServiceStop(true); });
        EXPECT_EQ(error, "Service did not react within timeframe given") << row.from;
        // Each poll stores what it saw, so after the timeout the entry shows the pending state and
        // not the one it started from.
        EXPECT_EQ(s.State(), row.pending) << row.from;
    }
}

TEST_F(ServiceManagerTest, StopRefusedWhenNotAccepted) {
    // A unit that is still starting is refused just like a stopped or failed one. The decision
    // rests on the listed state, so no stop command is sent.
    for (const char *state : {"inactive", "activating", "failed"}) {
        systemctl.AddUnit(kUnit, state, kDisplay);
        auto &s = Service();
        EXPECT_EQ(ErrorOf([&] { s.ServiceStop(true); }), "Service cannot be Stopped") << state;
    }
    EXPECT_EQ(CountCalls("stop"), 0u);
}

TEST_F(ServiceManagerTest, RefusedStartIsAnError) {
    systemctl.AddUnit(kUnit, "inactive", kDisplay);
    systemctl.FailVerb("start", "Failed to start BS2_VORLAN_Service.service: Access denied");
    auto &s = Service();
    // The text of systemctl is passed on as it is, without a heading such as the one CreateService
    // adds.
    EXPECT_EQ(ErrorOf([&] { s.ServiceStart(true); }),
              "Failed to start BS2_VORLAN_Service.service: Access denied");
    EXPECT_EQ(systemctl.State(kUnit), "inactive");
}

TEST_F(ServiceManagerTest, FullCycleCreateStartStop) {
    manager.CreateService(kName, kDisplay, MakeExecutable("vorlan"));
    systemctl.Hold(kUnit, 1);
    Service().ServiceStart(true);
    // Listing again before each check reads the state from systemctl instead of trusting what the
    // wait stored in the entry.
    EXPECT_EQ(Service().State(), TServiceState::ssRunning);
    Service().ServiceStop(true);
    EXPECT_EQ(Service().State(), TServiceState::ssStopped);
    // Starting and stopping must leave the enablement made by CreateService alone, or the service
    // would not come back at the next boot.
    EXPECT_TRUE(systemctl.Enabled(kUnit));
}

} // namespace
