/*
 * Checks how ParseServiceCommandLine turns a list of arguments into a ServiceOptions; no command
 * is carried out. A table gives the mode and config action for each form of command line, good or
 * bad, and the tests after it look at the fields the table leaves out: names, days, ports, flags,
 * messages and exit codes. Bad input comes back as the mode Error with a message, so a caller has
 * to look at the mode before it uses the other fields.
 */
#include "service/CommandLine.h"

#include <gtest/gtest.h>

using M = ServiceOptions::Mode;
using A = ServiceOptions::ConfigAction;

// `args` starts with the first argument, without the program's name. `action` is compared on
// errors too and shows how far parsing came: "config get" without a name leaves None, while
// "config set E_num_center" without a value has already stored Set.
struct CliRow {
    const char *name;
    std::vector<std::string> args;
    M mode;
    A action;
};

// The plain tests below use the same suite name. They don't clash, because the instantiation puts
// its prefix before this one and its tests run as "Rows/CommandLine".
class CommandLine : public ::testing::TestWithParam<CliRow> {};

// The mode's check prints the parser's message, so a row that is refused by mistake shows why.
TEST_P(CommandLine, ParsesIntoTheExpectedMode) {
    const auto &row = GetParam();
    ServiceOptions o = ParseServiceCommandLine(row.args);
    EXPECT_EQ(o.mode, row.mode) << o.message;
    EXPECT_EQ(o.action, row.action);
    if (row.mode == M::Error) {
        EXPECT_FALSE(o.message.empty());
    }
}

