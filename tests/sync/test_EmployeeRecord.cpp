#include "Generics/DateTime.h"
#include "Generics/Json.h"
#include "sync/EmployeeList.h"
#include "sync/EmployeeRecord.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <optional>
#include <string>

using namespace emp;

namespace {

// A null problem marks a row that must be read; record, fullName, cutDate and reason must then be
// set, because they are compared with strings. Rows with a problem leave them null, and the test
// returns before it uses them.
struct ReadCase {
    const char *name;
    const char *json;
    // Expected on success (problem empty):
    const char *record;
    // The three parts have a blank between them even when one is empty: a null second surname
    // gives "Ana Ruiz " with the blank at its end.
    const char *fullName;
    // Text of the last element in the list, which need not be the latest date.
    const char *cutDate;
    // Taken from the latest date: for 10/05/2024 with A followed by 01/03/2024 with B, the reason
    // is A although the cut date is 01/03/2024.
    const char *reason;
    bool inactive;
    // Expected on failure:
    const char *problem;
};

std::ostream &operator<<(std::ostream &os, const ReadCase &c) {
    return os << c.name;
}

class ReadEmployeeTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadEmployeeTable, DerivesTheValuesOrNamesTheProblem) {
    const ReadCase &c = GetParam();
    auto doc = json::Parse(c.json);
    ASSERT_TRUE(doc) << c.json;
    // Filled beforehand so that the success branch can tell that ReadEmployee empties the text
    // rather than leaving it untouched.
    std::string problem = "stale";
    auto e = ReadEmployee(*doc, problem);
    if (c.problem) {
        EXPECT_FALSE(e.has_value());
        EXPECT_EQ(problem, c.problem);
        return;
    }
    ASSERT_TRUE(e.has_value()) << problem;
    EXPECT_EQ(problem, "");
    EXPECT_EQ(e->RecordString(), c.record);
    EXPECT_EQ(e->FullName(), c.fullName);
    EXPECT_EQ(e->cutDate, c.cutDate);
    EXPECT_EQ(e->reason, c.reason);
    EXPECT_EQ(e->Inactive(), c.inactive);
}

// Each argument is a piece of JSON source joined by literal concatenation, so a string brings its
// own escaped quotes, while null, 42 or true go in bare. The macro writes all six members; rows
// that lack one spell out their JSON.
#define EMP(nif, name, s1, s2, company, dates)                                                               \
    "{\"nif\":" nif ",\"name\":" name ",\"firstSurname\":" s1 ",\"secondSurname\":" s2                       \
    ",\"nameCompany\":" company ",\"datesCortsCenters\":" dates "}"

