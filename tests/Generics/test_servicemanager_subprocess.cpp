/*
 * Checks two halves of process handling: how a Windows command line is quoted, and how a child
 * process is run. The quoting tests build a line with the code under test and split it again with
 * a local parser, so an argument has to survive the round trip. The run tests start real programs
 * such as /bin/sh, printf, cat and sleep, then compare the captured output, exit code and flags in
 * the result. They need a POSIX system, and the signal test also reads /proc.
 */
#include "Generics/AppError.h"
#include "Generics/ServiceManager.h"
#include "Generics/SubProcess.h"

#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

// How the Windows C runtime splits a command line, to check that quoting survives the trip.
std::vector<std::string> SplitWindowsCommandLine(const std::string &line) {
    std::vector<std::string> args;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= line.size())
            break;
        std::string arg;
        bool quoted = false;
        for (; i < line.size(); ++i) {
            char c = line[i];
            // A run of backslashes matters only when a quote follows it. Three backslashes and a
            // quote give n = 3: one backslash is kept, and since n is odd the quote is literal
            // text.
            if (c == '\\') {
                size_t n = 0;
                while (i < line.size() && line[i] == '\\') {
                    ++n;
                    ++i;
                }
                if (i < line.size() && line[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2) {
                        arg += '"';
                        continue;
                    }
                    --i; // the quote is read next round
                    continue;
                }
                // No quote follows, so the run is literal. The index already stands past it and
                // steps back one, because the loop increment moves it on again.
                arg.append(n, '\\');
                --i;
                continue;
            }
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            if (!quoted && (c == ' ' || c == '\t'))
                break;
            arg += c;
        }
        // Pushed even when empty, so a bare pair of quotes counts as an argument.
        args.push_back(arg);
    }
    return args;
}

TEST(WindowsCommandLine, QuotingTable) {
    struct {
        const char *name;
        std::string arg, quoted;
    } rows[] = {
        {"plain", "abc", "abc"},
        {"empty", "", "\"\""},
        {"blank", "a b", "\"a b\""},
        {"quote", "a\"b", "\"a\\\"b\""},
        {"backslashes alone stay", "C:\\x\\y", "C:\\x\\y"},
        {"trailing backslash in quotes doubles", "C:\\my dir\\", "\"C:\\my dir\\\\\""},
        {"backslash before quote", "a\\\"b", "\"a\\\\\\\"b\""},
        {"quoted path", "\"C:\\Program Files\\x\\BS2_VORLAN.exe\"",
         "\"\\\"C:\\Program Files\\x\\BS2_VORLAN.exe\\\"\""},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(subprocess::QuoteWindowsArgument(r.arg), r.quoted) << r.name;
        // The leading program name puts the argument at index 1. A count other than two means it
        // was split or lost.
        auto back = SplitWindowsCommandLine("prog " + subprocess::QuoteWindowsArgument(r.arg));
        ASSERT_EQ(back.size(), 2u) << r.name;
        EXPECT_EQ(back[1], r.arg) << r.name;
    }
}

TEST(ScCreate, CommandLineKeepsBlankAfterEachEqualsAndQuotedPath) {
    const std::string path = "C:\\Program Files\\VORLAN\\BS2_VORLAN.exe";
    auto args = ScCreateArguments("BS2_VORLAN_Service", "VORLAN Access To Biostar 2", path);
    std::string line = subprocess::WindowsCommandLine("C:\\Windows\\system32\\sc.exe", args);
    EXPECT_EQ(line, "C:\\Windows\\system32\\sc.exe CREATE BS2_VORLAN_Service binPath= "
                    "\"\\\"C:\\Program Files\\VORLAN\\BS2_VORLAN.exe\\\"\" start= auto "
                    "DisplayName= \"VORLAN Access To Biostar 2\"");
    // sc.exe receives the binPath value as the quoted path, so the service's command line is it.
    auto back = SplitWindowsCommandLine(line);
    // Program, CREATE and service name, then three pairs of key and value: 3 + 6 = 9.
    ASSERT_EQ(back.size(), 9u);
    EXPECT_EQ(back[3], "binPath=");
    EXPECT_EQ(back[4], "\"" + path + "\"");
    EXPECT_EQ(back[5], "start=");
    EXPECT_EQ(back[6], "auto");
    EXPECT_EQ(back[8], "VORLAN Access To Biostar 2");
}

TEST(SubProcessRun, OutputErrorAndExitCode) {
    auto r = subprocess::Run("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"});
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_FALSE(r.cancelled);
    EXPECT_FALSE(r.timedOut);
}

