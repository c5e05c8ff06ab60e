// The man pages and the operator's guide's table are written from the same definitions as --help: these
// tests fail when one of them drifts from the command line, the exit codes or the catalogue.
#include "Generics/SettingsCatalogue.h"
#include "Generics/StrUtils.h"
#include "service/CommandLine.h"
#include "service/ExitCodes.h"
#include "service/ManPage.h"

#include "support/TestSupport.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <regex>

namespace {

// Renders the page from the template in the source tree, so the tests see the current template and
// definitions and not an installed copy. The tests then take the names, rules and codes from the
// command line, kExitCodes and the catalogue, write them as roff would, and look for them in that
// text. The search runs one way: it finds what the page lacks, not entries left over from
// something removed.
std::string ServicePage() {
    return manpage::ServicePage(
        testsupport::ReadFileText(testsupport::SourceDir() / "packaging" / "man" / "BS2_VORLAN.8.in"));
}

// Names as roff writes them: every dash a minus sign.
std::string Dashes(const std::string &text) {
    return strutil::ReplaceAll(text, "-", "\\-");
}

// path is the full chain of names with spaces between, such as "brake release", just as the page's
// entries spell it.
struct Command {
    std::string path;
    std::vector<std::string> options; // long names and positional names
};

// Walks the tree depth first, each command before its subcommands, handing down the path so far:
// "brake" passes "brake " on and its child becomes "brake release". The filter that accepts
// everything is needed because get_subcommands without one returns only the commands parsed from
// arguments, and nothing is parsed here. The help switch is left out, so the page need not repeat
// it under each command.
void Collect(const CLI::App &app, const std::string &prefix, std::vector<Command> &out) {
    for (const CLI::App *c : app.get_subcommands([](const CLI::App *) { return true; })) {
        Command command{prefix + c->get_name(), {}};
        for (const CLI::Option *o :
             c->get_options([c](const CLI::Option *o) { return o != c->get_help_ptr(); }))
            command.options.push_back(o->get_lnames().empty() ? o->get_name(true)
                                                              : "--" + o->get_lnames().front());
        out.push_back(command);
        Collect(*c, command.path + " ", out);
    }
}

} // namespace

TEST(ManPage, EveryCommandAndSwitchOfTheCommandLine) {
    const std::string page = ServicePage();
    EXPECT_EQ(manpage::Unreplaced(page), "");
    std::vector<Command> commands;
    std::vector<std::string> topLevel;
    // Names are copied out as strings because the app is at hand only inside the callback. Each
    // top-level option must have a long name, since front() is taken without a check.
    VisitServiceCommandLine([&](const CLI::App &app) {
        Collect(app, "", commands);
        for (const CLI::Option *o : app.get_options())
            topLevel.push_back("--" + o->get_lnames().front());
    });
    std::vector<std::string> paths;
    for (const auto &c : commands)
        paths.push_back(c.path);
    // Guards the walk itself: were Collect to return nothing, the loop below would pass without
    // checking a thing.
    for (const char *expected :
         {"status", "plan", "explain", "sync", "brake release", "config set", "config bs2"})
        EXPECT_NE(std::find(paths.begin(), paths.end(), expected), paths.end()) << expected;

    for (const auto &c : commands) {
        // The newline right after the path keeps "brake" from matching the entry of "brake
        // release".
        const std::string header = ".TP\n.B BS2_VORLAN " + Dashes(c.path) + "\n";
        const size_t entry = page.find(header);
        ASSERT_NE(entry, std::string::npos) << c.path;
        const size_t next = page.find("\n.B BS2_VORLAN ", entry + header.size());
        // A switch must appear in its own command's entry, not just somewhere on the page. For the
        // last command next is npos, and the section runs to the end of the page.
        const std::string section = page.substr(entry, next - entry);
        for (const auto &option : c.options)
            EXPECT_NE(section.find(Dashes(option)), std::string::npos) << c.path << " " << option;
    }
    for (const auto &option : topLevel)
        EXPECT_NE(page.find("\\fB" + Dashes(option) + "\\fR"), std::string::npos) << option;
    // What a stop does, as the service does it (a cycle ends between two employees).
    EXPECT_NE(page.find("a cycle in progress ends between two employees"), std::string::npos);
}

