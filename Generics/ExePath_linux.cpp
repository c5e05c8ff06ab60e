/*
 * Resolves the /proc/self/exe symlink, turning a failed read into an empty string.
 */
#include "Generics/ExePath.h"

#include <filesystem>
#include <system_error>

std::string ExePath() {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    return p.string();
}
