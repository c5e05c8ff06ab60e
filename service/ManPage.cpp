/*
 * Turns the CLI11 command tree, the exit code table and the settings catalogue into roff text and
 * puts it in place of a template's placeholders. ServicePage gathers the command line parts during
 * one visit of the tree and then fills in all sections; SettingsPage does the same with a help
 * text from its caller. Word escapes names, where every dash is a minus sign, while Roff escapes
 * prose with `code` spans. Generated sections bring their own line ends, which is why their
 * placeholders are matched together with the newline.
 */
#include "service/ManPage.h"

#include "Generics/BuildConfig.h"
#include "Generics/SettingsCatalogue.h"
#include "Generics/StrUtils.h"
#include "service/CommandLine.h"
#include "service/ExitCodes.h"

#include <CLI/CLI.hpp>

#include <regex>

namespace manpage {

namespace {

// One word of a synopsis or an option name: dashes as roff's minus sign, so that copying the
// page gives the real switch.
std::string Word(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '-')
            out += "\\-";
        else if (c == '\\')
            out += "\\e";
        else
            out += c;
    }
    return out;
}

// The help switch is left out, so that it does not show up in every synopsis line. The pointers
// belong to `app` and are good only as long as it lives.
std::vector<const CLI::Option *> OwnOptions(const CLI::App &app) {
    return app.get_options([&app](const CLI::Option *o) { return o != app.get_help_ptr(); });
}

// Climbs to the root and puts each name in front of the last. The root's own name is left out:
// `set` below `config` gives "config set", and the root itself gives an empty text.
std::string CommandPath(const CLI::App &app) {
    std::string path;
    for (const CLI::App *a = &app; a != nullptr && a->get_parent() != nullptr; a = a->get_parent())
        path = a->get_name() + (path.empty() ? "" : " " + path);
    return path;
}

// The filter that accepts everything asks for the defined commands; CLI11's overload without an
// argument gives just the ones met in a parse.
std::vector<const CLI::App *> Commands(const CLI::App &app) {
    return app.get_subcommands([](const CLI::App *) { return true; });
}

// A switch or an argument in roff fonts: names bold, values and arguments italic.
std::string RoffUsage(const CLI::Option &opt, bool allNames) {
    // An option that has switches as well as a position is shown by its switches.
    if (opt.get_positional() && !opt.nonpositional())
        return "\\fI" + Word(opt.get_name(true)) + "\\fR";
    std::string names;
    for (const auto &s : opt.get_snames())
        names += (names.empty() ? "" : ", ") + std::string("\\fB") + Word("-" + s) + "\\fR";
    for (const auto &l : opt.get_lnames())
        names += (names.empty() ? "" : ", ") + std::string("\\fB") + Word("--" + l) + "\\fR";
    // The synopsis takes the first name only, and short names come first: "-d, --days" is cut to
    // "-d". With a single name find gives npos and the text stays whole.
    if (!allNames)
        names = names.substr(0, names.find(", "));
    // The value's name, without the validator CLI11 appends (":POSITIVE").
    const std::string type = opt.get_type_name().substr(0, opt.get_type_name().find(':'));
    // An option without a type name, such as a flag, gets no value after it.
    if (!type.empty())
        names += " \\fI" + Word(type) + "\\fR";
    return names;
}

// "BS2_VORLAN config set [--int] [--secret] [--force] NAME [VALUE]"
std::string Synopsis(const CLI::App &command) {
    std::string line = "\\fBBS2_VORLAN " + Word(CommandPath(command)) + "\\fR";
    for (const CLI::Option *o : OwnOptions(command)) {
        std::string word = RoffUsage(*o, false);
        if (o->get_items_expected_max() > 1)
            word += " ...";
        // A required item stands bare, as NAME does; an optional one goes in brackets, as [VALUE]
        // does.
        line += o->get_required() ? " " + word : " [" + word + "]";
    }
    return line + "\n";
}

