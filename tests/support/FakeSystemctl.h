#pragma once

#include "support/TestSupport.h"

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// The recording systemctl stand-in (fake_systemctl.sh) in a private folder, with
// BS2_VORLAN_SYSTEMCTL and BS2_VORLAN_UNIT_DIR pointing at it and its unit folder for the life of
// the object (previous values restored afterwards). Units are named with their ".service".
class FakeSystemctl {
public:
    FakeSystemctl();
    ~FakeSystemctl();
    FakeSystemctl(const FakeSystemctl &) = delete;
    FakeSystemctl &operator=(const FakeSystemctl &) = delete;

    std::filesystem::path Program() const;
    std::filesystem::path UnitDir() const;

    // Every invocation so far, each as its argument vector (without the program).
    std::vector<std::vector<std::string>> Calls() const;
    void ClearCalls();

    // A unit systemd already knows, in the given ActiveState.
    void AddUnit(const std::string &unit, const std::string &activeState,
                 const std::string &description = "");
    void SetState(const std::string &unit, const std::string &activeState);
    // The file systemd loads a known unit from (a package's, outside the unit folder).
    void SetFragment(const std::string &unit, const std::string &path);
    // ActiveState of a known unit; empty when systemd does not know it.
    std::string State(const std::string &unit) const;
    bool Enabled(const std::string &unit) const;
    // Starts and stops of the unit stay pending for this many status queries, or for ever.
    void Hold(const std::string &unit, int queries);
    void HoldForever(const std::string &unit);
    // What "is-system-running" answers: "offline" is a machine without systemd.
    void SetSystemState(const std::string &state);
    // The verb fails with this text on standard error.
    void FailVerb(const std::string &verb, const std::string &message);
    // Calls of the verb do not answer until Unblock (as a systemctl stuck on D-Bus).
    void Block(const std::string &verb);
    void Unblock(const std::string &verb);

private:
    std::filesystem::path UnitsState() const { return dir_.path() / "units"; }
    TempDir dir_;
    std::string previousProgram_, previousUnitDir_;
    bool hadProgram_ = false, hadUnitDir_ = false;
};

} // namespace testsupport
