// The synchronisation benchmark: the service program's refresh cycle (BS2_VORLAN --run-once) against
// the two simulators, for N employees over G companies: the first run creates every user, the
// second writes every user again, and a third, with write-unchanged-users 0, meets the same
// unchanged list once more (--no-unchanged leaves it out). For each run: wall time, requests (and per
// employee), the client's CPU time per employee, its peak resident memory (and against the size of the
// employee list's JSON), and the ratio of the run's wall time to a replay of the same BioStar 2 requests by
// a bare libcurl loop on one kept-alive connection. That ratio is the client's own overhead (JSON,
// journal, log, records). The delay cases add a fixed time to every BioStar 2 request, for the
// run and for its replay alike, as a server that takes its time does (a case NxG@MS has its own
// delay; the replay is left out from 10 ms on, where it would take as long as a sequential run).
// With --legacy-server the simulator has neither the users list nor the bulk update, as a server
// older than 2.9.6 (with --both-servers each case runs against both); with --callgrind each run goes under
// valgrind's callgrind and the instructions the client executed are reported instead of its time and memory.
// --switches sets the simulator's switches (a server variant) for every case, for instance
// group-rows-parent=on for a client that takes the groups' parents from the search alone.
//
//   bench_sync [--cases 1000x10,...] [--delay-cases 2000x10,...] [--delay-ms 2] [--large] [--huge]
//              [--no-unchanged] [--legacy-server | --both-servers] [--callgrind] [--json FILE]
//              [--program BS2_VORLAN] [--switches NAME=VALUE,...]
#include "Generics/APIRegistry.h"
#include "Generics/Crypt.h"
#include "Generics/Parameters.h"
#include "Generics/SettingsCatalogue.h"
#include "tools/bs2-sim/Bs2Sim.h"
#include "tools/vorlan-sim/VorlanSim.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The conversion to a double keeps the fraction of a second: a duration of 1500 ms gives 1.5.
double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Owns a folder under the system's temporary directory from construction to destruction, with
// everything later put into it. BenchCase declares it before the simulators, so it is removed
// after they are gone.
class ScratchDir {
public:
    ScratchDir() {
        std::random_device rd;
        // The process id keeps two benchmarks running at once apart, and the random number keeps
        // the cases within one process apart.
        path_ = fs::temp_directory_path() /
                ("bs2v-bench-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        // The overload with an error_code reports a failure instead of throwing it, since an
        // exception leaving a destructor would end the program. A folder that cannot be removed is
        // left behind.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

struct RunResult {
    std::string run; // "first", "second" or "second-wu0"
    int employees = 0;
    int companies = 0;
    int delayMs = 0;     // added to every BioStar 2 request
    bool legacy = false; // a server without the users list and the bulk update
    bool replayed = false;
    double instructions = 0;  // under callgrind: the client's instructions
    size_t listJsonBytes = 0; // the VORLAN reply holding the employee list
    // Stays -1 until a run has been made. Afterwards it is the exit code, or 128 plus the signal
    // number for a program ended by a signal.
    int exitStatus = -1;
    double wallSeconds = 0;
    size_t bs2Requests = 0;
    size_t vorlanRequests = 0;
    double cpuSeconds = 0;
    double peakRssMb = 0;
    double replaySeconds = 0;
    bool replayMatches = false; // the replay left the simulator in the run's state
};

// Starts the service program and reports its exit status, CPU time and peak memory. A spawned
// child borrows its parent's memory until exec, and the kernel counts the parent's resident size
// into the child's peak; so the children are spawned by a small process forked at start-up, before
// the simulators fill this one.
class Launcher {
public:
    // Crosses the pipe as raw bytes. That works because both ends are the same program image,
    // split by fork, and because the struct holds plain numbers; a string or pointer member would
    // arrive meaningless.
    struct Outcome {
        int status = -1;
        double cpuSeconds = 0;
        long maxRssKb = 0;
    };

    Launcher() {
        // `down` carries requests to the child and `up` carries outcomes back. In both pairs index
        // 0 is the reading end and index 1 the writing end.
        int down[2], up[2];
        if (::pipe(down) != 0 || ::pipe(up) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        // The child must close its copy of the writing end of `down`. While that copy were open,
        // its read would not see the end of the stream, and the destructor would wait for it
        // without end. It leaves through _exit, so exit handlers and buffered output inherited
        // from the parent do not run a second time.
        if (pid_ == 0) {
            ::close(down[1]);
            ::close(up[0]);
            Serve(down[0], up[1]);
            ::_exit(0);
        }
        ::close(down[0]);
        ::close(up[1]);
        toLauncher_ = down[1];
        fromLauncher_ = up[0];
    }
    // Closing the request pipe is the signal to stop: ReadAll in Serve meets the end of the
    // stream, Serve returns and the child exits. The waitpid then collects it, so the closes have
    // to come first.
    ~Launcher() {
        ::close(toLauncher_);
        ::close(fromLauncher_);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }

    // Runs `program` --run-once with one more environment variable; blocks until it ends. With
    // `callgrindOut`, under valgrind's callgrind writing there.
    Outcome Run(const std::string &program, const std::string &assignment,
                const std::string &callgrindOut = "") {
        const std::string message = program + '\0' + assignment + '\0' + callgrindOut;
        const auto n = static_cast<uint32_t>(message.size());
        if (!WriteAll(toLauncher_, &n, sizeof n) || !WriteAll(toLauncher_, message.data(), n))
            throw std::runtime_error("the launcher is gone");
        Outcome o;
        if (!ReadAll(fromLauncher_, &o, sizeof o))
            throw std::runtime_error("the launcher is gone");
        if (o.status == -2)
            throw std::runtime_error("cannot start " + program);
        return o;
    }

private:
    // write may accept fewer bytes than offered, so the loop moves on by what was taken until
    // nothing is left. Zero or an error ends it with false, possibly after part of the data has
    // gone out.
    static bool WriteAll(int fd, const void *data, size_t n) {
        const char *p = static_cast<const char *>(data);
        while (n > 0) {
            ssize_t w = ::write(fd, p, n);
            if (w <= 0)
                return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    // The counterpart for reading: it returns true only with all n bytes in place. The end of the
    // stream gives false, which is how both sides notice that the other has gone.
    static bool ReadAll(int fd, void *data, size_t n) {
        char *p = static_cast<char *>(data);
        while (n > 0) {
            ssize_t r = ::read(fd, p, n);
            if (r <= 0)
                return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    static void Serve(int in, int out) {
        for (;;) {
            uint32_t n = 0;
            if (!ReadAll(in, &n, sizeof n))
                return;
            std::string message(n, '\0');
            if (!ReadAll(in, message.data(), n))
                return;
            const size_t zero = message.find('\0');
            const size_t zero2 = message.find('\0', zero + 1);
            std::string program = message.substr(0, zero);
            std::string assignment = message.substr(zero + 1, zero2 - zero - 1);
            std::string callgrindOut = message.substr(zero2 + 1);
            if (auto eq = assignment.find('='); eq != std::string::npos)
                ::setenv(assignment.substr(0, eq).c_str(), assignment.substr(eq + 1).c_str(), 1);

            std::string arg = "--run-once";
            std::string valgrind = "/usr/bin/valgrind", tool = "--tool=callgrind",
                        outFile = "--callgrind-out-file=" + callgrindOut;
            char *plain[] = {program.data(), arg.data(), nullptr};
            char *wrapped[] = {valgrind.data(), tool.data(), outFile.data(),
                               program.data(),  arg.data(),  nullptr};
            char **argv = callgrindOut.empty() ? plain : wrapped;
            const std::string &exe = callgrindOut.empty() ? program : valgrind;
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            pid_t pid = -1;
            Outcome o;
            int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
            posix_spawn_file_actions_destroy(&actions);
            int status = 0;
            struct rusage ru {};
            if (rc != 0 || ::wait4(pid, &status, 0, &ru) != pid) {
                o.status = -2;
            } else {
                o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                o.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
                o.maxRssKb = ru.ru_maxrss;
            }
            if (!WriteAll(out, &o, sizeof o))
                return;
        }
    }

    pid_t pid_ = -1;
    int toLauncher_ = -1;
    int fromLauncher_ = -1;
};

// The instructions a callgrind output file counts ("summary:" or "totals:").
double CallgrindTotal(const fs::path &file) {
    std::ifstream in(file);
    double total = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0)
            total = std::stod(line.substr(line.find(':') + 1));
    return total;
}

RunResult RunService(Launcher &launcher, const fs::path &program, const fs::path &registry,
                     const fs::path &callgrindOut = {}) {
    RunResult r;
    const auto start = Clock::now();
    const Launcher::Outcome o = launcher.Run(
        program.string(), "BS2_VORLAN_REGISTRY_ROOT=" + registry.string(), callgrindOut.string());
    if (!callgrindOut.empty())
        r.instructions = CallgrindTotal(callgrindOut);
    r.wallSeconds = Seconds(Clock::now() - start);
    r.exitStatus = o.status;
    r.cpuSeconds = o.cpuSeconds;
    r.peakRssMb = static_cast<double>(o.maxRssKb) / 1024.0; // kilobytes on Linux
    return r;
}

// libcurl may deliver a body in several pieces, so they are appended; Replay empties the string
// before each request. Returning any count other than size * n would make libcurl abort the
// transfer.
size_t Collect(char *data, size_t size, size_t n, void *out) {
    static_cast<std::string *>(out)->append(data, size * n);
    return size * n;
}

// libcurl calls this once for each header line, with no terminating zero, which is why the line is
// handled as a view with a length. "bs-session-id: abc\r\n" stores "abc". Other lines leave the
// stored session as it was, so it lasts over the replies that follow the login.
size_t CollectSession(char *data, size_t size, size_t n, void *out) {
    std::string_view line(data, size * n);
    constexpr std::string_view name = "bs-session-id:";
    if (line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
        line.remove_prefix(name.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
            line.remove_suffix(1);
        *static_cast<std::string *>(out) = std::string(line);
    }
    return size * n;
}

// The logged requests sent again, in order, by one easy handle; the session of the replayed
// login stands in for the logged one.
double Replay(const std::vector<bs2sim::LoggedRequest> &log, const std::string &root) {
    // One handle for the whole log lets libcurl keep the connection open between requests, so the
    // replay pays for connecting once.
    CURL *c = curl_easy_init();
    if (!c)
        throw std::runtime_error("curl_easy_init failed");
    std::string body, session;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectSession);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &session);
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    const auto start = Clock::now();
    for (const auto &req : log) {
        std::string url = root + req.path + (req.query.empty() ? "" : "?" + req.query);
        // An "Expect:" line without a value tells libcurl to leave that header out. Otherwise it
        // could hold back a large body while waiting for a 100 Continue, which would lengthen the
        // measured time.
        curl_slist *headers = curl_slist_append(nullptr, "Expect:");
        for (const auto &[k, v] : req.headers) {
            // libcurl writes these two itself, from the URL and the body size. Copies from the log
            // would send them twice.
            if (strcasecmp(k.c_str(), "Host") == 0 || strcasecmp(k.c_str(), "Content-Length") == 0)
                continue;
            // The logged session belongs to the service's own login, and the simulator issues
            // another one to the replayed login. CollectSession has stored that one by the time
            // later requests need it.
            const std::string &value = strcasecmp(k.c_str(), "bs-session-id") == 0 ? session : v;
            headers = curl_slist_append(headers, (k + ": " + value).c_str());
        }
        body.clear();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        // Set for each request because the handle keeps its options from one transfer to the next.
        // It supplies the method word, while the options below decide whether a body is sent.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        if (req.method == "GET") {
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        } else {
            // libcurl keeps only the pointer to the body, so the log must stay unchanged until the
            // transfer ends. The explicit size keeps a body with zero bytes in it whole.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.c_str());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
        }
        CURLcode rc = curl_easy_perform(c);
        // The handle still holds the address of the freed list, but the next round sets a new list
        // before it performs a transfer.
        curl_slist_free_all(headers);
        if (rc != CURLE_OK) {
            curl_easy_cleanup(c);
            throw std::runtime_error(std::string("replay: ") + curl_easy_strerror(rc));
        }
    }
    const double seconds = Seconds(Clock::now() - start);
    curl_easy_cleanup(c);
    return seconds;
}

// Settings as the settings program writes them, pointing at the simulators; ImagePath names an
// executable in the service folder, which holds the journal and the logs.
void WriteSettings(const bs2sim::Bs2Sim &bs2, const vorlansim::VorlanSim &vorlan, const fs::path &folder) {
    const auto &c = vorlan.config().credentials;
    TAPIRegistry reg(AppConfFolder, true);
    reg.WriteString("E_api_url", vorlan.apiUrl());
    reg.WriteString("E_api_suburl_employees", "/access-control/employees");
    reg.WriteString("E_api_suburl_recalculate_dni", "/access-control/employees-accomplishment-states");
    reg.WriteString("E_api_version", c.apiVersion);
    reg.WriteString("E_Ocp_Apim_Subscription_Key", ScrambleForStore(c.subscriptionKey));
    reg.WriteString("E_TenantId", c.tenantId);
    reg.WriteString("E_userId", c.userId);
    reg.WriteString("E_userPassword", ScrambleForStore(c.userPassword));
    reg.WriteString("E_uniqueID", c.uniqueID);
    reg.WriteString("E_user_group", "Externos");
    reg.WriteString("E_inc_cut_date", "7");
    reg.WriteString("bs2-api-url", bs2.BaseUrl());
    reg.WriteString("bs2-userid", "admin");
    reg.WriteString("bs2-password", ScrambleForStore("admin"));
    TAPIRegistry svc(AppServiceName, true);
    svc.WriteString("ImagePath", "\"" + (folder / "BS2_VORLAN").string() + "\"");
}

struct Case {
    int employees = 0;
    int companies = 0;
    int delayMs = 0;
};

struct Options {
    bool unchanged = true;
    bool legacy = false;
    bool callgrind = false;
    int replayBelowMs = 10; // no replay from this delay on
    std::string switches;   // the simulator's switches, "NAME=VALUE,..."
};

// The size of the reply that vorlan-sim sends for this list.
size_t ListJsonBytes(const std::vector<vorlansim::Employee> &employees) {
    // The fixed text around the list is 44 bytes. Each employee adds its JSON and one comma, and
    // the last comma is taken off again: three employees of 100 bytes give 44 + 303 - 1 = 346. An
    // empty list has no comma to take off.
    size_t n = std::strlen(R"({"EmployeesStatusResponse":{"Employees":[]}})");
    for (const auto &e : employees)
        n += vorlansim::EmployeeJson(e).size() + 1;
    return employees.empty() ? n : n - 1;
}

std::vector<RunResult> BenchCase(Launcher &launcher, const fs::path &program, const Case &c,
                                 const Options &opt) {
    const int employees = c.employees, companies = c.companies;
    ScratchDir dir;
    const fs::path registry = dir.path() / "registry";
    const fs::path folder = dir.path() / "service";
    fs::create_directories(folder);
    std::ofstream(folder / "bbdd.db3").flush();
    ::setenv("BS2_VORLAN_REGISTRY_ROOT", registry.c_str(), 1);

    bs2sim::Config config;
    config.switches = bs2sim::Switches::Parse(opt.switches);
    if (opt.legacy) {
        config.switches.Set("bulk-route", "off");
        config.switches.Set("users-list", "off");
    }
    bs2sim::Bs2Sim bs2(config);
    bs2.Start();
    vorlansim::VorlanSim vorlan;
    vorlan.Start();
    const auto list = vorlansim::GenerateEmployees(employees, companies, 2024);
    vorlan.SetEmployees(list);
    const size_t listBytes = ListJsonBytes(list);
    WriteSettings(bs2, vorlan, folder);
    const std::string root = "http://127.0.0.1:" + std::to_string(bs2.Port());
    if (c.delayMs > 0) {
        bs2sim::Fault slow;
        slow.delay = std::chrono::milliseconds(c.delayMs);
        bs2.AddFault(slow); // every request, the replayed ones too
    }

    std::vector<RunResult> results;
    std::vector<const char *> runs = {"first", "second"};
    if (opt.unchanged)
        runs.push_back("second-wu0");
    for (const char *run : runs) {
        if (std::string(run) == "second-wu0")
            TAPIRegistry::SetInteger(AppConfFolder, catalogue::write_unchanged_users, 0);
        const std::string before = bs2.Dump();
        bs2.ClearRequests();
        vorlan.ClearRequests();
        RunResult r = RunService(launcher, program, registry,
                                 opt.callgrind ? dir.path() / "callgrind.out" : fs::path());
        r.run = run;
        r.employees = employees;
        r.companies = companies;
        r.delayMs = c.delayMs;
        r.legacy = opt.legacy;
        r.listJsonBytes = listBytes;
        const auto log = bs2.Requests();
        r.bs2Requests = log.size();
        r.vorlanRequests = vorlan.RequestCount();
        const std::string after = bs2.Dump();

        // The replay shows the client's own overhead; beside a server that takes its time it would
        // take as long as a sequential run, and under callgrind the run's time means nothing.
        if (c.delayMs < opt.replayBelowMs && !opt.callgrind) {
            bs2.Seed(before);
            r.replaySeconds = Replay(log, root);
            r.replayMatches = bs2.Dump() == after;
            r.replayed = true;
            bs2.Seed(after);
        }
        results.push_back(r);
    }
    vorlan.Stop();
    bs2.Stop();
    return results;
}

std::string Fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Uses the same 1024-based unit as peakRssMb, so PeakPerList divides like by like.
double Mb(size_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}
// Counts the requests to both servers: 1010 to BioStar 2 and 2 to VORLAN for 1000 employees give
// 1.012. ParseCases lets no case through with zero employees, so the division is defined.
double RequestsPerEmployee(const RunResult &r) {
    return static_cast<double>(r.bs2Requests + r.vorlanRequests) / r.employees;
}
// The divisor cannot be zero, because even an empty list has the 44 bytes of its surrounding JSON.
double PeakPerList(const RunResult &r) {
    return r.peakRssMb / Mb(r.listJsonBytes);
}

void PrintTable(const std::vector<RunResult> &rs, std::ostream &out) {
    char line[400];
    const bool callgrind = !rs.empty() && rs.front().instructions > 0;
    if (callgrind) {
        std::snprintf(line, sizeof line, "%-9s %-9s %-5s %-7s %-10s %9s %9s %16s\n", "employees", "companies",
                      "delay", "server", "run", "requests", "req/empl.", "instr./employee");
        out << line;
        for (const auto &r : rs) {
            std::snprintf(line, sizeof line, "%-9d %-9d %-5s %-7s %-10s %9zu %9.2f %16.0f%s\n", r.employees,
                          r.companies, (std::to_string(r.delayMs) + "ms").c_str(),
                          r.legacy ? "legacy" : "default", r.run.c_str(), r.bs2Requests + r.vorlanRequests,
                          RequestsPerEmployee(r), r.instructions / r.employees,
                          r.exitStatus != 0 ? "  (run did not complete)" : "");
            out << line;
        }
        return;
    }
    std::snprintf(line, sizeof line, "%-9s %-9s %-5s %-7s %-10s %9s %9s %9s %13s %8s %8s %9s %9s %7s\n",
                  "employees", "companies", "delay", "server", "run", "wall s", "requests", "req/empl.",
                  "cpu us/empl.", "peak MB", "list MB", "peak/list", "replay s", "ratio");
    out << line;
    for (const auto &r : rs) {
        const std::string replay = r.replayed ? Fixed(r.replaySeconds, 2) : "-";
        const std::string ratio = r.replayed ? Fixed(r.wallSeconds / r.replaySeconds, 3) : "-";
        std::snprintf(line, sizeof line,
                      "%-9d %-9d %-5s %-7s %-10s %9.2f %9zu %9.2f %13.0f %8.1f %8.2f %9.1f %9s %7s%s\n",
                      r.employees, r.companies, (std::to_string(r.delayMs) + "ms").c_str(),
                      r.legacy ? "legacy" : "default", r.run.c_str(), r.wallSeconds,
                      r.bs2Requests + r.vorlanRequests, RequestsPerEmployee(r),
                      r.cpuSeconds * 1e6 / r.employees, r.peakRssMb, Mb(r.listJsonBytes), PeakPerList(r),
                      replay.c_str(), ratio.c_str(),
                      r.exitStatus != 0 ? "  (run did not complete)"
                                        : (!r.replayed || r.replayMatches ? "" : "  (replay differs)"));
        out << line;
    }
}

std::string JsonText(const std::vector<RunResult> &rs) {
    struct utsname u {};
    ::uname(&u);
    std::ostringstream o;
    o << "{\n  \"benchmark\": \"sync\",\n  \"machine\": {\"cpus\": " << std::thread::hardware_concurrency()
      << ", \"system\": \"" << u.sysname << " " << u.release << "\"},\n  \"runs\": [\n";
    for (size_t i = 0; i < rs.size(); ++i) {
        const auto &r = rs[i];
        o << "    {\"name\": \"sync/" << r.employees << "x" << r.companies << "/" << r.run
          << (r.delayMs > 0 ? "/delay" + std::to_string(r.delayMs) + "ms" : std::string())
          << (r.legacy ? "/legacy" : "") << "\", \"employees\": " << r.employees
          << ", \"companies\": " << r.companies << ", \"run\": \"" << r.run
          << "\", \"delay_ms\": " << r.delayMs
          << ", \"completed\": " << (r.exitStatus == 0 ? "true" : "false")
          << ", \"wall_s\": " << Fixed(r.wallSeconds, 4)
          << ", \"requests\": " << r.bs2Requests + r.vorlanRequests << ", \"bs2_requests\": " << r.bs2Requests
          << ", \"requests_per_employee\": " << Fixed(RequestsPerEmployee(r), 3)
          << ", \"cpu_us_per_employee\": " << Fixed(r.cpuSeconds * 1e6 / r.employees, 1)
          << ", \"peak_rss_mb\": " << Fixed(r.peakRssMb, 1)
          << ", \"list_json_mb\": " << Fixed(Mb(r.listJsonBytes), 3)
          << ", \"peak_per_list\": " << Fixed(PeakPerList(r), 2)
          << (r.replayed ? ", \"replay_s\": " + Fixed(r.replaySeconds, 4) +
                               ", \"overhead_ratio\": " + Fixed(r.wallSeconds / r.replaySeconds, 3) +
                               ", \"replay_matches\": " + (r.replayMatches ? "true" : "false")
                         : std::string())
          << (r.instructions > 0
                  ? ", \"instructions_per_employee\": " + Fixed(r.instructions / r.employees, 0)
                  : std::string())
          << ", \"legacy_server\": " << (r.legacy ? "true" : "false") << "}" << (i + 1 < rs.size() ? "," : "")
          << "\n";
    }
    o << "  ]\n}\n";
    return o.str();
}

// "NxG,NxG@MS,...", each case at `delayMs` unless it names its own; an empty text is no case.
std::vector<Case> ParseCases(const std::string &text, int delayMs) {
    std::vector<Case> out;
    std::stringstream list(text);
    for (std::string c; std::getline(list, c, ',');) {
        int ms = delayMs;
        if (const auto at = c.find('@'); at != std::string::npos) {
            try {
                ms = std::stoi(c.substr(at + 1));
            } catch (const std::exception &) {
                ms = -1;
            }
            if (ms < 0)
                throw std::runtime_error("a delay is @MILLISECONDS, not \"" + c.substr(at) + "\"");
            c = c.substr(0, at);
        }
        const auto x = c.find('x');
        size_t end1 = 0, end2 = 0;
        Case k;
        try {
            k.employees = std::stoi(c.substr(0, x), &end1);
            k.companies = std::stoi(c.substr(x + 1), &end2);
        } catch (const std::exception &) {
            end1 = 0;
        }
        if (x == std::string::npos || end1 != x || end2 != c.size() - x - 1 || k.employees <= 0 ||
            k.companies <= 0)
            throw std::runtime_error("a case is EMPLOYEESxCOMPANIES (both above 0), not \"" + c + "\"");
        k.delayMs = ms;
        out.push_back(k);
    }
    return out;
}

// The large cases: off by default, since their first runs alone take minutes.
constexpr const char *kLargeCase = "50000x50";
constexpr const char *kHugeCase = "200000x50";

} // namespace

int main(int argc, char **argv) {
    std::string cases = "1000x10,1000x500,10000x10,10000x500";
    std::string delayCases = "2000x10";
    int delayMs = 2;
    bool large = false, huge = false, bothServers = false;
    Options opt;
    std::string jsonFile;
    std::string program = BS2V_SERVICE_EXE;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--cases" && i + 1 < argc)
            cases = argv[++i];
        else if (a == "--delay-cases" && i + 1 < argc)
            delayCases = argv[++i];
        else if (a == "--delay-ms" && i + 1 < argc)
            delayMs = std::atoi(argv[++i]);
        else if (a == "--large")
            large = true;
        else if (a == "--huge")
            huge = true;
        else if (a == "--unchanged") // the default; kept for older scripts
            opt.unchanged = true;
        else if (a == "--no-unchanged")
            opt.unchanged = false;
        else if (a == "--legacy-server")
            opt.legacy = true;
        else if (a == "--both-servers")
            bothServers = true;
        else if (a == "--callgrind")
            opt.callgrind = true;
        else if (a == "--json" && i + 1 < argc)
            jsonFile = argv[++i];
        else if (a == "--program" && i + 1 < argc)
            program = argv[++i];
        else if (a == "--switches" && i + 1 < argc)
            opt.switches = argv[++i];
        else {
            std::cerr << "usage: bench_sync [--cases NxG[@MS],...] [--delay-cases NxG[@MS],...] [--delay-ms "
                         "MS] [--large]\n"
                         "                  [--huge] [--no-unchanged] [--legacy-server | --both-servers] "
                         "[--callgrind] [--json FILE]\n"
                         "                  [--program BS2_VORLAN] [--switches NAME=VALUE,...]\n";
            return 2;
        }
    }
    if (delayMs <= 0) {
        std::cerr << "bench_sync: --delay-ms takes a number of milliseconds above 0\n";
        return 2;
    }
    try {
        ::setenv("LC_ALL", "C", 1);
        Launcher launcher; // first, while this process is small
        curl_global_init(CURL_GLOBAL_DEFAULT);
        InitAppIdentity("VORLAN", "VORLAN Access To Biostar 2", "V.1.0.0", "", TProgramKind::Service);
        std::vector<Case> allCases = ParseCases(cases, 0);
        if (large)
            allCases.push_back(ParseCases(kLargeCase, 0).front());
        if (huge)
            allCases.push_back(ParseCases(kHugeCase, 0).front());
        for (const auto &c : ParseCases(delayCases, delayMs))
            allCases.push_back(c);
        std::vector<RunResult> all;
        for (const auto &c : allCases) {
            std::cerr << "bench_sync: " << c.employees << " employees over " << c.companies << " companies";
            if (c.delayMs > 0)
                std::cerr << ", " << c.delayMs << " ms added to every BioStar 2 request";
            std::cerr << "..." << std::endl;
            for (bool legacy : bothServers ? std::vector<bool>{false, true} : std::vector<bool>{opt.legacy}) {
                Options o = opt;
                o.legacy = legacy;
                for (auto &r : BenchCase(launcher, program, c, o))
                    all.push_back(r);
            }
        }
        PrintTable(all, std::cout);
        if (!jsonFile.empty()) {
            std::ofstream(jsonFile) << JsonText(all);
        }
        curl_global_cleanup();
        for (const auto &r : all)
            if (r.exitStatus != 0 || (r.replayed && !r.replayMatches))
                return 1;
        return 0;
    } catch (const std::exception &e) {
        std::cerr << "bench_sync: " << e.what() << std::endl;
        return 1;
    }
}
