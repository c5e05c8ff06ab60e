// The offscreen stand-in for a display, on every platform.
#include "TestDisplay.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace settingstest {

void TTestDisplay::UseOffscreen(QSize screen, const QString &folder) {
    // The platform's arguments are apart by colons: a path with a drive letter cannot be one.
    const QString name = QStringLiteral("bs2v-offscreen-%1.json").arg(QCoreApplication::applicationPid());
    offscreenConfig_ = folder.isEmpty() ? name : QDir(folder).filePath(name);
    QFile file(offscreenConfig_);
    if (file.open(QIODevice::WriteOnly))
        file.write(QStringLiteral(R"({"screens":[{"name":"test","x":0,"y":0,"width":%1,"height":%2,)"
                                  R"("logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})")
                       .arg(screen.width())
                       .arg(screen.height())
                       .toUtf8());
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + offscreenConfig_).toLocal8Bit());
}

void TTestDisplay::RemoveOffscreenConfig() {
    if (!offscreenConfig_.isEmpty())
        QFile::remove(offscreenConfig_);
}

} // namespace settingstest
