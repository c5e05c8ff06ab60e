/*
 * Tests how unit states are read as service states and how paths, words, descriptions and names
 * are turned into unit file text or refused with AppError. The checks are built from tables or
 * short rows of input and expected output, and none depends on another. Text functions are tried
 * first on single values and then through UnitFileText, so that an accepted value is also seen
 * inside the finished unit. The final test writes such a unit to a temporary folder and lets
 * systemd-analyze judge it, and it is skipped where that tool is not installed.
 */
#include "Generics/AppError.h"
#include "Generics/ServiceManager.h"
#include "Generics/StrUtils.h"
#include "Generics/SubProcess.h"
#include "Generics/SystemdUnit.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = std::filesystem;

// ---- systemd unit state -> service state ----

struct StateRow {
    // Becomes the suffix of the test name through the generator at the instantiation, so it must
    // be unique in the table and hold only characters that GoogleTest accepts in names.
    const char *name;
    const char *loadState;
    const char *activeState;
    // When false, the test ends right after checking it, so the two members below have no effect
    // in such rows.
    bool exists;
    uint32_t state; // 0: unknown to this system
    bool acceptsStop;
};

class UnitStateMapping : public ::testing::TestWithParam<StateRow> {};

TEST_P(UnitStateMapping, ReadsAsServiceState) {
    const auto &row = GetParam();
    auto unit = systemdunit::StatusFromUnitState(row.loadState, row.activeState);
    ASSERT_EQ(unit.exists, row.exists);
    if (!row.exists)
        return;
    EXPECT_EQ(unit.status.dwCurrentState, row.state);

    TServiceManager manager;
    // The status also goes through TServiceInfo, which shows that the number stored by the mapping
    // is one its readers understand, not merely the number the table expects.
    TServiceInfo info(manager, 0, "svc", "Service", unit.status);
    if (row.state == 0) {
        try {
            // Turning an unknown number into an error is the work of State(), not of the mapping:
            // "maintenance" is stored as 0 without complaint, and the error comes when it is read.
            info.State();
            FAIL() << "an unknown state must not read as a state";
        } catch (const AppError &e) {
            EXPECT_STREQ(e.what(), "Service State unknown");
        }
    } else {
        EXPECT_EQ(static_cast<uint32_t>(info.State()), row.state);
    }
    // Stop goes with state 4 alone: "active" and "reloading" accept it, while "activating" (2) and
    // "deactivating" (3) do not, though their units are loaded.
    EXPECT_EQ(info.Accepts().Contains(TServiceAccept::saStop), row.acceptsStop);
    EXPECT_FALSE(info.Accepts().Contains(TServiceAccept::saPauseContinue));
}