TEST(ManPage, EveryExitCodeInThePageTheHelpAndTheOperatorsGuide) {
    const std::string page = ServicePage();
    const std::string help = ParseServiceCommandLine({"--help"}).message;
    std::map<int, std::string> readme;
    const std::string text = testsupport::ReadFileText(testsupport::SourceDir() / "docs" / "operator.md");
    const size_t table = text.find("| Code | Meaning |");
    ASSERT_NE(table, std::string::npos);
    // Takes only rows whose code is a single digit, which drops the heading and the dashes under
    // it. A code of two digits would need a wider pattern.
    static const std::regex row(R"(^\| (\d) \| (.*) \|$)");
    for (const auto &line : strutil::Split(text.substr(table, text.find("\n\n", table) - table), '\n')) {
        std::smatch m;
        if (std::regex_match(line, m, row))
            readme[std::stoi(m[1])] = m[2];
    }
    // Must come before the loop, because readme[e.code] inserts an empty entry for a missing code
    // and would change the size.
    EXPECT_EQ(readme.size(), kExitCodes.size());
    for (const TExitCode &e : kExitCodes) {
        // One meaning, three spellings: escaped for roff in the page, without backticks in the
        // help, unchanged in the guide.
        const std::string code = std::to_string(e.code);
        EXPECT_NE(page.find(".TP\n.B " + code + "\n" + manpage::Roff(e.meaning) + "\n"), std::string::npos)
            << code;
        EXPECT_NE(help.find(code + " " + strutil::ReplaceAll(e.meaning, "`", "")), std::string::npos) << code;
        EXPECT_EQ(readme[e.code], e.meaning) << "the operator's guide's table, code " << code;
    }
}

TEST(ManPage, EverySettingWithItsRuleUnitAndDefault) {
    const std::string page = ServicePage();
    for (const catalogue::TSetting &s : catalogue::All()) {
        const size_t entry = page.find(".TP\n.B " + Dashes(s.name) + "\n");
        ASSERT_NE(entry, std::string::npos) << s.name;
        // The search starts at entry + 1 so that it does not find this entry's own .TP; the last
        // setting's text runs to the end of the page.
        const std::string text = page.substr(entry, page.find(".TP\n", entry + 1) - entry);
        EXPECT_NE(text.find(manpage::Roff(catalogue::RuleText(s))), std::string::npos) << s.name;
        if (*s.unit) {
            EXPECT_NE(text.find(std::string("(") + s.unit + ")"), std::string::npos) << s.name;
        }
        // The order decides: an integer default wins, then a text, then what the first start
        // writes. The integer is tested for presence, so a default of 0 is still expected as
        // "Default: 0". A setting with none of these is only checked for the label.
        std::string def = "Default: ";
        if (s.defaultInteger)
            def += std::to_string(*s.defaultInteger);
        else if (*s.defaultText)
            def += s.defaultText;
        else if (s.firstStart)
            def +=
                std::string("none; the first start, and \\fBconfig defaults\\fR, write ") + s.firstStartText;
        EXPECT_NE(text.find(def), std::string::npos) << s.name << "\n" << text;
    }
}

TEST(ManPage, RoffEscapesWhatRoffWouldRead) {
    // A dot or quote that opens a line would be read as a roff request, so \& goes before it, on
    // the second line as well as the first.
    EXPECT_EQ(manpage::Roff(".start\n'quote and \\ `config set`"),
              "\\&.start\n\\&'quote and \\e \\fBconfig set\\fR");
    EXPECT_EQ(manpage::Roff("`--force`"), "\\fB\\-\\-force\\fR");
    // The help goes in as it stands, with its dashes unescaped, unlike text passed through Roff.
    const std::string page = manpage::SettingsPage(".TH X 8 \"\" \"@VERSION@\"\n.nf\n@HELP@\n.fi\n",
                                                   "Usage: X [OPTIONS]\n  --screenshot DIR  pictures\n");
    EXPECT_EQ(manpage::Unreplaced(page), "");
    EXPECT_NE(page.find(".nf\nUsage: X [OPTIONS]\n  --screenshot DIR  pictures\n.fi\n"), std::string::npos)
        << page;
    // Shows that Unreplaced does report a leftover placeholder, without which the checks for ""
    // would prove nothing.
    EXPECT_EQ(manpage::Unreplaced("@SOMETHING@"), "@SOMETHING@");
}
