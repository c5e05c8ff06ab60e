#pragma once

#include <QString>

class TFMain;

// Renders the configuration, parameters and test pages of a started main window, and the test
// page's plan view, into dir/config.png, dir/parameters.png, dir/test.png and dir/plan.png. False
// when a file could not be written.
bool SaveScreenshots(TFMain &window, const QString &dir);
