#include "SettingsTestSupport.h"
#include <QtTest>
#include <QDebug>
#include <QStackedWidget>
using namespace settingstest;
class Scratch : public QObject { Q_OBJECT
private slots:
  void sizes() {
    testsupport::ScopedRegistryRoot root; TModules m; InitSettingsIdentity();
    TFMain w(m.Refs(), LoopbackHooks());
    for (QWidget *p : {w.TI_config, w.TI_aplicacio, w.TI_test}) qDebug() << p->objectName() << p->minimumSizeHint() << p->sizeHint();
    for (QWidget *c : w.TI_test->findChildren<QWidget*>()) qDebug() << c->objectName() << c->minimumSizeHint() << c->sizeHint();
    qDebug() << w.minimumSizeHint();
  }
};
QTEST_MAIN(Scratch)
#include "test_zz_scratch.moc"
