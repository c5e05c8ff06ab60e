// The main window under a real window manager (Xvfb and openbox, started here) on a small
// screen: its geometry over ten starts, the first start, a stored window larger than the screen,
// and the exact titles the window manager shows.
#include "SettingsTestSupport.h"
#include "TestDisplay.h"

#include "settings/AppConfig.h"
#include "settings/CommandLine.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QtTest>

using namespace settingstest;

namespace {

// main hands this to TTestDisplay and initTestCase checks it. The numbers in the tests are chosen
// against it: 600 rows cannot hold the 605 that firstStartOnASmallScreen compares with, while a
// stored frame from row 40 to 560 fits.
constexpr QSize kScreen(1024, 600);
const QString kTitle = QStringLiteral("VORLAN Access To Biostar 2 (V.1.0.0)");

} // namespace

class WindowTest : public QObject {
    Q_OBJECT

public:
    // Keeps a reference, so the display must outlive the test object; main holds it in the outer
    // scope.
    explicit WindowTest(const TTestDisplay &display) : display_(display) {}

private:
    const TTestDisplay &display_;
    // Show() lends its modules to the window, so a window must be gone before cleanup() resets it.
    // The tests hold their windows as locals, which end before cleanup() runs.
    std::unique_ptr<TWindowEnvironment> env_;

    // A shown window, once the window manager has framed it and it has been placed.
    std::unique_ptr<TFMain> Show() {
        auto w = std::make_unique<TFMain>(env_->modules.Refs(), LoopbackHooks());
        w->show();
        // Exposure is awaited first, then settled geometry and an idle window. Running out of time
        // only warns, so a test that needs a certain frame waits for it again itself.
        if (!QTest::qWaitForWindowExposed(w.get()) ||
            !WaitFor([&] { return w->FAppConfig->GeometrySettled() && WaitIdle(*w); }))
            qWarning("the window was not framed in time");
        return w;
    }
    static QRect Available() { return QGuiApplication::primaryScreen()->availableGeometry(); }
    static QRect StoredFrame() {
        const auto v = StoredValues();
        return {v.at("Left").integer, v.at("Top").integer, v.at("Width").integer, v.at("Height").integer};
    }

private slots:
    void initTestCase() {
        if (!display_.UnderWindowManager())
            qWarning("no window manager (%s): the offscreen platform stands in", qPrintable(display_.Why()));
        // Checked with or without a window manager, because the numbers in the tests count on this
        // size.
        QCOMPARE(QGuiApplication::primaryScreen()->geometry().size(), kScreen);
    }
    void init() { env_ = std::make_unique<TWindowEnvironment>(); }
    void cleanup() { env_.reset(); }

    void tenStartsKeepTheGeometry() {
        // Lies wholly inside the screen (120 + 560 = 680 of 1024 across, 40 + 520 = 560 of 600
        // down), so a start has no reason to shift or shrink it.
        const QRect stored(120, 40, 560, 520);
        StoreInteger("Left", stored.left());
        StoreInteger("Top", stored.top());
        StoreInteger("Width", stored.width());
        StoreInteger("Height", stored.height());
        StoreInteger("WindowState", 0);
        for (int start = 1; start <= 10; ++start) {
            auto w = Show();
            // The stored numbers describe the outer frame. If saving and loading disagreed on
            // frame or client area, a start would shift or grow the window by the border, and
            // repeated starts would add that up.
            QVERIFY(WaitFor([&] { return w->frameGeometry() == stored; }));
            // The window manager's frame is around the client area, not part of it.
            if (display_.UnderWindowManager())
                QVERIFY(w->geometry() != w->frameGeometry());
            QVERIFY(w->close());
            QCOMPARE(StoredFrame(), stored);
            QCOMPARE(StoredValues().at("WindowState").integer, 0);
        }
    }

