#include "Generics/APIRegistry.h"
#include "Generics/Crypt.h"
#include "Generics/Parameters.h"
#include "Generics/StrUtils.h"
#include "service/CommandLine.h"
#include "service/ConfigCommands.h"
#include "support/TestSupport.h"
#include "tools/bs2-sim/Bs2Sim.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// In these tests 2 stands for refused input, such as a bad value or an unknown name, and 1 for a
// command that was understood but failed, such as a rejected login or a missing value.
struct Result {
    int status;
    std::string out, err;
};

Result RunConfig(const std::vector<std::string> &args, const std::string &stdinText = "") {
    ServiceOptions o = ParseServiceCommandLine(args);
    // A line the parser refuses fails the test here, so a status of 2 in the tests comes from the
    // command itself and not from the parser.
    EXPECT_EQ(o.mode, ServiceOptions::Mode::Config) << o.message;
    std::istringstream in(stdinText);
    std::ostringstream out, err;
    int status = RunConfigCommand(o, in, out, err);
    return {status, out.str(), err.str()};
}

class ConfigCommands : public ::testing::Test {
protected:
    void SetUp() override {
        InitAppIdentity("VORLAN", "VORLAN Access To Biostar 2", "V.1.0.0", "", TProgramKind::Service);
    }
    // Built with the fixture, so the root is in place before SetUp runs, and it ends with the
    // fixture after each test.
    testsupport::ScopedRegistryRoot root_;
};

} // namespace

TEST_F(ConfigCommands, SetGetListUnsetText) {
    EXPECT_EQ(RunConfig({"config", "set", "E_num_center", "07"}).status, 0);
    // Stored as text: a number would lose the leading zero of 07.
    EXPECT_EQ(TAPIRegistry::GetString(AppConfFolder, "E_num_center"), "07");
    auto got = RunConfig({"config", "get", "e_num_center"}); // names are case-insensitive
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "07\n");
    EXPECT_NE(RunConfig({"config", "list"}).out.find("E_num_center = 07\n"), std::string::npos);
    EXPECT_EQ(RunConfig({"config", "unset", "E_num_center"}).status, 0);
    EXPECT_EQ(RunConfig({"config", "get", "E_num_center"}).status, 1);
}

// The list ends with the rules of a run that its values shape, with the values in force.
TEST_F(ConfigCommands, ListSaysTheRulesTheValuesShape) {
    EXPECT_EQ(RunConfig({"config", "set", "delete-brake-count", "20"}).status, 0);
    const std::string listed = RunConfig({"config", "list"}).out;
    EXPECT_NE(
        listed.find("\nDeletion brake: a run deletes nobody (and expires nobody) when its deletions number "
                    "more than delete-brake-count (20), or more than delete-brake-percent (10 %) of the "
                    "list and at least delete-brake-min (5).\n"),
        std::string::npos)
        << listed;
    EXPECT_NE(listed.find("\nEmployee list: a run fails as mostly unusable only when more than half of its "
                          "elements, and more than 1000, cannot be handled"),
              std::string::npos)
        << listed;
    EXPECT_NE(listed.find("\nLogs: a logs/ folder that cannot be made or written stops no cycle"),
              std::string::npos)
        << listed;
}