// Row names become test names and have to be unique. Some rows fix less obvious rules: a value
// that begins with a slash is a value and not a switch, a secret is refused as an argument, and
// --version shares the mode Help since both just give a text. Outside "config" the action stays
// None, even for commands with a second word such as "brake release".
INSTANTIATE_TEST_SUITE_P(
    Rows, CommandLine,
    ::testing::Values(
        CliRow{"NoSwitchesRunsTheService", {}, M::Run, A::None},
        CliRow{"Install", {"--install"}, M::Install, A::None},
        CliRow{"Uninstall", {"--uninstall"}, M::Uninstall, A::None},
        CliRow{"RunOnce", {"--run-once"}, M::RunOnce, A::None}, CliRow{"Help", {"--help"}, M::Help, A::None},
        CliRow{"UnknownSwitch", {"--bogus"}, M::Error, A::None},
        CliRow{"TwoModes", {"--install", "--run-once"}, M::Error, A::None},
        CliRow{"ConfigList", {"config", "list"}, M::Config, A::List},
        CliRow{"ConfigGet", {"config", "get", "E_api_url"}, M::Config, A::Get},
        CliRow{"ConfigGetWithoutName", {"config", "get"}, M::Error, A::None},
        CliRow{"ConfigSetText", {"config", "set", "E_num_center", "07"}, M::Config, A::Set},
        CliRow{"ConfigSetWithoutValue", {"config", "set", "E_num_center"}, M::Error, A::Set},
        CliRow{
            "ConfigSetSecretFromStdin", {"config", "set", "--secret", "E_userPassword"}, M::Config, A::Set},
        CliRow{"ConfigSecretOnCommandLineRefused",
               {"config", "set", "--secret", "E_userPassword", "pw"},
               M::Error,
               A::Set},
        CliRow{"ConfigIntAndSecretExclusive", {"config", "set", "--int", "--secret", "x"}, M::Error, A::Set},
        CliRow{"ConfigUnset", {"config", "unset", "E_num_center"}, M::Config, A::Unset},
        CliRow{"ConfigDefaults", {"config", "defaults"}, M::Config, A::Defaults},
        CliRow{"ConfigBs2", {"config", "bs2", "--http", "--host", "h", "--user", "u"}, M::Config, A::Bs2},
        CliRow{"ConfigBs2WithoutHost", {"config", "bs2", "--user", "u"}, M::Error, A::None},
        CliRow{"ConfigBs2BothProtocols",
               {"config", "bs2", "--http", "--https", "--host", "h", "--user", "u"},
               M::Error,
               A::Bs2},
        CliRow{"ConfigWithoutAction", {"config"}, M::Error, A::None},
        CliRow{"Version", {"--version"}, M::Help, A::None}, CliRow{"ShortVersion", {"-V"}, M::Help, A::None},
        CliRow{"UnknownCommand", {"frobnicate"}, M::Error, A::None},
        CliRow{"ConfigSetForce", {"config", "set", "--force", "x", "y"}, M::Config, A::Set},
        CliRow{"ConfigSetValueWithASlash",
               {"config", "set", "E_api_suburl_employees", "/access-control/employees"},
               M::Config,
               A::Set},
        CliRow{"ConfigSetBs2Url", {"config", "set-bs2-url"}, M::Config, A::SetBs2Url},
        CliRow{"Status", {"status", "--json", "--dir", "/srv/x"}, M::Status, A::None},
        CliRow{"Plan", {"plan", "--only", "A1", "--only", "B2"}, M::Plan, A::None},
        CliRow{"Explain", {"explain", "A1"}, M::Explain, A::None},
        CliRow{"ExplainWithoutNif", {"explain"}, M::Error, A::None},
        CliRow{"BrakeRelease", {"brake", "release", "--dir", "/srv/x"}, M::Brake, A::None},
        CliRow{"BrakeWithoutAction", {"brake"}, M::Error, A::None},
        CliRow{"BrakeUnknownAction", {"brake", "loosen"}, M::Error, A::None},
        CliRow{"SyncOnly", {"sync", "--only", "A1"}, M::Sync, A::None},
        CliRow{"SyncWithoutOnly", {"sync"}, M::Error, A::None},
        CliRow{"RunOnceAndPlan", {"--run-once", "plan"}, M::Error, A::None},
        CliRow{"History", {"history", "A1", "--days", "7", "--json", "--dir", "/srv/x"}, M::History, A::None},
        CliRow{"HistoryWithoutNif", {"history", "--days", "7"}, M::Error, A::None},
        CliRow{"HistoryZeroDays", {"history", "A1", "--days", "0"}, M::Error, A::None},
        CliRow{"HistoryDaysNotANumber", {"history", "A1", "--days", "week"}, M::Error, A::None},
        CliRow{"ReportExpiring", {"report", "expiring", "--days", "30", "--csv"}, M::Report, A::None},
        CliRow{"ReportWithoutWhich", {"report"}, M::Error, A::None},
        CliRow{"ReportJsonAndCsv", {"report", "expiring", "--json", "--csv"}, M::Error, A::None},
        CliRow{"ReportZeroDays", {"report", "expiring", "--days", "0"}, M::Error, A::None},
        CliRow{"AlertTest", {"alert", "test", "--dir", "/srv/x"}, M::AlertTest, A::None},
        CliRow{"AlertWithoutAction", {"alert"}, M::Error, A::None}),
    [](const ::testing::TestParamInfo<CliRow> &info) { return std::string(info.param.name); });

// Without --days the field is 0, which means not given. The table refuses "--days 0", so the two
// cases can't be confused.
TEST(CommandLine, HistoryTakesTheNifAndTheDays) {
    auto o = ParseServiceCommandLine({"history", "12345678Z", "--days", "14"});
    EXPECT_EQ(o.nif, "12345678Z");
    EXPECT_EQ(o.days, 14);
    EXPECT_EQ(ParseServiceCommandLine({"history", "12345678Z"}).days, 0);
}

// The report keeps its days in a field of its own, with 14 as the default, whereas `days` of the
// history command starts at 0. With neither --json nor --csv both flags stay false; giving both is
// an error in the table.
TEST(CommandLine, ReportExpiringLooksFourteenDaysAheadUnlessTold) {
    auto o = ParseServiceCommandLine({"report", "expiring"});
    EXPECT_EQ(o.reportDays, 14);
    EXPECT_FALSE(o.json || o.csv);
    o = ParseServiceCommandLine({"report", "expiring", "--days", "3", "--json"});
    EXPECT_EQ(o.reportDays, 3);
    EXPECT_TRUE(o.json);
}

