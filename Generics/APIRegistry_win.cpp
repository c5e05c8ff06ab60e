// Settings store over the Windows registry: one key below the root named by AppRootKey (the local
// machine), opened for reading and writing. Texts are REG_SZ (REG_EXPAND_SZ is read as text too,
// unexpanded, since the service control manager writes ImagePath that way), integers REG_DWORD.

#include "Generics/APIRegistry.h"

#include "Generics/APIRegistryBackend.h"
#include "Generics/AppError.h"
#include "Generics/Parameters.h"
#include "Generics/TestHooks.h"
#include "Generics/WinApi.h"

#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using TValueInfo = TAPIRegistry::TValueInfo;
using TValueType = TAPIRegistry::TValueType;

struct KeyCloser {
    void operator()(HKEY key) const {
        if (key)
            ::RegCloseKey(key);
    }
};
using KeyHandle = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// The match is exact and case-sensitive; a name not listed here, even an empty one, falls through
// to the local machine.
HKEY RootFromName(const std::string &name) {
    if (name == "HKEY_CURRENT_USER")
        return HKEY_CURRENT_USER;
    if (name == "HKEY_USERS")
        return HKEY_USERS;
    if (name == "HKEY_CLASSES_ROOT")
        return HKEY_CLASSES_ROOT;
    if (name == "HKEY_CURRENT_CONFIG")
        return HKEY_CURRENT_CONFIG;
    return HKEY_LOCAL_MACHINE;
}

// Registry data of a text value: UTF-16 code units, usually with one terminating NUL.
std::string TextFromData(const std::vector<BYTE> &data, DWORD size) {
    // Whole code units only: the division drops an odd last byte, so 7 bytes give 3 units.
    size_t units = size / sizeof(wchar_t);
    std::wstring w(units, L'\0');
    if (units)
        std::memcpy(w.data(), data.data(), units * sizeof(wchar_t));
    // The terminator is tested for because the registry does not guarantee one. Just one is
    // removed: 6 bytes holding "ab" and a NUL become "ab".
    if (!w.empty() && w.back() == L'\0')
        w.pop_back();
    return winapi::Narrow(w);
}

// Fills `out` from raw registry data; false for a kind of value this system does not use.
bool ValueFromData(DWORD type, const std::vector<BYTE> &data, DWORD size, TValueInfo &out) {
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        out.type = TValueType::String;
        out.text = TextFromData(data, size);
        return true;
    }
    // The size test keeps the four-byte copy below within the data; a REG_DWORD of another length
    // is reported as unsupported.
    if (type == REG_DWORD && size == sizeof(DWORD)) {
        DWORD d = 0;
        std::memcpy(&d, data.data(), sizeof d);
        out.type = TValueType::Integer;
        // The bit pattern is kept, so 0xFFFFFFFF reads as -1, and Store casts it back the same
        // way.
        out.integer = static_cast<int32_t>(d);
        return true;
    }
    return false;
}

// Owns the open key for its whole life and caches nothing, so each call sees what other processes
// have written. A missing value is a normal result for Find and Remove; other failures become
// AppError with the system's text.
class RegistryBackend : public TAPIRegistry::Backend {
public:
    RegistryBackend(KeyHandle key, std::string keyPath)
        : key_(std::move(key)), keyPath_(std::move(keyPath)) {}

    std::optional<Found> Find(const std::string &name) override {
        std::wstring wname = winapi::Widen(name);
        std::vector<BYTE> data;
        DWORD type = 0;
        DWORD size = 0;
        // Without a buffer this call only reports the type and the size in bytes.
        LSTATUS st = ::RegQueryValueExW(key_.get(), wname.c_str(), nullptr, &type, nullptr, &size);
        if (st == ERROR_SUCCESS) {
            // The value may grow between two calls; ask again until the buffer is large enough.
            do {
                // The spare wchar_t keeps the buffer from being empty: a value of 0 bytes still
                // gets 2, and a null data pointer would turn the call into another size query.
                data.assign(static_cast<size_t>(size) + sizeof(wchar_t), 0);
                // `size` goes in as the capacity and comes out as the bytes stored, or as the
                // bytes needed on ERROR_MORE_DATA, which the next round allocates.
                size = static_cast<DWORD>(data.size());
                st = ::RegQueryValueExW(key_.get(), wname.c_str(), nullptr, &type, data.data(), &size);
            } while (st == ERROR_MORE_DATA);
        }
        if (st == ERROR_FILE_NOT_FOUND)
            return std::nullopt;
        if (st != ERROR_SUCCESS)
            throw AppError("Failed to get data for '" + name + "' (" + winapi::ErrorText(st) + ")");
        Found f;
        // This is the name as the caller spelled it, which may differ in case from the stored one.
        f.value.name = name;
        // An unsupported kind is still returned as found, so TAPIRegistry can tell a wrong type
        // from an absent value.
        f.supported = ValueFromData(type, data, size, f.value);
        return f;
    }