TEST_F(ConfigCommands, IntegersAreStrictAndStoredAsNumbers) {
    EXPECT_EQ(
        RunConfig({"config", "set", "--int", "refresh-users-timer-periodically-repetitions", "90"}).status,
        0);
    TAPIRegistry reg(AppConfFolder, true);
    EXPECT_EQ(reg.ReadInteger("refresh-users-timer-periodically-repetitions"), 90);
    // The last character is the letter O. A conversion that stops at the first non-digit would
    // store 9, so the old 90 is read again below.
    auto bad = RunConfig({"config", "set", "--int", "refresh-users-timer-periodically-repetitions", "9O"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("'9O'"), std::string::npos);
    EXPECT_EQ(reg.ReadInteger("refresh-users-timer-periodically-repetitions"), 90);
}

TEST_F(ConfigCommands, SecretsAreReadFromStdinStoredScrambledAndNeverShown) {
    // Quote, backslash and a non-ASCII letter must come back unchanged; the final newline ends the
    // input and is not part of the secret.
    auto r = RunConfig({"config", "set", "--secret", "E_userPassword"}, "pa\"ss\\wörd\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string stored = TAPIRegistry::GetString(AppConfFolder, "E_userPassword");
    EXPECT_NE(stored, "pa\"ss\\wörd");
    EXPECT_EQ(TCrypt::DecodePWDEx(stored, PwdSecurityString()), "pa\"ss\\wörd");
    std::string listed = RunConfig({"config", "list"}).out;
    // Even the scrambled form must not be printed, since DecodePWDEx turns it back into the
    // password.
    EXPECT_EQ(listed.find(stored), std::string::npos);
    EXPECT_NE(listed.find("E_userPassword = ********"), std::string::npos);
    EXPECT_EQ(RunConfig({"config", "get", "E_userPassword"}).out.find(stored), std::string::npos);
    // A secret given in the clear on the command line is refused and nothing is stored.
    auto plain = RunConfig({"config", "set", "bs2-password", "visible"});
    EXPECT_EQ(plain.status, 2);
    EXPECT_FALSE(TAPIRegistry::GetString(AppConfFolder, "bs2-password") == "visible");
    // A character the scrambler cannot keep is refused, not stored as something else.
    auto wide = RunConfig({"config", "set", "--secret", "E_Ocp_Apim_Subscription_Key"}, "key\xE2\x82\xAC\n");
    // The bytes are the UTF-8 form of the euro sign. The ö above is kept, so not every non-ASCII
    // character is refused.
    EXPECT_EQ(wide.status, 1);
    EXPECT_TRUE(TAPIRegistry::GetString(AppConfFolder, "E_Ocp_Apim_Subscription_Key").empty());
}

TEST_F(ConfigCommands, DefaultsNeverReplaceASetValue) {
    TAPIRegistry::SetString(AppConfFolder, "E_api_version", "2.0");
    {
        // The scope closes this TAPIRegistry before the command opens the settings for itself.
        TAPIRegistry reg(AppConfFolder, true);
        reg.WriteInteger("refresh-users-timer-periodically-repetitions", 60);
    }
    ASSERT_EQ(RunConfig({"config", "defaults"}).status, 0);
    TAPIRegistry reg(AppConfFolder, true);
    EXPECT_EQ(reg.ReadString("E_api_version"), "2.0");
    EXPECT_EQ(reg.ReadInteger("refresh-users-timer-periodically-repetitions"), 60);
    EXPECT_EQ(reg.ReadString("E_user_group"), "Externos");
    EXPECT_EQ(reg.ReadString("E_api_suburl_employees"), "/access-control/employees");
    EXPECT_EQ(reg.ReadString("E_api_suburl_recalculate_dni"),
              "/access-control/employees-accomplishment-states");
    EXPECT_TRUE(strutil::EndsWith(reg.ReadString("E_api_url"), "/api/vorlancae"));
    EXPECT_EQ(reg.ReadInteger("refresh-users-timer-periodically-start-time"), 0);
    EXPECT_EQ(reg.ReadString("refresh-users-timer-periodically-descripcio"), "Refresh users");
    // The two values set above and the six added ones; a further default in the program must be
    // counted here too.
    EXPECT_EQ(reg.ListValues().size(), 8u);
}

TEST_F(ConfigCommands, Bs2LoginStoresTheSixValuesOnlyWhenItSucceeds) {
    bs2sim::Bs2Sim sim;
    sim.Start();
    std::string port = std::to_string(sim.Port());

    auto refused = RunConfig(
        {"config", "bs2", "--http", "--host", "127.0.0.1", "--port", port, "--user", "admin"}, "wrong\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("Invalid Login"), std::string::npos) << refused.err;
    // The password is tried before anything is written, so a refused login leaves no half-filled
    // settings.
    EXPECT_TRUE(TAPIRegistry(AppConfFolder, true).ListValues().empty());

    auto ok = RunConfig({"config", "bs2", "--http", "--host", "127.0.0.1", "--port", port, "--user", "admin"},
                        "admin\n");
    ASSERT_EQ(ok.status, 0) << ok.err;
    TAPIRegistry reg(AppConfFolder, true);
    EXPECT_EQ(reg.ReadString("bs2-api-protocol"), "http");
    EXPECT_EQ(reg.ReadString("bs2-api-ip"), "127.0.0.1");
    EXPECT_EQ(reg.ReadString("bs2-api-port"), port);
    // Composed from protocol, address and port, and must agree with the three parts stored beside
    // it.
    EXPECT_EQ(reg.ReadString("bs2-api-url"), "http://127.0.0.1:" + port + "/api/");
    EXPECT_EQ(reg.ReadString("bs2-userid"), "admin");
    EXPECT_EQ(TCrypt::DecodePWDEx(reg.ReadString("bs2-password"), PwdSecurityString()), "admin");
    EXPECT_NE(reg.ReadString("bs2-password"), "admin");
    EXPECT_EQ(reg.ListValues().size(), 6u);

    // Port 1 is expected to have no listener. The values of the good login must survive a later
    // attempt that cannot connect.
    auto down = RunConfig(
        {"config", "bs2", "--http", "--host", "127.0.0.1", "--port", "1", "--user", "admin"}, "admin\n");
    EXPECT_EQ(down.status, 1);
    EXPECT_EQ(reg.ReadString("bs2-api-port"), port); // unchanged by the failed test
}

// A stored CA file is checked before the login, as the settings program's test checks it: one
// without a certificate would leave only the system's trust store.
TEST_F(ConfigCommands, Bs2LoginRefusesACaFileWithoutACertificate) {
    bs2sim::Bs2Sim sim;
    sim.Start();
    testsupport::TempDir dir;
    const std::string key = (dir.path() / "key.pem").string();
    std::ofstream(key) << "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n";
    TAPIRegistry::SetString(AppConfFolder, "bs2-api-ca-file", key);
    auto refused = RunConfig({"config", "bs2", "--https", "--host", "127.0.0.1", "--port",
                              std::to_string(sim.Port()), "--user", "admin"},
                             "admin\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "config bs2: CA file not usable: " + key +
                               " holds no certificate (a PEM file with a \"-----BEGIN CERTIFICATE-----\" "
                               "block is needed)\n");
    EXPECT_TRUE(sim.Requests().empty());
    EXPECT_EQ(TAPIRegistry(AppConfFolder, true).ListValues().size(), 1u);
}

// A URL is read by the one rule of a BioStar 2 API address and stored in its one form.
TEST_F(ConfigCommands, SetBs2UrlTakesOnlyABioStar2ApiAddress) {
    ASSERT_EQ(RunConfig({"config", "set-bs2-url", "HTTP://bs2.example:8080/api"}).status, 0);
    TAPIRegistry reg(AppConfFolder, true);
    EXPECT_EQ(reg.ReadString("bs2-api-url"), "http://bs2.example:8080/api/");
    EXPECT_EQ(reg.ReadString("bs2-api-protocol"), "http");
    EXPECT_EQ(reg.ReadString("bs2-api-port"), "8080");
    for (const char *url : {"https://bs2.example/biostar/", "http://bs2.example:80?x=1", "http://::1/api/",
                            "https://admin@bs2.example/api/"}) {
        auto refused = RunConfig({"config", "set-bs2-url", url});
        EXPECT_EQ(refused.status, 2) << url;
        EXPECT_NE(refused.err.find(std::string("'") + url + "' is not valid"), std::string::npos)
            << refused.err;
    }
    EXPECT_EQ(RunConfig({"config", "set", "bs2-api-url", "https://bs2.example/biostar/"}).status, 2);
    EXPECT_EQ(reg.ReadString("bs2-api-url"), "http://bs2.example:8080/api/");
    EXPECT_EQ(reg.ReadString("bs2-api-ip"), "bs2.example");
}

// config set against the catalogue: unknown names, the field rules, types taken from the table.
struct SetRow {
    const char *label;
    std::vector<std::string> args;
    int status;
    const char *inMessage; // on standard error when refused, on standard output otherwise
};

// WithParamInterface and not TestWithParam, because ConfigCommands is already a gtest Test and a
// second Test base would be ambiguous.
class ConfigSetRules : public ConfigCommands, public ::testing::WithParamInterface<SetRow> {};

TEST_P(ConfigSetRules, RefusedWithTheRuleOrStored) {
    const auto &row = GetParam();
    std::vector<std::string> args = {"config", "set"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto r = RunConfig(args);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    EXPECT_NE((row.status == 0 ? r.out : r.err).find(row.inMessage), std::string::npos) << r.out << r.err;
    // The root starts empty, so a value found here could only come from the refused command.
    if (row.status != 0) {
        EXPECT_TRUE(TAPIRegistry(AppConfFolder, true).ListValues().empty()); // nothing stored
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigSetRules,
    ::testing::Values(
        SetRow{"Typo",
               {"E_api_ulr", "https://x.example/api"},
               2,
               "unknown settings value 'E_api_ulr' (did you mean E_api_url?)"},
        SetRow{"TypoForced", {"--force", "E_api_ulr", "x"}, 0, "E_api_ulr = x"},
        // --force is for unknown names: a known value still meets its rule and kind.
        SetRow{"ForceKnownAgainstItsRule",
               {"--force", "log-retention-days", "-5"},
               2,
               "(--force stores only names the catalogue does not know)"},
        SetRow{"ForceKnownWithinItsRule",
               {"--force", "log-retention-days", "5"},
               0,
               "log-retention-days = 5 days"},
        SetRow{"ForceSecretOnAKnownPlainValue", {"--force", "--secret", "E_userId"}, 2, "not a secret"},
        SetRow{"ForceIntOnAKnownText", {"--force", "--int", "E_api_version", "2"}, 2, "is a text value"},
        SetRow{"CenterLetters", {"E_num_center", "abc"}, 2, "one or two digits"},
        SetRow{"CenterThreeDigitsRefusedNotCut", {"E_num_center", "123"}, 2, "'123' is not valid"},
        SetRow{"NegativeRepetition",
               {"refresh-users-timer-periodically-repetitions", "-5"},
               2,
               "minutes from 1 to 1439"},
        SetRow{"RepetitionAsTime",
               {"refresh-users-timer-periodically-repetitions", "02:00"},
               0,
               "= 120 minutes (02:00)"},
        SetRow{"IntOnAText", {"--int", "E_api_version", "2"}, 2, "is a text value"},
        SetRow{"BadUrl", {"E_api_url", "gateway/api"}, 2, "an http:// or https:// address"},
        SetRow{"NewValue", {"log-retention-days", "30"}, 0, "log-retention-days = 30 days"},
        SetRow{"ServiceFolderValue", {"ImagePath", "/x"}, 2, "--install writes it"},
        SetRow{"SecretInTheClear", {"E_userPassword", "visible"}, 2, "holds a secret"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(ConfigCommands, TypesComeFromTheCatalogue) {
    // No --int is given: the catalogue makes this value a number and the next one a text. 480 / 60
    // is 8, hence the 08:00 in the list.
    ASSERT_EQ(RunConfig({"config", "set", "refresh-users-timer-periodically-start-time", "480"}).status, 0);
    ASSERT_EQ(RunConfig({"config", "set", "E_num_center", "07"}).status, 0);
    TAPIRegistry reg(AppConfFolder, true);
    EXPECT_EQ(reg.ReadInteger("refresh-users-timer-periodically-start-time"), 480);
    EXPECT_EQ(reg.ReadString("E_num_center"), "07");
    std::string listed = RunConfig({"config", "list"}).out;
    EXPECT_NE(
        listed.find("refresh-users-timer-periodically-start-time = 480 minutes after midnight (08:00)\n"),
        std::string::npos)
        << listed;
}

TEST_F(ConfigCommands, SecretsMustBeSecretAndNotEmpty) {
    // A lone newline is empty once stripped, and must not be stored as a password of no
    // characters.
    auto empty = RunConfig({"config", "set", "--secret", "bs2-password"}, "\n");
    EXPECT_EQ(empty.status, 2);
    EXPECT_NE(empty.err.find("empty secret"), std::string::npos);
    auto plain = RunConfig({"config", "set", "--secret", "E_userId"}, "x\n");
    EXPECT_EQ(plain.status, 2);
    EXPECT_NE(plain.err.find("not a secret"), std::string::npos);
    EXPECT_TRUE(TAPIRegistry(AppConfFolder, true).ListValues().empty());
}

TEST_F(ConfigCommands, SetBs2UrlFromTheStoredPartsOrFromAUrl) {
    EXPECT_EQ(RunConfig({"config", "set-bs2-url"}).status, 2); // no address yet
    RunConfig({"config", "set", "bs2-api-protocol", "http"});
    RunConfig({"config", "set", "bs2-api-ip", "127.0.0.1"});
    RunConfig({"config", "set", "bs2-api-port", "18443"});
    auto composed = RunConfig({"config", "set-bs2-url"});
    ASSERT_EQ(composed.status, 0) << composed.err;
    EXPECT_EQ(TAPIRegistry::GetString(AppConfFolder, "bs2-api-url"), "http://127.0.0.1:18443/api/");

    ASSERT_EQ(RunConfig({"config", "set-bs2-url", "https://bs2.example:8443/api/"}).status, 0);
    TAPIRegistry reg(AppConfFolder, true);
    EXPECT_EQ(reg.ReadString("bs2-api-url"), "https://bs2.example:8443/api/");
    EXPECT_EQ(reg.ReadString("bs2-api-protocol"), "https");
    EXPECT_EQ(reg.ReadString("bs2-api-ip"), "bs2.example");
    EXPECT_EQ(reg.ReadString("bs2-api-port"), "8443");
    ASSERT_EQ(RunConfig({"config", "set-bs2-url", "https://bs2.example"}).status, 0);
    // A missing path becomes /api/ and the stored port becomes 443 from https, though the url
    // itself gets no port.
    EXPECT_EQ(reg.ReadString("bs2-api-url"), "https://bs2.example/api/");
    EXPECT_EQ(reg.ReadString("bs2-api-port"), "443");
    EXPECT_EQ(RunConfig({"config", "set-bs2-url", "bs2.example:80"}).status, 2);
    EXPECT_EQ(reg.ReadString("bs2-api-url"), "https://bs2.example/api/");
}