// A unit is missing when its load state is "not-found" or empty; "masked" still exists and reads
// as stopped. "failed" shares state 1 with "inactive", and an active state outside the known ones
// gives an existing unit with state 0.
INSTANTIATE_TEST_SUITE_P(Table, UnitStateMapping,
                         ::testing::Values(StateRow{"NotFound", "not-found", "inactive", false, 0, false},
                                           StateRow{"NoLoadState", "", "", false, 0, false},
                                           StateRow{"Inactive", "loaded", "inactive", true, 1, false},
                                           StateRow{"Failed", "loaded", "failed", true, 1, false},
                                           StateRow{"MaskedIsStopped", "masked", "inactive", true, 1, false},
                                           StateRow{"Activating", "loaded", "activating", true, 2, false},
                                           StateRow{"Deactivating", "loaded", "deactivating", true, 3, false},
                                           StateRow{"Active", "loaded", "active", true, 4, true},
                                           StateRow{"Reloading", "loaded", "reloading", true, 4, true},
                                           StateRow{"UnknownActiveState", "loaded", "maintenance", true, 0,
                                                    false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ServiceInfoState, WindowsValuesOneToSevenOnly) {
    TServiceManager manager;
    // Runs one step past the range at both ends: 0 and 8 must throw, 1 to 7 must come back
    // unchanged.
    for (uint32_t v = 0; v <= 8; ++v) {
        TServiceStatus st;
        st.dwCurrentState = v;
        TServiceInfo info(manager, 0, "svc", "Service", st);
        if (v >= 1 && v <= 7)
            EXPECT_EQ(static_cast<uint32_t>(info.State()), v);
        else
            EXPECT_THROW(info.State(), AppError) << v;
    }
    // The loop compares numbers only and would not notice two enumerators that had changed places,
    // so two of them are pinned by name.
    EXPECT_EQ(static_cast<uint32_t>(TServiceState::ssPaused), 7u);
    EXPECT_EQ(static_cast<uint32_t>(TServiceState::ssContinuePending), 5u);
}

TEST(ServiceInfoAccepts, BitsOneTwoFour) {
    // 0x7 | 0x8 is 0xF: the three known bits and one more, which must not disturb the others.
    auto all = TServiceAccepts::FromControlsAccepted(0x7 | 0x8);
    EXPECT_TRUE(all.Contains(TServiceAccept::saStop));
    EXPECT_TRUE(all.Contains(TServiceAccept::saPauseContinue));
    EXPECT_TRUE(all.Contains(TServiceAccept::saShutdown));
    auto shutdownOnly = TServiceAccepts::FromControlsAccepted(0x4);
    EXPECT_FALSE(shutdownOnly.Contains(TServiceAccept::saStop));
    EXPECT_TRUE(shutdownOnly.Contains(TServiceAccept::saShutdown));
    // With only the unknown bit set the result is empty, so such bits are dropped and not carried
    // along.
    EXPECT_TRUE(TServiceAccepts::FromControlsAccepted(0x8).Empty());
}

// ---- ExecStart ----

struct ExecRow {
    const char *name;
    std::string path;
    std::string execStart;
};

class ExecStartAccepted : public ::testing::TestWithParam<ExecRow> {};

TEST_P(ExecStartAccepted, QuotedAndEscaped) {
    const auto &row = GetParam();
    EXPECT_EQ(systemdunit::ExecStartValue(row.path), row.execStart);
    // However odd the folder, the unit keeps its lines: one ExecStart, nothing added.
    std::string text = systemdunit::UnitFileText("Display", row.path);
    // A harmless path gives the reference count of line feeds. An equal count for the odd path
    // means that it neither added a line nor removed one.
    const std::string plain = systemdunit::UnitFileText("Display", "/opt/B");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(plain.begin(), plain.end(), '\n'));
    // The line feeds at both ends make this match a whole line; without them an extra argument
    // after the expected value would go unnoticed.
    EXPECT_THAT(text, HasSubstr("\nExecStart=" + row.execStart + "\n"));
}

// Systemd expands "%" specifiers even inside quotes, so each "%" is doubled: "/opt/100%/" becomes
// "/opt/100%%/". Blanks, ";" and "#" need nothing beyond the quotes.
INSTANTIATE_TEST_SUITE_P(
    Table, ExecStartAccepted,
    ::testing::Values(ExecRow{"Plain", "/opt/bs2_vorlan/BS2_VORLAN", "\"/opt/bs2_vorlan/BS2_VORLAN\""},
                      ExecRow{"Blanks", "/opt/my programs/BS2 VORLAN", "\"/opt/my programs/BS2 VORLAN\""},
                      ExecRow{"Percent", "/opt/100%/BS2_VORLAN", "\"/opt/100%%/BS2_VORLAN\""},
                      ExecRow{"Specifier", "/opt/%n%h/BS2_VORLAN", "\"/opt/%%n%%h/BS2_VORLAN\""},
                      // The executable name is never expanded, its argv[0] is: named apart with "$" doubled.
                      ExecRow{"Dollar", "/opt/a$HOME/BS2_VORLAN",
                              "@\"/opt/a$HOME/BS2_VORLAN\" \"/opt/a$$HOME/BS2_VORLAN\""},
                      ExecRow{"DollarAndPercent", "/opt/${X}%/B", "@\"/opt/${X}%%/B\" \"/opt/$${X}%%/B\""},
                      ExecRow{"SeparatorsInsideQuotes", "/opt/a;b #c/BS2_VORLAN",
                              "\"/opt/a;b #c/BS2_VORLAN\""},
                      ExecRow{"Utf8", "/opt/Peña/BS2_VORLAN", "\"/opt/Peña/BS2_VORLAN\""}),
    [](const auto &info) { return std::string(info.param.name); });

struct RefusedRow {
    const char *name;
    // A std::string and not a C string, because the "Nul" row carries a zero byte that would end a
    // C string early.
    std::string text;
    // A piece of the expected message, so that a path refused by a different rule than the
    // intended one fails the test.
    const char *why;
};

class ExecStartRefused : public ::testing::TestWithParam<RefusedRow> {};

TEST_P(ExecStartRefused, NeverWritten) {
    const auto &row = GetParam();
    try {
        systemdunit::UnitFileText("Display", row.text);
        FAIL() << "accepted " << row.name;
    } catch (const AppError &e) {
        std::string msg = e.what();
        EXPECT_THAT(msg, HasSubstr(row.why));
        // Holds for the "Newline" row too: the line feed of the refused path must not get into the
        // message and split it.
        EXPECT_THAT(msg, Not(HasSubstr("\n")));
    }
}

// In the "Nul" row the length 10 is given by hand so that the text runs on past the zero byte. The
// first row would add an ExecStartPre line of its own if it were written as it stands.
INSTANTIATE_TEST_SUITE_P(
    Table, ExecStartRefused,
    ::testing::Values(
        RefusedRow{"Newline", "/opt/x\nExecStartPre=/bin/sh -c id/B", "control character"},
        RefusedRow{"CarriageReturn", "/opt/x\r/B", "control character"},
        RefusedRow{"Tab", "/opt/x\t/B", "control character"},
        RefusedRow{"Nul", std::string("/opt/x\0y/B", 10), "control character"},
        RefusedRow{"Delete", "/opt/x\x7f/B", "control character"},
        RefusedRow{"DoubleQuote", "/opt/x\" \"/bin/sh/B", "quote or a backslash"},
        RefusedRow{"Apostrophe", "/opt/it's/B", "quote or a backslash"},
        RefusedRow{"Backslash", "/opt/x\\/B", "quote or a backslash"},
        RefusedRow{"NotUtf8", "/opt/\xff/B", "not UTF-8"}, RefusedRow{"Relative", "opt/B", "not absolute"},
        RefusedRow{"Empty", "", "not absolute"}, RefusedRow{"OptionLike", "-/opt/B", "not absolute"},
        RefusedRow{"DotDot", "/opt/../B", "normalised"}, RefusedRow{"DoubleSlash", "/opt//B", "normalised"},
        RefusedRow{"Folder", "/opt/B/", "normalised"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- words, descriptions, names ----

TEST(QuoteWord, EscapesWhatSystemdReadsBack) {
    // Backslash and double quote get a backslash in front, "%" and "$" are doubled: the four
    // characters \"%$ become eight between the quotes. An ExecStart path with a quote or a
    // backslash is refused instead.
    struct {
        std::string text, quoted;
    } rows[] = {{"abc", "\"abc\""},
                {"a b", "\"a b\""},
                {"C:\\dir\\", "\"C:\\\\dir\\\\\""},
                {"say \"hi\"", "\"say \\\"hi\\\"\""},
                {"100%", "\"100%%\""},
                {"$HOME", "\"$$HOME\""},
                {"\\\"%$", "\"\\\\\\\"%%$$\""},
                {"", "\"\""}};
    for (const auto &r : rows)
        EXPECT_EQ(systemdunit::QuoteWord(r.text), r.quoted) << r.text;
    // Control characters have no escaped form here; they are refused, as in paths.
    EXPECT_THROW(systemdunit::QuoteWord("a\nb"), AppError);
    EXPECT_THROW(systemdunit::QuoteWord("a\x1b"), AppError);
}

TEST(Description, PercentDoubledLinesRefused) {
    // A description is not quoted, so only "%" changes; quotes, "$" and a backslash inside the
    // text pass as they are.
    EXPECT_EQ(systemdunit::DescriptionValue("VORLAN Access To Biostar 2"), "VORLAN Access To Biostar 2");
    EXPECT_EQ(systemdunit::DescriptionValue("100% \"synced\" $x \\o/"), "100%% \"synced\" $x \\o/");
    // A backslash at the end would make systemd join the next line to the description, and a line
    // feed would begin a line or section of its own. Going through UnitFileText shows that the
    // refusal holds where the unit text is made.
    for (const std::string bad : {"x\n[Service]\nExecStartPre=/bin/sh", "x\r", "ends with a continuation\\"})
        EXPECT_THROW(systemdunit::UnitFileText(bad, "/opt/B"), AppError) << bad;
}

TEST(ServiceName, OnlyPlainUnitNames) {
    // The row of 200 letters is the longest name accepted; 201 letters are refused below.
    for (const std::string &ok :
         std::vector<std::string>{"BS2_VORLAN_Service", "a", "a.b-c_d", "9x", "_x", std::string(200, 'n')})
        EXPECT_TRUE(systemdunit::IsValidServiceName(ok)) << ok;
    // "a\n" shows that the check reaches the last character, and "x@y" is refused because systemd
    // reads "@" as the mark of a template instance.
    for (const std::string &bad : std::vector<std::string>{"", "-x", ".x", "a b", "a/b", "../x", "a\n", "a;b",
                                                           "x@y", "a$b", "ñ", std::string(201, 'n')}) {
        // The asking and the throwing form must agree on every bad name.
        EXPECT_FALSE(systemdunit::IsValidServiceName(bad)) << bad;
        EXPECT_THROW(systemdunit::CheckServiceName(bad), AppError) << bad;
    }
    EXPECT_EQ(systemdunit::UnitName("BS2_VORLAN_Service"), "BS2_VORLAN_Service.service");
}

TEST(UnitFile, ImagePathIsTheQuotedPath) {
    EXPECT_EQ(systemdunit::ImagePathValue("/opt/my programs/BS2_VORLAN"), "\"/opt/my programs/BS2_VORLAN\"");
}

TEST(UnitFile, HardenedAndWritableOnlyWhereTheServiceWrites) {
    // The folder holds both a blank and a "%", so the ReadWritePaths line below shows the quoting
    // and the doubling together.
    const std::string text = systemdunit::UnitFileText("VORLAN", "/opt/my 100%/BS2_VORLAN");
    // The "-" before /etc/bs2_vorlan tells systemd to go on when that folder is absent. The empty
    // CapabilityBoundingSet leaves the service no capabilities, so any value after the "=" must
    // fail the match.
    for (const char *line :
         {"TimeoutStopSec=2min", "Restart=on-failure", "ProtectSystem=strict",
          "ReadWritePaths=\"/opt/my 100%%\" \"-/etc/bs2_vorlan\"", "ProtectHome=yes", "PrivateTmp=yes",
          "NoNewPrivileges=yes", "CapabilityBoundingSet=", "UMask=0077", "SystemCallFilter=@system-service",
          "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX", "Documentation=man:BS2_VORLAN(8)"})
        EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
    // SQLite as root calls fchown, which the deny list holds: it is allowed again after it.
    const size_t deny = text.find("\nSystemCallFilter=~@privileged @resources\n");
    const size_t chown = text.find("\nSystemCallFilter=@chown\n");
    // These must end the test: npos is the largest size_t, so a missing @chown line would
    // otherwise pass the comparison of positions.
    ASSERT_NE(deny, std::string::npos);
    ASSERT_NE(chown, std::string::npos);
    EXPECT_LT(deny, chown);
}

// systemd's own checks of the unit, where its tools are installed: the unit is valid and its
// exposure stays at 2.0 or below.
TEST(UnitFile, SystemdAnalyzeAcceptsItWithLowExposure) {
    const char *tool = "/usr/bin/systemd-analyze";
    if (::access(tool, X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    testsupport::TempDir dir;
    const fs::path unit = dir.path() / "BS2_VORLAN_Service.service";
    // The program named in the unit has to exist, because the verification also looks for the
    // executable.
    testsupport::WriteFileText(
        unit, systemdunit::UnitFileText("DRAVEK-BS2 - VORLAN Access To Biostar 2", "/usr/bin/true"));
    subprocess::TRunOptions options;
    options.timeout = std::chrono::seconds(120);
    // The unit names a manual page, which need not be installed where the tests run, so the check
    // of manual pages is turned off.
    auto verify = subprocess::Run(tool, {"verify", "--man=no", unit.string()}, options);
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    // Warnings can be printed with an exit code of 0, so the error output has to be empty as well.
    EXPECT_EQ(verify.err, "");
    // The threshold is counted in tenths, 20 for 2.0, and an exposure above it gives a non-zero
    // exit code.
    auto security =
        subprocess::Run(tool, {"security", "--offline=yes", "--threshold=20", unit.string()}, options);
    EXPECT_EQ(security.exitCode, 0) << security.out << security.err;
    EXPECT_NE(security.out.find("Overall exposure level"), std::string::npos) << security.out;
}

} // namespace
