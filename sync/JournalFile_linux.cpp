#include "sync/JournalFile.h"

#include "Generics/AppError.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace journalfile {

bool CreateEmptyIfMissing(const std::string &file) {
    // O_EXCL with O_CREAT fails on any existing name, a link included, so nothing is created
    // through one.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    if (errno == EEXIST)
        return false;
    throw AppError("Cannot create the journal " + file + ": " + std::strerror(errno));
}

} // namespace journalfile
