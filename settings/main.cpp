/*
 * Starts the settings program: it parses the command line, builds the data modules and the main
 * window on them, then either saves screenshots and exits with 0 or 1, or runs the event loop.
 */
#include "settings/Main.h"
#include "bs2_api/BS2_API.h"
#include "settings/CommandLine.h"
#include "settings/Screenshots.h"
#include "sync/Comuns.h"
#include "sync/LastVorlanQuery.h"
#include "vorlan_api/GetVorlanRequest.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char **argv) {
    // Qt picks its platform plugin while QApplication is constructed, so the variable has to be
    // set before that.
    if (WantsScreenshots(argc, argv) || WantsTextOnly(argc, argv))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    SetUpSettingsApplication();

    // Qt has removed its own switches from argv by now.
    const TSettingsOptions options = ParseSettingsCommandLine(std::vector<std::string>(argv, argv + argc));
    if (options.exitNow) {
        std::fputs(options.output.c_str(), options.exitCode == 0 ? stdout : stderr);
        return options.exitCode;
    }

    // Declared before the window, so that they are destroyed after it.
    TDM_Comuns DM_Comuns;
    TDM_BS2API DM_BS2API;
    TdmGetVorlanRequest dmGetVorlanRequest;
    TdmLastVorlanQuery dmLastVorlanQuery;
    TFMain FMain(TSettingsModules{DM_Comuns, DM_BS2API, dmGetVorlanRequest, dmLastVorlanQuery});

    if (options.screenshotDir) {
        const bool saved = SaveScreenshots(FMain, QString::fromStdString(*options.screenshotDir));
        FMain.close();
        return saved ? 0 : 1;
    }
    FMain.show();
    return QApplication::exec();
}