    // Closed while maximised, the window keeps the frame it comes back to when restored: five
    // starts and closes change nothing, and a restore shows the stored frame.
    void closingMaximisedKeepsTheNormalFrame() {
        const QRect stored(100, 50, 540, 480);
        StoreInteger("Left", stored.left());
        StoreInteger("Top", stored.top());
        StoreInteger("Width", stored.width());
        StoreInteger("Height", stored.height());
        // 2 is maximised and 0 is normal, as the isMaximized() checks here and in the next test
        // bear out.
        StoreInteger("WindowState", 2);
        for (int start = 1; start <= 5; ++start) {
            auto w = Show();
            QVERIFY(w->isMaximized());
            QVERIFY(w->close());
            // The maximised frame is much larger; storing it would lose the 540x480 at 100,50 on
            // the first close.
            QCOMPARE(StoredFrame(), stored);
            QCOMPARE(StoredValues().at("WindowState").integer, 2);
        }
        auto w = Show();
        w->showNormal();
        QVERIFY(WaitFor([&] { return !w->isMaximized() && w->frameGeometry() == stored; }));
    }

    // Maximised by the operator and closed so: the frame before maximising is stored.
    void maximisedByTheOperatorStoresTheFrameBefore() {
        const QRect stored(90, 40, 520, 500);
        StoreInteger("Left", stored.left());
        StoreInteger("Top", stored.top());
        StoreInteger("Width", stored.width());
        StoreInteger("Height", stored.height());
        StoreInteger("WindowState", 0);
        {
            auto w = Show();
            // The window has to reach its stored frame before it is maximised, or some other frame
            // would be the one before and the comparison after closing would fail.
            QVERIFY(WaitFor([&] { return w->frameGeometry() == stored; }));
            w->showMaximized();
            // The state can change before the new size arrives from the window manager, so both
            // are awaited before closing.
            QVERIFY(WaitFor([&] { return w->isMaximized() && w->frameGeometry().size() != stored.size(); }));
            QVERIFY(w->close());
        }
        QCOMPARE(StoredFrame(), stored);
        QCOMPARE(StoredValues().at("WindowState").integer, 2);
        auto again = Show();
        QVERIFY(again->isMaximized());
        again->showNormal();
        QVERIFY(WaitFor([&] { return !again->isMaximized() && again->frameGeometry() == stored; }));
    }

    void aMovedWindowComesBackWhereItWas() {
        StoreInteger("Left", 300);
        StoreInteger("Top", 100);
        StoreInteger("Width", 500);
        StoreInteger("Height", 480);
        QRect closedAt;
        {
            auto w = Show();
            // move() places the corner of the outer frame, the same corner that frameGeometry()
            // reports. The target is relative to the available area, which need not begin at 0,0.
            w->move(Available().topLeft() + QPoint(30, 10));
            QVERIFY(WaitFor(
                [&] { return w->frameGeometry().topLeft() == Available().topLeft() + QPoint(30, 10); }));
            closedAt = w->frameGeometry();
            QVERIFY(w->close());
        }
        QCOMPARE(StoredFrame(), closedAt);
        auto again = Show();
        QVERIFY(WaitFor([&] { return again->frameGeometry() == closedAt; }));
    }

