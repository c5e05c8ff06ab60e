/*
 * Starts the real service program as a child process, with simulated VORLAN and BioStar 2 servers
 * behind it where a cycle needs them, and judges it by what it leaves outside: log text, exit
 * status, requests received, journal rows and registry values. The cycle tests share one path:
 * write the settings, start the process, poll the log or the request list until a known point,
 * send a signal, wait for the exit and only then read the whole log. That order matters, because a
 * signal sent too early would test another moment of the cycle. The remaining tests cover the
 * command line: installing, setting a secret on a terminal, and running without root rights,
 * besides a check of the process hardening made in a forked child.
 */
#include "Generics/APIRegistry.h"
#include "Generics/Crypt.h"
#include "Generics/Parameters.h"
#include "service/CrashSupport.h"
#include "service/ServiceFixture.h"
#include "service/ServiceHost.h"
#include "support/FakeSystemctl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using servicetest::ServiceEnvironment;
using servicetest::ServiceProcess;

namespace {

// The child gets its settings through the registry root named here, so it reads what the test
// wrote and not the machine's own. The map is returned by value: a test adds variables of its own
// to its copy before starting the process.
std::map<std::string, std::string> Env(const ServiceEnvironment &env) {
    return {{"BS2_VORLAN_REGISTRY_ROOT", env.RegistryRoot().string()},
            {"BS2_VORLAN_FIRST_CHECK_MS", "50"},
            {"LC_ALL", "C"}};
}

// Counts matches that do not overlap, since the search resumes after the end of the last one: "aa"
// is found twice in "aaaa", not three times. The text looked for must not be empty, or the search
// would never move on.
size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size()))
        ++n;
    return n;
}

} // namespace

TEST(ServiceProcess, FirstCycleRunsAtStartAndTheCounterRestartsWithTheService) {
    ServiceEnvironment env;
    env.WriteSettings();

    ServiceProcess p({}, Env(env));
    // The END line is the sign that the first cycle is over. A SIGTERM sent before it would cut
    // the cycle short, and the summary of 6 users below would be missing.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return Count(env.LogText(), "END upgrades from VORLAN to BS2 (1)") == 1; }, 30s))
        << p.Errors();
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(), 0) << p.Errors();

    std::string log = env.LogText();
    // The searched texts begin at " - ", so whatever stands before it on the line is not compared.
    // The line ends are: CR LF, and a blank line after the start and after the end of a cycle.
    EXPECT_NE(log.find(" - BS2_VORLAN: Start - V.1.0.0\r\n\r\n"), std::string::npos) << log;
    size_t start = log.find(" - START upgrades from VORLAN to BS2 (1)\r\n");
    size_t end = log.find(" - END upgrades from VORLAN to BS2 (1)\r\n\r\n");
    size_t stopped = log.find(" - Service Stopped\r\n");
    // The three positions are asserted before they are compared, because npos is the largest
    // size_t: a missing stop line would otherwise pass as coming after the end of the cycle.
    ASSERT_NE(start, std::string::npos) << log;
    ASSERT_NE(end, std::string::npos) << log;
    ASSERT_NE(stopped, std::string::npos) << log;
    EXPECT_LT(start, end);
    EXPECT_LT(end, stopped);
    EXPECT_NE(log.find(" New or Updated: 6 / Deleted: 0 / Repeated: 0"), std::string::npos) << log;
    EXPECT_EQ(env.bs2->Users().size(), 6u);
    TAPIRegistry svc(AppServiceName, true);
    EXPECT_EQ(svc.ReadString("Description"), "VORLAN Access To Biostar 2 - V.1.0.0");

    // A restarted service counts its cycles from 1 again.
    ServiceProcess again({}, Env(env));
    // Both processes write to the same log, so the second one's END line makes two with the number
    // 1. Had the counter gone on, the new line would carry (2), which the last check excludes.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return Count(env.LogText(), "END upgrades from VORLAN to BS2 (1)") == 2; }, 30s));
    again.Signal(SIGINT);
    EXPECT_EQ(again.Wait(), 0);
    EXPECT_EQ(env.LogText().find("(2)"), std::string::npos);
}

