#pragma once

// Values the settings program writes at its first start when the stored value is empty; the
// service's headless "config defaults" writes the same ones.
namespace appdefaults {

inline constexpr const char *UserGroup = "Externos";
// Deployment value: the address of the VORLAN API gateway.
inline constexpr const char *ApiUrl = "https://gateway.vorlan.example/api/vorlancae";
inline constexpr const char *ApiSubUrlEmployees = "/access-control/employees";
inline constexpr const char *ApiSubUrlRecalculateDni = "/access-control/employees-accomplishment-states";
inline constexpr const char *ApiVersion = "1.0";

inline constexpr const char *RefreshJobName = "refresh-users";
inline constexpr const char *RefreshJobDescription = "Refresh users";
inline constexpr int RefreshDefaultStartMinute = 0;
inline constexpr int RefreshDefaultRepetitions = 240;

} // namespace appdefaults
