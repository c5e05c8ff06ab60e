// history NIF: one employee's audit lines over the days kept, newest last, past damaged lines.
#include "service/History.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// The tests write day files by hand into a temporary audit folder, read them back with ReadHistory
// or RunHistoryCommand, and compare lines, notes and flags; LineText is checked apart, from a
// table of lines. ReadHistory is handed this fixed date, so windows counted in days give the same
// result whenever the tests run. RunHistoryCommand is given no date, so its test names the day
// file from the system clock instead.
const dt::LocalTime kToday{2025, 3, 10, 12, 0, 0, 31};

// Values are spliced in unescaped, so they must hold no quote or backslash. rest is the remaining
// members without the closing brace of the line, which is added here: a rest that ends in kAna's
// own brace gives a line ending in two. Times needs "time" to stay the first member.
std::string Line(const std::string &time, const std::string &nif, const std::string &action,
                 const std::string &rest = R"("result":"ok","before":null,"after":null)") {
    return R"({"time":")" + time + R"(","run":"r1","nif":")" + nif + R"(","action":")" + action + R"(",)" +
           rest + "}";
}

struct AuditFolder {
    testsupport::TempDir dir;
    AuditFolder() { fs::create_directories(dir.path() / "audit"); }
    void Day(const std::string &yyyymmdd, const std::vector<std::string> &lines) {
        std::string text;
        for (const auto &l : lines)
            text += l + "\n";
        testsupport::WriteFileText(dir.path() / "audit" / ("audit_" + yyyymmdd + ".jsonl"), text);
    }
    history::THistory Read(const std::string &nif, int days = 0) const {
        return history::ReadHistory(dir.withSeparator(), nif, days, kToday);
    }
};

std::vector<std::string> Times(const history::THistory &h) {
    // A fixed cut, good only for lines made by Line: {"time":" takes 9 characters and a stamp such
    // as 2025-03-10T09:00:00.000Z takes 24.
    std::vector<std::string> times;
    for (const auto &l : h.lines)
        times.push_back(l.substr(9, 24));
    return times;
}

TEST(History, TheLinesOfOneNifOverTheDaysKeptNewestLast) {
    AuditFolder a;
    // Written out of order; other nifs, one of which holds the nif asked for.
    a.Day("20250310", {Line("2025-03-10T09:00:00.000Z", "12345678Z", "update"),
                       Line("2025-03-10T09:00:01.000Z", "112345678Z", "create"),
                       Line("2025-03-10T13:00:00.000Z", "12345678Z", "redate")});
    a.Day("20250301", {Line("2025-03-01T09:00:00.000Z", "12345678Z", "create")});
    a.Day("20250228", {Line("2025-02-28T09:00:00.000Z", "X1234567L", "create")});
    testsupport::WriteFileText(a.dir.path() / "audit" / "notes.txt",
                               Line("2025-01-01T00:00:00.000Z", "12345678Z", "x"));
    // Seven digits instead of eight: not the name of a day file, so its matching line must not
    // show up.
    testsupport::WriteFileText(a.dir.path() / "audit" / "audit_2025031.jsonl",
                               Line("2025-01-01T00:00:00.000Z", "12345678Z", "x"));

    const auto all = a.Read("12345678Z");
    EXPECT_EQ(Times(all), (std::vector<std::string>{"2025-03-01T09:00:00.000Z", "2025-03-10T09:00:00.000Z",
                                                    "2025-03-10T13:00:00.000Z"}));
    EXPECT_TRUE(all.notes.empty());
    EXPECT_FALSE(all.incomplete);
    // The file of 28 February counts although it has no line of this nif; notes.txt and the
    // seven-digit name do not.
    EXPECT_EQ(all.files, 3u);

    // Today counts as one of the days.
    EXPECT_EQ(a.Read("12345678Z", 1).lines.size(), 2u);
    // Nine days back from 10 March, today included, reach 2 March and miss the line of 1 March;
    // ten days reach it.
    EXPECT_EQ(a.Read("12345678Z", 9).lines.size(), 2u);
    EXPECT_EQ(a.Read("12345678Z", 10).lines.size(), 3u);
    EXPECT_TRUE(a.Read("00000000T").lines.empty());
}

TEST(History, ADamagedLineIsLeftOutWithANoteAndTheRestIsRead) {
    AuditFolder a;
    const std::string whole = Line("2025-03-10T09:00:00.000Z", "12345678Z", "update");
    // The first entry stops before its nif, so damage is noted without knowing whose line it was.
    // The second has both braces and fails only when parsed, on the trailing comma, hence its
    // different note. The blank fourth line and the sixth, of another nif, give no note.
    a.Day("20250310", {whole.substr(0, 40),                                // cut by a crash
                       "{\"time\":\"2025-03-10\",\"nif\":\"12345678Z\",}", // not JSON
                       "garbage", "", whole, Line("2025-03-10T09:00:01.000Z", "Y", "create")});
    const auto h = a.Read("12345678Z");
    EXPECT_EQ(h.lines, (std::vector<std::string>{whole}));
    EXPECT_FALSE(h.incomplete);
    ASSERT_EQ(h.notes.size(), 3u);
    EXPECT_EQ(h.notes[0],
              "audit/audit_20250310.jsonl line 1 is damaged (not a whole JSON line) and left out");
    EXPECT_EQ(h.notes[1], "audit/audit_20250310.jsonl line 2 is damaged (not JSON) and left out");
    EXPECT_EQ(h.notes[2],
              "audit/audit_20250310.jsonl line 3 is damaged (not a whole JSON line) and left out");

    // Past kNotesPerFile notes a file gets one closing note with the count of the rest, here 5.
    // The older file comes first, so that closing note sits at index kNotesPerFile, and the 3
    // notes of 10 March, still on disk, follow it.
    std::vector<std::string> many(history::kNotesPerFile + 5, "xx");
    a.Day("20250309", many);
    const auto flood = a.Read("12345678Z");
    EXPECT_EQ(flood.notes.size(), 3u + history::kNotesPerFile + 1);
    EXPECT_THAT(flood.notes[history::kNotesPerFile],
                HasSubstr("audit_20250309.jsonl: 5 more damaged lines left out"));
}