// HTTPS is the default, so leaving out both switches gives port 443, and --http changes it to 80.
// A port that is given wins over both: --http with --port 8080 keeps 8080. The port is text, not a
// number.
TEST(CommandLine, Bs2PortFollowsTheProtocolUnlessGiven) {
    auto https = ParseServiceCommandLine({"config", "bs2", "--host", "h", "--user", "u"});
    EXPECT_TRUE(https.bs2Https);
    EXPECT_EQ(https.port, "443");
    auto http = ParseServiceCommandLine({"config", "bs2", "--http", "--host", "h", "--user", "u"});
    EXPECT_FALSE(http.bs2Https);
    EXPECT_EQ(http.port, "80");
    auto given =
        ParseServiceCommandLine({"config", "bs2", "--http", "--host", "h", "--port", "8080", "--user", "u"});
    EXPECT_EQ(given.port, "8080");
}

TEST(CommandLine, UnknownCommandsAreNamedAndVersionNamesTheCommit) {
    auto top = ParseServiceCommandLine({"frobnicate"});
    EXPECT_EQ(top.message, "Unknown command 'frobnicate'");
    // Usage errors carry exit code 2, which keeps them apart from the 0 of --version below.
    EXPECT_EQ(top.exitCode, 2);
    EXPECT_EQ(ParseServiceCommandLine({"config", "frobnicate"}).message,
              "Unknown command 'config frobnicate'");
    // A value where a command takes one is not a command.
    EXPECT_EQ(ParseServiceCommandLine({"config", "get", "frobnicate"}).mode, M::Config);
    auto version = ParseServiceCommandLine({"-V"});
    // Compares the start of the text alone, since the commit after it changes with the build.
    EXPECT_EQ(version.message.rfind("BS2_VORLAN V.1.0.0 (commit ", 0), 0u) << version.message;
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_NE(ParseServiceCommandLine({"--help"}).message.find("Exit codes: 0 done"), std::string::npos);
}

// The brake's second word goes into `brakeAction`, apart from the config action. --yes belongs to
// release: without it the flag is false, so the caller can tell that no consent was given, and
// "cancel --yes" is refused instead of being ignored.
TEST(CommandLine, BrakeCommandsNameTheirAction) {
    using B = ServiceOptions::BrakeAction;
    const auto release = ParseServiceCommandLine({"brake", "release", "--yes", "--dir", "/srv/x"});
    EXPECT_EQ(release.brakeAction, B::Release);
    EXPECT_TRUE(release.yes);
    EXPECT_EQ(release.dir, "/srv/x");
    EXPECT_FALSE(ParseServiceCommandLine({"brake", "release"}).yes);
    EXPECT_EQ(ParseServiceCommandLine({"brake", "status"}).brakeAction, B::Status);
    EXPECT_EQ(ParseServiceCommandLine({"brake", "cancel", "--dir", "/srv/x"}).brakeAction, B::Cancel);
    EXPECT_EQ(ParseServiceCommandLine({"brake", "cancel", "--yes"}).mode, M::Error);
}

// Repeated --only switches add up, and the list is not sorted: B2 given before A1 stays first.
// "explain" takes its one NIF as a plain argument and stores it in `nif`, not in `only`.
TEST(CommandLine, OnlyKeepsTheNifsInTheOrderGiven) {
    auto o = ParseServiceCommandLine({"sync", "--only", "B2", "--only", "A1"});
    EXPECT_EQ(o.only, (std::vector<std::string>{"B2", "A1"}));
    auto status = ParseServiceCommandLine({"status", "--json", "--dir", "/srv/x"});
    EXPECT_TRUE(status.json);
    EXPECT_EQ(status.dir, "/srv/x");
    EXPECT_EQ(ParseServiceCommandLine({"explain", "A1"}).nif, "A1");
}
