// File-backed settings store: each folder is a directory below the root that mirrors the key path
// (<root>/SYSTEM/CurrentControlSet/Services/<carpeta>/), holding its values in "values.reg"
// (format in SettingsFile.h) and the advisory lock "values.lock". Writes replace the file
// atomically under an exclusive lock; reads take a shared lock. No lock is held between
// operations, so an instance may stay open for as long as its owner likes.

#include "Generics/APIRegistry.h"

#include "Generics/APIRegistryBackend.h"
#include "Generics/AppError.h"
#include "Generics/SettingsFile.h"
#include "Generics/StrUtils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

namespace fs = std::filesystem;
using TValueInfo = TAPIRegistry::TValueInfo;

constexpr const char *kRootVariable = "BS2_VORLAN_REGISTRY_ROOT";
constexpr const char *kDefaultRoot = "/etc/bs2_vorlan/registry";
constexpr const char *kValuesFile = "values.reg";
constexpr const char *kLockFile = "values.lock";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

std::string ErrnoText(int err) {
    return std::strerror(err);
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) {
            Close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now and reports whether the close itself succeeded.
    bool Close() {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

// An flock on the folder's lock file, held for one operation. flock belongs to the open file, so
// it also keeps apart two threads of one process that use separate instances.
class FolderLock {
public:
    FolderLock(const fs::path &lockFile, bool exclusive) {
        fd_ = Fd(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode));
        if (!fd_ && !exclusive)
            fd_ = Fd(::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd_) {
            error_ = errno;
            return;
        }
        while (::flock(fd_.get(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) {
                error_ = errno;
                fd_.Close();
                return;
            }
        }
    }
    bool held() const { return static_cast<bool>(fd_); }
    int error() const { return error_; }

private:
    Fd fd_;
    int error_ = 0;
};

// Reads the whole file; false with err set when it cannot. A missing file reads as empty.
bool ReadWholeFile(const fs::path &file, std::string &out, bool &exists, int &err) {
    out.clear();
    exists = false;
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        err = errno;
        return err == ENOENT;
    }
    exists = true;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            return false;
        }
        if (n == 0)
            return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

bool WriteAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool IsDirectory(const fs::path &p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A key name that cannot become a path below the root ("..", "/", empty, NUL).
bool IsSafeComponent(const std::string &c) {
    return !c.empty() && c != "." && c != ".." && c.find('/') == std::string::npos &&
           c.find('\0') == std::string::npos;
}

// The existing sub-directory of dir named like `name` ignoring case (the exact name first);
// empty when there is none, or when several match and none exactly.
std::string FindChildIgnoringCase(const fs::path &dir, const std::string &name) {
    if (IsDirectory(dir / name))
        return name;
    std::string wanted = settingsfile::FoldName(name);
    std::string match;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string entry = it->path().filename().string();
        if (settingsfile::FoldName(entry) != wanted || !IsDirectory(it->path()))
            continue;
        if (!match.empty())
            return {};
        match = entry;
    }
    return match;
}

class FileBackend : public TAPIRegistry::Backend {
public:
    FileBackend(fs::path folder, std::string keyPath)
        : folder_(std::move(folder)), keyPath_(std::move(keyPath)) {}

    std::optional<Found> Find(const std::string &name) override {
        auto values = Load(name, false);
        std::string key = settingsfile::FoldName(name);
        for (auto &v : values)
            if (settingsfile::FoldName(v.name) == key)
                return Found{std::move(v), true};
        return std::nullopt;
    }

    void Store(const TValueInfo &value) override {
        Change(value.name, [&](std::vector<TValueInfo> &values) {
            std::string key = settingsfile::FoldName(value.name);
            for (auto &v : values) {
                if (settingsfile::FoldName(v.name) != key)
                    continue;
                if (v.type == value.type && v.text == value.text && v.integer == value.integer)
                    return false;
                std::string keptName = v.name;
                v = value;
                v.name = keptName;
                if (v.type == TAPIRegistry::TValueType::Integer)
                    v.text.clear();
                return true;
            }
            values.push_back(value);
            return true;
        });
    }

    bool Remove(const std::string &name) override {
        bool removed = false;
        Change(name, [&](std::vector<TValueInfo> &values) {
            std::string key = settingsfile::FoldName(name);
            for (auto it = values.begin(); it != values.end(); ++it) {
                if (settingsfile::FoldName(it->name) == key) {
                    values.erase(it);
                    removed = true;
                    return true;
                }
            }
            return false;
        });
        return removed;
    }

    std::vector<TValueInfo> List() override { return Load({}, false); }

private:
    fs::path ValuesFile() const { return folder_ / kValuesFile; }

    // The folder's values as stored now. `name` only labels an error for the value asked for.
    std::vector<TValueInfo> Load(const std::string &name, bool lockHeld) {
        std::optional<FolderLock> lock;
        if (!lockHeld)
            lock.emplace(folder_ / kLockFile, false);
        // A reader that cannot create the lock file still reads safely: files are only ever
        // replaced whole by rename, never rewritten in place.
        std::string text;
        bool exists = false;
        int err = 0;
        if (!ReadWholeFile(ValuesFile(), text, exists, err)) {
            std::string what = "'" + ValuesFile().string() + "': " + ErrnoText(err);
            if (name.empty())
                throw AppError("Cannot read the settings file " + what);
            // Under the lock the read is the first step of a write.
            throw AppError((lockHeld ? "Failed to set data for '" : "Failed to get data for '") + name +
                           "' (" + what + ")");
        }
        if (!exists)
            return {};
        return settingsfile::Parse(text, ValuesFile().string());
    }

    // Read-change-write under the exclusive lock. `change` returns false when nothing changed.
    template <typename F> void Change(const std::string &name, F change) {
        auto fail = [&](const std::string &what, int err) {
            throw AppError("Failed to set data for '" + name + "' (" + what + ": " + ErrnoText(err) + ")");
        };
        FolderLock lock(folder_ / kLockFile, true);
        if (!lock.held())
            fail("cannot lock '" + (folder_ / kLockFile).string() + "'", lock.error());

        RemoveStaleCopies();
        // A damaged file stops the write here, so it is never replaced by a partial copy.
        std::vector<TValueInfo> values = Load(name, true);
        if (!change(values))
            return;
        std::string text = settingsfile::Render(values, keyPath_);

        std::string tmpl = (folder_ / (std::string(kValuesFile) + ".XXXXXX")).string();
        Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
        if (!fd) {
            int err = errno;
            fail("cannot create a file in '" + folder_.string() + "'", err);
        }
        struct TempRemover {
            const std::string &path;
            bool keep = false;
            ~TempRemover() {
                if (!keep)
                    ::unlink(path.c_str());
            }
        } remover{tmpl};
        if (::fchmod(fd.get(), kFileMode) != 0 || !WriteAll(fd.get(), text) || ::fsync(fd.get()) != 0 ||
            !fd.Close()) {
            int err = errno;
            fail("cannot write '" + tmpl + "'", err);
        }
        if (::rename(tmpl.c_str(), ValuesFile().c_str()) != 0) {
            int err = errno;
            fail("cannot replace '" + ValuesFile().string() + "'", err);
        }
        remover.keep = true;
        // Make the rename itself durable.
        Fd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir)
            ::fsync(dir.get());
    }

    // New copies of the file that a writer killed before its rename left behind. Copies are only
    // made under the exclusive lock, so while this process holds it every copy is stale.
    void RemoveStaleCopies() {
        const std::string prefix = std::string(kValuesFile) + ".";
        std::error_code ec;
        for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string entry = it->path().filename().string();
            if (entry.size() > prefix.size() && entry.compare(0, prefix.size(), prefix) == 0)
                ::unlink(it->path().c_str());
        }
    }

    fs::path folder_;
    std::string keyPath_;
};

} // namespace

