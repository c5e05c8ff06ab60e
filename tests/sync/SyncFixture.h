#pragma once

// One synchronisation run as the service does it: settings in a private store, a real journal
// file, and a BioStar 2 simulator on loopback.
#include "JournalFiles.h"
#include "bs2_api/BS2_API.h"
#include "support/TestSupport.h"
#include "sync/LastVorlanQuery.h"
#include "sync/VorlanToBS2.h"
#include "tools/bs2-sim/Bs2Sim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace synctest {

struct TCut {
    std::string cutDate;
    std::string reason;
};

// One element of the employee list as VORLAN writes it.
std::string Emp(const std::string &nif, const std::string &name, const std::string &firstSurname,
                const std::string &secondSurname, const std::string &company, const std::vector<TCut> &cuts);
// A JSON array of elements.
std::string List(const std::vector<std::string> &elements);

struct TCounters {
    int32_t newOrUpdated = 0;
    int32_t deleted = 0;
    int32_t repeated = 0;
    bool operator==(const TCounters &) const = default;
};
std::ostream &operator<<(std::ostream &os, const TCounters &c);

// A dialect of BioStar 2 for the synchroniser's suites: a name for the test names, and the
// simulator's switches.
struct TShapes {
    const char *name;
    const char *switches;
};
// The server as documented first, then sets of the answers a server may give instead.
const std::vector<TShapes> &ShapeSets();
std::ostream &operator<<(std::ostream &os, const TShapes &s);

class SyncRun : public ::testing::Test {
protected:
    testsupport::ScopedRegistryRoot registry;
    testsupport::TempDir dir;
    std::filesystem::path journalFile;
    bs2sim::Bs2Sim sim;
    TDM_BS2API api;
    TdmLastVorlanQuery journal;
    std::vector<std::string> lines; // of the last run
    TCounters counters;             // of the last run
    syncrun::TRunOutcome outcome;   // of the last run

    void SetUp() override;
    // The simulator's switches for this test: the documented server unless a suite over shapes
    // says otherwise.
    virtual std::string Switches() const { return {}; }

    // Stores the settings as the settings program does (password scrambled).
    void WriteSettings(const std::string &password = "admin");
    void SetSetting(const std::string &name, const std::string &value);

    // One run over a JSON text (null pointer when `listJson` is empty and `missing` is set).
    void Run(const std::string &listJson, bool withLog = true, const syncrun::TRunOptions &options = {});
    void RunOn(const json::Value *list, bool withLog = true, const syncrun::TRunOptions &options = {});

    // Lines of the last run that begin with `prefix`.
    std::vector<std::string> LinesStartingWith(const std::string &prefix) const;
    // The lines of the last run, one per line, for failure messages.
    std::string AllLines() const;
    // "METHOD /api/path[?query]" of every request the simulator received since the last clear.
    std::vector<std::string> RequestLines() const;
    // The same without the reads of the legacy group list, which a run makes only where the
    // group search leaves parents unnamed: what the suites over shapes compare.
    std::vector<std::string> RequestLinesBeyondTheTree() const;

    // Name of the group a simulator user is in.
    std::string GroupNameOf(int groupId) const;
    int GroupId(const std::string &name) const;
};

// A suite of one fixture run against every set of ShapeSets().
template <class Base> class OverShapes : public Base, public ::testing::WithParamInterface<TShapes> {
protected:
    std::string Switches() const override { return this->GetParam().switches; }
};

// A table of rows, each run against every set of ShapeSets(); Row has a `name`.
template <class Base, class Row>
class RowsOverShapes : public Base, public ::testing::WithParamInterface<std::tuple<Row, TShapes>> {
protected:
    std::string Switches() const override { return std::get<1>(this->GetParam()).switches; }
    const Row &Param() const { return std::get<0>(this->GetParam()); }
};

// Test names "<row>_<shapes>" and "<shapes>".
#define SYNC_ROWS_OVER_SHAPES(prefix, suite, rows)                                                           \
    INSTANTIATE_TEST_SUITE_P(                                                                                \
        prefix, suite,                                                                                       \
        ::testing::Combine(::testing::ValuesIn(rows), ::testing::ValuesIn(::synctest::ShapeSets())),         \
        [](const auto &info) {                                                                               \
            return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;           \
        })
#define SYNC_OVER_SHAPES(suite)                                                                              \
    INSTANTIATE_TEST_SUITE_P(Shapes, suite, ::testing::ValuesIn(::synctest::ShapeSets()),                    \
                             [](const auto &info) { return std::string(info.param.name); })

// Whether `expected` occurs in `actual` in this order (other lines may come between).
::testing::AssertionResult ContainsInOrder(const std::vector<std::string> &actual,
                                           const std::vector<std::string> &expected);

} // namespace synctest
