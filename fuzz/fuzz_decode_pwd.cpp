// The unscrambler with arbitrary text and security strings never fails; with the system's own
// security string every text it can scramble comes back unchanged.
#include "FuzzSupport.h"

#include "Generics/AppError.h"
#include "Generics/Crypt.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte splits the rest into a security string and the data.
    const std::string_view rest = fuzz::Text(data + 1, size - 1);
    const size_t split = std::min<size_t>(data[0], rest.size());
    const std::string security(rest.substr(0, split));
    const std::string text(rest.substr(split));

    const std::string plain = TCrypt::DecodePWDEx(text, security);
    (void)TCrypt::DecodePWDEx(text, PwdSecurityString());
    (void)plain;

    // Round trip with the system's string, filler bounds as every caller uses them and others.
    if (TCrypt::CanEncode(text)) {
        const int32_t minV = data[0] % 7 - 2, maxV = data[0] / 7 % 9 - 1;
        for (auto [lo, hi] : {std::pair<int32_t, int32_t>{0, 5}, {minV, maxV}}) {
            const std::string scrambled = TCrypt::EncodePWDEx(text, PwdSecurityString(), lo, hi);
            FUZZ_CHECK(TCrypt::DecodePWDEx(scrambled, PwdSecurityString()) == text);
        }
    } else {
        try {
            (void)TCrypt::EncodePWDEx(text, PwdSecurityString(), 0, 5);
            FUZZ_CHECK(!"a text that cannot be scrambled was scrambled");
        } catch (const AppError &) {
        }
    }
    return 0;
}
