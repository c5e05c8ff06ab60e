#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace testsupport {

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    // The folder as text ending with a path separator (the form pathServei takes).
    std::string withSeparator() const;

private:
    std::filesystem::path path_;
};

// Points the file-backed settings store at a private root for the life of the object and
// restores the previous value afterwards.
class ScopedRegistryRoot {
public:
    ScopedRegistryRoot();
    ~ScopedRegistryRoot();
    const std::filesystem::path &root() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string previous_;
    bool hadPrevious_ = false;
};

// Points the settings store at `root` for the rest of the test (ScopedRegistryRoot restores it).
// False where the store is not a folder tree (the registry on Windows).
bool PointSettingsStoreAt(const std::filesystem::path &root);

// Points the settings store, for the rest of the test (ScopedRegistryRoot restores it), at a root
// that cannot be opened nor created, whoever runs the test: on Linux a folder below the regular
// file `scratch`/file, on Windows a key below a volatile one (which takes no lasting subkey).
void PointSettingsStoreAtAnUnopenableRoot(const std::filesystem::path &scratch);

// True when the test runs under Wine rather than on Windows or Linux.
bool UnderWine();

// Whether files carry POSIX permission bits that the programs set (0600 and the like): on Windows
// a file inherits its folder's permissions instead.
bool FileModesApply();

// Whether a file another part of the process holds open can be removed (Linux), or the open file
// keeps it and its folder in place (Windows, where the programs open without FILE_SHARE_DELETE).
bool OpenFilesCanBeRemoved();

// What keeps a data file or folder from being private, or empty when it is: on Linux a file must
// have mode 0600 and a folder 0700; on Windows either must carry an explicit (protected) DACL that
// grants access to SYSTEM and Administrators alone.
std::string PrivacyProblem(const std::filesystem::path &p);

// Makes a symbolic link at `link` to `target`; false where the system cannot (Wine).
bool MakeSymlink(const std::filesystem::path &target, const std::filesystem::path &link);

// Waits for a condition with a bound; true when it held before the time ran out.
bool WaitUntil(const std::function<bool()> &condition,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// JSON text of arrays nested `depth` deep around `inner` ("[[[...]]]"); with `objects`, members
// named "a" instead.
std::string NestedJson(size_t depth, const std::string &inner = "1", bool objects = false);

std::string ReadFileText(const std::filesystem::path &p);
void WriteFileText(const std::filesystem::path &p, const std::string &text);

// Build tree and source tree, for finding programs and fixtures.
std::filesystem::path BinaryDir();
std::filesystem::path SourceDir();
// The test child program (tests/support/child).
std::filesystem::path TestChildProgram();

} // namespace testsupport
