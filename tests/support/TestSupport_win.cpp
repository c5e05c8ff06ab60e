// The shared test helpers that depend on the platform, on Windows. The settings store is the
// registry there, so a private store is a private key standing in for HKEY_LOCAL_MACHINE in this
// process.
#include "support/TestSupport.h"

#include "Generics/WinApi.h"

#include <stdexcept>

namespace testsupport {

namespace {

// Below HKEY_CURRENT_USER, where the test may write without administrator rights.
const std::wstring kPrivateRoots = L"Software\\BS2V-Tests";

} // namespace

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

bool PointSettingsStoreAt(const std::filesystem::path &) {
    return false;
}

bool UnderWine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool FileModesApply() {
    return false;
}

bool MakeSymlink(const std::filesystem::path &target, const std::filesystem::path &link) {
    // Windows wants a privilege (or developer mode) for links, and Wine has none to give.
    std::error_code ec;
    std::filesystem::create_symlink(target, link, ec);
    return !ec;
}

} // namespace testsupport
