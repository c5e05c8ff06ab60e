#pragma once

#include "Generics/SettingsCatalogue.h"

// The job constants under their former names; the values live in the settings catalogue.
namespace appdefaults {

inline constexpr const char *RefreshJobName = catalogue::RefreshJobName;
inline constexpr const char *RefreshJobDescription = catalogue::RefreshJobDescription;
inline constexpr int RefreshDefaultStartMinute = catalogue::RefreshDefaultStartMinute;
inline constexpr int RefreshDefaultRepetitions = catalogue::RefreshDefaultRepetitions;

} // namespace appdefaults