// The record string joins the texts with nothing between them. A date supplies a reason only when
// it is after 01/01/2001, so 02/01/2001 does and a list with 01/01/2001 alone is a problem. Of
// equal dates the first keeps its reason. An invalid date is a problem even beside a later valid
// one. The nif is judged before the dates: a bad nif with an empty date list reports the nif.
const ReadCase kReadCases[] = {
    {"OneCutDate",
     EMP("\"12345678Z\"", "\"Ana\"", "\"Ruiz\"", "\"Pérez\"", "\"ACME S.L.\"",
         "[{\"cutDate\":\"01/03/2025\",\"reason\":\"Fin de contrato\"}]"),
     "12345678ZAnaRuizPérezACME S.L.01/03/2025Fin de contrato", "Ana Ruiz Pérez", "01/03/2025",
     "Fin de contrato", false, nullptr},
    {"LatestDateGivesReasonLastElementGivesText",
     EMP("\"X1\"", "\"A\"", "\"B\"", "\"C\"", "\"Co\"",
         "[{\"cutDate\":\"10/05/2024\",\"reason\":\"A\"},{\"cutDate\":\"01/03/2024\",\"reason\":\"B\"}]"),
     "X1ABCCo01/03/2024A", "A B C", "01/03/2024", "A", false, nullptr},
    {"EqualDatesFirstReasonWins",
     EMP("\"X1\"", "\"A\"", "\"B\"", "\"C\"", "\"Co\"",
         "[{\"cutDate\":\"10/05/2024\",\"reason\":\"first\"},{\"cutDate\":\"10/05/"
         "2024\",\"reason\":\"second\"}]"),
     "X1ABCCo10/05/2024first", "A B C", "10/05/2024", "first", false, nullptr},
    {"InactiveExactly",
     EMP("\"X1\"", "\"A\"", "\"B\"", "\"C\"", "\"Co\"",
         "[{\"cutDate\":\"01/01/2024\",\"reason\":\"x\"},{\"cutDate\":\"02/02/2024\",\"reason\":\"Trabajador "
         "inactivo\"}]"),
     "X1ABCCo02/02/2024Trabajador inactivo", "A B C", "02/02/2024", "Trabajador inactivo", true, nullptr},
    {"InactiveDiffersInCase",
     EMP("\"X1\"", "\"A\"", "\"B\"", "\"C\"", "\"Co\"",
         "[{\"cutDate\":\"02/02/2024\",\"reason\":\"trabajador Inactivo\"}]"),
     "X1ABCCo02/02/2024trabajador Inactivo", "A B C", "02/02/2024", "trabajador Inactivo", false, nullptr},
    {"OldDateGivesTextButNotReason",
     EMP("\"X1\"", "\"A\"", "\"B\"", "\"C\"", "\"Co\"",
         "[{\"cutDate\":\"02/01/2001\",\"reason\":\"kept\"},{\"cutDate\":\"01/01/"
         "2001\",\"reason\":\"Trabajador "
         "inactivo\"}]"),
     "X1ABCCo01/01/2001kept", "A B C", "01/01/2001", "kept", false, nullptr},
    {"NullsReadAsEmpty",
     EMP("\"X1\"", "\"Ana\"", "\"Ruiz\"", "null", "null", "[{\"cutDate\":\"01/03/2025\",\"reason\":null}]"),
     "X1AnaRuiz01/03/2025", "Ana Ruiz ", "01/03/2025", "", false, nullptr},
    {"NumbersAndBooleansReadAsTheirText",
     EMP("12345678", "true", "\"B\"", "\"C\"", "42", "[{\"cutDate\":\"01/03/2025\",\"reason\":\"r\"}]"),
     "12345678trueBC4201/03/2025r", "true B C", "01/03/2025", "r", false, nullptr},
    {"NotAnObject", "[1,2]", nullptr, nullptr, nullptr, nullptr, false, "the list element is not an object"},
    {"MissingMember",
     "{\"nif\":\"X1\",\"name\":\"A\",\"firstSurname\":\"B\",\"nameCompany\":\"Co\",\"datesCortsCenters\":[]}",
     nullptr, nullptr, nullptr, nullptr, false, "member 'secondSurname' is missing"},
    {"MissingDates",
     "{\"nif\":\"X1\",\"name\":\"A\",\"firstSurname\":\"B\",\"secondSurname\":\"C\",\"nameCompany\":\"Co\"}",
     nullptr, nullptr, nullptr, nullptr, false, "member 'datesCortsCenters' is missing"},
    {"DatesNotAList", EMP("\"X1\"", "\"A\"", "\"B\"", "\"C\"", "\"Co\"", "null"), nullptr, nullptr, nullptr,
     nullptr, false, "datesCortsCenters is not a list"},
    {"NoDates", EMP("\"X1\"", "\"A\"", "\"B\"", "\"C\"", "\"Co\"", "[]"), nullptr, nullptr, nullptr, nullptr,
     false, "no cut date after 01/01/2001"},
    {"OnlyOldDates",
     EMP("\"X1\"", "\"A\"", "\"B\"", "\"C\"", "\"Co\"", "[{\"cutDate\":\"01/01/2001\",\"reason\":\"r\"}]"),
     nullptr, nullptr, nullptr, nullptr, false, "no cut date after 01/01/2001"},
    {"MissingCutDate", EMP("\"X1\"", "\"A\"", "\"B\"", "\"C\"", "\"Co\"", "[{\"reason\":\"r\"}]"), nullptr,
     nullptr, nullptr, nullptr, false, "member 'cutDate' is missing in datesCortsCenters"},
    {"MissingReasonOfLatest",
     EMP("\"X1\"", "\"A\"", "\"B\"", "\"C\"", "\"Co\"", "[{\"cutDate\":\"01/03/2025\"}]"), nullptr, nullptr,
     nullptr, nullptr, false, "member 'reason' is missing in datesCortsCenters"},
    {"DateThatDoesNotExist",
     EMP("\"X1\"", "\"A\"", "\"B\"", "\"C\"", "\"Co\"",
         "[{\"cutDate\":\"01/03/2025\",\"reason\":\"r\"},{\"cutDate\":\"31/02/2024\",\"reason\":\"r\"}]"),
     nullptr, nullptr, nullptr, nullptr, false, "'31/02/2024' is not a valid date"},
    {"DateInAnotherForm",
     EMP("\"X1\"", "\"A\"", "\"B\"", "\"C\"", "\"Co\"", "[{\"cutDate\":\"2025-03-01\",\"reason\":\"r\"}]"),
     nullptr, nullptr, nullptr, nullptr, false, "'2025-03-01' is not a valid date"},
    {"BadNifBeforeDates", EMP("\"A B\"", "\"A\"", "\"B\"", "\"C\"", "\"Co\"", "[]"), nullptr, nullptr,
     nullptr, nullptr, false, "the nif contains a blank"},
    {"NullNif", EMP("null", "\"A\"", "\"B\"", "\"C\"", "\"Co\"", "[]"), nullptr, nullptr, nullptr, nullptr,
     false, "the nif is empty"},
};

