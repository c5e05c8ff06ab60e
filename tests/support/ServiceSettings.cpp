/*
 * Puts a test's values into the settings store under the keys a service looks up, one function for
 * each group of settings. Each function opens its own TAPIRegistry on AppConfFolder and writes
 * only its own keys, so the groups can be written in any order. Passwords and the subscription key
 * go through Scrambled first; the other values are stored as given.
 */
#include "support/ServiceSettings.h"

#include "Generics/APIRegistry.h"
#include "Generics/Crypt.h"
#include "Generics/Parameters.h"

namespace testsupport {

namespace {

std::string Scrambled(const std::string &secret) {
    return ScrambleForStore(secret);
}

} // namespace

void WriteBs2Settings(const Bs2Settings &s) {
    TAPIRegistry reg(AppConfFolder, true);
    reg.WriteString("bs2-api-url", s.url);
    reg.WriteString("bs2-userid", s.userId);
    reg.WriteString("bs2-password", Scrambled(s.password));
}

void WriteVorlanSettings(const VorlanSettings &s) {
    TAPIRegistry reg(AppConfFolder, true);
    reg.WriteString("E_api_url", s.apiUrl);
    reg.WriteString("E_api_suburl_employees", s.employeesPath);
    reg.WriteString("E_api_suburl_recalculate_dni", s.statesPath);
    reg.WriteString("E_api_version", s.apiVersion);
    reg.WriteString("E_Ocp_Apim_Subscription_Key", Scrambled(s.subscriptionKey));
    reg.WriteString("E_TenantId", s.tenantId);
    reg.WriteString("E_userId", s.userId);
    reg.WriteString("E_userPassword", Scrambled(s.userPassword));
    reg.WriteString("E_uniqueID", s.uniqueID);
}

// Neither number is range-checked here, so a test can also store a schedule the service would have
// to reject.
void WriteScheduleSettings(int32_t startMinute, int32_t repetitions, const std::string &description) {
    TAPIRegistry reg(AppConfFolder, true);
    reg.WriteInteger("refresh-users-timer-periodically-start-time", startMinute);
    reg.WriteInteger("refresh-users-timer-periodically-repetitions", repetitions);
    reg.WriteString("refresh-users-timer-periodically-descripcio", description);
}

} // namespace testsupport
