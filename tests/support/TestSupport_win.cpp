// The shared test helpers that depend on the platform, on Windows. The settings store is the
// registry there, so a private store is a private key standing in for HKEY_LOCAL_MACHINE, for this
// process and the programs it starts.
#include "support/TestSupport.h"

#include "Generics/TestHooks.h"
#include "Generics/WinApi.h"

#include <aclapi.h>

#include <cstdlib>
#include <cwchar>
#include <memory>
#include <stdexcept>

namespace testsupport {

namespace {

// Below HKEY_CURRENT_USER, where the test may write without administrator rights.
const std::wstring kPrivateRoots = L"Software\\BS2V-Tests";

} // namespace

// previous_ holds the private key's path below HKEY_CURRENT_USER; the key is named after the
// temporary folder, which is unique. The store finds it through the test hook, which the programs
// the test starts inherit. (HKEY_LOCAL_MACHINE itself stays as it is: the system's own libraries
// read it, the cryptographic providers among them.)
ScopedRegistryRoot::ScopedRegistryRoot() {
    previous_ = winapi::Narrow(kPrivateRoots) + "\\" + dir_.path().filename().string();
    HKEY key = nullptr;
    const LSTATUS st = ::RegCreateKeyExW(HKEY_CURRENT_USER, winapi::Widen(previous_).c_str(), 0, nullptr,
                                         REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (st != ERROR_SUCCESS)
        throw std::runtime_error("cannot create the private registry key: " + winapi::ErrorText(st));
    ::RegCloseKey(key);
    hadPrevious_ = true;
    _putenv_s(testhooks::kRegistryKey, previous_.c_str());
}

ScopedRegistryRoot::~ScopedRegistryRoot() {
    if (!hadPrevious_)
        return;
    _putenv_s(testhooks::kRegistryKey, "");
    ::RegDeleteTreeW(HKEY_CURRENT_USER, winapi::Widen(previous_).c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, winapi::Widen(previous_).c_str());
}

bool PointSettingsStoreAt(const std::filesystem::path &) {
    return false;
}

void PointSettingsStoreAtAnUnopenableRoot(const std::filesystem::path &) {
    // Inside the private key, so that ScopedRegistryRoot removes it with the rest.
    const char *current = std::getenv(testhooks::kRegistryKey);
    if (!current || !*current)
        throw std::runtime_error("no private registry key to put an unopenable root in");
    const std::string root = std::string(current) + "\\volatile";
    HKEY key = nullptr;
    const LSTATUS st = ::RegCreateKeyExW(HKEY_CURRENT_USER, winapi::Widen(root).c_str(), 0, nullptr,
                                         REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (st != ERROR_SUCCESS)
        throw std::runtime_error("cannot create a volatile registry key: " + winapi::ErrorText(st));
    ::RegCloseKey(key);
    _putenv_s(testhooks::kRegistryKey, root.c_str());
}

bool UnderWine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool FileModesApply() {
    return false;
}

bool OpenFilesCanBeRemoved() {
    return false;
}

std::string PrivacyProblem(const std::filesystem::path &p) {
    PACL dacl = nullptr;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD st = ::GetNamedSecurityInfoW(p.wstring().c_str(), SE_FILE_OBJECT,
                                             DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, &owner,
                                             nullptr, &dacl, nullptr, &sd);
    if (st != ERROR_SUCCESS)
        return p.string() + ": its security cannot be read: " + winapi::ErrorText(st);
    std::unique_ptr<void, decltype(&::LocalFree)> owned(sd, &::LocalFree);
    // Wine keeps no DACL on a file: it turns it into the Unix mode, and reads the mode back as
    // entries for SYSTEM and the owner, not protected. What it shows is still private when nobody
    // else (Everyone, Users) has an entry.
    const bool wine = UnderWine();
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(sd, &control, &revision);
    if (!wine && !(control & SE_DACL_PROTECTED))
        return p.string() + " inherits the permissions of the folder above";
    if (!dacl)
        return p.string() + " has no DACL: everyone has access";
    BYTE system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof system;
    ::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size);
    size = sizeof admins;
    ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size);
    bool systemAllowed = false, adminsAllowed = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        if (!::GetAce(dacl, i, &ace))
            return p.string() + ": its DACL cannot be read";
        if (static_cast<ACE_HEADER *>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE *>(ace)->SidStart;
        if (::EqualSid(sid, system)) {
            systemAllowed = true;
        } else if (::EqualSid(sid, admins) || (wine && owner && ::EqualSid(sid, owner))) {
            adminsAllowed = true;
        } else {
            wchar_t *text = nullptr;
            const std::string who =
                ::ConvertSidToStringSidW(sid, &text) ? winapi::Narrow(text, std::wcslen(text)) : "?";
            if (text)
                ::LocalFree(text);
            return p.string() + " gives access to " + who;
        }
    }
    if (!systemAllowed || !adminsAllowed)
        return p.string() + " does not give access to both SYSTEM and Administrators";
    return {};
}

bool MakeSymlink(const std::filesystem::path &target, const std::filesystem::path &link) {
    // Windows wants a privilege (or developer mode) for links, and Wine has none to give.
    std::error_code ec;
    std::filesystem::create_symlink(target, link, ec);
    return !ec;
}

} // namespace testsupport
