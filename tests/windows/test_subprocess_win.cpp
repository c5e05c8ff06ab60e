// The process runner on Windows: every argument reaches the child exactly as given, through the
// C runtime's splitting of the command line; exit codes, output, time limits and cancelling.

#include "Generics/AppError.h"
#include "Generics/StrUtils.h"
#include "Generics/SubProcess.h"

#include "support/TestSupport.h"
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

std::string Child() {
    return (testsupport::BinaryDir() / "bin" / "bs2v_args_child.exe").string();
}

// Undoes the child's print format: "[a b]\r\n" gives the argument a b, and "[]" gives an empty
// one. A line in another form becomes a marked entry rather than being dropped, so the comparison
// fails and shows it. An argument holding a line break would be split in two here.
std::vector<std::string> PrintedArguments(const std::string &out) {
    std::vector<std::string> args;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(pos, end - pos);
        // The child's standard output is in text mode, so its \n arrives as \r\n.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']')
            args.push_back(line.substr(1, line.size() - 2));
        else
            args.push_back("<unexpected line: " + line + ">");
        // With no final line break, end is out.size(), so this moves past the end and the loop
        // stops.
        pos = end + 1;
    }
    return args;
}

TEST(WindowsProcessRunner, EveryArgumentArrivesUnchanged) {
    // The literal with \xB1 is split before the a, which is a hex digit and would otherwise be
    // read as part of the escape.
    const std::vector<std::string> args = {
        "plain",
        "",
        "with blank",
        "two  blanks and\ta tab",
        "quote\"inside",
        "\"fully quoted\"",
        "trailing\\",
        "trailing blank\\ \\",
        "back\\\\slashes\\\"then quote",
        "C:\\Program Files\\BS2 VORLAN\\BS2_VORLAN.exe",
        "\"C:\\Program Files\\BS2 VORLAN\\BS2_VORLAN.exe\"",
        "binPath=",
        "Pe\xC3\xB1"
        "a \xE2\x82\xAC",
        "a & b | c > d",
        "%PATH%",
    };
    std::vector<std::string> call = {"print"};
    call.insert(call.end(), args.begin(), args.end());
    auto r = subprocess::Run(Child(), call);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(PrintedArguments(r.out), args);
}

TEST(WindowsProcessRunner, ExitCodesAndStandardErrorComeBack) {
    EXPECT_EQ(subprocess::Run(Child(), {"exit", "0"}).exitCode, 0);
    EXPECT_EQ(subprocess::Run(Child(), {"exit", "3"}).exitCode, 3);
    // A code above 255 shows that the exit code is not cut to one byte.
    EXPECT_EQ(subprocess::Run(Child(), {"exit", "1060"}).exitCode, 1060);
    auto r = subprocess::Run(Child(), {"stderr", "went wrong"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "went wrong");
}

TEST(WindowsProcessRunner, AProgramThatCannotStartIsAnError) {
    const std::string missing = (testsupport::BinaryDir() / "bin" / "no-such-program.exe").string();
    try {
        subprocess::Run(missing, {"x"});
        FAIL() << "no error";
    } catch (const AppError &e) {
        // rfind from position 0 tests the beginning only; the reason after the colon is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Cannot run " + missing + ": ", 0), 0u) << e.what();
    }
}

TEST(WindowsProcessRunner, GivenInputAndEnvironmentReachTheProgram) {
    subprocess::TRunOptions options;
    // Far more than the child's 4096-byte buffer: it echoes while input is still coming, so a
    // runner that sent everything before reading any output could block.
    const std::string status = "{\"state\": \"idle\"}\n" + std::string(200000, 'x') + "\nend\n";
    options.input = status;
    auto r = subprocess::Run(Child(), {"input"}, options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(strutil::ReplaceAll(r.out, "\r\n", "\n"), status);

    // Set over this process's environment, a name differing in case included, the rest kept.
    options.input.reset();
    options.environment = {{"BS2V_TEST_VALUE", "a & b | Pe\xC3\xB1"
                                               "a"},
                           {"path", "C:\\only"}};
    EXPECT_EQ(subprocess::Run(Child(), {"env", "BS2V_TEST_VALUE"}, options).out, "[a & b | Pe\xC3\xB1"
                                                                                 "a]\r\n");
    // The lower-case path set above must replace the inherited PATH, not stand beside it.
    EXPECT_EQ(subprocess::Run(Child(), {"env", "PATH"}, options).out, "[C:\\only]\r\n");
    EXPECT_NE(subprocess::Run(Child(), {"env", "SystemRoot"}, options).out, "unset\r\n");
}

TEST(WindowsProcessRunner, AProgramThatNeverReadsItsInputEndsAsUsual) {
    subprocess::TRunOptions options;
    // The child exits without reading these 4 MiB, so the unfinished write must neither hang nor
    // hide exit code 4.
    options.input = std::string(4 * 1024 * 1024, 'x');
    options.timeout = std::chrono::milliseconds(60000);
    auto r = subprocess::Run(Child(), {"exit", "4"}, options);
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_FALSE(r.timedOut);
}

TEST(WindowsProcessRunner, ATimeLimitEndsTheProgram) {
    subprocess::TRunOptions options;
    options.timeout = std::chrono::milliseconds(300);
    auto r = subprocess::Run(Child(), {"sleep", "60000"}, options);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.cancelled);
    // A sleep that ran to its end would return 0.
    EXPECT_NE(r.exitCode, 0);
}

TEST(WindowsProcessRunner, CancellingStopsTheWaitAndLeavesTheProgram) {
    std::atomic<int> polls{0};
    subprocess::TRunOptions options;
    options.captureOutput = false;
    // False on the first two polls, true from the third on. The child's sleep is short because
    // cancelling leaves it running until it ends by itself.
    options.cancel = [&] { return ++polls >= 3; };
    auto r = subprocess::Run(Child(), {"sleep", "2000"}, options);
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.timedOut);
    EXPECT_GE(polls.load(), 3);
}

} // namespace
