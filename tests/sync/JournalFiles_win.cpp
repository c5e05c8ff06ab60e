// A file this process cannot write, on Windows: the read-only attribute, which stops
// administrators too, and a handle held open that shares reading only. (Wine keeps the attribute
// as the file's Unix mode, which does not stop the superuser the tests may run as; its share modes
// stop everyone.)
#include "JournalFiles.h"

#include "Generics/WinApi.h"

namespace synctest {

namespace fs = std::filesystem;

ReadOnlyFile::ReadOnlyFile(fs::path file) : file_(std::move(file)) {
    const std::wstring w = file_.wstring();
    const DWORD attributes = ::GetFileAttributesW(w.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    immutable_ = ::SetFileAttributesW(w.c_str(), attributes | FILE_ATTRIBUTE_READONLY) != 0;
    HANDLE holder = ::CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    holder_ = holder == INVALID_HANDLE_VALUE ? nullptr : holder;
    HANDLE h = ::CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE)
        ::CloseHandle(h);
    ready_ = h == INVALID_HANDLE_VALUE;
}

ReadOnlyFile::~ReadOnlyFile() {
    if (holder_)
        ::CloseHandle(holder_);
    if (!immutable_)
        return;
    const std::wstring w = file_.wstring();
    const DWORD attributes = ::GetFileAttributesW(w.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
        ::SetFileAttributesW(w.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
}

} // namespace synctest
