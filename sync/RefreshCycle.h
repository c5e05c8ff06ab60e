#pragma once

// One whole refresh cycle: fetch the centre's employee list from VORLAN, take its employee array
// and run the synchroniser on it. The service, --run-once, sync --only and the settings
// program's "Update Employees" all run this one function.
#include "sync/RunOutcome.h"
#include "sync/VorlanToBS2.h"

#include <cstddef>
#include <optional>
#include <string>

class TDM_BS2API;
class TdmGetVorlanRequest;
class TdmLastVorlanQuery;

namespace syncrun {

struct TCycleRequest {
    // The centre sent to VORLAN; unset reads E_num_center from the settings.
    std::optional<std::string> center;
    // Folder of the journal, ending in a path separator.
    std::string journalFolder;
    // The line logged when the list cannot be fetched, followed directly by the failure's message.
    std::string fetchErrorPrefix = "VORLAN -> getEmployees ERROR:";
    // The line logged when a stop request came before the run began (nothing sent to BioStar 2);
    // empty: the fetch error line with the reason.
    std::string stoppedBeforeRunLine;
    TRunOptions run;
    // A list fetched already (sync --only); unset: the cycle fetches it.
    std::optional<TListInput> list;
};

// The employee array of a VORLAN reply as a cycle takes it: null when the reply or the member is
// missing; fails when the member is not an array.
const json::Value *EmployeesOf(const json::Value *reply);

// "VORLAN answered HTTP <status>: <the first kVorlanAnswerChars characters of the body>", as one
// log line: why a reply holds no employee list.
inline constexpr size_t kVorlanAnswerChars = 200;
std::string VorlanAnswerText(long status, const std::string &body);

// Fetches the list of the request's centre (E_num_center when unset) and returns its employee
// array, owned by `vorlan` until its next request. Fails with the client's or the store's error.
const json::Value *FetchEmployees(TdmGetVorlanRequest &vorlan, const std::optional<std::string> &center);

// The list a cycle would take now (E_num_center), for the plan: fails also when the reply holds
// no employee list.
const json::Value *FetchListOrFail(TdmGetVorlanRequest &vorlan);

// Fetches the list of the request's centre (E_num_center when unset) and reads it into records as
// it arrives. A reply without the list gives what VORLAN answered as the input's failure, and so
// does a list a run cannot take (too large, mostly unusable). Fails with the client's or the
// store's error, and when the member is not an array. With `keepCuts`, each element's cut dates
// are kept (explain).
TListInput FetchList(TdmGetVorlanRequest &vorlan, const std::optional<std::string> &center,
                     bool keepCuts = false);
// "VORLAN sent no employee list (...)": why a command that needs the list cannot go on.
std::string NoListText(const TdmGetVorlanRequest &vorlan);
// As FetchList, for plan and explain: fails when there is no list to take.
TEmployeeList FetchListOrFail(TdmGetVorlanRequest &vorlan, bool keepCuts);

// One cycle. A failure before or around the run is logged as the request's fetch error line and
// comes back as a failed outcome; it never raises.
TRunOutcome RunRefreshCycle(TdmGetVorlanRequest &vorlan, TDM_BS2API &bs2api, TdmLastVorlanQuery &journal,
                            TCycleRequest request, const TLog &log);

} // namespace syncrun
