/*
 * Stands in for systemctl in tests: a script copied into a temporary directory is named in an
 * environment variable, and small files beside it carry the state. The setters write a unit's
 * state, description or fragment there, and the readers look at the same directory, the log of
 * calls included. The constructor changes this process's environment and the destructor puts it
 * back, so objects that overlap must end in the reverse order of their creation.
 */
#include "support/FakeSystemctl.h"

#include <cstdlib>
#include <sstream>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Leaves `had` alone for an unset variable, so Restore() can tell unset from empty. The value is
// copied because a later setenv may invalidate the text getenv points at.
void Remember(const char *name, std::string &previous, bool &had) {
    if (const char *v = std::getenv(name)) {
        previous = v;
        had = true;
    }
}

void Restore(const char *name, const std::string &previous, bool had) {
    if (had)
        setenv(name, previous.c_str(), 1);
    else
        unsetenv(name);
}

} // namespace

FakeSystemctl::FakeSystemctl() {
    // A copy of its own, so its state lives beside it and the exec bit never depends on a checkout.
    fs::copy_file(SourceDir() / "tests" / "support" / "fake_systemctl.sh", Program());
    fs::permissions(Program(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(UnitDir());
    fs::create_directories(UnitsState());
    // Both values are remembered before setenv replaces them, or the destructor would restore the
    // temporary paths.
    Remember("BS2_VORLAN_SYSTEMCTL", previousProgram_, hadProgram_);
    Remember("BS2_VORLAN_UNIT_DIR", previousUnitDir_, hadUnitDir_);
    setenv("BS2_VORLAN_SYSTEMCTL", Program().c_str(), 1);
    setenv("BS2_VORLAN_UNIT_DIR", UnitDir().c_str(), 1);
}

FakeSystemctl::~FakeSystemctl() {
    Restore("BS2_VORLAN_SYSTEMCTL", previousProgram_, hadProgram_);
    Restore("BS2_VORLAN_UNIT_DIR", previousUnitDir_, hadUnitDir_);
}

fs::path FakeSystemctl::Program() const {
    return dir_.path() / "systemctl";
}
fs::path FakeSystemctl::UnitDir() const {
    return dir_.path() / "system";
}

// Reads one call per line, its arguments parted by the byte 0x1f, so an argument with spaces stays
// whole.
std::vector<std::vector<std::string>> FakeSystemctl::Calls() const {
    std::vector<std::vector<std::string>> calls;
    std::istringstream lines(ReadFileText(dir_.path() / "calls"));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> args;
        size_t start = 0;
        for (;;) {
            size_t sep = line.find('\x1f', start);
            // For the last argument sep is npos, and npos - start still exceeds what is left, so
            // substr takes the rest of the line.
            args.push_back(line.substr(start, sep - start));
            if (sep == std::string::npos)
                break;
            start = sep + 1;
        }
        // An empty line splits into one empty string; it is turned into a call without arguments.
        if (args.size() == 1 && args[0].empty())
            args.clear();
        calls.push_back(args);
    }
    return calls;
}

void FakeSystemctl::ClearCalls() {
    std::error_code ec;
    fs::remove(dir_.path() / "calls", ec);
}

void FakeSystemctl::AddUnit(const std::string &unit, const std::string &activeState,
                            const std::string &description) {
    SetState(unit, activeState);
    WriteFileText(UnitsState() / (unit + ".description"), (description.empty() ? unit : description) + "\n");
}

void FakeSystemctl::SetState(const std::string &unit, const std::string &activeState) {
    WriteFileText(UnitsState() / (unit + ".state"), activeState + "\n");
}

void FakeSystemctl::SetFragment(const std::string &unit, const std::string &path) {
    WriteFileText(UnitsState() / (unit + ".fragment"), path + "\n");
}

std::string FakeSystemctl::State(const std::string &unit) const {
    fs::path p = UnitsState() / (unit + ".state");
    if (!fs::exists(p))
        return {};
    std::string s = ReadFileText(p);
    // Drops the line end that SetState() adds, so "active" comes back as it was set.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

bool FakeSystemctl::Enabled(const std::string &unit) const {
    return fs::exists(UnitsState() / (unit + ".enabled"));
}

void FakeSystemctl::Hold(const std::string &unit, int queries) {
    WriteFileText(UnitsState() / (unit + ".hold"), std::to_string(queries) + "\n");
}

// Uses the same file as Hold(), with a word in place of the count.
void FakeSystemctl::HoldForever(const std::string &unit) {
    WriteFileText(UnitsState() / (unit + ".hold"), "never\n");
}

void FakeSystemctl::SetSystemState(const std::string &state) {
    WriteFileText(dir_.path() / "system-state", state);
}

void FakeSystemctl::FailVerb(const std::string &verb, const std::string &message) {
    WriteFileText(dir_.path() / ("fail-" + verb), message + "\n");
}

// The file is empty: its presence is the mark, until Unblock() removes it.
void FakeSystemctl::Block(const std::string &verb) {
    WriteFileText(dir_.path() / ("block-" + verb), "");
}

void FakeSystemctl::Unblock(const std::string &verb) {
    std::filesystem::remove(dir_.path() / ("block-" + verb));
}

} // namespace testsupport