// A stop request during a cycle ends the run between two employees: the journal keeps what it
// held and the rows handled so far, the service logs its stop and ends, and the next cycle leaves
// BioStar 2 and the journal as an uninterrupted one does.
TEST(ServiceProcess, AStopDuringACycleEndsTheRunBetweenTwoEmployees) {
    // The same two lists are used twice: first in an environment where both runs complete, to
    // learn the wanted end state, then in one where the second run is stopped and followed by
    // another.
    const auto first = crashtest::FirstList(12, 2);
    const auto second = crashtest::SecondList(12, 2);
    std::string wantState;
    crashtest::JournalRows wantJournal;
    {
        // The reference environment is destroyed at the end of this block, so the BioStar 2 state
        // and the journal rows are copied out of it first.
        ServiceEnvironment reference;
        reference.WriteSettings();
        for (const auto *list : {&first, &second}) {
            reference.vorlan->SetEmployees(*list);
            ServiceProcess once({"--run-once"}, Env(reference));
            ASSERT_EQ(once.Wait(), 0) << once.Output();
        }
        wantState = crashtest::Bs2StateByGroupName(*reference.bs2);
        wantJournal = crashtest::ReadJournal(reference.ServiceFolder() / "bbdd.db3");
    }

    ServiceEnvironment env;
    env.WriteSettings();
    const auto journal = env.ServiceFolder() / "bbdd.db3";
    env.vorlan->SetEmployees(first);
    {
        ServiceProcess once({"--run-once"}, Env(env));
        ASSERT_EQ(once.Wait(), 0) << once.Output();
    }
    // The rows as the first list left them. The stopped run may add to these or change them, but
    // must not remove one.
    const crashtest::JournalRows before = crashtest::ReadJournal(journal);

    // Each write takes a while, so the stop lands in the middle of the list.
    env.vorlan->SetEmployees(second);
    // Forgets the requests of the first run, so that puts() counts those of the service started
    // below and nothing earlier.
    env.bs2->ClearRequests();
    bs2sim::Fault slow;
    slow.method = "PUT";
    slow.delay = 300ms;
    env.bs2->AddFault(slow);
    // The --run-once above has already logged a summary and an END line with the number 1.
    // Searching from this offset keeps them from being taken for those of the stopped run.
    const size_t logBefore = env.LogText().size();
    // Small batches: the users are written in many bulk updates.
    auto withBatches = Env(env);
    withBatches["BS2_VORLAN_APPLY_BATCH"] = "3";
    ServiceProcess p({}, withBatches);
    auto puts = [&] {
        size_t n = 0;
        for (const auto &r : env.bs2->Requests())
            n += r.method == "PUT";
        return n;
    };
    // Two writes received mean that the run is inside its list, with employees behind it and
    // others still to come.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return puts() >= 2; }, 30s)) << p.Errors();
    // The steady clock is used because a change of the system time cannot make the measured stop
    // longer or negative.
    const auto stopAt = std::chrono::steady_clock::now();
    p.Signal(SIGTERM);
    // For the service a requested stop is a normal end, so the exit status is 0 although the cycle
    // was cut short.
    ASSERT_EQ(p.Wait(), 0) << p.Errors();
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopAt)
            .count();
    // Reported, not asserted: the goal is under two seconds plus one request's time.
    ::testing::Test::RecordProperty("stop_ms", std::to_string(tookMs));
    std::cout << "stop took " << tookMs << " ms (one write takes 300 ms)" << std::endl;

    const std::string log = env.LogText().substr(logBefore);
    // The match holds iterators into the log text, which is why that text is a named string that
    // lives as long as the match does.
    std::smatch m;
    // The captured number is the employee the run did not begin; the total must be the size of the
    // second list.
    const std::regex stoppedRun(
        " - \"for JV in JA do\" ERROR: Stopped on request before employee ([0-9]+) of " +
        std::to_string(second.size()) + "\r\n");
    ASSERT_TRUE(std::regex_search(log, m, stoppedRun)) << log;
    const size_t end = log.find(" - END upgrades from VORLAN to BS2 (1)\r\n");
    const size_t stopped = log.find(" - Service Stopped\r\n");
    ASSERT_NE(end, std::string::npos) << log;
    ASSERT_NE(stopped, std::string::npos) << log;
    // The order wanted is the stop message, the END line, then the service's own stop: a stopped
    // cycle is still closed in the log before the service ends.
    EXPECT_LT(static_cast<size_t>(m.position(0)), end);
    EXPECT_LT(end, stopped);
    EXPECT_EQ(log.find(" New or Updated: "), std::string::npos) << "no summary of a stopped run";
    // Strictly less: in a list of 12, a stop before employee 12 would fail here, as it would no
    // longer show a stop in the middle.
    EXPECT_LT(std::stoul(m[1].str()), second.size()) << "stopped before the end of the list";
    EXPECT_LT(puts(), second.size());

    // As a failed run: every row it held is still there (the vanished employee's too), none deleted.
    const crashtest::JournalRows after = crashtest::ReadJournal(journal);
    // Rows are matched by their key alone, because the stopped run may already have written new
    // values for employees it had handled.
    for (const auto &row : before)
        EXPECT_TRUE(
            std::any_of(after.begin(), after.end(), [&](const auto &r) { return r.first == row.first; }))
            << "row deleted: " << row.first;

    // The delay is lifted and the second list is still the one served, so this run has to finish
    // what the stopped one left. Its result must equal the reference, which never saw a stop.
    env.bs2->ClearFaults();
    ServiceProcess next({"--run-once"}, Env(env));
    ASSERT_EQ(next.Wait(), 0) << next.Output();
    EXPECT_EQ(crashtest::LineDiff(wantState, crashtest::Bs2StateByGroupName(*env.bs2)), "");
    EXPECT_EQ(crashtest::ReadJournal(journal), wantJournal);
}