// Collects, depth first, the commands that have none below them. A command that just groups
// others, as `config` does for `config set`, gets no synopsis line.
void Leaves(const CLI::App &app, std::vector<const CLI::App *> &out) {
    for (const CLI::App *c : Commands(app)) {
        if (Commands(*c).empty())
            out.push_back(c);
        else
            Leaves(*c, out);
    }
}

std::string SynopsisSection(const CLI::App &app) {
    std::string out = "\\fBBS2_VORLAN\\fR";
    for (const CLI::Option *o : OwnOptions(app))
        out += " [" + RoffUsage(*o, false) + "]";
    out += "\n";
    std::vector<const CLI::App *> leaves;
    Leaves(app, leaves);
    // The .br request starts a new output line; without it roff would run the commands together
    // into one paragraph.
    for (const CLI::App *c : leaves)
        out += ".br\n" + Synopsis(*c);
    return out;
}

std::string OptionList(const CLI::App &app, bool withHelp) {
    std::string out;
    for (const CLI::Option *o : app.get_options()) {
        if (o == app.get_help_ptr() && !withHelp)
            continue;
        std::string text = o->get_description();
        // The note is left out when the description already speaks of being repeated.
        if (o->get_items_expected_max() > 1 && text.find("repeated") == std::string::npos)
            text += "; may be repeated";
        // Arguments given by position are not marked here; the synopsis shows them without
        // brackets.
        if (o->get_required() && o->nonpositional())
            text += " (required)";
        out += ".TP\n" + RoffUsage(*o, true) + "\n" + Roff(text) + "\n";
    }
    return out;
}

// Unlike Leaves, this writes an entry for each level, groups included, parent before children. The
// .RS and .RE pair indents the switches below their command and is left out when there are none.
void CommandEntries(const CLI::App &app, std::string &out) {
    for (const CLI::App *c : Commands(app)) {
        out += ".TP\n.B BS2_VORLAN " + Word(CommandPath(*c)) + "\n" + Roff(c->get_description()) + "\n";
        const std::string options = OptionList(*c, false);
        if (!options.empty())
            out += ".RS\n" + options + ".RE\n";
        CommandEntries(*c, out);
    }
}

std::string ExitStatusSection() {
    std::string out;
    for (const TExitCode &e : kExitCodes)
        out += ".TP\n.B " + std::to_string(e.code) + "\n" + Roff(e.meaning) + "\n";
    return out;
}

// The switch has no default case, so a compiler can warn about a group added without a title.
const char *GroupTitle(catalogue::TGroup g) {
    using G = catalogue::TGroup;
    switch (g) {
    case G::Window:
        return "The settings program's window";
    case G::Bs2:
        return "BioStar 2 connection";
    case G::Parameters:
        return "VORLAN parameters";
    case G::Run:
        return "The run";
    case G::Schedule:
        return "The refresh schedule";
    case G::Alerts:
        return "Alerts";
    case G::Service:
        return "The service's own folder";
    }
    return "";
}

// "Default: 60 seconds." and the like, as the value reads when nothing is stored.
std::string DefaultText(const catalogue::TSetting &s) {
    // The catalogue's texts are tested by their first character, so they may be empty but not
    // null. An integer default of 60 with the unit "seconds" reads "Default: 60 seconds."
    const std::string unit = *s.unit ? std::string(" ") + s.unit : "";
    if (s.defaultInteger)
        return "Default: " + std::to_string(*s.defaultInteger) + unit + ".";
    if (*s.defaultText)
        return std::string("Default: ") + s.defaultText + ".";
    if (s.firstStart)
        return std::string("Default: none; the first start, and `config defaults`, write ") +
               (*s.firstStartText ? s.firstStartText : "an empty text") + ".";
    if (s.kind == catalogue::TKind::Integer)
        return "Default: none.";
    return "Default: empty.";
}