    void firstStartOnASmallScreen() {
        auto w = Show();
        const QRect frame = w->frameGeometry();
        const QRect area = Available();
        // Inside the screen, title bar included, centred; as wide as by default, but lower.
        QVERIFY2(area.contains(frame), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                      .arg(frame.x())
                                                      .arg(frame.y())
                                                      .arg(frame.width())
                                                      .arg(frame.height())));
        // QRect::center() rounds to whole pixels, so an odd and an even size can be one apart even
        // when centred as well as possible.
        QVERIFY(qAbs(frame.center().x() - area.center().x()) <= 1);
        QVERIFY(qAbs(frame.center().y() - area.center().y()) <= 1);
        QCOMPARE(w->width(), 550);
        QVERIFY(w->height() < 605);
        // Under a title bar the client area starts below the top of the available area. Without a
        // window manager there is no title bar, and the second half lets the check pass.
        QVERIFY(w->geometry().top() > area.top() || !display_.UnderWindowManager());
    }

    void aStoredWindowLargerThanTheScreenIsBroughtInside() {
        // The corner (1500 past 1024, 900 past 600) and the size (1300x800) both exceed the
        // screen, so both must be corrected, to exactly the available area.
        StoreInteger("Left", 1500);
        StoreInteger("Top", 900);
        StoreInteger("Width", 1300);
        StoreInteger("Height", 800);
        auto w = Show();
        QVERIFY(WaitFor([&] { return w->frameGeometry() == Available(); }));
    }

    // The message that ends the program before its window shows opens in the middle of the
    // screen, where the window would have been, not at its top left corner.
    void theStopMessageOpensCentred() {
        testsupport::TempDir dir;
        // Set before the window is built, because the message comes out of the constructor: show()
        // is never called here.
        testsupport::PointSettingsStoreAtAnUnopenableRoot(dir.path());
        QRect frame;
        QString text;
        // Has to exist before the constructor runs, since the modal box holds it up until
        // answered. Frame and text are copied out first, as accept() ends the box.
        TModalAnswerer answer([&](QWidget *modal) {
            QVERIFY(QTest::qWaitForWindowExposed(modal));
            // Until the title bar is added both rectangles are equal, and the centre would be
            // measured on the client area alone.
            if (display_.UnderWindowManager())
                QVERIFY(WaitFor([&] { return modal->frameGeometry() != modal->geometry(); }));
            frame = modal->frameGeometry();
            text = qobject_cast<QMessageBox *>(modal)->text();
            qobject_cast<QMessageBox *>(modal)->accept();
        });
        TFrameHooks hooks = LoopbackHooks();
        hooks.programEnd = [] {};
        TFMain w(env_->modules.Refs(), hooks);
        QVERIFY(answer.Answered());
        QCOMPARE(text, QStringLiteral("\"VORLAN Access To Biostar 2\" must be executed as Administrator !"));
        const QPoint off = frame.center() - Available().center();
        QVERIFY2(qAbs(off.x()) <= 2 && qAbs(off.y()) <= 2, qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                          .arg(frame.x())
                                                                          .arg(frame.y())
                                                                          .arg(frame.width())
                                                                          .arg(frame.height())));
    }

    void titlesAreExactlyTheProgramsOwn() {
        auto w = Show();
        QCOMPARE(w->windowTitle(), kTitle);
        if (display_.UnderWindowManager())
            QCOMPARE(display_.WindowName(w->winId()), kTitle);
        // Dialogs carry the same title, with nothing appended either.
        QString boxTitle, boxName;
        TModalAnswerer answer([&](QWidget *modal) {
            boxTitle = modal->windowTitle();
            if (display_.UnderWindowManager())
                boxName = display_.WindowName(modal->winId());
            qobject_cast<QMessageBox *>(modal)->button(QMessageBox::No)->click();
        });
        w->imgTestClick();
        QTest::mouseClick(w->Btn_test_update_employees, Qt::LeftButton);
        QVERIFY(WaitFor([&] { return answer.Answered(); }));
        QCOMPARE(boxTitle, kTitle);
        if (display_.UnderWindowManager())
            QCOMPARE(boxName, kTitle);
    }
};

// QApplication connects to the display when it is built, so the display is started first. The
// inner block destroys the test and the application while the display still exists, and rc is
// declared outside it to survive.
int main(int argc, char **argv) {
    TTestDisplay display(kScreen);
    int rc = 0;
    {
        QApplication app(argc, argv);
        SetUpSettingsApplication();
        WindowTest test(display);
        rc = QTest::qExec(&test, argc, argv);
    }
    return rc;
}

#include "test_window.moc"
