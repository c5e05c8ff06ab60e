// A QtTest program that fails on purpose: its test checks that a failure's report reaches ctest
// with the QtTest programs' own environment.
#include <QtTest/QtTest>

class FailureProbe : public QObject {
    Q_OBJECT
private slots:
    void failsOnPurpose() { QFAIL("deliberate failure"); }
};

QTEST_APPLESS_MAIN(FailureProbe)
#include "qtest_failure.moc"
