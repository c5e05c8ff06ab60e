#include "Generics/PrivateFile.h"

#include "Generics/AppError.h"

#include <cerrno>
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
    int fd = -1;
    ~TFd() {
        if (fd >= 0)
            ::close(fd);
    }
};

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

void EnsureFolder(const std::string &folder) {
    if (folder.empty())
        return;
    // Each missing level is made 0700; levels that exist keep their modes.
    for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
        const std::string part = at == std::string::npos ? folder : folder.substr(0, at);
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            throw AppError("Cannot create folder \"" + folder + "\". " + Reason(errno));
        if (at == std::string::npos)
            break;
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw AppError("Cannot create folder \"" + folder + "\". " + Reason(ENOTDIR));
}

struct TAppendFile::TImpl {
    TFd fd;
};

TAppendFile::TAppendFile(const std::string &path) : impl_(std::make_unique<TImpl>()), path_(path) {
    impl_->fd.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (impl_->fd.fd < 0)
        throw AppError("Cannot open file \"" + path + "\". " + Reason(errno));
}

TAppendFile::~TAppendFile() = default;

void TAppendFile::Append(const std::string &data) {
    if (!WriteAll(impl_->fd.fd, data.data(), data.size()))
        throw AppError("Cannot write file \"" + path_ + "\". " + Reason(errno));
}

bool TAppendFile::Unlinked() const {
    struct stat st {};
    return ::fstat(impl_->fd.fd, &st) == 0 && st.st_nlink == 0;
}

void WriteAtomically(const std::string &path, const std::string &content) {
    std::string temp = path + ".XXXXXX";
    TFd fd;
    fd.fd = ::mkostemp(temp.data(), O_CLOEXEC); // created 0600
    if (fd.fd < 0)
        throw AppError("Cannot write file \"" + path + "\". " + Reason(errno));
    auto fail = [&](int err) {
        ::unlink(temp.c_str());
        throw AppError("Cannot write file \"" + path + "\". " + Reason(err));
    };
    if (!WriteAll(fd.fd, content.data(), content.size()) || ::fsync(fd.fd) != 0)
        fail(errno);
    if (::close(fd.fd) != 0) {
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
    found = true;
    return text;
}

} // namespace privatefile