std::string SettingsSection() {
    std::string out;
    bool first = true;
    catalogue::TGroup group{};
    for (const catalogue::TSetting &s : catalogue::All()) {
        // A heading is written where the group changes, so the settings of one group must stand
        // together in the catalogue or its heading comes twice. `first` is needed because the
        // initial `group` may equal that of the first setting.
        if (first || s.group != group) {
            out += std::string(".SS ") + GroupTitle(s.group) + "\n";
            group = s.group;
            first = false;
        }
        std::string text = std::string(s.help) + ". ";
        text += (s.kind == catalogue::TKind::Integer ? "An integer value; takes " : "A text value; takes ") +
                catalogue::RuleText(s);
        if (*s.unit)
            text += std::string(" (") + s.unit + ")";
        text += ". " + DefaultText(s);
        if (s.secret)
            text += " A secret: stored scrambled, set with `config set --secret`, never shown.";
        if (s.folder == catalogue::TFolder::Service)
            text += " Kept in the service's own folder; not set with `config set`.";
        out += ".TP\n.B " + Word(s.name) + "\n" + Roff(text) + "\n";
    }
    return out;
}

std::string Fill(std::string page, const std::vector<std::pair<std::string, std::string>> &parts) {
    // The parts go in one after the other over the whole page, so a text put in early must not
    // contain a later placeholder.
    for (const auto &[key, value] : parts)
        page = strutil::ReplaceAll(page, key, value);
    return page;
}

} // namespace

std::string Roff(std::string_view text) {
    std::string out;
    bool bold = false;
    bool lineStart = true;
    for (char c : text) {
        // A dot or a quote at the start of a line would be read as a roff request; the zero-width
        // \& in front makes it plain text.
        if (lineStart && (c == '.' || c == '\''))
            out += "\\&";
        lineStart = c == '\n';
        if (c == '`') {
            out += bold ? "\\fR" : "\\fB";
            bold = !bold;
        } else if (c == '\\') {
            out += "\\e";
        } else if (c == '-' && bold) {
            // Dashes in prose stay hyphens and become minus signs only within a span: "use
            // `--days`" gives "use \fB\-\-days\fR".
            out += "\\-";
        } else {
            out += c;
        }
    }
    // A span left open is closed here, so that bold does not run on into the rest of the page.
    if (bold)
        out += "\\fR";
    return out;
}

std::string ServicePage(const std::string &tmpl) {
    std::string synopsis, options, commands;
    // Everything needed is copied into strings during the visit, so nothing points into the CLI11
    // tree afterwards.
    VisitServiceCommandLine([&](const CLI::App &app) {
        synopsis = SynopsisSection(app);
        options = OptionList(app, true);
        CommandEntries(app, commands);
    });
    // @VERSION@ has no newline in its key because it may stand within a line. A section
    // placeholder followed by anything but a line end is not replaced, and Unreplaced then finds
    // it.
    return Fill(tmpl, {{"@VERSION@", buildconfig::ProjectVersion},
                       {"@SYNOPSIS@\n", synopsis},
                       {"@OPTIONS@\n", options},
                       {"@COMMANDS@\n", commands},
                       {"@EXIT_STATUS@\n", ExitStatusSection()},
                       {"@SETTINGS@\n", SettingsSection()}});
}

std::string SettingsPage(const std::string &tmpl, const std::string &helpText) {
    std::string help;
    // Each line goes through Roff by itself, so an unpaired backtick affects its own line only.
    for (const auto &line : strutil::Split(strutil::Trim(helpText), '\n'))
        help += Roff(line) + "\n";
    return Fill(tmpl, {{"@VERSION@", buildconfig::ProjectVersion}, {"@HELP@\n", help}});
}

// Gives the first placeholder found, not all of them. The pattern is built once and kept for later
// calls.
std::string Unreplaced(const std::string &page) {
    std::smatch m;
    static const std::regex placeholder("@[A-Z_]+@");
    return std::regex_search(page, m, placeholder) ? m.str() : std::string();
}

} // namespace manpage
