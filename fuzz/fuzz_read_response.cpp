// The reading of a BioStar 2 reply's status object from arbitrary JSON: never fails, and `ok`
// is true exactly when the code read is the text "0".
#include "FuzzSupport.h"

#include "Generics/Json.h"
#include "bs2_api/BS2_API.h"

struct TDM_BS2APIFuzzAccess {
    static void ReadResponse(TResponse &response, const json::Value &jv) {
        TDM_BS2API::ReadResponse(response, jv);
    }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bool tooDeep = false;
    auto doc = json::Parse(fuzz::Text(data, size), &tooDeep);
    if (!doc)
        return 0;
    // Whatever was accepted is shallow enough to walk: rendering it again recurses per level.
    FUZZ_CHECK(!tooDeep);
    FUZZ_CHECK(json::Parse(json::ToText(*doc)) != nullptr);
    TResponse r;
    r.ok = true;
    TDM_BS2APIFuzzAccess::ReadResponse(r, *doc);
    FUZZ_CHECK(r.ok == (r.code == "0"));
    const json::Value *status = json::FindFirst(*doc, "Response");
    if (!status || !status->IsObject())
        FUZZ_CHECK(!r.ok);
    return 0;
}
