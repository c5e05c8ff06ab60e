#pragma once

#include <QString>

class TFMain;

// Renders the configuration, parameters and test pages of a started main window into
// dir/config.png, dir/parameters.png and dir/test.png. False when a file could not be written.
bool SaveScreenshots(TFMain &window, const QString &dir);
