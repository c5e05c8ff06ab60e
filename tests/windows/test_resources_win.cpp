// The Windows resources of the programs: the version resource of BS2_VORLAN.exe and the message
// table that makes it the event-log source's message file, and for the settings program the GUI
// subsystem, the manifest asking for administrator rights and its version resource.

#include "Generics/WinApi.h"

#include "support/TestSupport.h"
#include <gtest/gtest.h>

#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path ServiceExe() {
    return testsupport::BinaryDir() / "service" / "BS2_VORLAN.exe";
}
// The settings program, or a program built as it is (BS2V_GUI_PROGRAM, from the build).
fs::path GuiExe() {
    return fs::absolute(BS2V_GUI_PROGRAM);
}

// Returns the whole version block, or an empty vector if the file has none or cannot be read.
// VerQueryValueW hands out pointers into this block, so it must outlive them.
std::vector<char> VersionInfo(const fs::path &exe) {
    DWORD ignored = 0;
    DWORD size = ::GetFileVersionInfoSizeW(exe.wstring().c_str(), &ignored);
    std::vector<char> data(size);
    if (size == 0 || !::GetFileVersionInfoW(exe.wstring().c_str(), 0, size, data.data()))
        data.clear();
    return data;
}

// Looks only in the 040904B0 string table; a name that is not there gives an empty text.
std::string StringValue(std::vector<char> &info, const std::wstring &name) {
    wchar_t *value = nullptr;
    UINT length = 0;
    const std::wstring path = L"\\StringFileInfo\\040904B0\\" + name;
    if (!::VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void **>(&value), &length) || !value)
        return "";
    // The length counts the closing NUL, so "1.0.0" is reported as 6 and 5 characters are
    // converted. The test for zero keeps the unsigned subtraction from wrapping round.
    return winapi::Narrow(value, length > 0 ? length - 1 : 0);
}

// IMAGE_SUBSYSTEM_WINDOWS_GUI or _CUI, from the file's PE header.
WORD Subsystem(const fs::path &exe) {
    std::ifstream f(exe, std::ios::binary);
    IMAGE_DOS_HEADER dos{};
    f.read(reinterpret_cast<char *>(&dos), sizeof dos);
    // The DOS header at the start of the file holds the offset of the PE headers.
    f.seekg(dos.e_lfanew);
    IMAGE_NT_HEADERS64 nt{};
    f.read(reinterpret_cast<char *>(&nt), sizeof nt);
    // A stream that has failed stays failed, so this one check covers the open, both reads and the
    // seek. The 0 it gives then equals neither expected subsystem.
    return f ? nt.OptionalHeader.Subsystem : 0;
}

std::string Manifest(const fs::path &exe) {
    // Mapped as data only, so none of the program's code runs.
    HMODULE m = ::LoadLibraryExW(exe.wstring().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!m)
        return "";
    std::string text;
    if (HRSRC r = ::FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
        // The resource lies inside the mapped file, so its text has to be copied before
        // FreeLibrary.
        if (HGLOBAL g = ::LoadResource(m, r))
            text.assign(static_cast<const char *>(::LockResource(g)), ::SizeofResource(m, r));
    }
    ::FreeLibrary(m);
    return text;
}

// The text Event Viewer shows for an entry of the given message id with one insertion string,
// taken from the message file as it does.
std::string EventText(const fs::path &messageFile, DWORD id, const std::wstring &insertion) {
    HMODULE module = ::LoadLibraryExW(messageFile.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module)
        return "(cannot load " + messageFile.string() + ")";
    const wchar_t *args[] = {insertion.c_str()};
    wchar_t *text = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                         FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                     module, id, 0, reinterpret_cast<wchar_t *>(&text), 0,
                                     reinterpret_cast<va_list *>(const_cast<wchar_t **>(args)));
    std::string result = n ? winapi::Narrow(text, n) : "(no message " + std::to_string(id) + ")";
    if (text)
        ::LocalFree(text);
    ::FreeLibrary(module);
    return result;
}

TEST(Resources, TheServiceProgramCarriesItsVersionAndIsAConsoleProgram) {
    std::vector<char> info = VersionInfo(ServiceExe());
    ASSERT_FALSE(info.empty()) << ServiceExe();
    EXPECT_EQ(StringValue(info, L"FileDescription"), "VORLAN Access To Biostar 2 service");
    EXPECT_EQ(StringValue(info, L"ProductName"), "VORLAN Access To Biostar 2");
    EXPECT_EQ(StringValue(info, L"OriginalFilename"), "BS2_VORLAN.exe");
    EXPECT_EQ(StringValue(info, L"FileVersion"), "1.0.0");
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    // The path of a single backslash asks for the fixed, numeric part of the block; the pointer
    // leads into info.
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u); // 1.0
    EXPECT_EQ(Subsystem(ServiceExe()), IMAGE_SUBSYSTEM_WINDOWS_CUI);
    EXPECT_EQ(Manifest(ServiceExe()).find("requireAdministrator"), std::string::npos);
}

// Event Viewer shows an entry of the source BS2_VORLAN with the text the service reported, and
// nothing else ("The description for Event ID 1 ... cannot be found" without a message file).
TEST(Resources, TheServiceProgramIsTheMessageFileOfItsEventLogEntries) {
    EXPECT_EQ(EventText(ServiceExe(), 1, L"Cannot write file \"log_20250310.log\". Disk full ñ"),
              "Cannot write file \"log_20250310.log\". Disk full ñ\r\n");
}

TEST(Resources, TheSettingsProgramIsAGuiProgramAskingForAdministratorRights) {
    EXPECT_EQ(Subsystem(GuiExe()), IMAGE_SUBSYSTEM_WINDOWS_GUI);
    EXPECT_NE(Manifest(GuiExe()).find(R"(level="requireAdministrator")"), std::string::npos)
        << Manifest(GuiExe());
    std::vector<char> info = VersionInfo(GuiExe());
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(StringValue(info, L"FileDescription"), "VORLAN Access To Biostar 2 settings");
}

} // namespace
