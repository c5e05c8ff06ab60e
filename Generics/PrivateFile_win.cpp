#include "Generics/PrivateFile.h"

#include "Generics/AppError.h"
#include "Generics/WinApi.h"

#include <aclapi.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace privatefile {

namespace {

// A handle closed on every path.
struct THandle {
    // CreateFileW reports failure with this value, not with null, so it also marks "nothing held".
    HANDLE h = INVALID_HANDLE_VALUE;
    ~THandle() {
        if (h != INVALID_HANDLE_VALUE)
            ::CloseHandle(h);
    }
};

bool WriteAll(HANDLE h, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        // WriteFile takes a 32-bit count, so large data goes in pieces of at most 1 GiB: 2.5 GiB
        // takes three calls or more.
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(h, data.data() + done, chunk, &written, nullptr))
            return false;
        done += written;
    }
    return true;
}

} // namespace

// Each file and folder is created with its own DACL (winapi::TPrivateSecurity) instead.
void RestrictNewFiles() {}

void EnsureFolder(const std::string &folder) {
    if (folder.empty())
        return;
    std::error_code ec;
    const std::filesystem::path p(winapi::Widen(folder));
    // The missing folders, from the outermost in, each created private.
    std::vector<std::filesystem::path> missing;
    for (auto q = p; !q.empty() && !std::filesystem::exists(q, ec); q = q.parent_path()) {
        missing.push_back(q);
        if (q == q.parent_path())
            break;
    }
    winapi::TPrivateSecurity security(winapi::TPrivateSecurity::TKind::Folder);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!::CreateDirectoryW(it->c_str(), security.Attributes())) {
            const DWORD err = ::GetLastError();
            if (err != ERROR_ALREADY_EXISTS)
                throw AppError("Cannot create folder \"" + folder + "\". " + winapi::ErrorText(err));
        }
    }
    if (!std::filesystem::is_directory(p, ec))
        throw AppError("Cannot create folder \"" + folder + "\". " + (ec ? ec.message() : "not a folder"));
}

void RestrictDataFolder(const std::string &folder) {
    winapi::TPrivateSecurity security(winapi::TPrivateSecurity::TKind::Folder);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(security.Descriptor(), &present, &dacl, &defaulted);
    std::wstring path = winapi::Widen(folder);
    while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/'))
        path.pop_back();
    // Protected: nothing inherited from above; what is in the folder inherits these entries.
    const DWORD st = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                             nullptr, nullptr, dacl, nullptr);
    if (st != ERROR_SUCCESS)
        throw AppError("Cannot restrict the folder \"" + folder + "\" to SYSTEM and Administrators. " +
                       winapi::ErrorText(st));
}

// A new folder gets the private DACL (EnsureFolder); one that exists keeps what it has, which the
// data folder's DACL, given at --install, reaches by inheritance.
void EnsurePrivateFolder(const std::string &folder) {
    EnsureFolder(folder);
}

// Windows has no file modes to narrow, and the data folder's DACL is set at --install.
void NarrowPrivateFile(const std::string &) {}

void CheckDataFolder(const std::string &) {}

struct TAppendFile::TImpl {
    THandle file;
};

TAppendFile::TAppendFile(const std::string &path) : impl_(std::make_unique<TImpl>()), path_(path) {
    winapi::TPrivateSecurity security(winapi::TPrivateSecurity::TKind::File);
    impl_->file.h =
        ::CreateFileW(winapi::Widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      security.Attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (impl_->file.h == INVALID_HANDLE_VALUE)
        throw AppError("Cannot open file \"" + path + "\". " + winapi::ErrorText(::GetLastError()));
}

// Defined here, where TImpl is complete, as unique_ptr needs to delete it.
TAppendFile::~TAppendFile() = default;

void TAppendFile::Append(const std::string &data) {
    if (!WriteAll(impl_->file.h, data))
        throw AppError("Cannot write file \"" + path_ + "\". " + winapi::ErrorText(::GetLastError()));
}

bool TAppendFile::Unlinked() const {
    return false; // a file open here cannot be removed
}

void WriteAtomically(const std::string &path, const std::string &content, TReaders readers) {
    const std::wstring target = winapi::Widen(path);
    const std::wstring temp = target + L".tmp";
    {
        // The renamed file keeps the temporary file's DACL: the private one, or for a file that
        // everyone may read (the metrics file) the permissions of the folder it is in.
        winapi::TPrivateSecurity security(winapi::TPrivateSecurity::TKind::File);
        THandle f;
        f.h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0,
                            readers == TReaders::Owner ? security.Attributes() : nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f.h == INVALID_HANDLE_VALUE)
            throw AppError("Cannot write file \"" + path + "\". " + winapi::ErrorText(::GetLastError()));
        if (!WriteAll(f.h, content) || !::FlushFileBuffers(f.h)) {
            const DWORD err = ::GetLastError();
            ::CloseHandle(f.h);
            f.h = INVALID_HANDLE_VALUE;
            ::DeleteFileW(temp.c_str());
            throw AppError("Cannot write file \"" + path + "\". " + winapi::ErrorText(err));
        }
    }
    if (!::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD err = ::GetLastError();
        ::DeleteFileW(temp.c_str());
        throw AppError("Cannot write file \"" + path + "\". " + winapi::ErrorText(err));
    }
}

std::string ReadAll(const std::string &path, bool &found) {
    found = false;
    THandle f;
    // Full sharing keeps this read from blocking others that open the file to write or delete it.
    f.h = ::CreateFileW(winapi::Widen(path).c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f.h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        // A missing folder counts as a missing file.
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
            return {};
        throw AppError("Cannot open file \"" + path + "\". " + winapi::ErrorText(err));
    }
    std::string text;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(f.h, buf, sizeof buf, &n, nullptr))
            throw AppError("Cannot read file \"" + path + "\". " + winapi::ErrorText(::GetLastError()));
        // A successful read of zero bytes is the end of the file.
        if (n == 0)
            break;
        text.append(buf, n);
    }
    found = true;
    return text;
}

} // namespace privatefile