TEST(ServiceProcess, StartedWithDamagedSettingsItRunsOnceTheyAreRepaired) {
    ServiceEnvironment env;
    env.WriteSettings();
    const auto file =
        env.RegistryRoot() / "SYSTEM" / "CurrentControlSet" / "Services" / AppConfFolder / "values.reg";
    // The good text is kept before the file is overwritten, so the repair puts back exactly what
    // was there.
    const std::string good = testsupport::ReadFileText(file);
    testsupport::WriteFileText(file, "damaged by an editor");

    auto env2 = Env(env);
    // With 20 ms between checks, the damaged file is likely to be met several times before the
    // repair, which gives the check for a single failure line its meaning.
    env2["BS2_VORLAN_CHECK_INTERVAL_MS"] = "20";
    ServiceProcess p({}, env2);
    // The text ends at the opening parenthesis, so the reason given after it is left open.
    const std::string failure = "BS2_VORLAN_Service: \"refresh-users\" ERROR: The settings cannot be read (";
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Count(env.LogText(), failure) == 1; }, 30s))
        << p.Errors();
    testsupport::WriteFileText(file, good);
    // The first good cycle carries the number 1: the checks that failed on the settings did not
    // use up a number.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return Count(env.LogText(), "END upgrades from VORLAN to BS2 (1)") == 1; }, 30s))
        << env.LogText() << p.Errors();
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(), 0) << p.Errors();
    const std::string log = env.LogText();
    EXPECT_EQ(Count(log, failure), 1u) << "one line for one failure, however many checks met it\n" << log;
    EXPECT_NE(log.find(" New or Updated: 6 / Deleted: 0 / Repeated: 0"), std::string::npos) << log;
    EXPECT_EQ(env.bs2->Users().size(), 6u);
}

TEST(ServiceProcess, AStopDuringTheListRequestEndsTheRequestAtOnce) {
    ServiceEnvironment env;
    env.WriteSettings();
    vorlansim::Fault hung;
    // The answer would come after ten minutes, so the request is certain to be still waiting when
    // the signal arrives.
    hung.delay = 600s;
    env.vorlan->SetFault(vorlansim::Endpoint::Employees, hung);

    ServiceProcess p({}, Env(env));
    // Waits until the simulator has the request. A signal sent before that could stop the service
    // without any request to give up.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return env.vorlan->RequestCount() == 1; }, 30s)) << p.Errors();
    const auto stopAt = std::chrono::steady_clock::now();
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(), 0) << p.Errors();
    ::testing::Test::RecordProperty("stop_ms",
                                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::steady_clock::now() - stopAt)
                                                       .count()));
    const std::string log = env.LogText();
    const size_t error =
        log.find(" - VORLAN -> getEmployees ERROR:The request was given up: the program is stopping\r\n");
    const size_t end = log.find(" - END upgrades from VORLAN to BS2 (1)\r\n");
    const size_t stopped = log.find(" - Service Stopped\r\n");
    ASSERT_NE(error, std::string::npos) << log;
    ASSERT_NE(stopped, std::string::npos) << log;
    // The END position needs no assertion of its own: if it were npos, the comparison with the
    // stop line, which was found, would fail.
    EXPECT_LT(error, end);
    EXPECT_LT(end, stopped);
    // Without an employee list there is nothing to write, so not even a login reaches BioStar 2.
    EXPECT_TRUE(env.bs2->Requests().empty());
}

