// Several processes and threads on one settings folder at once: no write is lost, nobody waits for
// an instance that merely stays open, and readers never see a half-written file.

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"

#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include <gtest/gtest.h>

#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFolder = "BS2_VORLAN_CONF";

// Pads the number to three digits, so ("a", 7) gives "a007". The writer processes have to form the
// same names, because the parent looks their values up by this function.
std::string Name(const std::string &prefix, int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%03d", i);
    return prefix + buf;
}

using testsupport::ChildProcess;

// The program's own path must come first in the argument list. With stdinPipe the parent keeps the
// writing end and can later signal the child by closing it.
ChildProcess Child(const std::vector<std::string> &args, bool stdinPipe) {
    ChildProcess::Options o;
    o.stdinPipe = stdinPipe;
    std::vector<std::string> argv{testsupport::TestChildProgram().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return ChildProcess(argv, o);
}

TEST(RegistryProcesses, TwoWritersWhileAThirdHoldsTheFolderOpen) {
    testsupport::ScopedRegistryRoot root;
    testsupport::TempDir signals;
    const std::string ready = (signals.path() / "ready").string();
    const std::string go = (signals.path() / "go").string();
    constexpr int kCount = 200;

    auto holder = Child({"hold", kFolder, ready}, true);
    // Also stops when the holder has ended, so a child that dies early is reported at once with
    // its exit code instead of after 30 seconds.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(ready) || holder.Ended(); }, 30s));
    ASSERT_FALSE(holder.Ended()) << "holder exit code " << holder.Status();

    // Both writers are given the path of the go file, which is created only after both have been
    // launched. One is told to use an instance and the other one-shot calls, so the two ways are
    // mixed.
    auto a = Child({"write", kFolder, "a", std::to_string(kCount), go, "instance"}, false);
    auto b = Child({"write", kFolder, "b", std::to_string(kCount), go, "oneshot"}, false);
    testsupport::WriteFileText(go, "go");

    // Meanwhile this process keeps reading: every read sees a whole file, and values only appear.
    size_t seen = 0;
    int reads = 0;
    // Opened once before the loop, so growing counts show that an open instance sees what other
    // processes write.
    TAPIRegistry reader(kFolder, true);
    bool done = testsupport::WaitUntil(
        [&] {
            size_t now = reader.ListValues().size();
            // The writers only add new names, so a smaller count would mean a lost write or a file
            // read half-way.
            EXPECT_GE(now, seen);
            seen = now;
            ++reads;
            return a.Ended() && b.Ended();
        },
        120s);
    ASSERT_TRUE(done) << "the writers did not finish while the folder was held open";
    EXPECT_EQ(a.Status(), 0);
    EXPECT_EQ(b.Status(), 0);
    EXPECT_GT(reads, 0);
    // The holder never stood in the way: it is still there, holding its instance.
    EXPECT_FALSE(holder.Ended());

    // Closing the pipe is the holder's signal to finish; until then it must still be running.
    holder.CloseInput();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return holder.Ended(); }, 30s));
    EXPECT_EQ(holder.Status(), 0);

    auto values = reader.ListValues();
    // 200 values from each writer and two from the holder make 402.
    EXPECT_EQ(values.size(), 2u * kCount + 2);
    for (const std::string prefix : {"a", "b"})
        for (int i = 0; i < kCount; ++i)
            EXPECT_EQ(reader.ReadString(Name(prefix, i)), "value of " + Name(prefix, i));
    EXPECT_EQ(reader.ReadString("holder"), "open");
    EXPECT_EQ(reader.ReadString("holder-after"), "still works");
}

TEST(RegistryProcesses, ThreadsWithTheirOwnInstancesLoseNoWrite) {
    testsupport::ScopedRegistryRoot root;
    constexpr int kThreads = 4;
    constexpr int kCount = 100;
    // One slot per thread, made before the threads start, so no two threads touch the same string.
    // An exception leaving a thread would end the whole process, so its text is kept here and
    // checked after the join.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            try {
                const std::string prefix = "t" + std::to_string(t) + "-";
                TAPIRegistry reg(kFolder, true);
                for (int i = 0; i < kCount; ++i) {
                    // Odd numbers go through the thread's open instance and even ones through the
                    // one-shot call, 50 of each per thread, so both ways compete for the same
                    // file.
                    if (i % 2)
                        reg.WriteInteger(Name(prefix, i), i);
                    else
                        TAPIRegistry::SetInteger(kFolder, Name(prefix, i), i);
                }
            } catch (const std::exception &e) {
                failures[t] = e.what();
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (const auto &f : failures)
        EXPECT_EQ(f, "");

    TAPIRegistry reg(kFolder, true);
    // 4 threads with 100 values each must leave 400. A write based on an outdated copy of the file
    // would drop another thread's value and lower the count.
    EXPECT_EQ(reg.ListValues().size(), static_cast<size_t>(kThreads * kCount));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kCount; ++i)
            EXPECT_EQ(reg.ReadInteger(Name("t" + std::to_string(t) + "-", i)), i);
}

} // namespace
