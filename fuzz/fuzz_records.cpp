// Every record loader on arbitrary JSON, at every depth: a loader may refuse a value with an
// AppError but never crash or raise anything else.
#include "FuzzSupport.h"

#include "Generics/AppError.h"
#include "Generics/Json.h"
#include "bs2_api/BS2_API2_CustomTypes.h"
#include "bs2_api/BS2_API_CustomTypes.h"

namespace {

// Swallows an AppError only, which counts as a refusal; any other exception leaves the target and
// stops the fuzzer. Each loader gets its own call, so a refusal does not skip the next.
template <typename F> void Attempt(F &&load) {
    try {
        load();
    } catch (const AppError &) {
    }
}

void LoadAll(const json::Value &v) {
    Attempt([&] { TUser().Load(v, true); });
    Attempt([&] { TUser().Load(v, false); });
    Attempt([&] { TIdName().Load(v); });
    Attempt([&] { T2UserGroup().Load(v); });
    Attempt([&] { TWiegandFormat().Load(v); });
    Attempt([&] { TEventType().Load(v); });
    Attempt([&] { TDevice().Load(v); });
    Attempt([&] {
        TMarcatge m;
        m.Load(v);
        (void)m.DatetimeBigger("2024-02-03T10:00:00.00Z");
        (void)m.DatetimeBigger(m.Datetime);
        (void)m.HintBigger("123456789012345678901234");
    });
    // The conversions are tried on scalars only; objects and arrays reach the record loaders
    // alone.
    if (bs2rec::IsScalar(v)) {
        (void)bs2rec::IsTrueText(v);
        Attempt([&] { (void)bs2rec::ToInt(v); });
        Attempt([&] { (void)bs2rec::ToBool(v); });
        Attempt([&] { (void)bs2rec::ToDateTime(v); });
    }
}

// Loads before testing the depth, so values at depths 0 to 17 are loaded: at 16 the test 16 > 16
// is false and the children are visited, at 17 the recursion stops.
void LoadEverywhere(const json::Value &v, int depth) {
    LoadAll(v);
    if (depth > 16)
        return;
    if (v.IsObject())
        for (const auto &m : v.GetObject())
            LoadEverywhere(m.value, depth + 1);
    else if (v.IsArray())
        for (const auto &e : v.GetArray())
            LoadEverywhere(e, depth + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto doc = json::Parse(fuzz::Text(data, size));
    if (doc)
        LoadEverywhere(*doc, 0);
    return 0;
}
