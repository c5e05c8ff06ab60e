// The alerts of the service, delivered for real: the alert program run with its environment and
// standard input, mail through a real SMTP server on loopback (Debian's python3-aiosmtpd) over
// TLS, and the cycle's hook across a restart.
#include "Generics/APIRegistry.h"
#include "Generics/Json.h"
#include "Generics/Parameters.h"
#include "bs2_api/BS2_API.h"
#include "service/AlertPlatform.h"
#include "service/Alerts.h"
#include "service/ConfigCommands.h"
#include "service/ServiceFixture.h"
#include "service/UService.h"
#include "support/ChildProcess.h"
#include "sync/LastVorlanQuery.h"
#include "vorlan_api/GetVorlanRequest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <sstream>

using namespace std::chrono_literals;
using servicetest::ServiceEnvironment;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- the mail server

// The server of tests/support/smtp_sink.py; every message it accepts is one JSON file.
class SmtpSink {
public:
    // Starts the server script and returns once it has told its port, so a test can connect
    // straight away. `extra` goes after `--out` and picks the server's behaviour: a TLS mode with
    // certificate and key, a login to ask for, or a reply code to refuse mail with. With no extra
    // arguments the server speaks plain SMTP.
    explicit SmtpSink(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         (testsupport::SourceDir() / "tests/support/smtp_sink.py").string(),
                                         "--out", out_.path().string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        child_ = std::make_unique<testsupport::ChildProcess>(argv);
        // The port is the child's to report, so tests have no fixed port to clash over. No line
        // within 20 seconds, or one that doesn't begin with "PORT ", throws with the child's error
        // output.
        const auto line = child_->ReadLine(20s);
        if (!line || line->rfind("PORT ", 0) != 0)
            throw std::runtime_error("the test mail server did not start (python3-aiosmtpd is installed by "
                                     "scripts/install-deps.sh): " +
                                     child_->Errors());
        // Skips the five characters of "PORT ": the line "PORT 40123" gives 40123.
        port_ = std::stoi(line->substr(5));
    }
    int Port() const { return port_; }
    // Reads the folder again at every call, so a test can ask between two cycles and see the count
    // grow.
    std::vector<json::DocumentPtr> Messages() const {
        std::vector<fs::path> files;
        for (const auto &e : fs::directory_iterator(out_.path()))
            if (e.path().extension() == ".json")
                files.push_back(e.path());
        // A directory iterator gives files in no set order. Tests take index 1 for the second
        // mail, so the names the script gives its files have to sort in the order of arrival.
        std::sort(files.begin(), files.end());
        std::vector<json::DocumentPtr> messages;
        for (const auto &f : files)
            messages.push_back(json::Parse(testsupport::ReadFileText(f)));
        return messages;
    }

private:
    // Declared before `child_` because members are destroyed in reverse: the server object goes
    // first, then the folder it writes into.
    testsupport::TempDir out_;
    std::unique_ptr<testsupport::ChildProcess> child_;
    int port_ = 0;
};

// Gives "" for a member that is absent or not a string, so an expectation on it fails with a
// readable difference instead of stopping the test program.
std::string Text(const json::Value &v, const char *name) {
    const json::Value *m = json::FindFirst(v, name);
    return m && m->IsString() ? m->GetString() : "";
}

// A self-signed certificate for 127.0.0.1 and localhost, and its key.
struct Certificate {
    // Has to stay the first member: the initialisers of `cert` and `key` build their paths from
    // it, and the constructor then writes both files there.
    testsupport::TempDir dir;
    std::string cert = (dir.path() / "smtp.pem").string();
    std::string key = (dir.path() / "smtp.key").string();
    Certificate() { bs2sim::WriteSelfSignedCertificate(cert, key); }
};

// ---------------------------------------------------------------- settings and outcomes

void Set(const char *name, const std::string &value) {
    // Writes to the settings root in force at that moment. The tests therefore build an `Alerting`
    // or a `Service` before they call this, `MailSettings` or the constructor of `AlertProgram`,
    // which all end here.
    TAPIRegistry::SetString(AppConfFolder, name, value);
}

void SetInt(const char *name, int32_t value) {
    TAPIRegistry(AppConfFolder, true).WriteInteger(name, value);
}

