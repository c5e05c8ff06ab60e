/*
 * Looks up an environment variable, but returns before reading the environment in a build without
 * test hooks.
 */
#include "Generics/TestHooks.h"

#include "Generics/BuildConfig.h"

#include <cstdlib>

namespace testhooks {

std::optional<std::string> Get(const char *name) {
    if (!buildconfig::TestHooks)
        return std::nullopt;
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0')
        return std::nullopt;
    return std::string(v);
}

} // namespace testhooks
