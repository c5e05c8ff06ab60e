#pragma once

#include "Generics/Parameters.h"

#include <QString>

// The caption of the settings window and of its dialogs: the display name and the version,
// nothing appended.
inline QString AppWindowTitle() {
    return QString::fromStdString(AppDisplayName + " (" + AppVersion + ")");
}