// A secret stored as "config set --secret" stores it.
void SetSecret(const char *name, const std::string &value) {
    // Goes through the real config command, with the value as one line of its input, so what is
    // stored has the same form as an operator's secret. ASSERT_EQ needs a function returning void,
    // and on failure it leaves this helper but not the calling test.
    ServiceOptions o;
    o.mode = ServiceOptions::Mode::Config;
    o.action = ServiceOptions::ConfigAction::Set;
    o.name = name;
    o.setSecret = true;
    std::istringstream in(value + "\n");
    std::ostringstream out, err;
    ASSERT_EQ(RunConfigCommand(o, in, out, err), 0) << err.str();
}

// Points the mail settings at the sink's port, with two recipients parted by a comma and a blank.
// An empty `caFile` leaves alert-smtp-ca-file unset, which is how the TLS rows get a certificate
// that nothing vouches for.
void MailSettings(const SmtpSink &sink, const char *scheme, const std::string &caFile) {
    Set("alert-smtp-url", std::string(scheme) + "://127.0.0.1:" + std::to_string(sink.Port()));
    Set("alert-mail-from", "bs2-vorlan@site.example");
    Set("alert-mail-to", "ops@site.example, it@site.example");
    if (!caFile.empty())
        Set("alert-smtp-ca-file", caFile);
}

