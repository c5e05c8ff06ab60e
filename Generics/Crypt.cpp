#include "Generics/Crypt.h"

#include "Generics/AppError.h"
#include "Generics/BuildConfig.h"
#include "Generics/StrUtils.h"

#include <algorithm>
#include <random>
#include <string_view>
#include <utility>

const std::string TCrypt::PwdCharSet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";
const std::string TCrypt::ErrorMarker = std::string(1, '\x01');

namespace {

// Each code character indexes the key by four bits, so a key of 16 gives codes 0 to 255.
constexpr size_t kCodeWidth = 16;
constexpr char32_t kHighestCode = 0xFF;
constexpr int32_t kBoundCeiling = 100;

// Evaluated at compile time, so an unusable key stops the build. It is stricter than
// IsValidSecurityString: exactly 16 characters, without '+' or '/'.
constexpr bool IsValidBuildKey(std::string_view key) {
    if (key.size() != 16)
        return false;
    for (size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alnum || key.find(c, i + 1) != std::string_view::npos)
            return false;
    }
    return true;
}
static_assert(IsValidBuildKey(buildconfig::PwdSecurityString),
              "BS2V_PWD_SECURITY_STRING must be 16 distinct letters and digits");

// One generator per thread, seeded on first use, needs no lock. It shapes only the filler, so
// decoding never depends on it.
std::mt19937 &Rng() {
    thread_local std::mt19937 rng{std::random_device{}()};
    return rng;
}

// Uniform integer in [0, upper]; 0 when upper is not positive.
int32_t RandomUpTo(int32_t upper) {
    if (upper <= 0)
        return 0;
    return std::uniform_int_distribution<int32_t>(0, upper)(Rng());
}

// Repeated characters are refused because decoding finds a digit by its character's position,
// which must be unique.
bool IsValidSecurityString(const std::string &key) {
    if (key.size() < kCodeWidth)
        return false;
    for (size_t i = 0; i < key.size(); ++i) {
        if (key.find(key[i], i + 1) != std::string::npos)
            return false;
        if (TCrypt::PwdCharSet.find(key[i]) == std::string::npos)
            return false;
    }
    return true;
}

// The last character moves to the front: "ABCD" becomes "DABC".
void RotateRight(std::string &w) {
    std::rotate(w.rbegin(), w.rbegin() + 1, w.rend());
}

} // namespace

bool TCrypt::CanEncode(const std::string &Data) {
    // Invalid UTF-8 decodes as U+FFFD, so it is refused too: it could not come back unchanged.
    for (char32_t cp : strutil::DecodeUtf8(Data))
        if (cp > kHighestCode)
            return false;
    return true;
}

std::string TCrypt::EncodePWDEx(const std::string &Data, const std::string &SecurityString, int32_t MinV,
                                int32_t MaxV) {
    if (MinV > MaxV)
        std::swap(MinV, MaxV);
    // Both bounds are kept within [0, 100]; clamping both keeps MinV <= MaxV.
    MinV = std::clamp(MinV, 0, kBoundCeiling);
    MaxV = std::clamp(MaxV, 0, kBoundCeiling);

    if (!IsValidSecurityString(SecurityString))
        return {};
    if (!CanEncode(Data))
        throw AppError("The text holds a character that cannot be scrambled (above U+00FF)");

    // Filler shares no character with the key, which is what lets DecodePWDEx tell the two apart.
    std::string filler;
    for (char c : PwdCharSet)
        if (SecurityString.find(c) == std::string::npos)
            filler += c;

    std::string codes;
    std::string w = SecurityString;
    for (char32_t cp : strutil::DecodeUtf8(Data)) {
        // Low digit first, then high. With key "0123456789ABCDEF", 'A' (65) gives digits 1 and 4:
        // '1' is taken, the key becomes "F0123456789ABCDE", and '3' is taken.
        codes += w[cp % kCodeWidth];
        RotateRight(w);
        codes += w[cp / kCodeWidth];
        RotateRight(w);
    }

    // For bounds 2 and 5 the spread is 2: 3 to 5 filler characters lead and 2 to 4 follow each
    // code character. Equal bounds give -1, which RandomUpTo turns into 0.
    const int32_t spread = MaxV - MinV - 1;
    std::string result = MakeRNDString(filler, MinV + 1 + RandomUpTo(spread));
    for (char c : codes) {
        result += c;
        result += MakeRNDString(filler, MinV + RandomUpTo(spread));
    }
    return result;
}

