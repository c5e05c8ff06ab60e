// The settings store on the Windows registry: the contract cases every back end passes, run on
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services, and what only the registry can show:
// the value types on disk and values that other programs wrote.

#include <gtest/gtest.h>

#include "Generics/StoreContract.h"

#include "Generics/WinApi.h"

#include <cstring>
#include <vector>

namespace {

// Relative to HKEY_LOCAL_MACHINE and ending in a backslash, so that a folder name can be appended
// as it is.
const std::wstring kServicesKey = L"SYSTEM\\CurrentControlSet\\Services\\";

// Folders below the machine's services key, removed with their values afterwards.
class MachineRegistryStore : public StoreUnderTest {
public:
    // Hands out a name without creating the key; the test does that through the store. In process
    // 1234 the first name is BS2V_TEST_CONF_1234_1. The counter belongs to this object, so a
    // second store in the same process starts again at 1, and the deletion here clears whatever is
    // found under that name.
    std::string FreshFolder() override {
        std::string name =
            "BS2V_TEST_CONF_" + std::to_string(::GetCurrentProcessId()) + "_" + std::to_string(++count_);
        DeleteFolder(name); // left over by an earlier run that was killed
        // Recorded at once, so the destructor also cleans up after a test that stops halfway.
        folders_.push_back(name);
        return name;
    }
    ~MachineRegistryStore() override {
        for (const auto &f : folders_)
            DeleteFolder(f);
    }
    // Both results are ignored, because a folder that was never created is a normal case here. The
    // second call takes away the key itself if it is still there.
    static void DeleteFolder(const std::string &name) {
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kServicesKey + winapi::Widen(name)).c_str());
        ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, (kServicesKey + winapi::Widen(name)).c_str());
    }

private:
    std::vector<std::string> folders_;
    int count_ = 0;
};

// The last argument uses the kind's name as the test's suffix, so results end in
// /MachineServicesKey and not in /0. googletest accepts only letters, digits and underscores
// there.
INSTANTIATE_TEST_SUITE_P(Windows, StoreContract,
                         ::testing::Values(StoreKind{
                             "MachineServicesKey", [] { return std::make_unique<MachineRegistryStore>(); }}),
                         [](const auto &info) { return std::string(info.param.name); });

// A raw view of one folder's key, as other programs see it.
class RawKey {
public:
    // Opens the key but does not create it, so the folder must exist already. The tests therefore
    // construct a TAPIRegistry on it first.
    explicit RawKey(const std::string &folder) {
        LSTATUS st = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kServicesKey + winapi::Widen(folder)).c_str(), 0,
                                     KEY_READ | KEY_WRITE, &key_);
        if (st != ERROR_SUCCESS)
            throw std::runtime_error("cannot open the folder's key: " + winapi::ErrorText(st));
    }
    ~RawKey() { ::RegCloseKey(key_); }
    // The object owns its handle; a copy would close the same handle a second time.
    RawKey(const RawKey &) = delete;
    RawKey &operator=(const RawKey &) = delete;

    struct Value {
        DWORD type = REG_NONE;
        std::vector<BYTE> data;
    };
    // Asks twice: with no buffer, to learn the type and the size in bytes, then again to fetch the
    // data. The size counts a text's terminator when one is stored.
    Value Get(const std::wstring &name) const {
        Value v;
        DWORD size = 0;
        if (::RegQueryValueExW(key_, name.c_str(), nullptr, &v.type, nullptr, &size) != ERROR_SUCCESS)
            throw std::runtime_error("no such value");
        v.data.resize(size);
        ::RegQueryValueExW(key_, name.c_str(), nullptr, &v.type, v.data.data(), &size);
        // The second call writes back how many bytes it delivered, so the buffer is cut to that.
        v.data.resize(size);
        return v;
    }
    // The size is in bytes, not characters, and it is stored without being checked against the
    // type. That lets a test write malformed values.
    void Set(const std::wstring &name, DWORD type, const void *data, size_t size) {
        LSTATUS st = ::RegSetValueExW(key_, name.c_str(), 0, type, static_cast<const BYTE *>(data),
                                      static_cast<DWORD>(size));
        if (st != ERROR_SUCCESS)
            throw std::runtime_error("cannot write a raw value: " + winapi::ErrorText(st));
    }
    // With terminated set to false the closing NUL is left out: "no NUL" then takes 6 * 2 = 12
    // bytes and not 14.
    void SetText(const std::wstring &name, DWORD type, const std::wstring &text, bool terminated = true) {
        Set(name, type, text.c_str(), (text.size() + (terminated ? 1 : 0)) * sizeof(wchar_t));
    }