// The same for a BioStar 2 request that hangs: the stop ends it at once, not at its time-out.
TEST(ServiceProcess, AStopDuringAHungBioStarRequestEndsTheRequestAtOnce) {
    ServiceEnvironment env;
    env.WriteSettings();
    // Raised so that the client's own time-out does not end the request before the stop does.
    TAPIRegistry::SetInteger(AppConfFolder, "bs2-api-timeout", 600);
    // The users list (or, against a server without it, a user's own read).
    bs2sim::Fault hung;
    hung.method = "GET";
    hung.path = "users*";
    hung.delay = 600s;
    env.bs2->AddFault(hung);

    ServiceProcess p({}, Env(env));
    // Counts GET requests alone, so a login sent by another method does not end the wait below too
    // early.
    auto reads = [&] {
        size_t n = 0;
        for (const auto &r : env.bs2->Requests())
            n += r.method == "GET";
        return n;
    };
    ASSERT_TRUE(testsupport::WaitUntil([&] { return reads() == 1; }, 30s)) << p.Errors();
    p.Signal(SIGTERM);
    // The limit of 20 s is far below the 600 s of the delay: a process that sat out the request
    // would fail here.
    ASSERT_EQ(p.Wait(20s), 0) << "still waiting for the hung request\n" << p.Errors();
    const std::string log = env.LogText();
    // Employee 1 shows that the list had come from VORLAN but that no employee had been handled
    // when the stop was noticed.
    EXPECT_NE(log.find(" - \"for JV in JA do\" ERROR: Stopped on request before employee 1 of "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("did not answer"), std::string::npos) << "a stop is not the server's failure\n" << log;
    EXPECT_NE(log.find(" - Service Stopped\r\n"), std::string::npos) << log;
    EXPECT_EQ(reads(), 1u) << "the read is not tried again";
}

TEST(ServiceProcess, UnreachableVorlanIsLoggedAndBioStarIsNotContacted) {
    ServiceEnvironment env;
    env.WriteSettings();
    // Port 1 of the local host normally has no listener, so the connection fails at once and no
    // outside network is needed.
    TAPIRegistry::SetString(AppConfFolder, "E_api_url", "http://127.0.0.1:1/api/vorlancae");

    ServiceProcess p({"--run-once"}, Env(env));
    EXPECT_EQ(p.Wait(), 1);
    std::string log = env.LogText();
    size_t err = log.find(" - VORLAN -> getEmployees ERROR:");
    ASSERT_NE(err, std::string::npos) << log;
    // The message follows the colon directly, without a space.
    EXPECT_NE(log[err + std::string(" - VORLAN -> getEmployees ERROR:").size()], ' ');
    // A failed cycle is closed with its END line too, so that line alone does not mean success;
    // the exit status 1 does.
    EXPECT_NE(log.find("END upgrades from VORLAN to BS2 (1)"), std::string::npos);
    EXPECT_TRUE(env.bs2->Requests().empty());
    EXPECT_NE(p.Output().find("VORLAN -> getEmployees ERROR:"), std::string::npos);
}

TEST(ServiceProcess, RunOnceExitStatusTellsWhetherTheSynchronisationCompleted) {
    ServiceEnvironment env;
    env.WriteSettings();
    ServiceProcess ok({"--run-once"}, Env(env));
    EXPECT_EQ(ok.Wait(), 0) << ok.Errors() << ok.Output();
    EXPECT_NE(ok.Output().find("Refresh cycle completed"), std::string::npos);

    // A refused BioStar 2 login ends the run with its error line: the cycle did not complete.
    env.bs2->SetAdmin("admin", "changed");
    ServiceProcess refused({"--run-once"}, Env(env));
    EXPECT_EQ(refused.Wait(), 1);
    EXPECT_NE(env.LogText().find("\"for JV in JA do\" ERROR: Error Login"), std::string::npos);
}

TEST(ServiceProcess, WithoutImagePathTheLogsGoBesideTheExecutable) {
    // Guards against a service folder of "" (the file-system root) when ImagePath is missing.
    testsupport::ScopedRegistryRoot root;
    InitAppIdentity("VORLAN", "VORLAN Access To Biostar 2", "V.1.0.0", "", TProgramKind::Service);
    // Confirms the starting point: the fresh registry root holds no ImagePath, so the program has
    // to find its folder in another way.
    TAPIRegistry svc(AppServiceName, true);
    EXPECT_TRUE(svc.ReadString("ImagePath").empty());
    testsupport::TempDir dir;
    std::filesystem::copy_file(servicetest::ServiceProgram(), dir.path() / "BS2_VORLAN");
    // Run the copy so its folder is a private one.
    testsupport::ChildProcess::Options o;
    o.env = {{"BS2_VORLAN_REGISTRY_ROOT", root.root().string()}};
    testsupport::ChildProcess copy({(dir.path() / "BS2_VORLAN").string(), "--run-once"}, o);
    // The exit status is left unchecked, as no settings were written for a cycle; what counts is
    // where the logs folder appears.
    copy.Wait(60s);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "logs"));
}

