#include "JournalFiles.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace synctest {

namespace fs = std::filesystem;

void CreateEmptyJournal(const fs::path &file) {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    if (!f)
        throw std::runtime_error("cannot create " + file.string());
}

std::vector<TJournalRow> ReadJournal(const fs::path &file) {
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT dades, llegit FROM last_query ORDER BY dades, llegit");
    std::vector<TJournalRow> rows;
    while (q.executeStep())
        rows.push_back({q.getColumn(0).getString(), q.getColumn(1).getInt()});
    return rows;
}

namespace {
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
    ready_ = ::access(file_.c_str(), W_OK) != 0 || immutable_;
}

ReadOnlyFile::~ReadOnlyFile() {
    if (immutable_)
        SetImmutable(file_, false);
    std::error_code ec;
    fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, ec);
}

} // namespace synctest
