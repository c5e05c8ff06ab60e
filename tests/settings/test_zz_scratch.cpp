/*
 * Opens the main window, clicks its employee update button and saves a picture of the message box
 * that appears.
 */
#include "SettingsTestSupport.h"
#include <QtTest>
#include <QDebug>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
using namespace settingstest;
class Scratch : public QObject { Q_OBJECT
private slots:
  void sizes() {
    testsupport::ScopedRegistryRoot root; TModules m; InitSettingsIdentity();
    TFMain w(m.Refs(), LoopbackHooks());
    w.show();
    w.imgTestClick();
    // Pending events are processed first so that the box is painted before it is grabbed; reject()
    // then closes it.
    TModalAnswerer a([](QWidget *modal){ QApplication::processEvents(); modal->grab().save("/tmp/h7/box.png"); static_cast<QMessageBox*>(modal)->reject(); });
    w.Btn_test_update_employees->click();
    WaitFor([&]{ return a.Answered(); });
  }
};
QTEST_MAIN(Scratch)
#include "test_zz_scratch.moc"
