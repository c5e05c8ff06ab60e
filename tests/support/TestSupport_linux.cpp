// The shared test helpers that depend on the platform, on Linux: the settings store is a folder
// tree whose root the environment names.
#include "support/TestSupport.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace testsupport {

ScopedRegistryRoot::ScopedRegistryRoot() {
    // The value is copied because the setenv below may invalidate the pointer; the flag tells a
    // variable set to empty text from one not set.
    if (const char *v = std::getenv("BS2_VORLAN_REGISTRY_ROOT")) {
        previous_ = v;
        hadPrevious_ = true;
    }
    setenv("BS2_VORLAN_REGISTRY_ROOT", dir_.path().string().c_str(), 1);
}

// Runs before dir_ is destroyed, so the variable no longer names the folder when that is removed.
ScopedRegistryRoot::~ScopedRegistryRoot() {
    if (hadPrevious_)
        setenv("BS2_VORLAN_REGISTRY_ROOT", previous_.c_str(), 1);
    else
        unsetenv("BS2_VORLAN_REGISTRY_ROOT");
}

bool PointSettingsStoreAt(const std::filesystem::path &root) {
    setenv("BS2_VORLAN_REGISTRY_ROOT", root.string().c_str(), 1);
    return true;
}

void PointSettingsStoreAtAnUnopenableRoot(const std::filesystem::path &scratch) {
    // A regular file as parent makes opening or creating the root fail with ENOTDIR, even for
    // root.
    WriteFileText(scratch / "file", "x");
    PointSettingsStoreAt(scratch / "file" / "registry");
}

bool UnderWine() {
    return false;
}

bool FileModesApply() {
    return true;
}

bool OpenFilesCanBeRemoved() {
    return true;
}

std::string PrivacyProblem(const std::filesystem::path &p) {
    struct stat st {};
    // lstat judges a symbolic link itself, not its target.
    if (::lstat(p.c_str(), &st) != 0)
        return p.string() + " cannot be read";
    const unsigned wanted = S_ISDIR(st.st_mode) ? 0700 : 0600;
    // The mask keeps the setuid, setgid and sticky bits: a folder with 02700 is reported as "has
    // mode 2700, not 0700".
    const unsigned mode = st.st_mode & 07777;
    if (mode == wanted)
        return {};
    char text[96];
    std::snprintf(text, sizeof text, " has mode %04o, not %04o", mode, wanted);
    return p.string() + text;
}

bool MakeSymlink(const std::filesystem::path &target, const std::filesystem::path &link) {
    // This overload throws on failure, for example when the link already exists.
    std::filesystem::create_symlink(target, link);
    return true;
}

} // namespace testsupport
