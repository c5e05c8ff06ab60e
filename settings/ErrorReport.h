#pragma once

#include <QString>

#include <exception>
#include <functional>

class QWidget;

// The program's general error report: errors that a handler does not handle itself end here
// (Qt's event loop must never see an exception). By default a message box; tests replace it.
namespace errorreport {

using TReporter = std::function<void(const QString &message)>;

void Report(const QString &message);
// Installs another reporter and returns the previous one; an empty reporter restores the box.
TReporter SetReporter(TReporter reporter);

// Runs a handler body; any exception goes to the report with its message.
template <class F> void Guarded(F &&body) {
    try {
        body();
    } catch (const std::exception &e) {
        Report(QString::fromUtf8(e.what()));
    } catch (...) {
        Report(QStringLiteral("Unknown error"));
    }
}

} // namespace errorreport
