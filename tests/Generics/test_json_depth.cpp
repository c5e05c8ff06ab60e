// Nesting limit of the JSON reader: outside text deeper than 512 levels is refused, without any
// recursion that a hostile reply could drive into a stack overflow.
#include "Generics/AppError.h"
#include "Generics/Json.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

using testsupport::NestedJson;

struct DepthCase {
    const char *name;
    size_t depth;
    bool objects;
    bool accepted;
};

class JsonDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(JsonDepth, DeeperThan512LevelsIsRefusedAndSaidSo) {
    const auto &c = GetParam();
    const std::string text = NestedJson(c.depth, "1", c.objects);
    bool tooDeep = true;
    auto doc = json::Parse(text, &tooDeep);
    EXPECT_EQ(doc != nullptr, c.accepted);
    EXPECT_EQ(tooDeep, !c.accepted);
    if (doc) {
        // What was accepted can be walked: rendered back exactly.
        EXPECT_EQ(json::ToText(*doc), text);
    } else {
        try {
            json::ParseOrThrow(text);
            ADD_FAILURE() << "no error";
        } catch (const AppError &e) {
            EXPECT_NE(std::string(e.what()).find("nested deeper than 512 levels"), std::string::npos)
                << e.what();
        }
    }
}

const DepthCase kDepthCases[] = {
    {"Arrays512", 512, false, true},        {"Arrays513", 513, false, false},
    {"Objects512", 512, true, true},        {"Objects513", 513, true, false},
    {"Arrays100000", 100000, false, false}, {"Objects100000", 100000, true, false},
};

INSTANTIATE_TEST_SUITE_P(Depths, JsonDepth, ::testing::ValuesIn(kDepthCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(JsonDepthLimit, CountsOpenLevelsNotTotalBrackets) {
    // Many siblings at a shallow depth are no nesting at all.
    std::string wide = "[";
    for (int i = 0; i < 2000; ++i)
        wide += std::string(i ? "," : "") + "[[1]]";
    wide += "]";
    EXPECT_NE(json::Parse(wide), nullptr);

    // Invalid text that is not deep is not reported as deep; deep text cut short is deep.
    bool tooDeep = true;
    EXPECT_EQ(json::Parse("[1,", &tooDeep), nullptr);
    EXPECT_FALSE(tooDeep);
    EXPECT_EQ(json::Parse(std::string(600, '['), &tooDeep), nullptr);
    EXPECT_TRUE(tooDeep);
    EXPECT_EQ(json::Parse(R"({"Response":{"code":"0"},"x":)" + NestedJson(100000) + "}", &tooDeep), nullptr);
    EXPECT_TRUE(tooDeep);
}

} // namespace
