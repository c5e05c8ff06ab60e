/*
 * Checks the catalogue that describes the program's settings: lookup by name, kinds, defaults,
 * secrecy, value rules and units. Two parameterized suites take their cases from tables, one
 * comparing catalogue entries with expected defaults and the other passing text through CheckValue
 * to see the stored form or the refusal. The CatalogueReads fixture then writes values to the
 * store directly and reads them through the catalogue, so that defaults, rule errors and the
 * store's own errors can be told apart. A new setting or a changed default needs its table row
 * changed as well.
 */
#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/Parameters.h"
#include "Generics/SettingsCatalogue.h"
#include "Generics/StrUtils.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

using ::testing::HasSubstr;

namespace {

// The values the open work reads through the catalogue, with their types and defaults.
struct NewValueRow {
    const char *name;
    catalogue::TKind kind;
    // Empty for text settings. That differs from a default of 0, which log-retention-days really
    // has, so the comparison needs the optional and not a plain number.
    std::optional<int32_t> integerDefault;
    // Compared by content and not by pointer. Integer rows expect an empty string here, not a null
    // pointer.
    const char *textDefault;
};

class NewValues : public ::testing::TestWithParam<NewValueRow> {};

TEST_P(NewValues, AreInTheCatalogueWithTheirDefault) {
    const auto &row = GetParam();
    const catalogue::TSetting *s = catalogue::Find(row.name);
    // Stops this case before the pointer is used, so a name that was removed or renamed shows as
    // one failed row and not as a crash.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kind, row.kind);
    EXPECT_EQ(s->defaultInteger, row.integerDefault);
    EXPECT_STREQ(s->defaultText, row.textDefault);
    // Holds for each row of the table, so a secret setting cannot be added there. The mail
    // password is checked in the test of secret names instead.
    EXPECT_FALSE(s->secret);
}

using K = catalogue::TKind;
// GoogleTest allows only letters, digits and underscores in the name of a case, so the generator
// at the end turns bs2-api-timeout into bs2_api_timeout. Two rows with the same setting would give
// the same case name, which GoogleTest rejects.
INSTANTIATE_TEST_SUITE_P(Table, NewValues,
                         ::testing::Values(NewValueRow{"metrics-file", K::Text, std::nullopt, ""},
                                           NewValueRow{"delete-brake-count", K::Integer, 50, ""},
                                           NewValueRow{"delete-brake-percent", K::Integer, 10, ""},
                                           NewValueRow{"protected-users", K::Text, std::nullopt, ""},
                                           NewValueRow{"leaver-action", K::Text, std::nullopt, "delete"},
                                           NewValueRow{"bs2-api-timeout", K::Integer, 60, ""},
                                           NewValueRow{"vorlan-api-total-timeout", K::Integer, 1800, ""},
                                           NewValueRow{"write-unchanged-users", K::Integer, 1, ""},
                                           NewValueRow{"log-retention-days", K::Integer, 0, ""},
                                           NewValueRow{"bs2-api-ca-file", K::Text, std::nullopt, ""},
                                           NewValueRow{"alert-after-failures", K::Integer, 1, ""},
                                           NewValueRow{"alert-command", K::Text, std::nullopt, ""},
                                           NewValueRow{"alert-smtp-url", K::Text, std::nullopt, ""},
                                           NewValueRow{"alert-smtp-user", K::Text, std::nullopt, ""},
                                           NewValueRow{"alert-smtp-ca-file", K::Text, std::nullopt, ""},
                                           NewValueRow{"alert-mail-from", K::Text, std::nullopt, ""},
                                           NewValueRow{"alert-mail-to", K::Text, std::nullopt, ""},
                                           NewValueRow{"alert-site", K::Text, std::nullopt, ""}),
                         [](const auto &info) { return strutil::ReplaceAll(info.param.name, "-", "_"); });

TEST(Catalogue, NamesAreUniqueIgnoringCaseAndFoundIgnoringCase) {
    std::set<std::string> seen;
    // The names are lowered before they go into the set, so two entries that differ only in case
    // collide and insert reports false. Lookup ignores case, and with such a pair one entry would
    // hide the other.
    for (const auto &s : catalogue::All())
        EXPECT_TRUE(seen.insert(strutil::ToLowerAscii(s.name)).second) << s.name;
    ASSERT_NE(catalogue::Find("e_NUM_center"), nullptr);
    // The entry found keeps the catalogue's own spelling and not the one that was asked for.
    EXPECT_STREQ(catalogue::Find("e_NUM_center")->name, "E_num_center");
    // Two swapped letters are enough for no match. Find answers with null, while Get throws, so a
    // caller of Get needs no null check.
    EXPECT_EQ(catalogue::Find("E_api_ulr"), nullptr);
    EXPECT_THROW(catalogue::Get("E_api_ulr"), AppError);
}

TEST(Catalogue, TheThreeSecretsAndTheBuildersPasswordsAreSecret) {
    for (const char *name :
         {"bs2-password", "E_Ocp_Apim_Subscription_Key", "e_userpassword", "alert-smtp-password",
          "refresh-users-api-basic-auth-password", "x-api-oauth2-client-secret-2"})
        EXPECT_TRUE(catalogue::IsSecret(name)) << name;
    // The user names sit next to the passwords but are not secret themselves. A name such as
    // "unknown" must give false and not an exception.
    for (const char *name : {"bs2-userid", "E_userId", "E_api_url", "leaver-action", "unknown"})
        EXPECT_FALSE(catalogue::IsSecret(name)) << name;
}

// What a field's rule accepts, and the form that is stored.
struct RuleRow {
    // Becomes the name of the test case, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char *label;
    const char *name;
    // The text as a user would enter it. The row with a control character splits its literal after
    // \x01, because a hex escape takes in the hex digits that follow and would swallow the 15.
    const char *value;
    // An empty string here means an accepted empty value, as in CenterEmpty, and must not be
    // confused with nullptr.
    const char *stored; // nullptr: refused
};

class Rules : public ::testing::TestWithParam<RuleRow> {};

TEST_P(Rules, CheckValue) {
    const auto &row = GetParam();
    // Get throws for an unknown name, and it stands outside the try block. A misspelt setting in a
    // row that expects a refusal therefore fails the test and does not pass as refused.
    const catalogue::TSetting &s = catalogue::Get(row.name);
    if (row.stored) {
        EXPECT_EQ(catalogue::CheckValue(s, row.value), row.stored);
    } else {
        try {
            catalogue::CheckValue(s, row.value);
            // Reached only when CheckValue returned normally. The failure is recorded without an
            // exception, so the handler below does not see it.
            ADD_FAILURE() << "accepted";
        } catch (const AppError &e) {
            // The message names the value and says what it takes.
            EXPECT_THAT(std::string(e.what()), HasSubstr(row.name));
            // The expected text comes from RuleText itself, so the error and the rule's
            // description have to share their wording, and rewording a rule needs no change here.
            EXPECT_THAT(std::string(e.what()), HasSubstr("it takes " + catalogue::RuleText(s)));
        }
    }
}

// Mostly pairs on either side of a limit. Times may be given as minutes or as hh:mm and are stored
// as minutes: 01:30 gives 1 * 60 + 30 = 90 and 23:59 gives 1439, while 1440 would already be the
// next day. A percentage ends at 100, and 99999999999 does not fit a 32-bit integer. In the mail
// settings a line end is refused, since it could start a further header or SMTP command. A Windows
// path needs a backslash after the drive: C:ca.pem depends on the drive's current folder.
INSTANTIATE_TEST_SUITE_P(
    Table, Rules,
    ::testing::Values(
        RuleRow{"CenterTwoDigits", "E_num_center", "07", "07"},
        RuleRow{"CenterEmpty", "E_num_center", "", ""},
        RuleRow{"CenterLetters", "E_num_center", "abc", nullptr},
        RuleRow{"CenterThreeDigits", "E_num_center", "123", nullptr},
        RuleRow{"CutDateDigits", "E_inc_cut_date", "7", "7"},
        RuleRow{"CutDateSign", "E_inc_cut_date", "-7", nullptr},
        RuleRow{"RepetitionMinutes", "refresh-users-timer-periodically-repetitions", "120", "120"},
        RuleRow{"RepetitionHhmm", "refresh-users-timer-periodically-repetitions", "01:30", "90"},
        RuleRow{"RepetitionNegative", "refresh-users-timer-periodically-repetitions", "-5", nullptr},
        RuleRow{"RepetitionZero", "refresh-users-timer-periodically-repetitions", "0", nullptr},
        RuleRow{"StartLastMinute", "refresh-users-timer-periodically-start-time", "23:59", "1439"},
        RuleRow{"StartPastMidnight", "refresh-users-timer-periodically-start-time", "1440", nullptr},
        RuleRow{"StartBadTime", "refresh-users-timer-periodically-start-time", "24:00", nullptr},
        RuleRow{"UrlHttps", "E_api_url", "https://gw.example:8443/api/vorlancae",
                "https://gw.example:8443/api/vorlancae"},
        RuleRow{"UrlNoScheme", "E_api_url", "gw.example/api", nullptr},
        RuleRow{"UrlBadPort", "bs2-api-url", "http://10.0.0.5:99999/api/", nullptr},
        RuleRow{"UrlIpv6", "bs2-api-url", "https://[::1]:443/api/", "https://[::1]:443/api/"},
        RuleRow{"Bs2UrlOtherPath", "bs2-api-url", "https://bs2.example/biostar/", nullptr},
        RuleRow{"Bs2UrlIpv6WithoutBrackets", "bs2-api-url", "http://::1/api/", nullptr},
        RuleRow{"VorlanUrlKeepsItsPath", "E_api_url", "https://gw.example/other/",
                "https://gw.example/other/"},
        RuleRow{"HostName", "bs2-api-ip", "bs2.example", "bs2.example"},
        RuleRow{"HostWithBlank", "bs2-api-ip", "bs2 example", nullptr},
        RuleRow{"PortZero", "bs2-api-port", "0", nullptr}, RuleRow{"Port", "bs2-api-port", "443", "443"},
        RuleRow{"ProtocolFtp", "bs2-api-protocol", "ftp", nullptr},
        RuleRow{"CaFileAbsolute", "bs2-api-ca-file", "/etc/bs2_vorlan/ca.pem", "/etc/bs2_vorlan/ca.pem"},
        RuleRow{"CaFileRelative", "bs2-api-ca-file", "ca.pem", nullptr},
        RuleRow{"CaFileWindowsDrive", "bs2-api-ca-file", "C:\\BS2_VORLAN\\ca.pem", "C:\\BS2_VORLAN\\ca.pem"},
        RuleRow{"MetricsFileWindowsShare", "metrics-file", "\\\\srv\\prom\\bs2.prom",
                "\\\\srv\\prom\\bs2.prom"},
        RuleRow{"CaFileDriveRelative", "bs2-api-ca-file", "C:ca.pem", nullptr},
        RuleRow{"LeaverExpire", "leaver-action", "expire", "expire"},
        RuleRow{"LeaverOther", "leaver-action", "archive", nullptr},
        RuleRow{"PercentTop", "delete-brake-percent", "100", "100"},
        RuleRow{"PercentOver", "delete-brake-percent", "101", nullptr},
        RuleRow{"CountZeroIsOff", "delete-brake-count", "0", "0"},
        RuleRow{"BrakeMinZero", "delete-brake-min", "0", "0"},
        RuleRow{"BrakeMinNegative", "delete-brake-min", "-1", nullptr},
        RuleRow{"ProtectedWithTabsAndLineBreaks", "protected-users", "12\t15\r\n20\u00A07",
                "12\t15\r\n20\u00A07"},
        RuleRow{"ProtectedWithAControlCharacter", "protected-users",
                "12\x01"
                "15",
                nullptr},
        RuleRow{"TimeoutZero", "bs2-api-timeout", "0", nullptr},
        RuleRow{"WriteUnchangedTwo", "write-unchanged-users", "2", nullptr},
        RuleRow{"RetentionText", "log-retention-days", "seven", nullptr},
        RuleRow{"RetentionOverflow", "log-retention-days", "99999999999", nullptr},
        RuleRow{"AlertAfterZero", "alert-after-failures", "0", nullptr},
        RuleRow{"AlertAfterThree", "alert-after-failures", "3", "3"},
        RuleRow{"AlertCommandRelative", "alert-command", "notify.sh", nullptr},
        RuleRow{"AlertCommandAbsolute", "alert-command", "/usr/local/bin/bs2-alert",
                "/usr/local/bin/bs2-alert"},
        RuleRow{"SmtpsUrl", "alert-smtp-url", "smtps://mail.site.example:465",
                "smtps://mail.site.example:465"},
        RuleRow{"SmtpUrl", "alert-smtp-url", "smtp://10.0.0.9:587", "smtp://10.0.0.9:587"},
        RuleRow{"SmtpUrlHttp", "alert-smtp-url", "https://mail.site.example", nullptr},
        RuleRow{"SmtpUrlWithLogin", "alert-smtp-url", "smtp://user:pw@mail.site.example", nullptr},
        RuleRow{"SmtpUrlLineEnd", "alert-smtp-url", "smtp://mail.site.example\r\nQUIT", nullptr},
        RuleRow{"MailFrom", "alert-mail-from", "bs2-vorlan@site.example", "bs2-vorlan@site.example"},
        RuleRow{"MailFromTwo", "alert-mail-from", "a@site.example, b@site.example", nullptr},
        RuleRow{"MailFromDisplayName", "alert-mail-from", "Ops <ops@site.example>", nullptr},
        RuleRow{"MailFromLineEnd", "alert-mail-from", "a@site.example\r\nBcc: x@else.example", nullptr},
        RuleRow{"MailFromNoDomain", "alert-mail-from", "ops@", nullptr},
        RuleRow{"MailTo", "alert-mail-to", "ops@site.example, it@site.example it2@site.example",
                "ops@site.example, it@site.example it2@site.example"},
        RuleRow{"MailToOneBad", "alert-mail-to", "ops@site.example, it", nullptr},
        RuleRow{"MailToLineEnd", "alert-mail-to", "ops@site.example\nDATA", nullptr},
        RuleRow{"SiteName", "alert-site", "Madrid - Nave 3", "Madrid - Nave 3"},
        RuleRow{"SiteLineEnd", "alert-site", "Madrid\r\nBcc: x@else.example", nullptr}),
    [](const auto &info) { return std::string(info.param.label); });

class CatalogueReads : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs before each test body, so the identity is set by the time the test opens its store
        // under AppConfFolder.
        InitAppIdentity("VORLAN", "VORLAN Access To Biostar 2", "V.1.0.0", "", TProgramKind::Service);
    }
    // A member is constructed before SetUp and destroyed after the test, so the scoped root
    // surrounds the identity setup as well as the reads and writes. GoogleTest makes a new fixture
    // object for each test.
    testsupport::ScopedRegistryRoot root_;
};