dt::TDateTime Now() {
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// A cycle that starts and ends at the same moment. A completed one counts six employees; the other
// states leave that count at its default.
syncrun::TRunOutcome Outcome(syncrun::TRunState state, const std::string &message = "") {
    syncrun::TRunOutcome o;
    o.state = state;
    o.message = message;
    o.started = o.ended = Now();
    if (state == syncrun::TRunState::Completed)
        o.employees = 6;
    return o;
}
syncrun::TRunOutcome Failed(const std::string &message = "VORLAN answered HTTP 503: down") {
    return Outcome(syncrun::TRunState::Failed, message);
}
syncrun::TRunOutcome Good() {
    return Outcome(syncrun::TRunState::Completed);
}

// The service's data folder and settings, and the alerts run after cycles with given outcomes.
struct Alerting {
    // The first member, so the scoped settings root is in place before the constructor names the
    // program and before a test writes a setting.
    testsupport::ScopedRegistryRoot registry;
    testsupport::TempDir folder;
    std::vector<std::string> lines;
    alerts::TAlertOptions options;

    Alerting() {
        InitAppIdentity("VORLAN", "VORLAN Access To Biostar 2", "V.1.0.0", "", TProgramKind::Service);
    }
    // Plays the end of one cycle: builds the status from the outcome, then calls the alerts with
    // the folder, whose files carry the state from one call to the next. `lines` is cleared first
    // and so holds the last call's output alone.
    void After(const syncrun::TRunOutcome &outcome) {
        lines.clear();
        runreport::TServiceStatus status;
        status.lastRun = runreport::LastRunOf(outcome);
        // Stays at 1 however many failures came before. A text such as "after 3 failed cycles"
        // must therefore come from the state the alerts keep themselves, not from this status.
        status.consecutiveFailures = outcome.Completed() ? 0 : 1;
        alerts::AfterCycle(
            folder.withSeparator(), outcome, status, [this](const std::string &l) { lines.push_back(l); },
            options);
    }
    std::string Lines() const {
        std::string all;
        for (const auto &l : lines)
            all += l + "\n";
        return all;
    }
    // Reads the file rather than memory, so the checks see what a restarted service would find. It
    // needs a call of `After` first, since the alerts write the file.
    syncrun::TAlertState State() const {
        return syncrun::ParseAlertState(testsupport::ReadFileText(folder.path() / "alert-state.json"));
    }
};

// An alert program that records each run (its BS2_VORLAN_* environment and its standard input)
// in a folder; a file "fail" makes it fail with a message, a file "hang" makes it hang.
struct AlertProgram {
    testsupport::TempDir dir;
    fs::path program = dir.path() / "alert";
    fs::path runs = dir.path() / "runs";
    // Writes the script and makes it the alert command, so building this object is what switches
    // the command way on. A test that wants a cycle without it has to run that cycle earlier.
    AlertProgram() {
        fs::create_directory(runs);
        const std::string d = dir.path().string();
        // `n` is the number of .env files already there: the first run finds none and writes 0.env
        // and 0.stdin, the second finds one and writes 1.env and 1.stdin. Both files are written
        // before "hang" and "fail" are looked at, so a run that fails still counts. `exec` puts
        // sleep in the shell's own process, so ending that process leaves no sleep behind.
        testsupport::WriteFileText(program, "#!/bin/sh\n"
                                            "n=$(ls '" +
                                                runs.string() +
                                                "' | grep -c 'env$')\n"
                                                "env | grep '^BS2_VORLAN_' | sort > '" +
                                                runs.string() +
                                                "/'$n.env\n"
                                                "cat > '" +
                                                runs.string() +
                                                "/'$n.stdin\n"
                                                "[ -f '" +
                                                d +
                                                "/hang' ] && exec sleep 30\n"
                                                "[ -f '" +
                                                d +
                                                "/fail' ] && { echo 'mail relay unreachable' >&2; exit 3; }\n"
                                                "exit 0\n");
        ::chmod(program.c_str(), 0755);
        Set("alert-command", program.string());
    }
    // Counts the .env files alone, as every run leaves a .stdin file beside its .env file.
    size_t Runs() const {
        size_t n = 0;
        for (const auto &e : fs::directory_iterator(runs))
            n += e.path().extension() == ".env";
        return n;
    }
    // The environment of run `i` (from 0) as name -> value.
    std::map<std::string, std::string> Environment(size_t i) const {
        // Cuts each line at its first "=", so a value may hold further ones: "X=a=b" gives X the
        // value "a=b". A variable that was not passed reads as "" through operator[], which is
        // also why callers hold the map in a non-const variable.
        std::map<std::string, std::string> env;
        std::istringstream in(testsupport::ReadFileText(runs / (std::to_string(i) + ".env")));
        for (std::string line; std::getline(in, line);)
            env[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
        return env;
    }
    std::string Input(size_t i) const {
        return testsupport::ReadFileText(runs / (std::to_string(i) + ".stdin"));
    }
};

// ---------------------------------------------------------------- the alert program

TEST(AlertCommand, RunsOncePerChangeWithTheOutcomeInItsEnvironmentAndTheStatusOnItsInput) {
    Alerting a;
    AlertProgram p;
    Set("alert-site", "Nave 3");
    // A good cycle with no failure before it is no change: no line is written and the program is
    // not run.
    a.After(Good());
    EXPECT_TRUE(a.lines.empty()) << a.Lines();
    a.After(Failed());
    ASSERT_EQ(p.Runs(), 1u) << a.Lines();
    // Compares the whole list, so an extra line would fail too: first the alert itself, then how
    // its one way went.
    EXPECT_EQ(a.lines, (std::vector<std::string>{
                           "ALERT: BS2_VORLAN at Nave 3: cycle failed: VORLAN answered HTTP 503: down",
                           "ALERT: command " + p.program.string() + " ran for the cycle failed alert"}));
    auto env = p.Environment(0);
    EXPECT_EQ(env["BS2_VORLAN_ALERT"], "failed");
    EXPECT_EQ(env["BS2_VORLAN_ALERT_RETRY"], "0");
    EXPECT_EQ(env["BS2_VORLAN_ALERT_SITE"], "Nave 3");
    EXPECT_EQ(env["BS2_VORLAN_ALERT_CAUSE"], "VORLAN answered HTTP 503: down");
    EXPECT_EQ(env["BS2_VORLAN_OUTCOME"], "failed");
    EXPECT_EQ(env["BS2_VORLAN_CONSECUTIVE_FAILURES"], "1");
    EXPECT_EQ(env["BS2_VORLAN_STATUS_FILE"], a.folder.withSeparator() + "status.json");
    auto status = json::Parse(p.Input(0));
    ASSERT_TRUE(status) << p.Input(0);
    EXPECT_EQ(json::ValueText(*json::FindPath(*status, "last_run.outcome")), "failed");

    // With the failure above these make three in a row. The count has to go on growing while the
    // program stays quiet, because the recovery text below names it.
    a.After(Failed());
    a.After(Failed());
    EXPECT_EQ(p.Runs(), 1u) << "repeated failures are one state";
    EXPECT_TRUE(a.lines.empty()) << a.Lines();
    a.After(Good());
    ASSERT_EQ(p.Runs(), 2u);
    EXPECT_EQ(p.Environment(1)["BS2_VORLAN_ALERT"], "recovered");
    EXPECT_THAT(p.Environment(1)["BS2_VORLAN_ALERT_CAUSE"],
                HasSubstr("the cycle completed again after 3 failed cycles"));
    // The recovery closed the state, so a further good cycle has nothing to tell.
    a.After(Good());
    EXPECT_EQ(p.Runs(), 2u);
}

TEST(AlertCommand, AFailingProgramIsLoggedAndTriedAgainAtTheNextCycle) {
    Alerting a;
    AlertProgram p;
    testsupport::WriteFileText(p.dir.path() / "fail", "");
    a.After(Failed());
    // The log line joins the exit code with what the script wrote to its standard error, which
    // gives an operator the cause without running the program by hand.
    EXPECT_THAT(a.Lines(), HasSubstr("ALERT ERROR: command " + p.program.string() +
                                     " exited with 3: mail relay unreachable"));
    EXPECT_EQ(a.State().undelivered, syncrun::TAlertKind::Failed);

    fs::remove(p.dir.path() / "fail");
    // The same failure as before, so no change of state; the program runs because the earlier
    // alert is still undelivered. The failed run counts as run 0, so this is run 1, and RETRY=1
    // lets the program tell a repeat from a new alert.
    a.After(Failed());
    ASSERT_EQ(p.Runs(), 2u);
    EXPECT_EQ(p.Environment(1)["BS2_VORLAN_ALERT"], "failed");
    EXPECT_EQ(p.Environment(1)["BS2_VORLAN_ALERT_RETRY"], "1");
    EXPECT_EQ(a.State().undelivered, syncrun::TAlertKind::None);
    // Once delivered, the alert is not sent again and the count stays at 2.
    a.After(Failed());
    EXPECT_EQ(p.Runs(), 2u);
}

TEST(AlertCommand, AProgramThatHangsIsEndedAtItsTimeLimit) {
    Alerting a;
    AlertProgram p;
    testsupport::WriteFileText(p.dir.path() / "hang", "");
    // Far below the script's 30 seconds of sleep, so the limit is what ends the run and the test
    // stays quick.
    a.options.commandTimeout = 300ms;
    a.After(Failed());
    EXPECT_THAT(a.Lines(), HasSubstr("ALERT ERROR: command " + p.program.string() +
                                     " did not end within 300 ms and was ended"));
}

TEST(AlertCommand, AMissingProgramIsLogged) {
    Alerting a;
    Set("alert-command", "/nonexistent/bs2-alert");
    a.After(Failed());
    // Checks the text up to the colon; what follows is left open.
    EXPECT_THAT(a.Lines(), HasSubstr("ALERT ERROR: Cannot run /nonexistent/bs2-alert:"));
}

TEST(AlertCommand, WithoutAWayNoLineIsWrittenButTheStateIsKept) {
    Alerting a;
    a.After(Failed());
    EXPECT_TRUE(a.lines.empty()) << a.Lines();
    // The failure is remembered although nobody was told. That lets the recovery further down be
    // seen as a change.
    EXPECT_EQ(a.State().open, syncrun::TAlertKind::Failed);
    // A way set later: the failure it missed is not news any more, its end is.
    AlertProgram p;
    a.After(Failed());
    EXPECT_EQ(p.Runs(), 0u);
    a.After(Good());
    ASSERT_EQ(p.Runs(), 1u);
    EXPECT_EQ(p.Environment(0)["BS2_VORLAN_ALERT"], "recovered");
}

TEST(AlertCommand, AWrongValueCostsItsOwnWayOnly) {
    Alerting a;
    AlertProgram p;
    Set("alert-smtp-url", "smtps://127.0.0.1:1");
    Set("alert-mail-from", "bs2-vorlan@site.example");
    Set("alert-mail-to", "ops"); // stored past the rule, as an older version could
    a.After(Failed());
    // The bad mail address stops the mail way alone: the command still runs, and the log names the
    // setting, its value and the form it takes.
    EXPECT_EQ(p.Runs(), 1u) << a.Lines();
    EXPECT_THAT(a.Lines(),
                HasSubstr("ALERT ERROR: Settings value 'alert-mail-to' is not valid ('ops'): it takes "
                          "mail addresses (name@domain) apart by commas or blanks"));
    // The command delivered the alert, and the unusable mail setting does not count as a failed
    // delivery. Were it counted, the command would run again for the same failure at the next
    // cycle.
    EXPECT_EQ(a.State().undelivered, syncrun::TAlertKind::None);
}

TEST(AlertCommand, ADamagedStateFileStartsAgainAndSaysSo) {
    Alerting a;
    AlertProgram p;
    // JSON cut off in the middle of a value, as an interrupted write would leave it.
    testsupport::WriteFileText(a.folder.path() / "alert-state.json", "{\"open\": \"fail");
    a.After(Failed());
    EXPECT_THAT(a.Lines(),
                HasSubstr("alert-state.json: the alert state is not a JSON object; the alert state "
                          "starts again"));
    // With the old state dropped, the failure counts as new and is alerted. The file is then
    // written afresh, so the check below can parse it.
    EXPECT_EQ(p.Runs(), 1u);
    EXPECT_EQ(a.State().open, syncrun::TAlertKind::Failed);
}

// ---------------------------------------------------------------- mail

struct TlsRow {
    // Becomes the last part of the test's name, so it may hold letters, digits and underscores and
    // has to differ from row to row.
    const char *name;
    const char *serverMode; // "--smtps", "--starttls" or "" (no TLS at all)
    const char *scheme;
    // When false, the CA file setting is left unset although the server does show its certificate.
    bool trustCertificate;
    const char *error; // nullptr: delivered
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing row would be printed as
// raw bytes, pointers included, which say nothing and change between runs.
void PrintTo(const TlsRow &r, std::ostream *os) {
    *os << r.name;
}

class AlertMailTls : public ::testing::TestWithParam<TlsRow> {};

TEST_P(AlertMailTls, SentOnlyOverAVerifiedTlsConnection) {
    const TlsRow &row = GetParam();
    Certificate c;
    std::vector<std::string> mode;
    // An empty mode is found by its first character, the terminating zero. `mode` then stays empty
    // and the sink starts without TLS; otherwise it gets the switch, the certificate and the key.
    if (*row.serverMode)
        mode = {row.serverMode, c.cert, c.key};
    SmtpSink sink(mode);
    Alerting a;
    MailSettings(sink, row.scheme, row.trustCertificate ? c.cert : "");
    a.After(Failed());
    const auto messages = sink.Messages();
    if (!row.error) {
        ASSERT_EQ(messages.size(), 1u) << a.Lines();
        // The last line, as the alert's own text comes before it.
        EXPECT_EQ(a.lines.back(), "ALERT: mail sent to ops@site.example, it@site.example");
        EXPECT_TRUE((*messages[0])["tls"].GetBool());
        EXPECT_EQ(a.State().undelivered, syncrun::TAlertKind::None);
    } else {
        // An error line is not enough: the server must have accepted no message, so nothing went
        // out before the connection was refused.
        EXPECT_TRUE(messages.empty());
        EXPECT_THAT(a.Lines(),
                    HasSubstr("ALERT ERROR: mail to ops@site.example, it@site.example: Mail not sent: "));
        EXPECT_THAT(a.Lines(), HasSubstr(row.error));
        EXPECT_EQ(a.State().undelivered, syncrun::TAlertKind::Failed);
    }
}

// With smtps TLS starts at the first byte; with smtp the connection starts plain and is raised by
// STARTTLS. The first two rows cover both with a trusted certificate, the next two the same
// without trust. In the last two the server has no TLS: one client is offered no STARTTLS, the
// other gets no TLS answer.
INSTANTIATE_TEST_SUITE_P(
    Table, AlertMailTls,
    ::testing::Values(
        TlsRow{"SmtpsTrustedThroughTheCaFile", "--smtps", "smtps", true, nullptr},
        TlsRow{"StartTlsTrustedThroughTheCaFile", "--starttls", "smtp", true, nullptr},
        TlsRow{"ACertificateOfItsOwnMakingIsRefused", "--starttls", "smtp", false, "certificate"},
        TlsRow{"SmtpsCertificateOfItsOwnMakingIsRefused", "--smtps", "smtps", false, "certificate"},
        TlsRow{"AServerWithoutStartTlsGetsNoMail", "", "smtp", true, "STARTTLS"},
        TlsRow{"SmtpsToAPlainServerFails", "", "smtps", true, "SSL"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(AlertMail, SaysTheSiteTheStateAndTheCauseAndNoTextReachesAHeader) {
    Certificate c;
    SmtpSink sink({"--starttls", c.cert, c.key});
    Alerting a;
    MailSettings(sink, "smtp", c.cert);
    Set("alert-site", "Nave 3 (Peñalara)");
    // The cause carries a line break followed by the form of a header. Put unchanged into the
    // subject, it would end that header and begin a Bcc of its own.
    a.After(Failed("VORLAN answered HTTP 503: down\r\nBcc: victim@else.example"));
    const auto messages = sink.Messages();
    ASSERT_EQ(messages.size(), 1u) << a.Lines();
    const json::Value &m = *messages[0];
    // The CR LF pair has become one blank, so the words stay readable but lie within the subject.
    EXPECT_EQ(Text(m, "subject"),
              "BS2_VORLAN at Nave 3 (Peñalara): cycle failed: VORLAN answered HTTP 503: down Bcc: "
              "victim@else.example");
    EXPECT_EQ(Text(m, "mail_from"), "bs2-vorlan@site.example");
    ASSERT_EQ(m["rcpt_tos"].Size(), 2u);
    EXPECT_EQ(json::ValueText(m["rcpt_tos"][0]), "ops@site.example");
    EXPECT_EQ(json::ValueText(m["rcpt_tos"][1]), "it@site.example");
    // Each header is a pair with its name at index 0. The raw header text is searched as well, so
    // the result does not rest on the server's parsing alone.
    for (const auto &h : m["headers"].GetArray())
        EXPECT_STRNE(h[0].GetString(), "Bcc");
    EXPECT_THAT(Text(m, "raw_headers"), Not(HasSubstr("\r\nBcc")));
    const std::string body = Text(m, "body");
    EXPECT_THAT(body, HasSubstr("BS2_VORLAN at Nave 3 (Peñalara): cycle failed."));
    EXPECT_THAT(body, HasSubstr("The service's status (BS2_VORLAN status):"));
    EXPECT_THAT(body, HasSubstr("Failures:      1 in a row"));

    // The recovery, with the site the machine and the work centre give when none is set.
    TAPIRegistry(AppConfFolder, true).DeleteValue("alert-site");
    Set("E_num_center", "07");
    // The failure was mailed as message 0, so the recovery is message 1. Without alert-site the
    // subject names the machine and then "centre 07", from E_num_center.
    a.After(Good());
    ASSERT_EQ(sink.Messages().size(), 2u) << a.Lines();
    EXPECT_THAT(
        Text(*sink.Messages()[1], "subject"),
        ::testing::StartsWith("BS2_VORLAN at " + alerts::MachineName() +
                              " centre 07: recovered: the cycle completed again after 1 failed cycle"));
}

TEST(AlertMail, LogsInWithTheScrambledPasswordAndNamesAWrongOne) {
    Certificate c;
    SmtpSink sink({"--starttls", c.cert, c.key, "--auth", "alerts:s3cret pass"});
    Alerting a;
    MailSettings(sink, "smtp", c.cert);
    Set("alert-smtp-user", "alerts");
    // A user without a password is reported as a settings error and the alert stays undelivered,
    // which the next failed cycle relies on to send it.
    a.After(Failed());
    EXPECT_THAT(a.Lines(), HasSubstr("ALERT ERROR: alert-smtp-user is set but alert-smtp-password is not"));

    SetSecret("alert-smtp-password", "s3cret pass");
    // The stored text must differ from the password given, while the login below shows that the
    // service can still get the password back from it.
    EXPECT_NE(TAPIRegistry::GetString(AppConfFolder, "alert-smtp-password"), "s3cret pass");
    a.After(Failed()); // the undelivered alert again
    ASSERT_EQ(sink.Messages().size(), 1u) << a.Lines();
    EXPECT_EQ(Text(*sink.Messages()[0], "login"), "alerts");

    SetSecret("alert-smtp-password", "wrong");
    // The recovery is a new alert and so makes a new login, now with the wrong password. SMTP
    // answers 535 when it refuses credentials, and the message count stays at 1.
    a.After(Good());
    EXPECT_EQ(sink.Messages().size(), 1u);
    EXPECT_THAT(a.Lines(), HasSubstr("(the server's last reply: 535)"));
    // The password is the word "wrong" itself, so this shows that it is not logged. It would also
    // fail if a log text came to use that word for another reason.
    EXPECT_THAT(a.Lines(), Not(HasSubstr("wrong")));
}

TEST(AlertMail, ARefusedRecipientOrAnAbsentServerIsLogged) {
    Certificate c;
    {
        // This block has its own `Alerting`, whose settings and state end with it. The second half
        // thus starts with no open failure, and its alert counts as new.
        SmtpSink sink({"--starttls", c.cert, c.key, "--reject", "550"});
        Alerting a;
        MailSettings(sink, "smtp", c.cert);
        a.After(Failed());
        EXPECT_TRUE(sink.Messages().empty());
        EXPECT_THAT(a.Lines(), HasSubstr("(the server's last reply: 550)"));
    }
    Alerting a;
    int closedPort = 0;
    {
        // A server started just to learn a free port. It ends with this block, so the address used
        // below has nobody listening.
        SmtpSink gone;
        closedPort = gone.Port();
    }
    Set("alert-smtp-url", "smtp://127.0.0.1:" + std::to_string(closedPort));
    Set("alert-mail-from", "bs2-vorlan@site.example");
    Set("alert-mail-to", "ops@site.example");
    a.After(Failed());
    EXPECT_THAT(a.Lines(), HasSubstr("ALERT ERROR: mail to ops@site.example: Mail not sent: "));
}

// ---------------------------------------------------------------- alert test

TEST(AlertTestCommand, SendsThroughEveryWayAndSaysHowEachWent) {
    Alerting a;
    ServiceOptions o;
    o.mode = ServiceOptions::Mode::AlertTest;
    o.dir = a.folder.path().string();
    {
        std::ostringstream out, err;
        // With no way set, the command itself fails with exit code 1 and names the two settings,
        // whereas a cycle in the same position writes no line.
        EXPECT_EQ(alerts::RunAlertTestCommand(o, "", out, err), 1);
        EXPECT_EQ(err.str(),
                  "BS2_VORLAN alert test: no way to alert is set: set alert-command or alert-smtp-url\n");
    }
    Certificate c;
    SmtpSink sink({"--starttls", c.cert, c.key});
    AlertProgram p;
    MailSettings(sink, "smtp", c.cert);
    Set("alert-site", "Nave 3");
    std::ostringstream out, err;
    EXPECT_EQ(alerts::RunAlertTestCommand(o, "", out, err), 0) << err.str();
    EXPECT_EQ(out.str(),
              "ALERT: command " + p.program.string() +
                  " ran for the test alert\nALERT: mail sent to ops@site.example, it@site.example\n");
    ASSERT_EQ(p.Runs(), 1u);
    EXPECT_EQ(p.Environment(0)["BS2_VORLAN_ALERT"], "test");
    ASSERT_EQ(sink.Messages().size(), 1u);
    EXPECT_EQ(
        Text(*sink.Messages()[0], "subject"),
        "BS2_VORLAN at Nave 3: test: a test of the alert ways (BS2_VORLAN alert test); nothing is wrong");
    // A test alert leaves no state behind. If it did, the next real cycle could take it for an
    // open failure, or miss a change it should report.
    EXPECT_FALSE(fs::exists(a.folder.path() / "alert-state.json"));

    testsupport::WriteFileText(p.dir.path() / "fail", "");
    std::ostringstream out2, err2;
    // One failed way makes the exit code 1, but the other is still tried: the error goes to the
    // error stream and the mail's success to the output.
    EXPECT_EQ(alerts::RunAlertTestCommand(o, "", out2, err2), 1);
    EXPECT_THAT(err2.str(), HasSubstr("ALERT ERROR: command " + p.program.string() + " exited with 3"));
    EXPECT_THAT(out2.str(), HasSubstr("ALERT: mail sent to"));
}

// ---------------------------------------------------------------- the cycle's hook

// The service's modules in this process against the simulators.
struct Service {
    // The module is built from `bs2api`, `vorlan` and `journal`, so it is declared after them and
    // destroyed before them.
    ServiceEnvironment env;
    TDM_BS2API bs2api;
    TdmGetVorlanRequest vorlan;
    TdmLastVorlanQuery journal;
    std::unique_ptr<TBS2_TemplateService_Service> module;
    std::vector<std::string> lines;

    Service() {
        env.WriteSettings();
        // Replaces the wait between retries with nothing, so a cycle that retries does not slow
        // the test.
        bs2api.SetRetryWait([](std::chrono::milliseconds) {});
        Restart();
    }
    // A new service module, as a restarted service has: nothing kept but the files.
    void Restart() {
        // The new module is built before the old one is destroyed, as the assignment comes last.
        // `Log` is set at the end, so lines written during ServiceCreate are not collected.
        module = std::make_unique<TBS2_TemplateService_Service>(bs2api, vorlan, journal);
        module->ServiceCreate();
        module->SetServiceFolder(env.ServiceFolderText());
        module->Log = [this](const std::string &line) { lines.push_back(line); };
    }
    // Runs the timer's handler directly, with no timer and no waiting, and keeps the lines of this
    // cycle alone.
    syncrun::TRunOutcome Cycle() {
        lines.clear();
        return module->TimerRefreshUsers();
    }
    // The fault lasts over further cycles until ClearFaults, so one call stands for an outage of
    // any length.
    void VorlanDown() {
        vorlansim::Fault f;
        f.status = 503;
        f.body = "down";
        env.vorlan->SetFault(vorlansim::Endpoint::Employees, f);
    }
    // The prefix matches both "ALERT: " and "ALERT ERROR: " lines, so a count of 0 also rules out
    // failed deliveries.
    size_t AlertLines() const {
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string &l) { return l.rfind("ALERT", 0) == 0; });
    }
};

TEST(AlertCycle, OneAlertPerChangeAcrossARestartAndTheOutcomeNeverChanges) {
    Certificate c;
    SmtpSink sink({"--smtps", c.cert, c.key});
    Service s;
    AlertProgram p;
    MailSettings(sink, "smtps", c.cert);
    // The failure alert waits for the second failure in a row: the first cycle after VorlanDown
    // stays quiet, the next one alerts through both ways.
    SetInt("alert-after-failures", 2);

    EXPECT_TRUE(s.Cycle().Completed());
    EXPECT_EQ(s.AlertLines(), 0u);
    s.VorlanDown();
    EXPECT_FALSE(s.Cycle().Completed());
    EXPECT_EQ(p.Runs(), 0u) << "one failure of the two asked for";
    EXPECT_FALSE(s.Cycle().Completed());
    EXPECT_EQ(p.Runs(), 1u);
    ASSERT_EQ(sink.Messages().size(), 1u);
    EXPECT_THAT(
        Text(*sink.Messages()[0], "subject"),
        HasSubstr(": cycle failed: 2 cycles failed in a row, the last: VORLAN answered HTTP 503: down"));
    // The alert's lines follow the cycle's.
    EXPECT_EQ(s.lines[s.lines.size() - 4], "END upgrades from VORLAN to BS2 (3)\r\n");

    // The new module has just the files to go by. The third failure stays quiet because the open
    // alert is read back from them.
    s.Restart();
    EXPECT_FALSE(s.Cycle().Completed());
    EXPECT_EQ(s.AlertLines(), 0u);
    EXPECT_EQ(p.Runs(), 1u);

    // With the mail server gone too, the recovery's mail fails and the cycle is still complete.
    s.env.vorlan->ClearFaults();
    // Nothing is expected to answer on port 1, so the mail fails at once while the command still
    // reports the recovery. Neither the returned outcome nor status.json may show the failed mail.
    Set("alert-smtp-url", "smtps://127.0.0.1:1");
    const syncrun::TRunOutcome recovered = s.Cycle();
    EXPECT_TRUE(recovered.Completed());
    EXPECT_FALSE(recovered.CompletedWithErrors());
    EXPECT_EQ(p.Runs(), 2u);
    EXPECT_EQ(p.Environment(1)["BS2_VORLAN_ALERT"], "recovered");
    auto status = json::Parse(testsupport::ReadFileText(s.env.ServiceFolder() / "status.json"));
    EXPECT_EQ(json::ValueText(*json::FindPath(*status, "last_run.outcome")), "completed");
}

TEST(AlertCycle, DeletionsHeldByTheBrakeAlertOnceAndTheirEndRecovers) {
    Service s;
    AlertProgram p;
    EXPECT_TRUE(s.Cycle().Completed());
    SetInt("delete-brake-percent", 10); // of six employees, from the first deletion on: a limit of 0
    SetInt("delete-brake-min", 1);
    auto list = vorlansim::GenerateEmployees(6, 2, 7);
    // Makes one of the six employees inactive, which gives the next cycle exactly one deletion to
    // hold.
    list[0].datesCortsCenters.push_back({"15/01/2029", vorlansim::kInactiveReason});
    s.env.vorlan->SetEmployees(list);

    // Held deletions let the cycle complete, but with errors. The limit is 10 percent of 6, which
    // is 0.6 and counts as 0, so the single deletion is already too many.
    EXPECT_TRUE(s.Cycle().CompletedWithErrors());
    ASSERT_EQ(p.Runs(), 1u) << s.lines.back();
    EXPECT_EQ(p.Environment(0)["BS2_VORLAN_ALERT"], "held");
    EXPECT_EQ(p.Environment(0)["BS2_VORLAN_DELETIONS_HELD"], "1");
    EXPECT_THAT(p.Environment(0)["BS2_VORLAN_ALERT_CAUSE"], HasSubstr("1 deletions held (limit 0"));
    // The deletion is held again, but that is the same state, so the program is not run a second
    // time.
    s.Cycle();
    EXPECT_EQ(p.Runs(), 1u);

    // A percentage of 0 does not mean a limit of 0: the deletion that 10 percent held back is no
    // longer held, and its end is told as a recovery.
    SetInt("delete-brake-percent", 0);
    EXPECT_TRUE(s.Cycle().Completed());
    ASSERT_EQ(p.Runs(), 2u);
    EXPECT_EQ(p.Environment(1)["BS2_VORLAN_ALERT"], "recovered");
    EXPECT_THAT(p.Environment(1)["BS2_VORLAN_ALERT_CAUSE"],
                HasSubstr("the deletion brake holds no deletions any more"));
}

} // namespace
