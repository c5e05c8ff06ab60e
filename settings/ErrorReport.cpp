/*
 * Passes an error message to the installed reporter, or shows a critical message box when none is
 * set.
 */
#include "settings/ErrorReport.h"

#include "settings/AppTitle.h"

#include <QApplication>
#include <QMessageBox>

namespace errorreport {

namespace {

TReporter &Current() {
    static TReporter reporter;
    return reporter;
}

} // namespace

void Report(const QString &message) {
    if (Current()) {
        Current()(message);
        return;
    }
    QMessageBox::critical(QApplication::activeWindow(), AppWindowTitle(), message);
}

TReporter SetReporter(TReporter reporter) {
    // Moved out before the assignment below, which would otherwise destroy the old reporter.
    TReporter previous = std::move(Current());
    Current() = std::move(reporter);
    return previous;
}

} // namespace errorreport