// The order matters: the first reads must come before anything is written, as they expect
// defaults. After the writes, the reads show a good value, two that break their rule, one of the
// wrong type and one that is absent. That last one, from the schedule, must raise an error where
// other settings fall back to a default.
TEST_F(CatalogueReads, AbsentGivesTheDefaultPresentIsCheckedAgainstItsRule) {
    EXPECT_EQ(catalogue::GetInteger(catalogue::log_retention_days), 0);
    EXPECT_EQ(catalogue::GetInteger(catalogue::delete_brake_count), 50);
    EXPECT_EQ(catalogue::GetText(catalogue::leaver_action), "delete");
    EXPECT_EQ(catalogue::GetText(catalogue::E_api_url), ""); // read as the store reads it
    {
        // The writer lives in its own block, so it is destroyed before the catalogue reads the
        // values back.
        TAPIRegistry reg(AppConfFolder, true);
        reg.WriteInteger(catalogue::log_retention_days, 30);
        // Writing to the store directly applies no catalogue rule. That lets 250 in, although the
        // rule ends at 100, and "archive" below, which is no leaver action, so that the checks on
        // reading have something to refuse.
        reg.WriteInteger(catalogue::delete_brake_percent, 250);
        reg.WriteString(catalogue::leaver_action, "archive");
        // The number itself would be acceptable, but it is stored as a string while the setting is
        // an integer. The read must report the type and not convert it.
        reg.WriteString(catalogue::bs2_api_timeout, "60");
    }
    EXPECT_EQ(catalogue::GetInteger(catalogue::log_retention_days), 30);
    // The matcher calls the lambda itself and inspects what it throws. The message has to name the
    // setting, so that a user can find the value to correct.
    EXPECT_THAT([] { catalogue::GetInteger(catalogue::delete_brake_percent); },
                ::testing::ThrowsMessage<AppError>(HasSubstr("Settings value 'delete-brake-percent'")));
    EXPECT_THAT([] { catalogue::GetText(catalogue::leaver_action); },
                ::testing::ThrowsMessage<AppError>(HasSubstr("\"delete\", \"expire\" or \"disable\"")));
    // A number stored as text keeps the store's type error.
    EXPECT_THAT([] { catalogue::GetInteger(catalogue::bs2_api_timeout); },
                ::testing::ThrowsMessage<AppError>(HasSubstr("Invalid data type")));
    // The schedule keeps the store's error for an absent value ("NOT ready" relies on it).
    EXPECT_THAT([] { catalogue::GetInteger(catalogue::RefreshUsers(catalogue::kPeriodicallyRepetitions)); },
                ::testing::ThrowsMessage<AppError>(HasSubstr("Failed to get data")));
}

