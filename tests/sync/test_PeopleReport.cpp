// The expiring list as people, scripts and spreadsheets read it, and the people report a cycle
// keeps in the data folder.
#include "Generics/AppError.h"
#include "Generics/PrivateFile.h"
#include "support/TestSupport.h"
#include "sync/PeopleReport.h"

#include <gtest/gtest.h>

namespace {

using syncrun::TExpiring;

// The rows span two companies and differ in kind: the first two are plain, while the third holds a
// leading equals sign, a comma, double quotes and a line break, so the CSV rules meet real data in
// one row.
std::vector<TExpiring> Rows() {
    return {
        {"A1", "Ana Ruiz", "ACME S.L.", dt::Make(2026, 3, 4), 3, "03/03/2026", "Falta ITA"},
        {"B2", "Joan Puig", "ACME S.L.", dt::Make(2026, 3, 9), 8, "08/03/2026", "Fin de obra"},
        {"C3", "=HYPERLINK(\"x\")", "Beta, Serveis", dt::Make(2026, 3, 5), 4, "04/03/2026",
         "Doc \"TC2\"\nfalta"},
    };
}

// Two rules are pinned here. A comma, double quote or line break puts the field in quotes with
// inner quotes doubled, and a leading =, +, - or @ gets an apostrophe in front. The second rule
// looks at the first character only, so the plain number -5 becomes '-5 too. An empty field stays
// empty, without quotes.
TEST(ExpiringReport, CsvFieldsAreQuotedAndFormulasDefused) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\r\nlines", "\"two\r\nlines\""},
        {"=1+1", "'=1+1"},
        {"+34 600", "'+34 600"},
        {"-5", "'-5"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"", ""},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(syncrun::CsvField(in), out) << in;
}

TEST(ExpiringReport, CsvHasAHeaderAndOneLinePerEmployee) {
    const std::string csv = syncrun::ExpiringCsv(Rows());
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the text begins with the header.
    EXPECT_EQ(csv.rfind("company,nif,name,expiry,days_left,cut_date,reason\r\n", 0), 0u) << csv;
    EXPECT_NE(csv.find("ACME S.L.,A1,Ana Ruiz,2026-03-04 00:00,3,03/03/2026,Falta ITA\r\n"),
              std::string::npos)
        << csv;
    // Both rules apply to the name: the apostrophe goes inside the quotes. The line break in the
    // reason is kept, so this one record covers two lines of text and only \r\n ends it.
    EXPECT_NE(csv.find("\"Beta, Serveis\",C3,\"'=HYPERLINK(\"\"x\"\")\",2026-03-05 00:00,4,04/03/2026,"
                       "\"Doc \"\"TC2\"\"\nfalta\"\r\n"),
              std::string::npos)
        << csv;
}

TEST(ExpiringReport, JsonAndTextGroupByCompany) {
    const auto generated = dt::Make(2026, 3, 1, 6);
    auto doc = json::Parse(syncrun::ExpiringJson(Rows(), 14, generated));
    ASSERT_TRUE(doc);
    // At the top level "employees" is a number, but inside a company it is the array of that
    // company's rows.
    EXPECT_EQ(json::FindPath(*doc, "employees")->GetInt(), 3);
    EXPECT_EQ(json::FindPath(*doc, "days")->GetInt(), 14);
    const auto &companies = json::FindFirst(*doc, "companies")->GetArray();
    ASSERT_EQ(companies.Size(), 2u);
    EXPECT_STREQ(json::FindFirst(companies[0], "company")->GetString(), "ACME S.L.");
    EXPECT_EQ(json::FindFirst(companies[0], "employees")->GetArray().Size(), 2u);

    const std::string text = syncrun::ExpiringText(Rows(), 14, generated);
    EXPECT_NE(text.find("Access ending within 14 days"), std::string::npos) << text;
    EXPECT_NE(text.find("\nACME S.L. (2)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nBeta, Serveis (1)\n"), std::string::npos) << text;
    // An empty list still gives the heading with its count.
    const std::string none = syncrun::ExpiringText({}, 7, generated);
    EXPECT_NE(none.find("within 7 days"), std::string::npos) << none;
    EXPECT_NE(none.find(": 0 employees\n"), std::string::npos) << none;
}

TEST(PeopleReportFile, KeptPrivatelyAndReadBackWhole) {
    testsupport::TempDir dir;
    // Before the first store there is no file, and that reads as an empty optional rather than an
    // error.
    EXPECT_FALSE(syncrun::ReadPeopleReport(dir.withSeparator()));
    syncrun::TPeopleReport r;
    r.generated = dt::Make(2026, 3, 1, 6, 30);
    r.orphans = {{"O1", "Old Worker", "ACME S.L.", "disable", "ok"}, {"O2", "Other", "Beta", "report", ""}};
    r.orphanProblem = "";
    r.expiring = Rows();
    syncrun::StorePeopleReport(dir.withSeparator(), r);
    const auto back = syncrun::ReadPeopleReport(dir.withSeparator());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->generated, r.generated);
    EXPECT_EQ(back->orphans, r.orphans);
    EXPECT_EQ(back->expiring, r.expiring);
    EXPECT_EQ(back->days, syncrun::kExpiringDays);

    // A damaged file is an error that names it, not an empty list.
    privatefile::WriteAtomically(dir.withSeparator() + syncrun::kPeopleReportFileName, "{\"orph");
    // The stored text breaks off inside a key, so it cannot be parsed. Only AppError is caught, so
    // an exception of another type would fail the test as well.
    try {
        syncrun::ReadPeopleReport(dir.withSeparator());
        ADD_FAILURE() << "a damaged file was read";
    } catch (const AppError &e) {
        EXPECT_NE(std::string(e.what()).find(syncrun::kPeopleReportFileName), std::string::npos) << e.what();
    }
}

} // namespace
