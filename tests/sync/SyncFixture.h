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

    // Name of the group a simulator user is in.
    std::string GroupNameOf(int groupId) const;
    int GroupId(const std::string &name) const;
};

// Whether `expected` occurs in `actual` in this order (other lines may come between).
::testing::AssertionResult ContainsInOrder(const std::vector<std::string> &actual,
                                           const std::vector<std::string> &expected);

} // namespace synctest