    void Store(const TValueInfo &value) override {
        std::wstring wname = winapi::Widen(value.name);
        LSTATUS st;
        if (value.type == TValueType::String) {
            std::wstring w = winapi::Widen(value.text);
            // The registry wants bytes including the terminating NUL: "abc" takes (3 + 1) * 2 = 8.
            auto bytes = static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t));
            st = ::RegSetValueExW(key_.get(), wname.c_str(), 0, REG_SZ,
                                  reinterpret_cast<const BYTE *>(w.c_str()), bytes);
        } else {
            auto d = static_cast<DWORD>(value.integer);
            st = ::RegSetValueExW(key_.get(), wname.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE *>(&d),
                                  sizeof d);
        }
        if (st != ERROR_SUCCESS)
            throw AppError("Failed to set data for '" + value.name + "' (" + winapi::ErrorText(st) + ")");
    }

    bool Remove(const std::string &name) override {
        LSTATUS st = ::RegDeleteValueW(key_.get(), winapi::Widen(name).c_str());
        if (st == ERROR_FILE_NOT_FOUND)
            return false;
        if (st != ERROR_SUCCESS)
            throw AppError("Failed to set data for '" + name + "' (" + winapi::ErrorText(st) + ")");
        return true;
    }

    std::vector<TValueInfo> List() override {
        DWORD maxName = 0;
        DWORD maxData = 0;
        LSTATUS st = ::RegQueryInfoKeyW(key_.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, &maxName, &maxData, nullptr, nullptr);
        if (st != ERROR_SUCCESS)
            throw AppError("Cannot list the values of " + keyPath_ + " (" + winapi::ErrorText(st) + ")");
        // The longest name is given in characters without its terminator, hence the extra one; the
        // longest data is given in bytes.
        std::vector<wchar_t> nameBuf(static_cast<size_t>(maxName) + 1);
        std::vector<BYTE> data(static_cast<size_t>(maxData) + sizeof(wchar_t));
        std::vector<TValueInfo> values;
        for (DWORD index = 0;;) {
            // Both lengths must be set again in each round, since the call overwrites them with
            // those of the value just read.
            auto nameLen = static_cast<DWORD>(nameBuf.size());
            auto size = static_cast<DWORD>(data.size());
            DWORD type = 0;
            st = ::RegEnumValueW(key_.get(), index, nameBuf.data(), &nameLen, nullptr, &type, data.data(),
                                 &size);
            if (st == ERROR_NO_MORE_ITEMS)
                break;
            if (st == ERROR_MORE_DATA) {
                // Another writer enlarged a value meanwhile: grow and read the same index again.
                nameBuf.resize(nameBuf.size() * 2 + 256);
                // Both buffers grow because the error does not say which was too short. The added
                // 256 gives small ones a real step: 2 bytes become 260.
                data.resize(data.size() * 2 + 256);
                continue;
            }
            if (st != ERROR_SUCCESS)
                throw AppError("Cannot list the values of " + keyPath_ + " (" + winapi::ErrorText(st) + ")");
            TValueInfo v;
            v.name = winapi::Narrow(nameBuf.data(), nameLen);
            // Unsupported kinds are left out of the list, although Find reports them as existing.
            if (ValueFromData(type, data, size, v))
                values.push_back(std::move(v));
            // Advances past skipped values too, but not after ERROR_MORE_DATA, which repeats the
            // same index.
            ++index;
        }
        return values;
    }

private:
    KeyHandle key_;
    // Used only in the error texts of List.
    std::string keyPath_;
};

} // namespace

std::unique_ptr<TAPIRegistry::Backend> OpenRegistryBackend(const std::string &carpeta, bool canCreate) {
    const std::string keyPath = TAPIRegistry::KeyPath(carpeta);
    // The key path is absolute below the root; the API takes it without the leading backslash.
    std::wstring subKey = winapi::Widen(keyPath.substr(1));
    HKEY root = RootFromName(AppRootKey);
    if (root == HKEY_LOCAL_MACHINE) {
        if (auto privateRoot = testhooks::Get(testhooks::kRegistryKey)) {
            root = HKEY_CURRENT_USER;
            subKey = winapi::Widen(*privateRoot) + L"\\" + subKey;
        }
    }
    HKEY raw = nullptr;
    LSTATUS st;
    if (canCreate)
        st = ::RegCreateKeyExW(root, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_READ | KEY_WRITE, nullptr, &raw, nullptr);
    else
        st = ::RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ | KEY_WRITE, &raw);
    KeyHandle key(raw);
    if (st != ERROR_SUCCESS || !key)
        throw AppError("Error opening " + keyPath);
    return std::make_unique<RegistryBackend>(std::move(key), keyPath);
}

// A user without administrator rights gets the store's own "Error opening" with the key's path,
// which already says where the settings are.
std::string RegistryAccessProblem() {
    return {};
}
