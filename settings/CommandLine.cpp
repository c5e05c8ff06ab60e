/*
 * Reads the switches of the settings program into a TSettingsOptions. Help, version and refused
 * input all end the parse with an exception, which becomes stored output, an exit code and the
 * exitNow flag, so nothing is printed here. Two separate scans of the raw argv tell whether a
 * screenshot or text-only switch is present without running the parser.
 */
#include "settings/CommandLine.h"

#include "Generics/Version.h"

#include <CLI/CLI.hpp>
#include <QCoreApplication>

#include <cstring>
#include <sstream>

TSettingsOptions ParseSettingsCommandLine(const std::vector<std::string> &args) {
    TSettingsOptions options;
    CLI::App app{"Settings of the VORLAN to BioStar 2 synchronisation service", "BS2_VORLAN_Settings"};
    app.allow_windows_style_options(false); // the same switches on every system
    std::string dir;
    app.add_option("--screenshot", dir,
                   "Render the three pages and the plan view as PNG files into DIR and exit")
        ->type_name("DIR");
    app.set_version_flag("-V,--version", VersionText("BS2_VORLAN_Settings"),
                         "Print the version and the commit, then exit");
    std::vector<std::string> rest;
    // The first argument is the program's name and is left out; with no more than that, the parser
    // gets an empty list.
    if (args.size() > 1)
        rest.assign(args.begin() + 1, args.end());
    std::reverse(rest.begin(), rest.end()); // CLI11 takes its vector in reverse order
    try {
        app.parse(rest);
        if (!dir.empty())
            options.screenshotDir = dir;
    } catch (const CLI::ParseError &e) {
        // CLI11 also throws for help and version, and exit returns 0 for those. Any other result
        // becomes 2.
        std::ostringstream out, err;
        // A refused command line is exit code 2, as for the service program.
        options.exitCode = app.exit(e, out, err) == 0 ? 0 : 2;
        options.output = out.str() + err.str();
        options.exitNow = true;
    }
    return options;
}

bool WantsScreenshots(int argc, char **argv) {
    // Accepts both spellings, "--screenshot out" and "--screenshot=out"; 13 is the length of the
    // prefix with its equals sign.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--screenshot") == 0 || std::strncmp(argv[i], "--screenshot=", 13) == 0)
            return true;
    return false;
}

bool WantsTextOnly(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        for (const char *flag : {"--version", "-V", "--help", "-h"})
            if (std::strcmp(argv[i], flag) == 0)
                return true;
    return false;
}

void SetUpSettingsApplication() {
    QCoreApplication::setApplicationName(QStringLiteral("BS2_VORLAN_Settings"));
}
