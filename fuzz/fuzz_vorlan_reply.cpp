// A VORLAN reply body as the refresh cycle and the synchroniser handle it, up to the point where
// BioStar 2 would be called: the list is found or refused, and every element gives a record or
// a reason why it cannot be handled; nothing crashes and nothing else is raised.
#include "FuzzSupport.h"

#include "Generics/AppError.h"
#include "Generics/Json.h"
#include "sync/EmployeeRecord.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto reply = json::Parse(fuzz::Text(data, size));
    if (!reply)
        return 0;
    const json::Value *list = json::FindPath(*reply, "EmployeesStatusResponse.Employees");
    if (!list || !list->IsArray())
        return 0;
    const int32_t inc =
        emp::IncCutDateDays(size ? std::string(1, static_cast<char>('0' + data[0] % 10)) : "");
    for (const auto &jv : list->GetArray()) {
        std::string problem;
        const auto e = emp::ReadEmployee(jv, problem);
        if (!e) {
            FUZZ_CHECK(!problem.empty());
            (void)emp::LogText(problem);
            continue;
        }
        const std::string dades = e->RecordString();
        const std::string detail = emp::LogText(e->DetailText());
        FUZZ_CHECK(detail.find('\n') == std::string::npos && detail.find('\r') == std::string::npos);
        FUZZ_CHECK(!emp::NifProblem(e->nif));
        (void)e->FullName();
        (void)e->Inactive();
        (void)dt::FormatIsoUtc(e->Expiry(inc));
        (void)dt::FormatIsoUtc(e->Expiry(36500));
        (void)dt::FormatIsoUtc(e->Expiry(-36500));
        (void)dades;
    }
    return 0;
}
