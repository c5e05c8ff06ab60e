// A file this process cannot write, on Linux: mode 0444, and the immutable flag for root.
#include "JournalFiles.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace synctest {

namespace fs = std::filesystem;

namespace {
// Reads the current flags first so that only the immutable bit changes. A read-only descriptor is
// enough for both ioctls and can still be opened once the mode is 0444. False also covers file
// systems without these flags.
bool SetImmutable(const fs::path &file, bool on) {
    int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}
} // namespace

ReadOnlyFile::ReadOnlyFile(fs::path file) : file_(std::move(file)) {
    fs::permissions(file_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    if (::geteuid() == 0)
        immutable_ = SetImmutable(file_, true);
    // For root, access can succeed despite mode 0444, so the flag counts as well.
    ready_ = ::access(file_.c_str(), W_OK) != 0 || immutable_;
}

ReadOnlyFile::~ReadOnlyFile() {
    // The flag has to go first, since an immutable file refuses the mode change below.
    if (immutable_)
        SetImmutable(file_, false);
    std::error_code ec;
    fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, ec);
}

} // namespace synctest