TEST(SubProcessRun, ArgumentsArriveVerbatimWithoutAShell) {
    testsupport::TempDir dir;
    const auto marker = dir.path() / "ran";
    // printf reuses its format for each further argument, so the output is those arguments with a
    // bar after each, and the empty one shows as a lone bar. A shell would have run the touch and
    // created the marker.
    std::vector<std::string> args = {
        "%s|", "a b", "$(touch " + marker.string() + ")", "*", "'q'", "\"d\"", ";ls", "`id`", "", "x\ny"};
    // Bare name: looked up in PATH.
    auto r = subprocess::Run("printf", args);
    EXPECT_EQ(r.exitCode, 0);
    std::string expected;
    for (size_t i = 1; i < args.size(); ++i)
        expected += args[i] + "|";
    EXPECT_EQ(r.out, expected);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(SubProcessRun, MissingProgramIsAnError) {
    try {
        subprocess::Run("/nonexistent/program", {});
        FAIL() << "a missing program must fail";
    } catch (const AppError &e) {
        EXPECT_THAT(std::string(e.what()), HasSubstr("Cannot run /nonexistent/program"));
    }
    // A bare name takes the PATH lookup instead, and must end in the same exception type.
    EXPECT_THROW(subprocess::Run("no-such-program-anywhere-bs2v", {}), AppError);
}

TEST(SubProcessRun, LargeOutputOnBothStreamsDoesNotBlock) {
    // Both amounts exceed a pipe's usual capacity. The shell fills stdout first and stderr second,
    // so a reader that waited for the end of one stream before draining the other would hang.
    auto r = subprocess::Run("/bin/sh", {"-c", "head -c 2000000 /dev/zero; head -c 1500000 /dev/zero >&2"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.size(), 2000000u);
    EXPECT_EQ(r.err.size(), 1500000u);
}

TEST(SubProcessRun, StandardInputIsEmpty) {
    // cat ends only at end of input, so without given input it must see that end at once.
    auto r = subprocess::Run("cat", {});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
}

TEST(SubProcessRun, GivenInputAndEnvironmentReachTheProgram) {
    subprocess::TRunOptions o;
    o.input = std::string("{\"state\": \"idle\"}\nsecond line\n");
    o.environment = {{"BS2V_TEST_VALUE", "a b; $(x)"}, {"PATH", "/usr/bin:/bin"}};
    auto r = subprocess::Run("/bin/sh", {"-c", "cat; printf '%s|%s' \"$BS2V_TEST_VALUE\" \"$PATH\""}, o);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "{\"state\": \"idle\"}\nsecond line\na b; $(x)|/usr/bin:/bin");
    // The rest of this process's environment is kept.
    ASSERT_EQ(::setenv("BS2V_TEST_KEPT", "kept", 1), 0);
    // The same options are reused, so this also shows that overriding two variables leaves the
    // others inherited.
    auto kept = subprocess::Run("/bin/sh", {"-c", "printf %s \"$BS2V_TEST_KEPT\""}, o);
    ::unsetenv("BS2V_TEST_KEPT");
    EXPECT_EQ(kept.out, "kept");
}

TEST(SubProcessRun, AProgramThatNeverReadsItsInputEndsAsUsual) {
    subprocess::TRunOptions o;
    o.input = std::string(size_t{4} * 1024 * 1024, 'x'); // more than any pipe holds
    // The child exits with input still unwritten. The broken pipe on the writing side must not
    // replace the exit code with an error.
    auto r = subprocess::Run("/bin/sh", {"-c", "exit 4"}, o);
    EXPECT_EQ(r.exitCode, 4);
    auto head = subprocess::Run("head", {"-c", "3"}, o);
    EXPECT_EQ(head.out, "xxx");
}

TEST(SubProcess, MergedEnvironmentReplacesByName) {
    // The third entry has a name that itself begins with an equals sign, so the separator is the
    // next one.
    const std::vector<std::string> current = {"PATH=/bin", "Path2=x", "=C:=C:\\", "HOME=/root"};
    // With false, names match by exact case: PATH is dropped and Path2 stays. Replacements go to
    // the end in the order given.
    EXPECT_EQ(subprocess::MergedEnvironment(current, {{"PATH", "/usr/bin"}, {"NEW", "1=2"}}, false),
              (std::vector<std::string>{"Path2=x", "=C:=C:\\", "HOME=/root", "PATH=/usr/bin", "NEW=1=2"}));
    // With true, path2 replaces Path2 and brings its own spelling.
    EXPECT_EQ(subprocess::MergedEnvironment(current, {{"path2", "y"}, {"=C:", "D:\\"}}, true),
              (std::vector<std::string>{"PATH=/bin", "HOME=/root", "path2=y", "=C:=D:\\"}));
}

TEST(SubProcessRun, TimeoutKillsTheProgram) {
    subprocess::TRunOptions o;
    o.timeout = 200ms;
    auto r = subprocess::Run("sleep", {"30"}, o);
    EXPECT_TRUE(r.timedOut);
    // A death by signal is reported the way shells do it: 128 + 9 = 137 for SIGKILL.
    EXPECT_EQ(r.exitCode, 128 + SIGKILL);
}

TEST(SubProcessRun, CancelStopsWaiting) {
    int polls = 0;
    subprocess::TRunOptions o;
    // Answers false twice and true on the third call. The count of 3 below shows that polling
    // stops at the first true.
    o.cancel = [&] { return ++polls > 2; };
    auto r = subprocess::Run("sleep", {"30"}, o);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(polls, 3);
}

TEST(SubProcessRun, ChildStartsWithDefaultSignals) {
    // A caller that ignores SIGPIPE must not hand that on.
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    auto r = subprocess::Run("/bin/sh", {"-c", "grep '^SigIgn' /proc/self/status"});
    // Restored before the assertions, since a failing ASSERT returns at once and would leave the
    // signal ignored for later tests.
    std::signal(SIGPIPE, previous);
    ASSERT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.out.rfind("SigIgn:\t", 0), 0u) << r.out;
    // Skips the eight characters of the label and its tab; the rest is a hexadecimal mask.
    unsigned long long ignored = std::stoull(r.out.substr(8), nullptr, 16);
    // Signal n has bit n - 1, so SIGPIPE, 13 on Linux, is bit 12. Ignored signals are inherited
    // through exec unless the child resets them.
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r.out;
}

} // namespace