// The store's root is root's alone (mode 0700 below /etc/bs2_vorlan, also 0700): another user
// cannot even tell whether it exists.
std::string RegistryAccessProblem() {
    const char *env = std::getenv(kRootVariable);
    const fs::path root = env && *env ? fs::path(env) : fs::path(kDefaultRoot);
    std::string denied = "needs root: the settings are kept in " + root.string() +
                         ", which only root may read and write (run it with sudo)";
    if (::faccessat(AT_FDCWD, root.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) == 0)
        return {};
    if (errno == EACCES)
        return denied;
    if (errno != ENOENT)
        return {};
    // Not made yet: this user may make it only where it may write.
    for (fs::path up = root.parent_path(); !up.empty(); up = up.parent_path()) {
        if (::faccessat(AT_FDCWD, up.c_str(), F_OK, AT_EACCESS) == 0)
            return ::faccessat(AT_FDCWD, up.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? std::string() : denied;
        if (errno == EACCES)
            return denied;
        if (up == up.root_path())
            break;
    }
    return {};
}

std::unique_ptr<TAPIRegistry::Backend> OpenRegistryBackend(const std::string &carpeta, bool canCreate) {
    const std::string keyPath = TAPIRegistry::KeyPath(carpeta);
    const AppError openError("Error opening " + keyPath);

    const char *env = std::getenv(kRootVariable);
    fs::path root = env && *env ? fs::path(env) : fs::path(kDefaultRoot);

    std::vector<std::string> components = {"SYSTEM", "CurrentControlSet", "Services"};
    for (const auto &c : strutil::Split(carpeta, '\\')) {
        if (!IsSafeComponent(c))
            throw openError;
        components.push_back(c);
    }

    std::error_code ec;
    if (!IsDirectory(root)) {
        if (!canCreate)
            throw openError;
        // Parents of the root are made like every folder of the store: for the owner only.
        fs::path made;
        for (const auto &part : root) {
            made /= part;
            if (!IsDirectory(made) && ::mkdir(made.c_str(), kFolderMode) != 0 && errno != EEXIST)
                throw openError;
        }
        if (!IsDirectory(root))
            throw openError;
    }

    fs::path folder = root;
    for (const auto &c : components) {
        std::string existing = FindChildIgnoringCase(folder, c);
        if (existing.empty()) {
            if (!canCreate)
                throw openError;
            if (::mkdir((folder / c).c_str(), kFolderMode) != 0 && errno != EEXIST)
                throw openError;
            existing = FindChildIgnoringCase(folder, c);
            if (existing.empty())
                throw openError;
        }
        folder /= existing;
    }

    // As on the registry, opening for writing needs the right to write there.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        throw openError;
    return std::make_unique<FileBackend>(folder, keyPath);
}
