// The shared test helpers on Windows. The settings store is the registry there, so a private
// store is a private key standing in for HKEY_LOCAL_MACHINE in this process.

#include "support/TestSupport.h"

#include "Generics/ExePath.h"
#include "Generics/WinApi.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Below HKEY_CURRENT_USER, where the test may write without administrator rights.
const std::wstring kPrivateRoots = L"Software\\BS2V-Tests";

} // namespace

TempDir::TempDir() {
    std::random_device rd;
    std::mt19937_64 gen(rd());
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path p = fs::temp_directory_path() / ("bs2v-test-" + std::to_string(gen()));
        std::error_code ec;
        if (fs::create_directory(p, ec)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Files made read-only by a test must still go.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string TempDir::withSeparator() const {
    std::string s = path_.string();
    if (s.empty() || s.back() != '\\')
        s += '\\';
    return s;
}

// previous_ holds the private key's path below HKEY_CURRENT_USER; the key is named after the
// temporary folder, which is unique.
ScopedRegistryRoot::ScopedRegistryRoot() {
    previous_ = winapi::Narrow(kPrivateRoots) + "\\" + dir_.path().filename().string();
    HKEY key = nullptr;
    LSTATUS st = ::RegCreateKeyExW(HKEY_CURRENT_USER, winapi::Widen(previous_).c_str(), 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (st != ERROR_SUCCESS)
        throw std::runtime_error("cannot create the private registry key: " + winapi::ErrorText(st));
    st = ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, key);
    ::RegCloseKey(key);
    if (st != ERROR_SUCCESS)
        throw std::runtime_error("cannot redirect HKEY_LOCAL_MACHINE: " + winapi::ErrorText(st));
    hadPrevious_ = true;
}

ScopedRegistryRoot::~ScopedRegistryRoot() {
    if (!hadPrevious_)
        return;
    ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, winapi::Widen(previous_).c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, winapi::Widen(previous_).c_str());
}

bool WaitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string ReadFileText(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteFileText(const fs::path &p, const std::string &text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

// The test programs and the programs they start share one folder.
fs::path BinaryDir() {
    return fs::path(winapi::Widen(ExePath())).parent_path();
}

fs::path SourceDir() {
    return fs::current_path();
}

} // namespace testsupport
