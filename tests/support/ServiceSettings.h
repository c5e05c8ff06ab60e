#pragma once

// The settings a service reads, written into the settings folder AppConfFolder as the settings
// program writes them (secrets scrambled). InitAppIdentity must have run.
#include <cstdint>
#include <string>

namespace testsupport {

struct Bs2Settings {
    std::string url; // "bs2-api-url", ends with "/api/"
    std::string userId = "admin";
    std::string password = "admin";
};

struct VorlanSettings {
    std::string apiUrl;
    std::string employeesPath = "/access-control/employees";
    std::string statesPath = "/access-control/employees-accomplishment-states";
    std::string apiVersion;
    std::string subscriptionKey;
    std::string tenantId;
    std::string userId;
    std::string userPassword;
    std::string uniqueID;

    // From a credentials record with these member names (the VORLAN simulator's).
    template <class Credentials> static VorlanSettings Of(std::string apiUrl, const Credentials &c) {
        VorlanSettings s;
        s.apiUrl = std::move(apiUrl);
        s.apiVersion = c.apiVersion;
        s.subscriptionKey = c.subscriptionKey;
        s.tenantId = c.tenantId;
        s.userId = c.userId;
        s.userPassword = c.userPassword;
        s.uniqueID = c.uniqueID;
        return s;
    }
};

void WriteBs2Settings(const Bs2Settings &s);
void WriteVorlanSettings(const VorlanSettings &s);
// The refresh job's schedule.
void WriteScheduleSettings(int32_t startMinute = 0, int32_t repetitions = 240,
                           const std::string &description = "Refresh users");

} // namespace testsupport
