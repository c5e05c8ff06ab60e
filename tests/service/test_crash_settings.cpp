// The settings store under two processes writing at once, as the settings program and the service
// do, while one of them is killed again and again in the middle of its writes: no completed write
// is lost and the folder never becomes unreadable.
#include "Generics/APIRegistry.h"
#include "Generics/Parameters.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/child/ChildWork.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <set>

namespace {

namespace fs = std::filesystem;

std::string Name(const char *prefix, int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%05d", prefix, i);
    return buf;
}

// A child process that writes texts one after another through the class functions, as the
// settings program writes each field the moment it changes, and reports each finished write.
class KillableWriter {
public:
    KillableWriter(const std::string &folder, int first)
        : child_(
              {testsupport::TestChildProgram().string(), "settings-write", folder, std::to_string(first)}) {}
    // The next finished write, or -1 when the child ended (or said nothing for half a minute).
    int NextReport() {
        auto line = child_.ReadLine(std::chrono::seconds(30));
        return line ? std::stoi(*line) : -1;
    }
    void Kill() {
        child_.Signal(SIGKILL);
        child_.Wait(std::chrono::seconds(30));
    }

private:
    testsupport::ChildProcess child_;
};

// Tells when a file appears in a folder: how the test catches a writer between creating its new
// copy of the folder file and putting it in place.
class FileCreations {
public:
    explicit FileCreations(const fs::path &dir) {
        fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE) < 0)
            throw std::runtime_error("inotify failed");
    }
    ~FileCreations() { ::close(fd_); }
    void Drain() {
        char buf[4096];
        while (::read(fd_, buf, sizeof buf) > 0) {
        }
    }
    // Waits (bounded) for a file whose name begins with `prefix` to be created.
    bool WaitFor(const std::string &prefix, int timeoutMs) {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                return false;
            ssize_t n = ::read(fd_, buf, sizeof buf);
            for (ssize_t off = 0; off < n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buf + off);
                if (e->len > 0 && std::string(e->name).rfind(prefix, 0) == 0)
                    return true;
                off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }

private:
    int fd_ = -1;
};

TEST(SettingsUnderTwoProcesses, NoFinishedWriteIsLostWhenAWriterIsKilledMidWrite) {
    testsupport::ScopedRegistryRoot root;
    InitAppIdentity("VORLAN", "VORLAN Access To Biostar 2", "V.1.0.0", "", TProgramKind::Service);
    const std::string folder = AppConfFolder;
    const fs::path dir = root.root() / "SYSTEM" / "CurrentControlSet" / "Services" / folder;
    constexpr int kKills = 40;
    std::mt19937 rng(20240131);

    std::set<int> finished; // writes of the killed processes that reported completion
    int serviceWrites = 0;
    int next = 0;
    TAPIRegistry service(folder, true); // the service's own instance stays open throughout
    service.WriteString("created", "yes");
    FileCreations creations(dir);
    int caughtMidWrite = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        KillableWriter writer(folder, next);
        const int reports = 1 + static_cast<int>(rng() % 6);
        for (int r = 0; r < reports; ++r) {
            const int i = writer.NextReport();
            ASSERT_GE(i, 0) << "the writer ended by itself";
            finished.insert(i);
            // The other process writes in between, as the service stores its next-run day.
            service.WriteInteger(Name("refresh-", serviceWrites), serviceWrites);
            ++serviceWrites;
        }
        // Every other time, the kill waits for the writer's new copy of the file to appear.
        if (kill % 2) {
            creations.Drain();
            caughtMidWrite += creations.WaitFor("values.reg.", 10000);
        }
        writer.Kill();
        // Reports sent before the kill.
        for (int i = writer.NextReport(); i >= 0; i = writer.NextReport())
            finished.insert(i);
        next = *finished.rbegin() + 2;

        // The folder reads whole after every kill.
        std::vector<TAPIRegistry::TValueInfo> values;
        ASSERT_NO_THROW(values = service.ListValues()) << "after kill " << kill;
        ASSERT_GE(values.size(), finished.size() + static_cast<size_t>(serviceWrites) + 1);
    }
    EXPECT_EQ(caughtMidWrite, kKills / 2);

    for (int i : finished)
        EXPECT_EQ(service.ReadString(childwork::SettingsName(i)), childwork::SettingsValue(i))
            << childwork::SettingsName(i);
    for (int i = 0; i < serviceWrites; ++i)
        EXPECT_EQ(service.ReadInteger(Name("refresh-", i)), i);
    // A new process opens and writes the folder as usual.
    TAPIRegistry::SetString(folder, "after", "all");
    EXPECT_EQ(TAPIRegistry::GetString(folder, "after"), "all");

    // Copies that a killed writer left half made are cleared by the next write.
    size_t leftovers = 0;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename() != "values.reg" && e.path().filename() != "values.lock")
            ++leftovers;
    EXPECT_EQ(leftovers, 0u);
}

} // namespace
