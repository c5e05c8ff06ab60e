#pragma once

#include <QIcon>

// The program's pictures, painted as vectors so that they stay sharp at any scale.
enum class TIconKind {
    Config,     // gear: the configuration page
    Test,       // flask: the test page
    Parameters, // sliders: the parameters page
    Eye,        // show a masked field (checked: the field is shown, the eye is struck through)
    Service,    // server: decoration of the service panel
    App         // window icon
};

QIcon PaintedIcon(TIconKind kind);
