#include "sync/JournalFile.h"

#include "Generics/AppError.h"
#include "Generics/WinApi.h"

namespace journalfile {

bool CreateEmptyIfMissing(const std::string &file) {
    // CREATE_NEW fails on any existing name; FILE_FLAG_OPEN_REPARSE_POINT keeps a link from
    // being followed.
    HANDLE h = ::CreateFileW(winapi::Widen(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        ::CloseHandle(h);
        return true;
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS)
        return false;
    throw AppError("Cannot create the journal " + file + ": " + winapi::ErrorText(err));
}

} // namespace journalfile