std::string TCrypt::DecodePWDEx(const std::string &Data, const std::string &SecurityString) {
    if (!IsValidSecurityString(SecurityString))
        return ErrorMarker;

    // Key characters are ASCII and no byte of a multi-byte UTF-8 sequence is, so a byte filter
    // keeps exactly the code characters.
    std::string codes;
    for (char c : Data)
        if (SecurityString.find(c) != std::string::npos)
            codes += c;
    // Each code point needs two code characters, so an odd count cannot be paired.
    if (codes.size() % 2 != 0)
        return ErrorMarker;

    std::string result;
    std::string w = SecurityString;
    for (size_t i = 0; i < codes.size(); i += 2) {
        // The search always succeeds: codes holds only key characters, and rotation keeps them
        // all.
        size_t x = w.find(codes[i]);
        RotateRight(w);
        size_t y = w.find(codes[i + 1]);
        RotateRight(w);
        strutil::AppendUtf8(result, static_cast<char32_t>(x + kCodeWidth * y));
    }
    return result;
}

std::string TCrypt::MakeRNDString(const std::string &Chars, int32_t Count) {
    std::vector<char32_t> pool = strutil::DecodeUtf8(Chars);
    // Drawing without repetition cannot give more characters than the pool holds.
    const size_t count = std::min(static_cast<size_t>(std::max(Count, 0)), pool.size());
    std::string result;
    for (size_t i = 0; i < count; ++i) {
        // An empty pool makes count 0, so the size minus one is never taken of an empty pool.
        auto k = static_cast<size_t>(RandomUpTo(static_cast<int32_t>(pool.size() - 1)));
        strutil::AppendUtf8(result, pool[k]);
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(k));
    }
    return result;
}

const std::string &PwdSecurityString() {
    static const std::string value = buildconfig::PwdSecurityString;
    return value;
}

namespace {

// Marks both ends of a value stored with a check, so that one cut at either end is still known
// for what it is. Outside the character set: no value of an earlier version holds it.
constexpr char kCheckMark = '~';
constexpr size_t kCheckDigits = 8;
// The range of random filler characters between the code characters of a stored secret.
constexpr int32_t kStoreFillerMin = 0;
constexpr int32_t kStoreFillerMax = 5;

// The characters the check value is written with: the first 16 that are not code characters.
std::string CheckAlphabet() {
    std::string alphabet;
    for (char c : TCrypt::PwdCharSet)
        if (alphabet.size() < 16 && PwdSecurityString().find(c) == std::string::npos)
            alphabet += c;
    return alphabet;
}

// FNV-1a of the plain text, as eight check characters.
std::string CheckOf(const std::string &plain) {
    uint32_t h = 2166136261u;
    for (unsigned char c : plain) {
        h ^= c;
        h *= 16777619u;
    }
    const std::string alphabet = CheckAlphabet();
    std::string check;
    for (size_t i = 0; i < kCheckDigits; ++i)
        check += alphabet[(h >> (4 * (kCheckDigits - 1 - i))) & 0xF];
    return check;
}

} // namespace

std::string ScrambleForStore(const std::string &plain) {
    const std::string scrambled =
        TCrypt::EncodePWDEx(plain, PwdSecurityString(), kStoreFillerMin, kStoreFillerMax);
    if (scrambled.empty())
        return {};
    return kCheckMark + CheckOf(plain) + scrambled + kCheckMark;
}

std::optional<std::string> TryUnscrambleStored(const std::string &stored) {
    const bool marked = !stored.empty() && (stored.front() == kCheckMark || stored.back() == kCheckMark);
    if (marked &&
        (stored.size() < kCheckDigits + 2 || stored.front() != kCheckMark || stored.back() != kCheckMark))
        return std::nullopt; // one end cut away
    std::string plain =
        TCrypt::DecodePWDEx(marked ? stored.substr(1 + kCheckDigits) : stored, PwdSecurityString());
    if (plain == TCrypt::ErrorMarker)
        return std::nullopt;
    if (marked && stored.compare(1, kCheckDigits, CheckOf(plain)) != 0)
        return std::nullopt;
    return plain;
}

std::string UnscrambleStored(const std::string &name, const std::string &stored) {
    auto plain = TryUnscrambleStored(stored);
    if (!plain)
        throw AppError(DamagedSecretText(name));
    return *plain;
}

std::string DamagedSecretText(const std::string &name) {
    return "The stored " + name + " cannot be read; enter it again in the settings program";
}
