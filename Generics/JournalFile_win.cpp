/*
 * Asks CreateFileW for a new file with the attributes from TPrivateSecurity, and lets that one
 * call decide whether the path was taken, so nothing can slip in between a check and the creation.
 */
#include "Generics/JournalFile.h"

#include "Generics/AppError.h"
#include "Generics/WinApi.h"

namespace journalfile {

bool EnsureEmptyJournal(const std::string &path) {
    // CREATE_NEW never opens what is already there; FILE_FLAG_OPEN_REPARSE_POINT keeps a link
    // from being followed.
    winapi::TPrivateSecurity security(winapi::TPrivateSecurity::TKind::File);
    HANDLE f = ::CreateFileW(winapi::Widen(path).c_str(), GENERIC_WRITE, 0, security.Attributes(), CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
        ::CloseHandle(f);
        return true;
    }
    // Taken at once, before another API call can replace it.
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
        return false;
    throw AppError("Cannot create the journal " + path + ": " + winapi::ErrorText(code));
}

} // namespace journalfile