// GoogleTest builds test names from these, so each must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Employees, ReadEmployeeTable, ::testing::ValuesIn(kReadCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(EmployeeRecord, DetailTextAndGroup) {
    TEmployeeRecord e;
    e.nif = "X1";
    e.name = "Ana";
    e.firstSurname = "Ruiz";
    e.secondSurname = "Pérez";
    e.nameCompany = "ACME";
    e.cutDate = "01/03/2025";
    e.reason = "Baja";
    EXPECT_EQ(e.DetailText(), "X1 / Ana Ruiz Pérez / ACME / 01/03/2025 / Baja");
    EXPECT_EQ(e.GroupName(), "ACME");
}

struct NifCase {
    const char *name;
    const char *nif;
    const char *problem; // null: usable
};
std::ostream &operator<<(std::ostream &os, const NifCase &c) {
    return os << c.name;
}
class NifTable : public ::testing::TestWithParam<NifCase> {};

// The nif ends up as the last part of request paths such as /api/users/S3333333C, where a slash
// would begin another segment and a lone '.' or '..' has a meaning of its own.
TEST_P(NifTable, TellsWhetherTheNifCanBeAUserId) {
    const auto p = NifProblem(GetParam().nif);
    if (GetParam().problem)
        EXPECT_EQ(p.value_or("<none>"), GetParam().problem);
    else
        EXPECT_FALSE(p.has_value()) << *p;
}

