// Micro-benchmarks of the client's hot paths: loading user and group lists, the journal's
// existence query and insert, one log entry into a large day's file, the scrambler, and one HTTP
// request on a kept-alive connection. Replies come from the BioStar 2 simulator's own request
// handling (no HTTP, but for the request benchmark), so their shapes are those a server sends.
#include "Generics/AppServiceMin.h"
#include "Generics/Crypt.h"
#include "Generics/HttpClient.h"
#include "Generics/Json.h"
#include "bs2_api/BS2_API2_CustomTypes.h"
#include "bs2_api/BS2_API_CustomTypes.h"
#include "bs2_api/BS2_API_Detail.h"
#include "sync/LastVorlanQuery.h"
#include "tools/bs2-sim/Bs2Sim.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A folder below the temporary folder, removed at the end.
class ScratchDir {
public:
    ScratchDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() /
                ("bs2v-bench-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

// The reply text of one request to a simulator holding `users` users in `groups` groups.
std::string SimReply(int users, int groups, const std::string &method, const std::string &target,
                     const std::string &body) {
    bs2sim::Bs2Sim sim;
    std::vector<int> ids;
    ids.reserve(static_cast<size_t>(groups));
    for (int g = 0; g < groups; ++g)
        ids.push_back(sim.AddGroup("Company " + std::to_string(g) + " S.L.", 1));
    for (int u = 0; u < users; ++u) {
        bs2sim::SimUser su;
        su.userId = std::to_string(10000000 + u) + "T";
        su.name = "Employee Number " + std::to_string(u);
        su.groupId = ids.empty() ? 1 : ids[static_cast<size_t>(u) % ids.size()];
        su.expiry = dt::Make(2027, 6, 30);
        sim.PutUser(su);
    }
    bs2sim::SimReply login =
        sim.Dispatch({"POST", "/api/login", {}, R"({"User":{"login_id":"admin","password":"admin"}})"});
    std::string session;
    for (const auto &[k, v] : login.headers)
        if (k == "bs-session-id")
            session = v;
    bs2sim::SimReply r = sim.Dispatch({method, target, {{"bs-session-id", session}}, body});
    if (r.status != 200)
        throw std::runtime_error("the simulator refused " + target + ": " + r.body);
    return r.body;
}

const std::string &UsersReply() {
    static const std::string text = SimReply(10000, 10, "GET", "/api/users?limit=0&offset=0", "");
    return text;
}

const std::string &GroupsReply() {
    static const std::string text = SimReply(0, 500, "POST", "/api/v2/user_groups/search", "{}");
    return text;
}

// As the client reads a list reply: parse, then one record per row.
void BM_LoadUsers10000(benchmark::State &state) {
    const std::string &text = UsersReply();
    size_t loaded = 0;
    for (auto _ : state) {
        auto doc = json::Parse(text);
        TUsers users;
        bs2detail::ForEachRow(*doc, "UserCollection", [&](const json::Value &row) {
            users.user.push_back(std::make_unique<TUser>());
            users.user.back()->Load(row, false);
        });
        loaded = users.user.size();
        benchmark::DoNotOptimize(users.user.data());
    }
    if (loaded != 10000)
        state.SkipWithError("the reply did not hold 10,000 users");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10000);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadUsers10000)->Unit(benchmark::kMillisecond);

void BM_LoadGroups500(benchmark::State &state) {
    const std::string &text = GroupsReply();
    size_t loaded = 0;
    for (auto _ : state) {
        auto doc = json::Parse(text);
        TUserGroups groups;
        bs2detail::ForEachRow(*doc, "UserGroupCollection", [&](const json::Value &row) {
            groups.userGroup.push_back(std::make_unique<TIdName>());
            groups.userGroup.back()->Load(row);
        });
        loaded = groups.userGroup.size();
        benchmark::DoNotOptimize(groups.userGroup.data());
    }
    if (loaded != 501)
        state.SkipWithError("the reply did not hold 500 groups and the top group");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 501);
}
BENCHMARK(BM_LoadGroups500)->Unit(benchmark::kMicrosecond);

