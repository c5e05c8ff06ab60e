/*
 * Reads the two optional time-outs through one shared helper, which separates an absent value from
 * a wrong one.
 */
#include "Generics/TimeoutSettings.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"

namespace timeoutsettings {

namespace {

std::optional<std::chrono::seconds> Seconds(TAPIRegistry &reg, const char *name) {
    if (!reg.ValueExists(name))
        return std::nullopt;
    const int32_t v = reg.ReadInteger(name);
    // Zero and negative numbers throw instead of reaching a client as a limit; 1 is the smallest
    // value accepted.
    if (v < 1)
        throw AppError(std::string("The settings value \"") + name + "\" must be 1 or more (it is " +
                       std::to_string(v) + ")");
    return std::chrono::seconds(v);
}

} // namespace

std::optional<std::chrono::seconds> Bs2ApiTimeout(TAPIRegistry &reg) {
    return Seconds(reg, kBs2ApiTimeout);
}

std::optional<std::chrono::seconds> VorlanApiTotalTimeout(TAPIRegistry &reg) {
    return Seconds(reg, kVorlanApiTotalTimeout);
}

} // namespace timeoutsettings
