// The ISO 8601 parser on arbitrary text: a time point or an AppError, the two entry points agree,
// and a parsed time written back in the system's form parses to the same time point.
#include "FuzzSupport.h"

#include "Generics/AppError.h"
#include "Generics/DateTime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text = fuzz::Text(data, size);
    const auto maybe = dt::TryParseIso8601(text);
    try {
        const dt::TDateTime t = dt::ParseIso8601(text);
        FUZZ_CHECK(maybe && *maybe == t);
        const int year = dt::YearOf(t);
        if (year >= 1 && year <= 9999) {
            const std::string written = dt::FormatIsoUtc(t);
            FUZZ_CHECK(written.size() == 24);
            FUZZ_CHECK(dt::ParseIso8601(written) == t);
        }
    } catch (const AppError &) {
        FUZZ_CHECK(!maybe);
    }
    return 0;
}