// The temporary folder has no audit folder inside. That reads as nothing recorded yet, not as a
// failed read, so incomplete stays false.
TEST(History, NoAuditFolderIsAnEmptyHistory) {
    testsupport::TempDir dir;
    const auto h = history::ReadHistory(dir.withSeparator(), "12345678Z", 0, kToday);
    EXPECT_TRUE(h.lines.empty());
    EXPECT_TRUE(h.notes.empty());
    EXPECT_FALSE(h.incomplete);
}

// name becomes part of the test's name, so it must be unique in the table and hold only letters
// and digits.
struct TextRow {
    const char *name;
    std::string line;
    std::string text;
};

// GoogleTest finds this by its name and argument type; without it a failing row would be shown as
// raw bytes.
void PrintTo(const TextRow &r, std::ostream *os) {
    *os << r.name;
}

class HistoryLineText : public ::testing::TestWithParam<TextRow> {};

TEST_P(HistoryLineText, ForPeople) {
    EXPECT_EQ(history::LineText(GetParam().line), GetParam().text);
}

// The two differ in expiry alone, so an update from one to the other must print that member and
// neither name nor group.
const std::string kAna = R"({"name":"Ana Ruiz","group":"ACME S.L.","expiry":"2025-03-08T00:00:00.000Z"})";
const std::string kAnaLater =
    R"({"name":"Ana Ruiz","group":"ACME S.L.","expiry":"2025-04-08T00:00:00.000Z"})";

// A create is described from "after", a delete from "before", an update by the members that
// differ. Action and result are padded to fixed columns, and expiry is cut to the minute. With an
// empty code, as in Skip, the brackets hold the message alone, without a colon.
INSTANTIATE_TEST_SUITE_P(
    Table, HistoryLineText,
    ::testing::Values(
        TextRow{
            "Create",
            Line("2025-03-10T09:30:21.102Z", "1", "create", R"("result":"ok","before":null,"after":)" + kAna),
            "2025-03-10 09:30:21 UTC  create  ok       Ana Ruiz, group ACME S.L., expiry 2025-03-08 00:00"},
        TextRow{"Update",
                Line("2025-03-10T09:30:21.102Z", "1", "update",
                     R"("result":"ok","before":)" + kAna + R"(,"after":)" + kAnaLater),
                "2025-03-10 09:30:21 UTC  update  ok       expiry: 2025-03-08 00:00 -> 2025-04-08 00:00"},
        TextRow{"RedateUnchanged",
                Line("2025-03-10T09:30:21.102Z", "1", "redate",
                     R"("result":"ok","before":)" + kAna + R"(,"after":)" + kAna),
                "2025-03-10 09:30:21 UTC  redate  ok       no change"},
        TextRow{"DeleteRefused",
                Line("2025-03-10T09:30:21.102Z", "1", "delete",
                     R"("result":"refused","code":"404","message":"User not found","before":)" + kAna +
                         R"(,"after":null)"),
                "2025-03-10 09:30:21 UTC  delete  refused  was: Ana Ruiz, group ACME S.L., expiry 2025-03-08 "
                "00:00 "
                "(404: User not found)"},
        TextRow{"Skip",
                Line("2025-03-10T09:30:21.102Z", "1", "skip",
                     R"("result":"failed","code":"","message":"no cut date","before":null,"after":null)"),
                "2025-03-10 09:30:21 UTC  skip    failed   (no cut date)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(HistoryCommand, PrintsTheLinesOrSaysThereAreNone) {
    AuditFolder a;
    const std::string line = Line("2025-03-10T09:30:21.102Z", "12345678Z", "create",
                                  R"("result":"ok","before":null,"after":)" + kAna);
    const dt::LocalTime now = dt::ToLocal(std::chrono::system_clock::now());
    char today[16];
    // The zero padding matters: 9 March 2025 must give 20250309, as a shorter name would not be
    // read as a day file.
    std::snprintf(today, sizeof today, "%04d%02d%02d", now.year, now.month, now.day);
    a.Day(today, {line, "damaged"});

    ServiceOptions o;
    o.mode = ServiceOptions::Mode::History;
    o.nif = "12345678Z";
    o.dir = a.dir.path().string();
    std::ostringstream out, err;
    EXPECT_EQ(history::RunHistoryCommand(o, "", out, err), 0);
    EXPECT_EQ(out.str(), history::LineText(line) + "\n");
    EXPECT_THAT(err.str(), HasSubstr("BS2_VORLAN history: audit/audit_" + std::string(today) +
                                     ".jsonl line 2 is damaged"));

    // With json the stored line comes out byte for byte, not through LineText, so other programs
    // can parse it.
    o.json = true;
    std::ostringstream json, ignored;
    EXPECT_EQ(history::RunHistoryCommand(o, "", json, ignored), 0);
    EXPECT_EQ(json.str(), line + "\n");

    // Finding nothing is an answer, not a failure: the exit code stays 0 and the sentence goes to
    // out, not err.
    o.json = false;
    o.nif = "X1234567L";
    std::ostringstream none, noErr;
    EXPECT_EQ(history::RunHistoryCommand(o, "", none, noErr), 0);
    EXPECT_THAT(none.str(), HasSubstr("No audit lines for X1234567L in "));
}

} // namespace