// A journal of 10,000 rows as the synchroniser leaves it, opened by connectar.
class Journal10000 {
public:
    // `legacy`: without the index on dades, as journals were before connectar added it; shown for
    // comparison.
    explicit Journal10000(bool legacy = false) {
        std::ofstream(dir_.path() / TdmLastVorlanQuery::FileName).flush();
        {
            SQLite::Database db((dir_.path() / TdmLastVorlanQuery::FileName).string(),
                                SQLite::OPEN_READWRITE);
            db.exec("CREATE TABLE last_query(dades VARCHAR(255),llegit INTEGER)");
            SQLite::Transaction t(db);
            SQLite::Statement ins(db, "insert into last_query (dades, llegit) values (?, 1)");
            for (int i = 0; i < 10000; ++i) {
                ins.bind(1, Record(i));
                ins.exec();
                ins.reset();
            }
            t.commit();
        }
        journal.connectar(dir_.path().string() + "/");
        if (legacy && !journal.executar("DROP INDEX IF EXISTS last_query_dades"))
            throw std::runtime_error(journal.LastError());
    }
    static std::string Record(int i) {
        return std::to_string(10000000 + i) + "TEmployeeNumber" + std::to_string(i) + "SurnameOtherCompany " +
               std::to_string(i % 10) + " S.L.30/06/2027Fin de obra";
    }
    TdmLastVorlanQuery journal;

private:
    ScratchDir dir_;
};

void BM_JournalExisteix(benchmark::State &state) {
    Journal10000 j(state.range(1) != 0);
    // A row in the middle, and a record that is not there (without the index, the whole table is read).
    const std::string wanted = state.range(0) ? Journal10000::Record(5000) : std::string("absent");
    for (auto _ : state)
        benchmark::DoNotOptimize(j.journal.existeix(wanted));
    if (j.journal.existeix(wanted) != (state.range(0) != 0))
        state.SkipWithError("unexpected answer");
}
BENCHMARK(BM_JournalExisteix)
    ->ArgNames({"found", "legacy"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_JournalInsert(benchmark::State &state) {
    Journal10000 j;
    int n = 0;
    for (auto _ : state) {
        const std::string dades = "new record " + std::to_string(n++);
        if (!j.journal.executar("insert into last_query (dades, llegit) values (?, 1);", {dades}))
            state.SkipWithError(j.journal.LastError().c_str());
        state.PauseTiming();
        j.journal.executar("delete from last_query where dades=?;", {dades});
        state.ResumeTiming();
    }
}
BENCHMARK(BM_JournalInsert)->Unit(benchmark::kMicrosecond);

// One entry into a day's file that already holds `lines` entries: the cost must not grow with it.
void BM_LogLine(benchmark::State &state) {
    ScratchDir dir;
    const std::string file = (dir.path() / "log_20240131.log").string();
    TGuardarFitxer gf;
    const dt::LocalTime when{2024, 1, 31, 10, 0, 0, 31};
    {
        std::ofstream f(file, std::ios::binary);
        const std::string entry = TGuardarFitxer::EntryPrefix(when) +
                                  "REDATED: id:12345678Z/ name:Ana Ruiz Pérez/ group:ACME S.L./ "
                                  "cutDate=2024-05-01T00:00:00.000Z\r\n";
        for (int64_t i = 0; i < state.range(0); ++i)
            f << entry;
    }
    for (auto _ : state)
        gf.Guardar(file, "READ=12345678Z / Ana Ruiz Pérez / ACME S.L. / 01/05/2024 / Fin de obra", when);
}
BENCHMARK(BM_LogLine)->ArgName("lines")->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_EncodePWDEx(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(TCrypt::EncodePWDEx("S3cret-Pa55word!", PwdSecurityString(), 0, 5));
}
BENCHMARK(BM_EncodePWDEx)->Unit(benchmark::kMicrosecond);

void BM_DecodePWDEx(benchmark::State &state) {
    const std::string scrambled = TCrypt::EncodePWDEx("S3cret-Pa55word!", PwdSecurityString(), 0, 5);
    for (auto _ : state)
        benchmark::DoNotOptimize(TCrypt::DecodePWDEx(scrambled, PwdSecurityString()));
    if (TCrypt::DecodePWDEx(scrambled, PwdSecurityString()) != "S3cret-Pa55word!")
        state.SkipWithError("the password did not come back");
}
BENCHMARK(BM_DecodePWDEx)->Unit(benchmark::kMicrosecond);

// One small request and its reply over loopback on the client's kept-alive connection, with and
// without an extra CA file (which the client trusts beside the system store).
void BM_HttpRequest(benchmark::State &state) {
    ScratchDir dir;
    const std::string cert = (dir.path() / "ca.pem").string();
    bs2sim::WriteSelfSignedCertificate(cert, (dir.path() / "ca.key").string());
    bs2sim::Bs2Sim sim;
    sim.Start();
    http::Client client;
    if (state.range(0))
        client.SetExtraCaFile(cert);
    http::Request req;
    req.url = sim.BaseUrl() + "users/1"; // refused without a session: a short reply
    for (auto _ : state) {
        http::Response r = client.Execute(req);
        if (r.status != 401) {
            state.SkipWithError(("unexpected status " + std::to_string(r.status)).c_str());
            break;
        }
    }
}
BENCHMARK(BM_HttpRequest)->ArgName("extra_ca")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
