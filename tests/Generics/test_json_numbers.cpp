// Numbers as the JSON helper reads them: the same types and values as a full-precision reader,
// also for the literals whose digits are all zeros, which RapidJSON 1.1 alone reads as garbage.
#include "Generics/AppError.h"
#include "Generics/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

enum class Kind { Int, Uint, Int64, Uint64, Double };

struct NumberCase {
    const char *name;
    const char *literal;
    // GetDouble is compared with this exactly, so each row must hold the very double the literal
    // reads as, not a near one.
    Kind kind; // the narrowest type the value reports
    double value;
    // json::ValueText of it; nullptr where the digits are the library's choice (RapidJSON's
    // versions pick different digits for 2^64), and only the value they read back as is fixed.
    const char *text;
};

// GoogleTest finds this function through the argument's namespace and prints the literal in
// failure messages instead of the raw bytes of the row.
void PrintTo(const NumberCase &c, std::ostream *os) {
    *os << c.literal;
}

class JsonNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(JsonNumbers, ReadAsAFullPrecisionReaderReadsThem) {
    const NumberCase &c = GetParam();
    // The literal is read as the only element of an array, so a closing bracket must follow
    // directly after its last digit.
    auto doc = json::Parse(std::string("[") + c.literal + "]");
    ASSERT_NE(doc, nullptr);
    const json::Value &v = (*doc)[0];
    ASSERT_TRUE(v.IsNumber());
    switch (c.kind) {
    case Kind::Int:
        EXPECT_TRUE(v.IsInt());
        break;
    case Kind::Uint:
        // RapidJSON answers true for every integer type a value fits, so the next narrower type
        // has to be ruled out as well. 4294967295 fits an unsigned 32-bit integer but is above
        // 2147483647, so IsInt must be false.
        EXPECT_TRUE(v.IsUint() && !v.IsInt());
        break;
    case Kind::Int64:
        EXPECT_TRUE(v.IsInt64() && !v.IsInt());
        break;
    case Kind::Uint64:
        EXPECT_TRUE(v.IsUint64() && !v.IsInt64());
        break;
    case Kind::Double:
        EXPECT_TRUE(v.IsDouble());
        break;
    }
    EXPECT_EQ(v.GetDouble(), c.value);
    // The check above cannot tell the zeros apart, since -0.0 == 0.0. The sign bit shows that
    // "-0e250" stays negative, while "-0" is read as the integer 0 and has no sign to keep.
    EXPECT_EQ(std::signbit(v.GetDouble()), std::signbit(c.value));
    if (c.text) {
        EXPECT_EQ(json::ValueText(v), c.text);
    } else {
        // For 2^64 the digits are left open: whatever text comes out is parsed again and must give
        // the same double.
        const std::string text = json::ValueText(v);
        auto back = json::Parse("[" + text + "]");
        ASSERT_NE(back, nullptr) << text;
        EXPECT_EQ((*back)[0].GetDouble(), c.value) << text;
    }
}

const NumberCase kNumbers[] = {
    {"Zero", "0", Kind::Int, 0, "0"},
    {"MinusZero", "-0", Kind::Int, 0, "0"},
    {"Small", "1005", Kind::Int, 1005, "1005"},
    {"Negative", "-3", Kind::Int, -3, "-3"},
    {"AboveInt32", "4294967295", Kind::Uint, 4294967295.0, "4294967295"},
    {"Int64", "-9223372036854775808", Kind::Int64, -9223372036854775808.0, "-9223372036854775808"},
    {"Uint64", "18446744073709551615", Kind::Uint64, 18446744073709551615.0, "18446744073709551615"},
    {"BeyondUint64", "18446744073709551616", Kind::Double, 18446744073709551616.0, nullptr},
    {"Fraction", "1.5", Kind::Double, 1.5, "1.5"},
    {"ShortestRoundTrip", "0.1", Kind::Double, 0.1, "0.1"},
    {"LongFraction", "3.14159265358979323846264338327950288", Kind::Double, 3.141592653589793,
     "3.141592653589793"},
    {"Exponent", "2.5e-3", Kind::Double, 0.0025, "0.0025"},
    {"LargeExponent", "1E300", Kind::Double, 1e300, "1e300"},
    {"ZeroWithLargeExponent", "0E44", Kind::Double, 0, "0.0"},
    {"ZeroWithLargerExponent", "0E91", Kind::Double, 0, "0.0"},
    {"ZerosWithFractionAndExponent", "0.000e300", Kind::Double, 0, "0.0"},
    {"NegativeZeroWithExponent", "-0e250", Kind::Double, -0.0, "-0.0"},
    {"Underflow", "1e-400", Kind::Double, 0, "0.0"},
    {"DenormalKept", "4.9406564584124654e-324", Kind::Double, std::numeric_limits<double>::denorm_min(),
     "5e-324"},
};

INSTANTIATE_TEST_SUITE_P(Literals, JsonNumbers, ::testing::ValuesIn(kNumbers),
                         [](const ::testing::TestParamInfo<NumberCase> &info) { return info.param.name; });

// 1.8e308 lies just above the largest double, about 1.797e308, and is refused instead of becoming
// infinity. The opposite end differs: 1e-400 in the table above is accepted and becomes zero. The
// other texts break the JSON grammar with a leading zero, a missing digit, a plus sign or
// hexadecimal.
TEST(JsonNumbers, NumbersTooLargeOrMalformedAreNoJson) {
    for (const char *text :
         {"[1e400]", "[1.8e308]", "[-1e309]", "[01]", "[1.]", "[.5]", "[1e]", "[+1]", "[0x10]"}) {
        EXPECT_EQ(json::Parse(text), nullptr) << text;
        EXPECT_THROW(json::ParseOrThrow(text), AppError) << text;
    }
}

// The same characters appear as a number and as a string. The number 0E44 is rendered as 0.0, but
// the string "0E44" must come through untouched, as must the members that follow it.
TEST(JsonNumbers, NumbersInsideObjectsAndTheRestOfTheDocumentAreKept) {
    auto doc = json::ParseOrThrow(R"({"a":[0E44,{"b":-12}],"c":"0E44","d":7,"e":true,"f":null})");
    ASSERT_TRUE(doc->IsObject());
    EXPECT_EQ(json::ToText(*doc), R"({"a":[0.0,{"b":-12}],"c":"0E44","d":7,"e":true,"f":null})");
}

} // namespace
