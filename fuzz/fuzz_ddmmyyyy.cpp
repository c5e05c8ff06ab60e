// The dd/mm/yyyy parser on arbitrary text: a date at 00:00 of a day that exists, or an AppError.
#include "FuzzSupport.h"

#include "Generics/AppError.h"
#include "Generics/DateTime.h"

#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text = fuzz::Text(data, size);
    try {
        const dt::TDateTime t = dt::ParseDdMmYyyy(text);
        FUZZ_CHECK(text.size() == 10 && text[2] == '/' && text[5] == '/');
        const std::string iso = dt::FormatIsoUtc(t);
        // yyyy-mm-ddT00:00:00.000Z with the same day, month and year.
        char expected[32];
        std::snprintf(expected, sizeof expected, "%.4s-%.2s-%.2sT00:00:00.000Z", text.data() + 6,
                      text.data() + 3, text.data());
        FUZZ_CHECK(iso == expected);
    } catch (const AppError &) {
    }
    return 0;
}
