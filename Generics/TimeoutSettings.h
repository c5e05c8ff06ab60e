#pragma once

#include "Generics/SettingsCatalogue.h"

#include <chrono>
#include <optional>
#include <string>

class TAPIRegistry;

// Readers of the optional time-out settings values, in whole seconds. An absent value reads as
// nullopt: the client keeps its own limit, which is the default unless a test shortened it. A
// value below 1 or stored as text fails with an AppError naming the value.
namespace timeoutsettings {

inline constexpr const char *kBs2ApiTimeout = catalogue::bs2_api_timeout;
inline constexpr std::chrono::seconds kBs2ApiTimeoutDefault{60};
inline constexpr const char *kVorlanApiTotalTimeout = catalogue::vorlan_api_total_timeout;
inline constexpr std::chrono::seconds kVorlanApiTotalTimeoutDefault{1800};

// Connect and no-progress limit of the BioStar 2 client.
std::optional<std::chrono::seconds> Bs2ApiTimeout(TAPIRegistry &reg);
// Limit on the whole VORLAN request.
std::optional<std::chrono::seconds> VorlanApiTotalTimeout(TAPIRegistry &reg);

} // namespace timeoutsettings