TEST(Catalogue, IdListsAndUnits) {
    // Commas, blanks and tabs all separate, alone or mixed, and a run of them counts as one. The
    // double comma followed by a tab therefore gives no empty id, and the result has four entries.
    EXPECT_EQ(catalogue::SplitIdList(" 12, 15 20,,\t7 "), (std::vector<std::string>{"12", "15", "20", "7"}));
    EXPECT_EQ(catalogue::SplitIdList("12\r\n15\v20\f7\u00A08\n"),
              (std::vector<std::string>{"12", "15", "20", "7", "8"}));
    // Separators alone give an empty list and not a list with one empty id.
    EXPECT_TRUE(catalogue::SplitIdList(" , ").empty());
    // Minutes are shown as a clock time too: 240 / 60 gives 04:00.
    EXPECT_EQ(catalogue::WithUnit(catalogue::Get("refresh-users-timer-periodically-repetitions"), "240"),
              "240 minutes (04:00)");
    EXPECT_EQ(catalogue::WithUnit(catalogue::Get(catalogue::log_retention_days), "14"), "14 days");
    EXPECT_EQ(catalogue::WithUnit(catalogue::Get(catalogue::bs2_api_timeout), "60"), "60 seconds");
    // A setting without a unit gives its value back unchanged, and the empty value below stays
    // empty.
    EXPECT_EQ(catalogue::WithUnit(catalogue::Get(catalogue::E_api_url), "x"), "x");
    EXPECT_EQ(catalogue::WithUnit(catalogue::Get(catalogue::E_inc_cut_date), ""), "");
}

} // namespace