// Dots are refused only when the whole nif is '.' or '..'; three dots, or a dot inside, pass. The
// no-break space counts as a blank although it is two bytes in UTF-8, and 0x7F counts as a control
// character.
const NifCase kNifCases[] = {
    {"Dni", "12345678Z", nullptr},
    {"Nie", "X1234567L", nullptr},
    {"WithDotAndDash", "X-123.4", nullptr},
    {"ThreeDots", "...", nullptr},
    {"Empty", "", "the nif is empty"},
    {"Dot", ".", "the nif '.' is not a user id"},
    {"DotDot", "..", "the nif '..' is not a user id"},
    {"Space", "1234 5678Z", "the nif contains a blank"},
    {"LeadingSpace", " 12345678Z", "the nif contains a blank"},
    {"NoBreakSpace", "1234\u00A05678Z", "the nif contains a blank"},
    {"Tab", "1234\t5678Z", "the nif contains a control character"},
    {"LineFeed", "12345678Z\n", "the nif contains a control character"},
    {"Delete", "12345678Z\x7F", "the nif contains a control character"},
    {"Plus", "1234+5678", "the nif contains '+'"},
    {"Slash", "1234/5678", "the nif contains '/'"},
};
INSTANTIATE_TEST_SUITE_P(Nifs, NifTable, ::testing::ValuesIn(kNifCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(EmployeeRecord, ExpiryIsTheCutDayPlusWholeDaysKeptInWritableYears) {
    TEmployeeRecord e;
    // Expiry counts from cutDay, not from the cutDate text, which is not set here. 2024 is a leap
    // year, so one day back is 29 February; 366 days on is 2 March 2025, since 1 March is 365 days
    // away. The extreme increments stop at the first and last day of the years 1 to 9999.
    e.cutDay = dt::Make(2024, 3, 1);
    EXPECT_EQ(dt::FormatIsoUtc(e.Expiry(0)), "2024-03-01T00:00:00.000Z");
    EXPECT_EQ(dt::FormatIsoUtc(e.Expiry(7)), "2024-03-08T00:00:00.000Z");
    EXPECT_EQ(dt::FormatIsoUtc(e.Expiry(-1)), "2024-02-29T00:00:00.000Z");
    EXPECT_EQ(dt::FormatIsoUtc(e.Expiry(366)), "2025-03-02T00:00:00.000Z");
    EXPECT_EQ(dt::FormatIsoUtc(e.Expiry(INT32_MAX)), "9999-12-31T00:00:00.000Z");
    EXPECT_EQ(dt::FormatIsoUtc(e.Expiry(INT32_MIN)), "0001-01-01T00:00:00.000Z");
}

TEST(EmployeeRecord, IncrementSettingCountsAsZeroUnlessAnInteger) {
    // Surrounding blanks are allowed, but the rest must be one whole number. A value beyond 32
    // bits gives 0 and is not cut down to the nearest limit.
    const std::pair<const char *, int32_t> cases[] = {
        {"", 0}, {"7", 7}, {" 7 ", 7}, {"-3", -3}, {"7d", 0}, {"1.5", 0}, {"abc", 0}, {"99999999999", 0},
    };
    for (const auto &[text, days] : cases)
        EXPECT_EQ(IncCutDateDays(text), days) << "'" << text << "'";
}

TEST(EmployeeRecord, LogTextKeepsOneLine) {
    EXPECT_EQ(LogText("Ana\r\n2024-01-01 00:00:00 - DELETED 1"), "Ana  2024-01-01 00:00:00 - DELETED 1");
    EXPECT_EQ(LogText("a\tb\x01"), "a b ");
    EXPECT_EQ(LogText("Peña Ñ"), "Peña Ñ");
    // The C1 controls, NEL among them, as the C0 ones; other text and bytes as they are.
    EXPECT_EQ(LogText("a\u0085b\u009Bc\u0080d\u00A0e"), "a b c d\u00A0e");
    EXPECT_EQ(LogText("bad \xC2 \xFF"), "bad \xC2 \xFF");
}

} // namespace

// Plain ASCII takes a shorter road than other text: both must clean alike.
TEST(EmployeeRecord, CleanTextAndValidUtf8OnAsciiAndOtherText) {
    struct Row {
        std::string in, clean, valid;
    } rows[] = {
        {"ACME S.L.", "ACME S.L.", "ACME S.L."},
        {"", "", ""},
        {"a\tb\r\nc\x7F"
         "d",
         "a b  c d",
         "a\tb\r\nc\x7F"
         "d"},
        {std::string("nul\0x", 5), "nul x", std::string("nul\0x", 5)},
        {"Pérez\tI\xC3\xB1igo", "Pérez I\xC3\xB1igo", "Pérez\tI\xC3\xB1igo"},
        {"bad \xFF byte\x01", "bad \xEF\xBF\xBD byte ", "bad \xEF\xBF\xBD byte\x01"},
        {"cut \xC3", "cut \xEF\xBF\xBD", "cut \xEF\xBF\xBD"},
        {"C1\u0080\u0085\u009F\u00A0end", "C1   \u00A0end", "C1\u0080\u0085\u009F\u00A0end"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(CleanText(r.in), r.clean) << r.in;
        EXPECT_EQ(ValidUtf8(r.in), r.valid) << r.in;
    }
}

// ---------------------------------------------------------------------------------------------
// The list read once, as the reply arrives

namespace {

// Every entry of a list as a line: kind, flags, texts, dates.
std::vector<std::string> Entries(const syncrun::TEmployeeList &l) {
    std::vector<std::string> out;
    for (size_t i = 0; i < l.Size(); ++i) {
        const syncrun::TListEntry &e = l.Entry(i);
        std::string line = std::to_string(static_cast<int>(e.kind)) + (e.object ? "o" : "-") +
                           (e.superseded ? "s" : "-") + std::to_string(e.listed) + " [" + l.Label(i) + "] [" +
                           std::string(l.Nif(i)) + "] [" + std::string(l.Text(e.problem)) + "]";
        if (e.HasRecord()) {
            const TEmployeeView v = l.View(i);
            line +=
                " " + v.RecordString() + " " + dt::FormatIsoUtc(v.cutDay) + " " + dt::FormatIsoUtc(v.latest);
        }
        out.push_back(line);
    }
    return out;
}

const char *const kElements =
    R"([{"nif":"12345678Z","name":"Ana","firstSurname":"Ruiz","secondSurname":"Pérez","nameCompany":"ACME",)"
    R"("datesCortsCenters":[{"cutDate":"01/03/2025","reason":"Fin"},{"cutDate":"01/01/2024","reason":"Alta"}]},)"
    R"({"nif":12345,"name":"Num","firstSurname":"Ber","secondSurname":null,"nameCompany":"ACME","nif":"dup",)"
    R"("datesCortsCenters":[{"cutDate":"02/03/2025","reason":"Fin","extra":{"deep":[1,[2,{"x":3}]]}}]},)"
    R"("not an object",[1,2,{"nif":"in an array"}],)"
    R"({"nif":"X/1","name":"Bad","firstSurname":"Nif","secondSurname":"","nameCompany":"Beta",)"
    R"("datesCortsCenters":[{"cutDate":"01/03/2025","reason":"Fin"}]},)"
    R"({"nif":"L1","name":"Left","firstSurname":"","datesCortsCenters":[{"cutDate":"31/02/2025","reason":"x"},)"
    R"({"cutDate":"01/04/2025","reason":"Trabajador inactivo"}]},)"
    R"({"nif":"12345678Z","name":"Ana","firstSurname":"Ruiz","secondSurname":"Pérez","nameCompany":"ACME",)"
    R"("datesCortsCenters":[{"cutDate":"01/02/2025","reason":"Fin"}]},)"
    R"({"nif":"N2","name":"Ná\u0001me","firstSurname":"F","secondSurname":"S","nameCompany":"Gamma",)"
    R"("datesCortsCenters":[{"cutDate":"05/05/2025","reason":"Fin"}]}])";

} // namespace

// Read as the reply arrives, in pieces of any size, the list holds what the array's elements
// read one by one give: the first of duplicate members, texts cleaned as the records clean them,
// every element's problem, each nif on one element; nothing outside the list is read.
TEST(EmployeeList, ReadAsItArrivesItHoldsWhatTheElementsGive) {
    const auto array = json::Parse(kElements);
    ASSERT_TRUE(array);
    const std::vector<std::string> expected = Entries(syncrun::TEmployeeList::FromArray(*array));
    ASSERT_EQ(expected.size(), 8u);
    EXPECT_EQ(expected[0].rfind("0o-2 [", 0), 0u) << expected[0];
    const std::string reply = std::string(R"({"before":{"EmployeesStatusResponse":{"Employees":[1]}},)") +
                              R"("EmployeesStatusResponse":{"x":[{"Employees":[]}],"Employees":)" +
                              kElements +
                              R"(,"Employees":[]},"EmployeesStatusResponse":{"Employees":[]},"after":[{}]})";
    for (size_t size : {size_t{1}, size_t{3}, size_t{64}, reply.size()}) {
        SCOPED_TRACE(size);
        size_t at = 0;
        const std::function<std::string_view()> next = [&]() -> std::string_view {
            std::string_view piece = std::string_view(reply).substr(at, size);
            at += piece.size();
            return piece;
        };
        syncrun::TListReader reader;
        ASSERT_EQ(json::ParseStream(next, reader), json::TStreamResult::Ok);
        ASSERT_TRUE(reader.Found());
        ASSERT_TRUE(reader.IsArray());
        const syncrun::TEmployeeList list = reader.Finish();
        EXPECT_EQ(Entries(list), expected);
        ASSERT_TRUE(list.Find("12345678Z"));
        EXPECT_EQ(*list.Find("12345678Z"), 0u) << "the entry with the latest cut date";
        EXPECT_EQ(list.Entry(0).listed, 2);
        EXPECT_TRUE(list.Entry(6).superseded);
        EXPECT_TRUE(list.Find("12345")) << "a number is the text of its literal";
        EXPECT_FALSE(list.Find("dup"));
        EXPECT_FALSE(list.Find("X/1")) << "an unusable element is handled on no nif";
        EXPECT_TRUE(list.Lists("X/1"));
        EXPECT_EQ(list.Entry(5).kind, syncrun::TListEntry::TKind::Incomplete);
        EXPECT_EQ(list.View(7).name, "Ná me");
    }
}

TEST(EmployeeList, WhereTheReplyHoldsNoListOrOneTooLarge) {
    struct Row {
        const char *reply;
        bool found, array;
    };
    for (const Row &r :
         {Row{R"({"EmployeesStatusResponse":{"Employees":{}}})", true, false},
          Row{R"({"EmployeesStatusResponse":{"Employees":"x"}})", true, false},
          Row{R"({"EmployeesStatusResponse":[{"Employees":[]}]})", false, false},
          Row{R"({"EmployeesStatusResponse":1,"EmployeesStatusResponse":{"Employees":[]}})", false, false},
          Row{R"([{"EmployeesStatusResponse":{"Employees":[]}}])", false, false},
          Row{R"({"EmployeesStatusResponse":{"Employees":[]}})", true, true}}) {
        SCOPED_TRACE(r.reply);
        syncrun::TListReader reader;
        ASSERT_EQ(json::ParseStream(r.reply, reader), json::TStreamResult::Ok);
        EXPECT_EQ(reader.Found(), r.found);
        EXPECT_EQ(reader.IsArray(), r.array);
    }
    std::string large = R"({"EmployeesStatusResponse":{"Employees":[)";
    for (size_t i = 0; i <= syncrun::kMaxListElements; ++i)
        large += i ? ",0" : "0";
    large += "]}}";
    syncrun::TListReader reader;
    ASSERT_EQ(json::ParseStream(large, reader), json::TStreamResult::Ok);
    try {
        reader.Finish();
        FAIL() << "a list too large was taken";
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "The employee list has 200001 elements, more than the 200000 a run accepts");
    }
}

// Texts are kept once in large blocks; a text longer than half a block has one of its own.
TEST(EmployeeList, TheTextStoreGivesBackEveryText) {
    syncrun::TTextStore store;
    std::vector<std::pair<syncrun::TTextStore::TRef, std::string>> kept;
    for (size_t i = 0; i < 60000; ++i) {
        std::string text(i % 97, static_cast<char>('a' + i % 26));
        if (i % 20000 == 7)
            text.assign(size_t{700} * 1024 + i, 'z');
        kept.emplace_back(store.Add(text), std::move(text));
    }
    EXPECT_EQ(store.Add(""), 0u);
    EXPECT_EQ(store.View(0), "");
    for (const auto &[ref, text] : kept)
        ASSERT_EQ(store.View(ref), text);
}