private:
    HKEY key_ = nullptr;
};

// googletest builds a new fixture for each test, so each one starts with an empty folder. The keys
// opened in a test body are closed before store_ is destroyed and deletes the folder.
class RegistryOnDisk : public ::testing::Test {
protected:
    void SetUp() override { folder_ = store_.FreshFolder(); }
    MachineRegistryStore store_;
    std::string folder_;
};

TEST_F(RegistryOnDisk, FolderIsAKeyBelowTheMachinesServicesKey) {
    TAPIRegistry reg(folder_, true);
    reg.WriteString("bs2-api-url", "http://10.0.0.5:80/api/");
    RawKey raw(folder_);
    EXPECT_EQ(raw.Get(L"bs2-api-url").type, static_cast<DWORD>(REG_SZ));
}

TEST_F(RegistryOnDisk, TextsAreTerminatedUtf16AndNumbersAreDwords) {
    {
        TAPIRegistry reg(folder_, true);
        // The literal is split because a hexadecimal escape takes every hex digit that follows:
        // unsplit, \xB1 and the letter a would be read as one escape, \xB1a.
        reg.WriteString("E_userId", "Pe\xC3\xB1"
                                    "a \xE2\x82\xAC");
        reg.WriteString("empty", "");
        reg.WriteInteger("Top", -20);
        reg.WriteBool("enabled", true);
    }
    RawKey raw(folder_);
    auto text = raw.Get(L"E_userId");
    EXPECT_EQ(text.type, static_cast<DWORD>(REG_SZ));
    const std::wstring expected = L"Pe\u00f1a \u20ac";
    // Six characters and the terminator, 7 * 2 = 14 bytes. The size is asserted first because
    // memcmp below reads that many bytes from both sides.
    ASSERT_EQ(text.data.size(), (expected.size() + 1) * sizeof(wchar_t));
    EXPECT_EQ(std::memcmp(text.data.data(), expected.c_str(), text.data.size()), 0);

    auto empty = raw.Get(L"empty");
    EXPECT_EQ(empty.type, static_cast<DWORD>(REG_SZ));
    // An empty text is stored as its terminator alone, two bytes, and not as a value without data.
    EXPECT_EQ(empty.data.size(), sizeof(wchar_t));

    // A negative number is kept as its two's complement bits, so -20 is 0xFFFFFFEC on disk, and
    // true is stored as 1.
    for (auto [name, number] :
         {std::pair{L"Top", static_cast<DWORD>(-20)}, std::pair{L"enabled", DWORD{1}}}) {
        auto v = raw.Get(name);
        EXPECT_EQ(v.type, static_cast<DWORD>(REG_DWORD));
        ASSERT_EQ(v.data.size(), sizeof(DWORD));
        DWORD d = 0;
        std::memcpy(&d, v.data.data(), sizeof d);
        EXPECT_EQ(d, number);
    }
}