TEST(ServiceProcess, InstallAndUninstallWithSystemd) {
    testsupport::ScopedRegistryRoot root;
    testsupport::FakeSystemctl systemctl;
    InitAppIdentity("VORLAN", "VORLAN Access To Biostar 2", "V.1.0.0", "", TProgramKind::Service);
    testsupport::TempDir dir;
    std::filesystem::path exe = dir.path() / "BS2_VORLAN";
    std::filesystem::copy_file(servicetest::ServiceProgram(), exe);
    // These variables send the registry, the systemctl calls and the unit file to the test's own
    // places, so the machine's systemd is left alone.
    std::map<std::string, std::string> env{{"BS2_VORLAN_REGISTRY_ROOT", root.root().string()},
                                           {"BS2_VORLAN_SYSTEMCTL", systemctl.Program().string()},
                                           {"BS2_VORLAN_UNIT_DIR", systemctl.UnitDir().string()}};
    // Starts a new process for each command, so what one command leaves for the next can lie only
    // outside the process: in the registry root, the unit folder or beside the executable.
    auto run = [&](const std::vector<std::string> &args) {
        std::vector<std::string> argv{exe.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::ChildProcess::Options o;
        o.env = env;
        testsupport::ChildProcess program(argv, o);
        return program.Wait(60s);
    };

    ASSERT_EQ(run({"--install"}), 0);
    std::filesystem::path unit = systemctl.UnitDir() / "BS2_VORLAN_Service.service";
    ASSERT_TRUE(std::filesystem::exists(unit));
    std::string text = testsupport::ReadFileText(unit);
    // The quotes keep a path with spaces as one word for systemd, and the path is that of the copy
    // which ran the install.
    EXPECT_NE(text.find("ExecStart=\"" + exe.string() + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("\nTimeoutStopSec=2min\n"), std::string::npos);
    EXPECT_NE(text.find("\nProtectSystem=strict\n"), std::string::npos);
    EXPECT_TRUE(systemctl.Enabled("BS2_VORLAN_Service.service"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "bbdd.db3"));
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "bbdd.db3"), 0u);
    {
        TAPIRegistry svc(AppServiceName, true);
        EXPECT_EQ(svc.ReadString("ImagePath"), "\"" + exe.string() + "\"");
        // This is the description before the service has ever run. A started service replaces it
        // with its title and version, as the first test checks.
        EXPECT_EQ(svc.ReadString("Description"), "BS2_VORLAN - PRE-INSTAL");
    }
    // A journal that exists is kept.
    testsupport::WriteFileText(dir.path() / "bbdd.db3", "keep");
    // Installing over an existing installation succeeds as well, with no uninstall in between.
    ASSERT_EQ(run({"--install"}), 0);
    EXPECT_EQ(testsupport::ReadFileText(dir.path() / "bbdd.db3"), "keep");

    ASSERT_EQ(run({"--uninstall"}), 0);
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_FALSE(systemctl.Enabled("BS2_VORLAN_Service.service"));
    TAPIRegistry svc(AppServiceName, true);
    EXPECT_TRUE(svc.ReadString("ImagePath").empty());
}

