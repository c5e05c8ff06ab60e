// The shared test helpers that depend on the platform, on Linux: the settings store is a folder
// tree whose root the environment names.
#include "support/TestSupport.h"

#include <cstdlib>

namespace testsupport {

ScopedRegistryRoot::ScopedRegistryRoot() {
    if (const char *v = std::getenv("BS2_VORLAN_REGISTRY_ROOT")) {
        previous_ = v;
        hadPrevious_ = true;
    }
    setenv("BS2_VORLAN_REGISTRY_ROOT", dir_.path().string().c_str(), 1);
}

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

bool UnderWine() {
    return false;
}

bool FileModesApply() {
    return true;
}

bool MakeSymlink(const std::filesystem::path &target, const std::filesystem::path &link) {
    std::filesystem::create_symlink(target, link);
    return true;
}

} // namespace testsupport
