/*
 * Keeps files and folders private to the process's user on Linux, through modes, ownership checks
 * and refusal of symbolic links. One ownership rule, TrustedOwner, serves the folder checks, which
 * look at a path, and the file functions, which look at the descriptor they have already opened.
 * Failures become AppError with the system's reason, and TFd closes open descriptors while the
 * exception unwinds. The umask set by RestrictNewFiles holds for the whole process, so it also
 * narrows files that other code creates later.
 */
#include "Generics/PrivateFile.h"

#include "Generics/AppError.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace privatefile {

namespace {

std::string Reason(int err) {
    return std::strerror(err);
}

// A descriptor closed on every path.
struct TFd {
    // Negative means nothing to close; 0 is a valid descriptor.
    int fd = -1;
    ~TFd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Loops because write may take fewer bytes than asked. On false, errno still holds the cause for
// the caller's message; part of the data may already be written.
bool WriteAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The owners whose files the service takes in: its own user, and root, who can replace
// anything anyway.
bool TrustedOwner(uid_t uid) {
    // The effective user is compared because new files are owned by it.
    return uid == ::geteuid() || uid == 0;
}

std::string OwnerText(uid_t uid) {
    return "it belongs to another user (uid " + std::to_string(uid) + ")";
}

// The mask drops the file type bits and keeps the sticky bit: 041777 gives "1777".
std::string ModeText(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// "/a/b" gives "/a", "/b" gives "/" and "b" gives ".", so the result can always be opened as a
// folder.
std::string FolderOf(const std::string &path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

void RestrictNewFiles() {
    ::umask(077);
}

void RestrictDataFolder(const std::string &) {}

void EnsureFolder(const std::string &folder) {
    if (folder.empty())
        return;
    // Each missing level is made 0700; levels that exist keep their modes.
    for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
        // For "/a/b" the parts are "/a", then "/a/b"; the search starts at 1 so that the leading
        // slash makes no empty level.
        const std::string part = at == std::string::npos ? folder : folder.substr(0, at);
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            throw AppError("Cannot create folder \"" + folder + "\". " + Reason(errno));
        if (at == std::string::npos)
            break;
    }
    // EEXIST is also what mkdir reports for a plain file, so the final path must still prove to be
    // a folder. A link to a folder passes here.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw AppError("Cannot create folder \"" + folder + "\". " + Reason(ENOTDIR));
}

void EnsurePrivateFolder(const std::string &folder) {
    EnsureFolder(folder);
    struct stat st {};
    // lstat describes the link itself, where stat would describe its target and hide it.
    if (::lstat(folder.c_str(), &st) != 0)
        throw AppError("Cannot create folder \"" + folder + "\". " + Reason(errno));
    const std::string refused = "The folder \"" + folder + "\" is not used: ";
    if (S_ISLNK(st.st_mode))
        throw AppError(refused + "it is a symbolic link");
    if (!TrustedOwner(st.st_uid))
        throw AppError(refused + OwnerText(st.st_uid));
    // At best: a folder that cannot be changed (immutable) is still used as before.
    if ((st.st_mode & 077) != 0)
        (void)::chmod(folder.c_str(), 0700);
}

// Narrowing only takes bits away: 0644 becomes 0600, 0440 becomes 0400.
void NarrowPrivateFile(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    if (!TrustedOwner(st.st_uid))
        throw AppError("The file \"" + path + "\" is not used: " + OwnerText(st.st_uid));
    // At best: a file that cannot be changed (immutable) fails where it is written, if at all.
    if ((st.st_mode & 077) != 0)
        (void)::chmod(path.c_str(), st.st_mode & 0700);
}

void CheckDataFolder(const std::string &folder) {
    struct stat st {};
    const std::string name = folder.empty() ? std::string(".") : folder;
    // Follows a link, so the mode and owner judged are those of the real folder.
    if (::stat(name.c_str(), &st) != 0)
        throw AppError("Cannot check the data folder \"" + folder + "\". " + Reason(errno));
    const std::string refused = "The data folder \"" + folder + "\" is refused: ";
    // Sticky or not: another user could make logs/ or audit/ there before the service does.
    if (st.st_mode & S_IWOTH)
        throw AppError(refused + "other users can write into it (mode " + ModeText(st.st_mode) +
                       "); make it writable by its owner only");
    if (!TrustedOwner(st.st_uid))
        throw AppError(refused + OwnerText(st.st_uid));
}

struct TAppendFile::TImpl {
    TFd fd;
};

TAppendFile::TAppendFile(const std::string &path) : impl_(std::make_unique<TImpl>()), path_(path) {
    impl_->fd.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (impl_->fd.fd < 0)
        throw AppError("Cannot open file \"" + path + "\". " + Reason(errno));
    struct stat st {};
    // Asks the open descriptor, not the path, so the file checked is the one that will be written.
    if (::fstat(impl_->fd.fd, &st) == 0 && !TrustedOwner(st.st_uid))
        throw AppError("Cannot open file \"" + path + "\": " + OwnerText(st.st_uid));
}

TAppendFile::~TAppendFile() = default;

void TAppendFile::Append(const std::string &data) {
    if (!WriteAll(impl_->fd.fd, data.data(), data.size()))
        throw AppError("Cannot write file \"" + path_ + "\". " + Reason(errno));
}

bool TAppendFile::Unlinked() const {
    struct stat st {};
    // A renamed file still has a link and gives false; only losing its last name gives true.
    return ::fstat(impl_->fd.fd, &st) == 0 && st.st_nlink == 0;
}

void WriteAtomically(const std::string &path, const std::string &content, TReaders readers) {
    // Placed beside the target because rename cannot cross file systems; mkostemp overwrites the
    // X's with a unique suffix.
    std::string temp = path + ".XXXXXX";
    TFd fd;
    fd.fd = ::mkostemp(temp.data(), O_CLOEXEC); // created 0600
    if (fd.fd < 0)
        throw AppError("Cannot write file \"" + path + "\". " + Reason(errno));
    // Takes the error by value, since unlink may change errno before the message is built.
    auto fail = [&](int err) {
        ::unlink(temp.c_str());
        throw AppError("Cannot write file \"" + path + "\". " + Reason(err));
    };
    // fchmod ignores the umask, so the mode is exactly 0644 even after RestrictNewFiles.
    if (readers == TReaders::Everyone && ::fchmod(fd.fd, 0644) != 0)
        fail(errno);
    // Synced before the rename, or a crash could leave the new name on incomplete content.
    if (!WriteAll(fd.fd, content.data(), content.size()) || ::fsync(fd.fd) != 0)
        fail(errno);
    if (::close(fd.fd) != 0) {
        // Linux releases the descriptor even when close fails; a second close by TFd could hit a
        // number reused by another thread.
        fd.fd = -1;
        fail(errno);
    }
    fd.fd = -1;
    if (::rename(temp.c_str(), path.c_str()) != 0)
        fail(errno);
    // The rename itself reaches the disk with the folder.
    TFd dir;
    dir.fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0)
        ::fsync(dir.fd);
}

std::string ReadAll(const std::string &path, bool &found) {
    found = false;
    TFd fd;
    fd.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd.fd < 0) {
        if (errno == ENOENT)
            return {};
        throw AppError("Cannot open file \"" + path + "\". " + Reason(errno));
    }
    struct stat st {};
    if (::fstat(fd.fd, &st) == 0 && !TrustedOwner(st.st_uid))
        throw AppError("Cannot read file \"" + path + "\": " + OwnerText(st.st_uid));
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw AppError("Cannot read file \"" + path + "\". " + Reason(errno));
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    // Set only after a complete read, so an existing empty file gives empty text with `found`
    // true.
    found = true;
    return text;
}

} // namespace privatefile
