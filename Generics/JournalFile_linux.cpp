#include "Generics/JournalFile.h"

#include "Generics/AppError.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace journalfile {

bool EnsureEmptyJournal(const std::string &path) {
    // O_EXCL with O_NOFOLLOW: an existing file or a planted link is left alone, never followed.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // The mode asked for is narrowed by the umask only; make sure it is exactly 0600.
        const bool ok = ::fchmod(fd, 0600) == 0;
        const int err = errno;
        ::close(fd);
        if (!ok)
            throw AppError("Cannot create the journal " + path + ": " + std::strerror(err));
        return true;
    }
    if (errno == EEXIST)
        return false;
    throw AppError("Cannot create the journal " + path + ": " + std::strerror(errno));
}

} // namespace journalfile
