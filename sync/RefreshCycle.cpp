/*
 * Fetches a centre's employee list from VORLAN and hands it to the synchroniser, turning failures
 * into a failed outcome for the caller. The list can be taken in two ways: as a pointer into the
 * client's parsed reply, or streamed through a TListReader into records, which is what a cycle
 * uses. Both ways read the same member, and both tell a reply without a list apart from one whose
 * member has the wrong type, which raises.
 */
#include "sync/RefreshCycle.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/Parameters.h"
#include "Generics/SettingsCatalogue.h"
#include "Generics/StrUtils.h"
#include "sync/EmployeeList.h"
#include "sync/EmployeeRecord.h"
#include "vorlan_api/GetVorlanRequest.h"

#include <chrono>
#include <exception>

// A UTF-8 character takes up to four bytes, so quoting 200 characters can need 800 bytes of the
// body.
static_assert(syncrun::kVorlanAnswerChars * 4 <= TdmGetVorlanRequest::kKeptParsedBody,
              "the answer quoted from a reply must lie in the part of it that is kept");

namespace syncrun {

const json::Value *EmployeesOf(const json::Value *reply) {
    const json::Value *employees =
        reply ? json::FindPath(*reply, "EmployeesStatusResponse.Employees") : nullptr;
    if (employees && !employees->IsArray())
        throw AppError("EmployeesStatusResponse.Employees is not an array");
    return employees;
}

const json::Value *FetchEmployees(TdmGetVorlanRequest &vorlan, const std::optional<std::string> &center) {
    // Only an unset centre falls back to the settings; one given as an empty string is sent as it
    // is.
    const std::string c = center ? *center : TAPIRegistry::GetString(AppConfFolder, catalogue::E_num_center);
    return EmployeesOf(vorlan.getEmployees(c));
}

std::string VorlanAnswerText(long status, const std::string &body) {
    return "VORLAN answered HTTP " + std::to_string(status) + ": " +
           emp::LogText(strutil::Utf8Left(body, kVorlanAnswerChars));
}

const json::Value *FetchListOrFail(TdmGetVorlanRequest &vorlan) {
    const json::Value *employees = FetchEmployees(vorlan, std::nullopt);
    if (!employees)
        throw AppError(NoListText(vorlan));
    return employees;
}

namespace {

// Reads the centre's reply into `reader`: true when it holds a list. Fails when the member is not
// an array.
bool ReadReply(TdmGetVorlanRequest &vorlan, const std::optional<std::string> &center, TListReader &reader) {
    const std::string c = center ? *center : TAPIRegistry::GetString(AppConfFolder, catalogue::E_num_center);
    const json::TStreamResult result = vorlan.getEmployees(c, reader);
    // The member's type is judged only when the stream ended Ok; with any other result the reply
    // counts as one without a list.
    if (result == json::TStreamResult::Ok && reader.Found() && !reader.IsArray())
        throw AppError("EmployeesStatusResponse.Employees is not an array");
    return result == json::TStreamResult::Ok && reader.Found();
}

} // namespace

TListInput FetchList(TdmGetVorlanRequest &vorlan, const std::optional<std::string> &center, bool keepCuts) {
    TListReader reader(keepCuts);
    TListInput input;
    if (!ReadReply(vorlan, center, reader)) {
        // The reply holds no list: the run's error line says what VORLAN answered instead.
        input.failure = VorlanAnswerText(vorlan.LastStatus(), vorlan.LastBody());
        input.noList = true;
        return input;
    }
    // Only Finish is guarded: errors from the request itself have already left for the caller. A
    // list refused here leaves noList untouched, so the two failures stay distinguishable.
    try {
        input.list = reader.Finish();
    } catch (const std::exception &e) {
        input.failure = e.what();
    }
    return input;
}

std::string NoListText(const TdmGetVorlanRequest &vorlan) {
    return "VORLAN sent no employee list (no EmployeesStatusResponse.Employees in its reply; " +
           VorlanAnswerText(vorlan.LastStatus(), vorlan.LastBody()) + ")";
}

TEmployeeList FetchListOrFail(TdmGetVorlanRequest &vorlan, bool keepCuts) {
    TListReader reader(keepCuts);
    if (!ReadReply(vorlan, std::nullopt, reader))
        throw AppError(NoListText(vorlan));
    // Unlike in FetchList, a list that Finish refuses raises here instead of becoming an input's
    // failure.
    return reader.Finish();
}

namespace {

constexpr const char *kStoppedBeforeRun = "Stopped on request before the run started";

TRunOutcome Ended(TRunState state, const std::string &message, dt::TDateTime started) {
    TRunOutcome outcome;
    outcome.state = state;
    outcome.message = message;
    outcome.started = started;
    outcome.ended = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    return outcome;
}

} // namespace

TRunOutcome RunRefreshCycle(TdmGetVorlanRequest &vorlan, TDM_BS2API &bs2api, TdmLastVorlanQuery &journal,
                            TCycleRequest request, const TLog &log) {
    const auto started =
        std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    TVorlanToBS2 sync(bs2api, journal);
    try {
        // A list supplied by the caller is moved out of the request, which was taken by value, and
        // VORLAN is not asked.
        TListInput list = request.list ? std::move(*request.list) : FetchList(vorlan, request.center);
        // A stop asked for while the list was coming: BioStar 2 is not contacted at all.
        if (request.run.stopRequested && request.run.stopRequested()) {
            TRunOutcome outcome = Ended(TRunState::Stopped, kStoppedBeforeRun, started);
            if (log)
                log(request.stoppedBeforeRunLine.empty() ? request.fetchErrorPrefix + kStoppedBeforeRun
                                                         : request.stoppedBeforeRunLine);
            return outcome;
        }
        return sync.UpgradeBiostar2(std::move(list), request.journalFolder, log, request.run);
    } catch (const std::exception &e) {
        // Errors thrown by the run itself arrive here too and get the same prefix. The message
        // follows it with no separator, so any space has to be part of the prefix.
        if (log)
            log(request.fetchErrorPrefix + e.what());
        return Ended(TRunState::Failed, e.what(), started);
    }
}

} // namespace syncrun
