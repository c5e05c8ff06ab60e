#pragma once

#include <optional>
#include <string>
#include <vector>

// Switches of the settings program (after Qt has taken its own).
struct TSettingsOptions {
    // Render the three pages and the plan view into this folder (config.png, parameters.png,
    // test.png, plan.png) and exit.
    std::optional<std::string> screenshotDir;
    bool exitNow = false; // --help was answered, or the command line was refused
    int exitCode = 0;
    std::string output; // text for the terminal: help or the error
};

TSettingsOptions ParseSettingsCommandLine(const std::vector<std::string> &args);
// True when the arguments ask for screenshots: the offscreen platform must be chosen before
// the UI application starts.
bool WantsScreenshots(int argc, char **argv);
// True when the arguments ask only for text (--help, --version): no display is needed for it.
bool WantsTextOnly(int argc, char **argv);

// The application-wide names of the running UI application. No display name is set: the window
// system would append it to every window title.
void SetUpSettingsApplication();