// What the service control manager, an administrator or another tool may have put there.
TEST_F(RegistryOnDisk, ValuesWrittenByOtherPrograms) {
    // Constructed before the raw view, which needs the key to exist. Both stay open on the same
    // key, so each sees what the other writes.
    TAPIRegistry reg(folder_, true);
    RawKey raw(folder_);
    raw.SetText(L"ImagePath", REG_EXPAND_SZ, L"\"%SystemRoot%\\BS2 x\\BS2_VORLAN.exe\"");
    raw.SetText(L"unterminated", REG_SZ, L"no NUL", false);
    DWORD all = 0xFFFFFFFF;
    raw.Set(L"all-bits", REG_DWORD, &all, sizeof all);
    const BYTE blob[] = {1, 2, 3};
    raw.Set(L"blob", REG_BINARY, blob, sizeof blob);
    unsigned long long q = 7;
    raw.Set(L"quad", REG_QWORD, &q, sizeof q);
    // The literal holds a, NUL, b, NUL and the NUL the compiler adds: five characters, which make
    // a properly ended list of two texts.
    raw.Set(L"multi", REG_MULTI_SZ, L"a\0b\0", 5 * sizeof(wchar_t));
    // The type is right but only two of the four bytes are there, so a reader that looked at the
    // type alone would accept it.
    raw.Set(L"short-dword", REG_DWORD, blob, 2);

    // Expandable texts are texts, kept unexpanded, as the service reads its own ImagePath.
    EXPECT_EQ(reg.ReadString("imagepath"), "\"%SystemRoot%\\BS2 x\\BS2_VORLAN.exe\"");
    EXPECT_EQ(reg.ReadString("unterminated"), "no NUL");
    // All 32 bits set read as a signed number give -1.
    EXPECT_EQ(reg.ReadInteger("all-bits"), -1);

    // None of these can be read as a text or a number. The methods of an open store report the
    // wrong type, the static GetInteger reports the value as missing, and the static GetBool
    // answers false without an error. ValueExists still finds the value, since it does not depend
    // on the type.
    for (const char *name : {"blob", "quad", "multi", "short-dword"}) {
        SCOPED_TRACE(name);
        const std::string n = name;
        EXPECT_EQ(ErrorOf([&] { reg.ReadString(n); }), "Invalid data type for '" + n + "'");
        EXPECT_EQ(ErrorOf([&] { reg.ReadInteger(n); }), "Invalid data type for '" + n + "'");
        EXPECT_EQ(ErrorOf([&] { TAPIRegistry::GetInteger(folder_, n); }),
                  "\"" + n + "\" integer don't exists.");
        EXPECT_FALSE(TAPIRegistry::GetBool(folder_, n));
        EXPECT_TRUE(reg.ValueExists(n));
    }

    // Only the kinds of value this system uses are listed.
    auto values = reg.ListValues();
    std::vector<std::string> names;
    for (const auto &v : values)
        names.push_back(v.name);
    // Sorted so that the test does not depend on the order of enumeration. Capitals sort before
    // small letters, which puts ImagePath first.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ImagePath", "all-bits", "unterminated"}));

    // Writing over a foreign value gives it this system's type.
    reg.WriteInteger("blob", 3);
    // Read through the raw view, because only that shows that REG_BINARY has been replaced and not
    // just the bytes.
    EXPECT_EQ(raw.Get(L"blob").type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(reg.ReadInteger("blob"), 3);
}

TEST_F(RegistryOnDisk, AFolderTheRegistryRefusesGivesTheOpeningError) {
    // Key names are limited to 255 characters.
    const std::string tooLong(300, 'x');
    // The constructor and the static setter must both fail with the same text, which carries the
    // full folder name.
    EXPECT_EQ(ErrorOf([&] { TAPIRegistry reg(tooLong, true); }),
              "Error opening \\SYSTEM\\CurrentControlSet\\Services\\" + tooLong);
    EXPECT_EQ(ErrorOf([&] { TAPIRegistry::SetString(tooLong, "a", "b"); }),
              "Error opening \\SYSTEM\\CurrentControlSet\\Services\\" + tooLong);
}

} // namespace