// On a terminal the secret is asked for and never echoed; it is stored scrambled.
TEST(ServiceProcess, ConfigSetSecretOnATerminalDoesNotEcho) {
    testsupport::ScopedRegistryRoot root;
    InitAppIdentity("VORLAN", "VORLAN Access To Biostar 2", "V.1.0.0", "", TProgramKind::Service);
    const std::string program = servicetest::ServiceProgram().string();
    int master = -1;
    // The child gets a new terminal as its standard input, output and error, and the parent keeps
    // the master side. Such a terminal echoes by default, so typed text would come back to the
    // parent unless the program turns that off.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("BS2_VORLAN_REGISTRY_ROOT", root.root().c_str(), 1);
        ::execl(program.c_str(), program.c_str(), "config", "set", "--secret", "E_userPassword", nullptr);
        ::_exit(127);
    }
    // Collects everything the terminal shows, prompt and echo included, so one search at the end
    // covers the whole dialogue.
    std::string seen;
    // Waits up to 100 ms and takes at most 256 bytes. It returns false on a time-out, at the end
    // of the output and on an error; on Linux, reading the master fails once the child's side is
    // closed, which ends the draining loop below.
    auto readSome = [&] {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buf[256];
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0)
                seen.append(buf, static_cast<size_t>(n));
            return n > 0;
        }
        return false;
    };
    // Nothing is typed before the prompt is seen: characters that arrive while the terminal still
    // echoes would be shown, and the test would fail for its own haste.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        readSome();
        return seen.find("E_userPassword: ") != std::string::npos;
    })) << seen;
    // The newline ends the input line, as the Enter key would.
    const std::string typed = "t0p-s3cret\n";
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    int status = -1;
    // Goes on reading while it waits, since a child blocked on a full terminal buffer would never
    // exit. WNOHANG makes waitpid return 0 until then, and the call that returns the pid also
    // fills in the status.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        readSome();
        return ::waitpid(pid, &status, WNOHANG) == pid;
    }));
    // Output written just before the exit may still be in the terminal, so it is drained before
    // the master is closed.
    while (readSome()) {
    }
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    EXPECT_EQ(seen.find("t0p-s3cret"), std::string::npos) << seen;
    EXPECT_NE(seen.find("E_userPassword stored (scrambled)"), std::string::npos) << seen;
    // Decoding the stored value must give back what was typed, without the newline.
    EXPECT_EQ(
        TCrypt::DecodePWDEx(TAPIRegistry::GetString(AppConfFolder, "E_userPassword"), PwdSecurityString()),
        "t0p-s3cret");
}

// The process holds the secrets in the clear: it leaves no core dump.
TEST(ServiceProcess, HardenedProcessIsNotDumpable) {
    // The hardening is applied in a forked child, so the test program itself keeps its own
    // settings.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child reports through its exit status, because a failed expectation inside it would
        // not reach the parent's results. It leaves by _exit, which skips the exit handlers and
        // buffers copied from the parent.
        HardenProcess();
        ::_exit(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A user without rights is told that the command needs root and where the settings are, never a
// registry path; a status of a folder given with --dir needs no settings.
TEST(ServiceProcess, AUserWithoutRightsIsToldTheCommandsNeedRoot) {
    // Only root may switch to another user, so the test is skipped elsewhere instead of failing.
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run a command as another user";
    ServiceEnvironment env;
    env.WriteSettings();
    // Closes the registry root to anyone but its owner, which is what the other user must run
    // into.
    fs::permissions(env.RegistryRoot(), fs::perms::owner_all);
    // The program's folder, in contrast, is open to all; otherwise the other user could not start
    // the copy and the message would never be reached.
    testsupport::TempDir open;
    fs::permissions(open.path(), fs::perms::all);
    // The program is copied where the other user may run it.
    const fs::path program = open.path() / "BS2_VORLAN";
    fs::copy_file(servicetest::ServiceProgram(), program);
    fs::permissions(program, fs::perms(0755));
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"config", "list"}, {"plan"}, {"status"}}) {
        // setpriv changes user and group and then runs the program in its place. The supplementary
        // groups are dropped as well, so none of root's groups can still open the settings.
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups", program.string()};
        argv.insert(argv.end(), command.begin(), command.end());
        testsupport::ChildProcess::Options options;
        options.env = Env(env);
        testsupport::ChildProcess child(argv, options);
        EXPECT_EQ(child.Wait(60s), 1) << command.front();
        // The whole error output is compared, so nothing may stand beside the sentence. It names
        // the first word of the command: "config list" is reported as "config".
        EXPECT_EQ(child.Errors(), "BS2_VORLAN " + command.front() +
                                      ": needs root: the settings are kept in " +
                                      env.RegistryRoot().string() +
                                      ", which only root may read and write (run it with sudo)\n");
    }
    std::vector<std::string> argv = {
        "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
        program.string(),   "status",        "--dir",         open.path().string()};
    testsupport::ChildProcess::Options options;
    // The environment still names the closed registry root, so this run would fail like the others
    // if it needed the settings.
    options.env = Env(env);
    testsupport::ChildProcess status(argv, options);
    // Status 4 means that no run is recorded: the open folder holds no status file, and the
    // command got far enough to say so.
    EXPECT_EQ(status.Wait(60s), 4) << status.Errors();
}
