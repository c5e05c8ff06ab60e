// The sync's health in the settings program: the status line read from the service's status file,
// the plan of the test page against bs2-sim and vorlan-sim, and the parameters of the service's
// runs with the catalogue's rules.
#include "SettingsTestSupport.h"

#include "Generics/APIRegistry.h"
#include "Generics/Crypt.h"
#include "Generics/Parameters.h"
#include "Generics/PrivateFile.h"
#include "Generics/RunLock.h"
#include "Generics/SettingsCatalogue.h"
#include "settings/AppConfig.h"
#include "settings/PlanView.h"
#include "settings/RunParameters.h"
#include "settings/SyncStatus.h"
#include "sync/Brake.h"
#include "sync/PeopleReport.h"
#include "sync/StatusFile.h"
#include "tools/bs2-sim/Bs2Sim.h"
#include "tools/vorlan-sim/VorlanSim.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>

#include <filesystem>

using namespace settingstest;
namespace fs = std::filesystem;

namespace {

// The service's data folder as --install records it: ImagePath names the program inside it.
void RecordImagePath(const fs::path &dataFolder) {
    // The path is stored in quotes, the way a service command line holds a path that may contain
    // blanks. The tests create no program there: what counts is the parent folder, where the
    // status file, the journal and the brake release are then looked for.
    TAPIRegistry::SetString(AppServiceName, "ImagePath", "\"" + (dataFolder / "BS2_VORLAN").string() + "\"");
}

// A fixed run of one minute in which the outcome alone varies. Counts not set here keep their
// defaults, which the "completed" row expects to read as 0: skipped, write refused and delete
// refused. Callers adjust the copy they get for their own case.
runreport::TLastRun LastRun(const char *outcome) {
    runreport::TLastRun r;
    r.started = dt::Make(2025, 3, 10, 11, 59);
    r.ended = dt::Make(2025, 3, 10, 12, 0);
    r.outcome = outcome;
    r.employees = 38;
    r.created = 2;
    r.updated = 1;
    r.redated = 30;
    r.deleted = 1;
    return r;
}

// The contents a status file can have in these tests. None means that no file exists and Damaged
// that its JSON is cut short; the other kinds are well-formed reports that differ in outcome,
// counts and brake.
enum class TStatusKind { Completed, WithErrors, Failed, Running, None, Damaged, BrakeHeld };

// Writes the status file of a kind as the service does (atomically), or leaves none.
void WriteStatus(const fs::path &folder, TStatusKind kind) {
    const fs::path file = folder / runreport::kStatusFileName;
    // Removing a file that is not there is no error for fs::remove, so this kind also works in the
    // fresh folder that init() makes.
    if (kind == TStatusKind::None) {
        fs::remove(file);
        return;
    }
    if (kind == TStatusKind::Damaged) {
        // The object breaks off before the value of "state", so the text can be read from disk but
        // not parsed as JSON.
        privatefile::WriteAtomically(file.string(), "{\"state\": ");
        return;
    }
    // Members left alone below stay at their defaults, and the expected texts count on it: a run
    // without failures shows "Failures in a row: 0", and an unset lastSuccess shows "never" in the
    // failed row.
    runreport::TServiceStatus s;
    s.version = "V.1.0.0";
    s.nextRun = dt::Make(2025, 3, 10, 16, 0);
    switch (kind) {
    case TStatusKind::Completed:
        s.lastRun = LastRun("completed");
        // The run's own end is the last success, so the line has nothing to add: the "completed"
        // row checks that "Last success" does not appear.
        s.lastSuccess = s.lastRun->ended;
        break;
    case TStatusKind::WithErrors:
        s.lastRun = LastRun("completed_with_errors");
        s.lastRun->skipped = 1;
        s.lastRun->writeRefused = 2;
        // A success on the day before, earlier than this run's end, makes the line show "Last
        // success: 2025-03-09" as well.
        s.lastSuccess = dt::Make(2025, 3, 9, 12, 0);
        break;
    case TStatusKind::Failed:
        s.lastRun = LastRun("failed");
        s.lastRun->message = "Error Login";
        s.consecutiveFailures = 3;
        // Takes back the 16:00 set above for all kinds, so that the line has to say "Next run: not
        // scheduled".
        s.nextRun.reset();
        break;
    // The braces give b a scope of its own; without them the jump to a later case label would pass
    // over its initialisation, which C++ does not allow.
    case TStatusKind::BrakeHeld: {
        s.lastRun = LastRun("completed_with_errors");
        s.lastRun->deleted = 0;
        s.lastRun->deleteHeld = 12;
        // The figures behind the text "limit 4": 10 percent of 38 employees is 3.8, shown as 4,
        // and that is lower than the count limit of 50. The 12 deletions are above this limit and
        // above the minimum of 5, so the brake is marked both exceeded and held.
        syncrun::TBrake b;
        b.deletions = 12;
        b.employees = 38;
        b.countLimit = 50;
        b.percentLimit = 10;
        b.minimum = 5;
        b.exceeded = b.held = true;
        // Makes H100 to H111 with the names "Name 0" to "Name 11", as many as b.deletions says.
        // The release test looks at the first and last of them and at H105.
        for (int i = 0; i < 12; ++i)
            b.users.push_back({"H" + std::to_string(100 + i), "Name " + std::to_string(i), "ACME S.L."});
        s.lastRun->brake = b;
        // A run that held deletions still counts as a success here, while the panel's health for
        // it is Warning.
        s.lastSuccess = s.lastRun->ended;
        break;
    }
    case TStatusKind::Running:
        s.state = "running";
        // The test's own process id, which belongs to a live process for as long as the test runs.
        s.pid = CurrentProcessId();
        break;
    // None and Damaged have returned above, so no kind of the enum ends here today. A new kind
    // without a case would get a file with just the version and the next run.
    default:
        break;
    }
    // The text comes from StatusJson rather than from a literal, so these tests follow the status
    // format when it changes; the damaged kind alone is written by hand.
    privatefile::WriteAtomically(file.string(), runreport::StatusJson(s));
}

} // namespace

// QTest::addColumn and QFETCH keep their values in QVariant, which needs these declarations for
// the two enums. The macro has to stand at global scope, hence its place after the unnamed
// namespace.
Q_DECLARE_METATYPE(TStatusKind)
Q_DECLARE_METATYPE(TSyncHealth)

class HealthTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TWindowEnvironment> env_;
    // Two separate folders, so that a test can tell which of them the panel has read.
    std::unique_ptr<testsupport::TempDir> data_;    // the service's data folder
    std::unique_ptr<testsupport::TempDir> program_; // the settings program's own folder
    std::unique_ptr<QWidget> window_;

    // Points the program's path into program_ instead of at the test binary. The folder is copied
    // into the lambda when Hooks() is called, so init() must have made program_ before, while the
    // hook itself does not depend on the member later.
    TFrameHooks Hooks() const {
        TFrameHooks hooks = LoopbackHooks();
        hooks.programPath = [folder = program_->path()] { return (folder / "BS2_VORLAN_Settings").string(); };
        return hooks;
    }

    // The frame with its gate off, as the main window has it after a successful login test.
    TFAppConfig &NewFrame() {
        // Replacing window_ destroys the window of an earlier call together with its frame, so a
        // reference returned before is no longer valid. The frame belongs to this window as its
        // child, and cleanup() ends both.
        window_ = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(window_.get());
        auto *frame = new TFAppConfig(window_.get());
        layout->addWidget(frame);
        // The hooks are in place before the frame is initialised, so that its first look at the
        // service's folder already goes through them.
        frame->SetHooks(Hooks());
        frame->Inicialitzar(window_.get(), false, 500, 600);
        // The opposite pair, (true, false), is what statusLineFollowsTheFile uses to hide the
        // status panel again.
        frame->VisualitzarSettings(false, true);
        window_->show();
        return *frame;
    }

    // Returns a window whose start-up login test has ended, so a test can change page or start a
    // run without meeting that one. Values a test wants found at start-up must be stored before
    // this call. The window refers to the modules in env_ and must go before cleanup() resets it,
    // which a local unique_ptr ensures.
    std::unique_ptr<TFMain> NewWindow() {
        auto w = std::make_unique<TFMain>(env_->modules.Refs(), Hooks());
        // QVERIFY would not compile in a function that returns a value, since it leaves with a
        // plain return; qFatal ends the program instead.
        if (!WaitIdle(*w))
            qFatal("the start-up login test did not end");
        return w;
    }

    // A cell without an item reads as an empty string, so a comparison fails with a message
    // instead of the test crashing on a null pointer.
    static QString Cell(const QTableWidget *t, int row, int col) {
        const QTableWidgetItem *item = t->item(row, col);
        return item ? item->text() : QString();
    }

private slots:
    // Qt runs this before each test function and before each data row, so no stored setting or
    // file is handed on by way of these members.
    void init() {
        env_ = std::make_unique<TWindowEnvironment>();
        data_ = std::make_unique<testsupport::TempDir>();
        program_ = std::make_unique<testsupport::TempDir>();
    }
    // The reverse of the order in init(): the frame goes first, while the folders it reads and the
    // environment it was made in still exist.
    void cleanup() {
        window_.reset();
        program_.reset();
        data_.reset();
        env_.reset();
    }

    // Each row gives a status file, the health expected from it, and texts the line must and must
    // not hold. Dates are given without their hour, since the line shows local time and the hour
    // would depend on the zone of the machine.
    void statusLineFromTheStatusFile_data() {
        QTest::addColumn<TStatusKind>("kind");
        QTest::addColumn<TSyncHealth>("health");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QStringList>("notShown");
        // Qt calls this function before init() has made the folders of a row, so the real path is
        // not known yet. The test puts it in place of the mark.
        const QString file = QStringLiteral("%FILE%"); // the status file of the data folder
        QTest::newRow("completed") << TStatusKind::Completed << TSyncHealth::Ok
                                   << QStringList{"Last run: 2025-03-10 ", ", completed.",
                                                  "38 employees: created 2, updated 1, redated 30, deleted "
                                                  "1, skipped 0, write refused 0, "
                                                  "delete refused 0.",
                                                  "Next run: 2025-03-10 ", "Failures in a row: 0"}
                                   << QStringList{"Last success", "running"};
        QTest::newRow("completed with errors")
            << TStatusKind::WithErrors << TSyncHealth::Warning
            << QStringList{", completed with errors.", "skipped 1, write refused 2",
                           "Last success: 2025-03-09 "}
            << QStringList{};
        QTest::newRow("failed") << TStatusKind::Failed << TSyncHealth::Failed
                                << QStringList{", failed: Error Login.", "Failures in a row: 3",
                                               "Next run: not scheduled", "Last success: never"}
                                << QStringList{};
        // The limit in the text is worked out from the parts beside it: 10% of 38 is 3.8, shown as
        // 4. "Released" must be absent because no release has been stored.
        QTest::newRow("deletions held by the brake")
            << TStatusKind::BrakeHeld << TSyncHealth::Warning
            << QStringList{"Deletion brake: 12 deletions held (limit 4: delete-brake-count 50, "
                           "delete-brake-percent 10% of 38 employees, delete-brake-min 5)."}
            << QStringList{"Released"};
        // A first cycle has no last run to judge, so the health is None although the service is at
        // work, and the next run is shown all the same.
        QTest::newRow("a first cycle running")
            << TStatusKind::Running << TSyncHealth::None
            << QStringList{"A refresh cycle is running now.", "No run recorded yet.", "Next run: 2025-03-10 "}
            << QStringList{"Last run"};
        QTest::newRow("no status file")
            << TStatusKind::None << TSyncHealth::None
            << QStringList{"No status file yet (" + file + "): the service has not recorded a run."}
            << QStringList{"Last run"};
        // A file that exists but cannot be parsed counts as Failed, whereas a missing one is None:
        // a service that has not run yet is no fault.
        QTest::newRow("damaged") << TStatusKind::Damaged << TSyncHealth::Failed
                                 << QStringList{"The status file " + file + " cannot be read: "}
                                 << QStringList{"Last run"};
    }
    void statusLineFromTheStatusFile() {
        QFETCH(TStatusKind, kind);
        QFETCH(TSyncHealth, health);
        QFETCH(QStringList, shown);
        QFETCH(QStringList, notShown);
        // The installed service's folder, as "status" finds it; not the program's own.
        RecordImagePath(data_->path());
        // A decoy in the program's own folder. If the panel read this folder in spite of
        // ImagePath, the completed row, for example, would show Failed instead of Ok.
        WriteStatus(program_->path(), TStatusKind::Failed);
        WriteStatus(data_->path(), kind);
        TFAppConfig &f = NewFrame();
        QVERIFY(!f.P_sync_status->isHidden());
        QCOMPARE(f.P_sync_status->Health(), health);
        const QString text = f.P_sync_status->L_sync_status->text();
        // The name is spelled out here instead of taken from kStatusFileName, so a change of that
        // constant makes the rows that show the path fail.
        const QString file = QString::fromStdString((data_->path() / "status.json").string());
        // The loop takes a copy of each text because the mark is replaced in it.
        for (QString s : shown) {
            s.replace(QStringLiteral("%FILE%"), file);
            QVERIFY2(text.contains(s), qPrintable(text + "\n  lacks: " + s));
        }
        // The absent texts catch lines that belong to another state, such as "Last run" when no
        // run is recorded.
        for (const QString &s : notShown)
            QVERIFY2(!text.contains(s), qPrintable(text + "\n  holds: " + s));
    }

    // The confirmation lists the users held, names their count and the next cycle; only "Release"
    // stores them.
    void releaseShowsTheUsersHeldAndAsksFirst() {
        RecordImagePath(data_->path());
        // Starts from a run without a brake, so that the button's appearance below is due to the
        // new file and not to how the panel was built.
        WriteStatus(data_->path(), TStatusKind::Completed);
        TFAppConfig &f = NewFrame();
        TSyncStatusPanel &panel = *f.P_sync_status;
        QVERIFY(panel.Btn_brake_release->isHidden()); // nothing held
        WriteStatus(data_->path(), TStatusKind::BrakeHeld);
        // Asks for the new file directly instead of waiting for the panel to notice it; the
        // waiting is tested in statusLineFollowsTheFile.
        panel.Refresh();
        QVERIFY(!panel.Btn_brake_release->isHidden());
        QVERIFY(panel.Btn_brake_cancel->isHidden());
        const std::string folder = data_->path().string() + "/";
        // Looks the dialog up anew at each call, because it is made by a click and gone after its
        // answer. A pointer kept from the first question would dangle at the second.
        auto dialog = [&] { return panel.findChild<QDialog *>(QStringLiteral("ConfirmBrakeRelease")); };

        // The click returns with the dialog still open, which is why the test can go on to read it
        // here without a TModalAnswerer.
        QTest::mouseClick(panel.Btn_brake_release, Qt::LeftButton);
        QVERIFY(dialog());
        const QString question = dialog()->findChild<QLabel *>(QStringLiteral("L_brake_question"))->text();
        // The 16:00 that WriteStatus gives as the next run, turned into local time with
        // LocalMinuteText so that the comparison holds in any time zone.
        const QString next = QString::fromStdString(LocalMinuteText(dt::Make(2025, 3, 10, 16, 0)));
        QCOMPARE(question, QStringLiteral("Release the 12 deletions held? The next refresh cycle, at ") +
                               next + QStringLiteral(", deletes these 12 users."));
        const auto *table = dialog()->findChild<QTableWidget *>(QStringLiteral("T_brake_held"));
        // Twelve rows in the order of the brake's users, with the identifier, the name and the
        // company in columns 0 to 2. The last row is checked too, so a list cut short would be
        // noticed.
        QCOMPARE(table->rowCount(), 12);
        QCOMPARE(Cell(table, 0, 0), QStringLiteral("H100"));
        QCOMPARE(Cell(table, 11, 1), QStringLiteral("Name 11"));
        QCOMPARE(Cell(table, 11, 2), QStringLiteral("ACME S.L."));
        // Cancel, the default: nothing stored.
        dialog()->reject();
        // The dialog may be deleted only once the event loop runs again, so its end is waited for
        // and not checked at once.
        QVERIFY(WaitFor([&] { return dialog() == nullptr; }));
        QVERIFY(!syncrun::ReadBrakeRelease(folder));
        // The deletions are still held after a refusal, so the operator can ask again, as the next
        // click does.
        QVERIFY(!panel.Btn_brake_release->isHidden());

        QTest::mouseClick(panel.Btn_brake_release, Qt::LeftButton);
        QVERIFY(dialog());
        QTest::mouseClick(dialog()->findChild<QPushButton *>(QStringLiteral("Btn_brake_confirm")),
                          Qt::LeftButton);
        QVERIFY(WaitFor([&] { return dialog() == nullptr; }));
        // Read back from the folder rather than from the panel, since the file is what a refresh
        // cycle can find.
        const auto release = syncrun::ReadBrakeRelease(folder);
        QVERIFY(release);
        // All of H100 to H111 have to be in the release, not just a count of them; H105 stands for
        // one in the middle of the list.
        QCOMPARE(release->nifs.size(), size_t{12});
        QVERIFY(release->nifs.contains("H105"));
        // The two buttons change places: with a release pending there is something to withdraw and
        // nothing more to release.
        QVERIFY(panel.Btn_brake_release->isHidden());
        QVERIFY(!panel.Btn_brake_cancel->isHidden());
        QVERIFY2(panel.L_sync_status->text().contains(
                     QStringLiteral("Released for the next refresh cycle: 12 users")),
                 qPrintable(panel.L_sync_status->text()));
    }

    // "Withdraw" takes a release back before a cycle uses it, and never from under a cycle.
    void withdrawTakesTheReleaseBack() {
        RecordImagePath(data_->path());
        WriteStatus(data_->path(), TStatusKind::BrakeHeld);
        // Ends in a slash because file names are appended to it directly, as with the lock below.
        const std::string folder = data_->path().string() + "/";
        // The release is stored before the frame exists, so the panel must find it when it first
        // reads the folder. It names H100 alone although twelve are held: a pending release is
        // enough to offer the withdrawal.
        syncrun::StoreBrakeRelease(folder, {{"H100", "", ""}}, dt::Make(2025, 3, 10, 12, 5));
        TFAppConfig &f = NewFrame();
        TSyncStatusPanel &panel = *f.P_sync_status;
        QVERIFY(!panel.Btn_brake_cancel->isHidden());
        QVERIFY(panel.Btn_brake_release->isHidden());

        TErrorCapture errors;
        {
            // The test plays the cycle by holding the lock beside the journal. The braces matter:
            // the lock is let go at their end, and the second click needs it free.
            TRunLock cycle(folder + "bbdd.db3.lock");
            QVERIFY(cycle.TryAcquire());
            QTest::mouseClick(panel.Btn_brake_cancel, Qt::LeftButton);
            // The release must survive the refused click, because a running cycle may already be
            // using it.
            QVERIFY(syncrun::ReadBrakeRelease(folder));
            // Exactly one message, so the refusal is neither silent nor said twice.
            QCOMPARE(errors.messages.size(), 1);
            QVERIFY2(errors.messages[0].contains(QStringLiteral("A refresh cycle is in progress")),
                     qPrintable(errors.messages[0]));
        }
        QTest::mouseClick(panel.Btn_brake_cancel, Qt::LeftButton);
        // With the lock free the same click removes the release, and the panel returns to the
        // state of held deletions: "Release" shown, "Withdraw" hidden, and no "Released" in the
        // line.
        QVERIFY(!syncrun::ReadBrakeRelease(folder));
        QVERIFY(panel.Btn_brake_cancel->isHidden());
        QVERIFY(!panel.Btn_brake_release->isHidden());
        QVERIFY(!panel.L_sync_status->text().contains(QStringLiteral("Released")));
    }

    // The employees whose access ends soon, as the last completed cycle kept them, under the line;
    // none shown before a cycle has kept them, and a damaged file said as such.
    void expiringListFromThePeopleReport() {
        RecordImagePath(data_->path());
        WriteStatus(data_->path(), TStatusKind::Completed);
        TFAppConfig &f = NewFrame();
        TSyncStatusPanel &panel = *f.P_sync_status;
        // With no report in the folder both the heading and the table stay hidden. This differs
        // from a report without employees, which is tested further down.
        QVERIFY(panel.L_expiring->isHidden());
        QVERIFY(panel.T_expiring->isHidden());

        const std::string folder = data_->path().string() + "/";
        syncrun::TPeopleReport report;
        report.generated = dt::Make(2025, 3, 10, 6, 0);
        // The days left are counted from the day of the report: 12 March is 2 days after 10 March,
        // and 20 March is 10. Both lie within the 14 days that the heading names.
        report.expiring = {
            {"A1", "Ana Ruiz", "ACME S.L.", dt::Make(2025, 3, 12), 2, "12/03/2025", "Falta ITA"},
            {"B2", "Joan Puig", "Beta Serveis", dt::Make(2025, 3, 20), 10, "20/03/2025", "Fin de obra"},
        };
        syncrun::StorePeopleReport(folder, report);
        panel.Refresh();
        QVERIFY(!panel.L_expiring->isHidden());
        QVERIFY2(
            panel.L_expiring->text().startsWith(QStringLiteral("Access ending within 14 days: 2 employees")),
            qPrintable(panel.L_expiring->text()));
        QVERIFY(!panel.T_expiring->isHidden());
        QCOMPARE(panel.T_expiring->rowCount(), 2);
        // The table has its own column order, with the company before the identifier, unlike the
        // fields of the report. Column 3 shows the date value as 2025-03-12 00:00, not the text
        // 12/03/2025 that the row also carries, and column 5 holds the reason.
        QCOMPARE(Cell(panel.T_expiring, 0, 0), QStringLiteral("ACME S.L."));
        QCOMPARE(Cell(panel.T_expiring, 0, 1), QStringLiteral("A1"));
        QCOMPARE(Cell(panel.T_expiring, 0, 3), QStringLiteral("2025-03-12 00:00"));
        QCOMPARE(Cell(panel.T_expiring, 1, 5), QStringLiteral("Fin de obra"));

        // An empty list is still an answer from a completed cycle: the heading says 0 employees
        // and only the table disappears.
        report.expiring.clear();
        syncrun::StorePeopleReport(folder, report);
        panel.Refresh();
        QVERIFY(
            panel.L_expiring->text().startsWith(QStringLiteral("Access ending within 14 days: 0 employees")));
        QVERIFY(panel.T_expiring->isHidden());

        // JSON cut off inside a key. The heading must then name the file, and the table must not
        // keep rows from an earlier report.
        privatefile::WriteAtomically(folder + syncrun::kPeopleReportFileName, "{\"expir");
        panel.Refresh();
        QVERIFY2(panel.L_expiring->text().contains(QStringLiteral("cannot be read")) &&
                     panel.L_expiring->text().contains(QString::fromLatin1(syncrun::kPeopleReportFileName)),
                 qPrintable(panel.L_expiring->text()));
        QVERIFY(panel.T_expiring->isHidden());
    }

    void statusLineFollowsTheFile() {
        // Without ImagePath the folder is the program's own, where the service program lies.
        TFAppConfig &f = NewFrame();
        // No status has been written to either folder yet, so the health starts at None and the
        // change to Ok below can only come from the new file.
        QCOMPARE(f.P_sync_status->Health(), TSyncHealth::None);
        // A cycle ends: the new file shows without anything clicked.
        WriteStatus(program_->path(), TStatusKind::Completed);
        // The test calls no Refresh() here. The panel has to notice the file by itself while
        // WaitFor lets events run.
        QVERIFY(WaitFor([&] { return f.P_sync_status->Health() == TSyncHealth::Ok; }));
        QVERIFY(f.P_sync_status->L_sync_status->text().contains(QStringLiteral(", completed.")));
        // Every refresh of the service display (after an action) reads it again.
        WriteStatus(program_->path(), TStatusKind::Failed);
        // The handler is called directly and the health is compared at once, without waiting: the
        // click itself must read the file again, whether or not the panel has noticed the change
        // by then.
        f.Btn_ServiceClick(nullptr);
        QCOMPARE(f.P_sync_status->Health(), TSyncHealth::Failed);
        // The gate hides it with the service panel.
        f.VisualitzarSettings(true, false);
        // isVisible() is also false when a parent is hidden, so this holds whether the gate hides
        // the line itself or the panel around it. isHidden() would tell only of the line's own
        // flag.
        QVERIFY(!f.P_sync_status->isVisible());
    }

    // The line under a field that says why its value is not stored.
    static QLabel *ProblemLine(const TFMain &w, const char *setting) {
        // Finds the line by name: the field's object name followed by "_problem". The result is
        // null if the setting has no field or the field no such line, so a renamed widget shows up
        // here as a null pointer.
        const QWidget *field = w.FRunParameters->Control(setting);
        return field == nullptr ? nullptr
                                : w.findChild<QLabel *>(field->objectName() + QStringLiteral("_problem"));
    }
    static QString CaptionOf(const char *setting) {
        return QString::fromUtf8(catalogue::Get(setting).caption);
    }

    // A refused row expects the value from before to stay, or none if there was none. An accepted
    // row expects the stored form, which can differ from what was typed.
    void runFieldsStoreWhatTheirRulesAccept_data() {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<int>("before"); // stored integer before; -1: none
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("stored"); // integer or text as stored; empty: absent
        QTest::addColumn<QString>("rule");   // in the message of a refused value
        QTest::newRow("count") << "delete-brake-count" << 7 << "25" << true << "25"
                               << "";
        // The minus sign can be typed into an integer field, so -1 gets as far as the rule and is
        // refused there; the 7 stays.
        QTest::newRow("count below 0") << "delete-brake-count" << 7 << "-1" << false << "7"
                                       << "an integer of 0 or more";
        // The top of the range is itself accepted; the next row goes beyond it.
        QTest::newRow("percent at its top") << "delete-brake-percent" << -1 << "100" << true << "100"
                                            << "";
        QTest::newRow("percent above 100") << "delete-brake-percent" << 20 << "150" << false << "20"
                                           << "an integer from 0 to 100";
        QTest::newRow("time-out 0") << "bs2-api-timeout" << -1 << "0" << false << ""
                                    << "an integer of 1 or more";
        // Blanks around a number are dropped: " 30 " is stored as 30.
        QTest::newRow("time-out with blanks") << "bs2-api-timeout" << -1 << " 30 " << true << "30"
                                              << "";
        QTest::newRow("VORLAN time limit") << "vorlan-api-total-timeout" << -1 << "900" << true << "900"
                                           << "";
        QTest::newRow("VORLAN time limit 0") << "vorlan-api-total-timeout" << 600 << "0" << false << "600"
                                             << "an integer of 1 or more";
        // An empty field is accepted and removes the 90, so the setting goes back to its default.
        // It is not stored as 0 or as an empty text.
        QTest::newRow("retention emptied") << "log-retention-days" << 90 << "" << true << ""
                                           << "";
        // Stored as a number, so 090 becomes 90, and the field shows 90 afterwards.
        QTest::newRow("retention with a leading 0") << "log-retention-days" << -1 << "090" << true << "90"
                                                    << "";
        QTest::newRow("metrics file") << "metrics-file" << -1 << "/var/lib/node_exporter/textfile/bs2.prom"
                                      << true << "/var/lib/node_exporter/textfile/bs2.prom"
                                      << "";
        QTest::newRow("metrics file relative") << "metrics-file" << -1 << "bs2.prom" << false << ""
                                               << "an absolute path";
        QTest::newRow("alert after 0 failures") << "alert-after-failures" << 2 << "0" << false << "2"
                                                << "an integer of 1 or more";
        QTest::newRow("alert after 3 failures") << "alert-after-failures" << -1 << "3" << true << "3"
                                                << "";
        QTest::newRow("alert program relative") << "alert-command" << -1 << "notify.sh" << false << ""
                                                << "an absolute path";
        QTest::newRow("mail server") << "alert-smtp-url" << -1 << "smtps://mail.example.com:465" << true
                                     << "smtps://mail.example.com:465"
                                     << "";
        QTest::newRow("mail server over http")
            << "alert-smtp-url" << -1 << "http://mail.example.com" << false << ""
            << "an smtp:// or smtps:// address with a host";
        QTest::newRow("sender without a domain") << "alert-mail-from" << -1 << "alerts" << false << ""
                                                 << "one mail address (name@domain)";
        QTest::newRow("two recipients") << "alert-mail-to" << -1 << "ops@example.com, it@example.com" << true
                                        << "ops@example.com, it@example.com"
                                        << "";
        // Blanks separate addresses just as commas do, so "it" is read as a second recipient and
        // refused for having no domain. The whole value is refused, with nothing stored of the
        // good address.
        QTest::newRow("one bad recipient") << "alert-mail-to" << -1 << "ops@example.com it" << false << ""
                                           << "mail addresses (name@domain) apart by commas or blanks";
        QTest::newRow("site") << "alert-site" << -1 << "Plant 2 gate" << true << "Plant 2 gate"
                              << "";
    }
    void runFieldsStoreWhatTheirRulesAccept() {
        QFETCH(QString, setting);
        QFETCH(int, before);
        QFETCH(QString, typed);
        QFETCH(bool, accepted);
        QFETCH(QString, stored);
        QFETCH(QString, rule);
        const std::string name = setting.toStdString();
        // Stored before the window is made, so the page meets the value as one from an earlier
        // session.
        if (before >= 0)
            StoreInteger(name, before);
        auto w = NewWindow();
        w->FAppConfigBtn_AccesAplicacioClick();
        TRunParameters &p = *w->FRunParameters;
        QLineEdit *edit = p.Edit(name.c_str());
        QVERIFY(edit != nullptr);
        QCOMPARE(edit->text(), before >= 0 ? QString::number(before) : QString());
        // Taken after the page was opened and before any key, so what is compared later is the
        // effect of typing alone.
        const auto untouched = StoredValues();

        // The old text is deleted with a key of its own because the row with an empty value types
        // nothing: without this its 90 would stay in the field.
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, typed);
        // Nothing is stored while the value is typed.
        const auto typing = StoredValues();
        // The presence of the value is compared first, since at() would throw for a setting that
        // is not stored.
        QCOMPARE(typing.count(name), untouched.count(name));
        if (untouched.contains(name)) {
            QCOMPARE(typing.at(name).integer, untouched.at(name).integer);
            QCOMPARE(typing.at(name).text, untouched.at(name).text);
        }
        // Return ends the input, and this is the moment when the value is checked and then stored
        // or refused.
        QTest::keyClick(edit, Qt::Key_Return);

        const auto values = StoredValues();
        // The kind in the catalogue decides how the stored value is compared: number settings must
        // be stored as integers and the rest as strings, even when a text would look the same.
        const bool integer = catalogue::Get(name).kind == catalogue::TKind::Integer;
        if (stored.isEmpty()) {
            QVERIFY(!values.contains(name));
        } else {
            QVERIFY(values.contains(name));
            const TAPIRegistry::TValueInfo &v = values.at(name);
            QCOMPARE(v.type, integer ? TAPIRegistry::TValueType::Integer : TAPIRegistry::TValueType::String);
            QCOMPARE(integer ? QString::number(v.integer) : QString::fromStdString(v.text), stored);
        }
        // A refusal is said under the field, naming it by its caption rather than its settings name.
        QLabel *line = ProblemLine(*w, name.c_str());
        QVERIFY(line != nullptr);
        QCOMPARE(line->isHidden(), accepted);
        if (!accepted) {
            const QString said = line->text();
            // The message quotes the typed text without the blanks around it. It begins with the
            // caption, so the operator can find the field that it speaks of.
            QVERIFY2(said.startsWith(CaptionOf(name.c_str()) + QStringLiteral(": '") + typed.trimmed() +
                                     QStringLiteral("' is not valid: it takes ")),
                     qPrintable(said));
            QVERIFY2(said.contains(rule), qPrintable(said));
            QVERIFY2(!said.contains(setting), qPrintable(said));
            // One and the same sentence is used in three places: the line below the field, its
            // tool tip and the list of values not stored.
            QCOMPARE(edit->toolTip(), said);
            QCOMPARE(p.Unstored(), QStringList{said});
        } else {
            QVERIFY(p.Unstored().isEmpty());
            // The field is rewritten from what was stored: after " 30 " it shows 30, after "090"
            // it shows 90. The emptied row has nothing to compare.
            if (!stored.isEmpty())
                QCOMPARE(edit->text(), stored); // as stored
        }
    }

    // Letters never enter an integer field, typed or pasted; digits and a sign do.
    void integerFieldsTakeNoLetters() {
        auto w = NewWindow();
        w->show();
        w->FAppConfigBtn_AccesAplicacioClick();
        for (const TRunParameters::TField &f : TRunParameters::Fields()) {
            const catalogue::TSetting &s = catalogue::Get(f.setting);
            QLineEdit *edit = w->FRunParameters->Edit(f.setting);
            // An integer setting need not have a text field: write-unchanged-users, for one, is a
            // check box. Those and the text settings are passed over.
            if (s.kind != catalogue::TKind::Integer || edit == nullptr)
                continue;
            edit->clear();
            // The letters are dropped one by one and the digits around them stay, so "1a2b" leaves
            // 12.
            QTest::keyClicks(edit, QStringLiteral("1a2b"));
            QCOMPARE(edit->text(), QStringLiteral("12"));
            QApplication::clipboard()->setText(QStringLiteral("x9"));
            // A paste is taken or refused as a whole: "x9" adds nothing, not even its 9, so the
            // field still holds 12.
            edit->paste();
            QCOMPARE(edit->text(), QStringLiteral("12"));
            edit->clear();
            // The sign has to be let through even though -3 may break the rule: the rule can then
            // refuse it with a message.
            QTest::keyClicks(edit, QStringLiteral("-3"));
            QCOMPARE(edit->text(), QStringLiteral("-3"));
            edit->clear();
        }
    }

    void runFieldsShowTheStoreWithoutWritingIt() {
        // These four values are stored before the window exists, three of them unfit in different
        // ways and the last one good, so the page has to show each without repairing any.
        StoreInteger("log-retention-days", -1); // against its rule
        Store("bs2-api-timeout", "45");         // text where a number belongs
        Store("leaver-action", "purge");        // none of the choices
        StoreInteger("delete-brake-percent", 20);
        auto w = NewWindow();
        const auto before = StoredValues();
        w->FAppConfigBtn_AccesAplicacioClick();
        TRunParameters &p = *w->FRunParameters;
        // Opening the page must add and remove nothing; the single values are looked at again
        // after the page has been left.
        QCOMPARE(StoredValues().size(), before.size());
        QCOMPARE(p.Edit("log-retention-days")->text(), QStringLiteral("-1"));
        QCOMPARE(p.Edit("bs2-api-timeout")->text(), QStringLiteral("45"));
        QCOMPARE(p.Edit("delete-brake-percent")->text(), QStringLiteral("20"));
        QVERIFY(p.Edit("delete-brake-count")->text().isEmpty());
        // An empty field tells its default in the placeholder, 50 for the count and none for the
        // metrics file, so showing a default never needs a stored value.
        QCOMPARE(p.Edit("delete-brake-count")->placeholderText(), QStringLiteral("empty = 50"));
        QCOMPARE(p.Edit("metrics-file")->placeholderText(), QStringLiteral("empty = none"));
        // An unknown choice leaves the list without a selection. Selecting the first entry instead
        // would show "delete" although the store says "purge".
        QCOMPARE(p.E_leaver_action->currentIndex(), -1);
        QCOMPARE(ProblemLine(*w, "log-retention-days")->text(),
                 QStringLiteral("Log retention: '-1' is not valid: it takes an integer of 0 or more"));
        // The text "45" gives another message than a broken rule: as a number it would be valid,
        // but it is stored with the wrong type. The field shows it all the same, so leaving the
        // page can store it as an integer.
        QVERIFY2(ProblemLine(*w, "bs2-api-timeout")
                     ->text()
                     .startsWith(QStringLiteral("BioStar 2 time-out: the stored value cannot be read (")),
                 qPrintable(ProblemLine(*w, "bs2-api-timeout")->text()));
        QCOMPARE(ProblemLine(*w, "leaver-action")->text(),
                 QStringLiteral(
                     "Leaver action: 'purge' is not valid: it takes \"delete\", \"expire\" or \"disable\""));
        // What the store holds is not lost by leaving: nothing to ask about.
        QVERIFY(w->UnstoredParameters().isEmpty());

        // Leaving the page stores what the rules accept: the time-out becomes a number; the
        // refused retention and the unknown choice stay as they were.
        w->imgTestClick();
        // The page was left without a question, because the values refused here came from the
        // store and not from the operator.
        QCOMPARE(w->TC->currentWidget(), w->TI_test);
        auto values = StoredValues();
        QCOMPARE(values.at("bs2-api-timeout").type, TAPIRegistry::TValueType::Integer);
        QCOMPARE(values.at("bs2-api-timeout").integer, 45);
        QCOMPARE(values.at("log-retention-days").integer, -1);
        QCOMPARE(values.at("leaver-action").text, std::string("purge"));

        // The list takes its choices only.
        w->FAppConfigBtn_AccesAplicacioClick();
        // Still three choices: the unknown "purge" was not added to the list.
        QCOMPARE(p.E_leaver_action->count(), 3);
        p.E_leaver_action->setFocus();
        // From no selection the Down key goes to the first entry, "delete", and the next one to
        // "expire". Each step is stored at once, without Return or leaving the page.
        QTest::keyClick(p.E_leaver_action, Qt::Key_Down);
        QCOMPARE(StoredString("leaver-action"), std::string("delete"));
        QTest::keyClick(p.E_leaver_action, Qt::Key_Down);
        QCOMPARE(StoredString("leaver-action"), std::string("expire"));
        QVERIFY(ProblemLine(*w, "leaver-action")->isHidden());
    }

    // A check box: shown with its default while nothing is stored, and stored as 0 or 1 when clicked.
    void writeUnchangedUsersIsACheckBox() {
        auto w = NewWindow();
        w->show();
        w->FAppConfigBtn_AccesAplicacioClick();
        QCheckBox *box = w->FRunParameters->E_write_unchanged_users;
        QVERIFY(box != nullptr);
        QVERIFY(box->isChecked()); // the default, 1
        // The box shows 1, but showing it must not store it: the setting stays absent until the
        // box is clicked.
        QVERIFY(!IsStored("write-unchanged-users"));
        QVERIFY(box->toolTip().contains(QStringLiteral("write-unchanged-users")));
        // The first click clears a box that was checked by default, so a 0 is stored explicitly;
        // the second stores 1 rather than removing the value again.
        QTest::mouseClick(box, Qt::LeftButton);
        QCOMPARE(StoredValues().at("write-unchanged-users").integer, 0);
        QTest::mouseClick(box, Qt::LeftButton);
        QCOMPARE(StoredValues().at("write-unchanged-users").integer, 1);

        // Written behind the page's back, so the page has to be opened again to read it. A box
        // cannot show 5: it is left unchecked with the reason below it, and the store keeps the 5.
        StoreInteger("write-unchanged-users", 5);
        w->FAppConfigBtn_AccesAplicacioClick();
        QVERIFY(!box->isChecked());
        QCOMPARE(ProblemLine(*w, "write-unchanged-users")->text(),
                 QStringLiteral("Write unchanged users: '5' is not valid: it takes an integer from 0 to 1"));
        QCOMPARE(StoredValues().at("write-unchanged-users").integer, 5);
        // The box was unchecked, so one click checks it and stores 1, which replaces the 5 and
        // clears the message.
        QTest::mouseClick(box, Qt::LeftButton);
        QCOMPARE(StoredValues().at("write-unchanged-users").integer, 1);
        QVERIFY(ProblemLine(*w, "write-unchanged-users")->isHidden());
    }

    // A value its rule refuses is not lost in silence: leaving the page asks, and either keeps the
    // operator at the field or shows the stored value again.
    void leavingWithARefusedValueAsks_data() {
        QTest::addColumn<QString>("how"); // "test", "config" or "close"
        QTest::addColumn<bool>("discard");
        // Three ways of leaving with two answers each give six rows, from "test, keep editing" to
        // "close, discard".
        for (const char *how : {"test", "config", "close"}) {
            QTest::addRow("%s, keep editing", how) << how << false;
            QTest::addRow("%s, discard", how) << how << true;
        }
    }
    void leavingWithARefusedValueAsks() {
        QFETCH(QString, how);
        QFETCH(bool, discard);
        StoreInteger("delete-brake-percent", 20);
        auto w = NewWindow();
        w->show();
        w->FAppConfigBtn_AccesAplicacioClick();
        QLineEdit *percent = w->FRunParameters->Edit("delete-brake-percent");
        percent->setFocus();
        percent->selectAll();
        // No Return follows: leaving the page has to check the value by itself, before focus or
        // page moves on.
        QTest::keyClicks(percent, QStringLiteral("150"));
        QString asked;
        // Set up before the page is left, so that it is ready when the question appears. The text
        // is kept in asked and checked later, outside the callback.
        TModalAnswerer answer([&](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            QVERIFY(box != nullptr);
            QCOMPARE(box->objectName(), QStringLiteral("ConfirmDiscardRefused"));
            asked = box->text();
            // The button is found by its text, the words the operator sees. If neither text
            // matched, no button would be clicked and the wait below would fail.
            for (QAbstractButton *b : box->buttons())
                if (b->text() == (discard ? QStringLiteral("Discard") : QStringLiteral("Keep editing")))
                    b->click();
        });
        bool closed = false;
        if (how == QLatin1String("test"))
            w->imgTestClick();
        else if (how == QLatin1String("config"))
            w->imgConfigClick();
        else
            closed = w->close();
        QVERIFY(!closed); // the close waits for the answer
        // Waits for two things: the question was answered, and no modal window is left that would
        // block the next step.
        QVERIFY(WaitFor([&] { return answer.Answered() && QApplication::activeModalWidget() == nullptr; }));
        QVERIFY2(asked.contains(QStringLiteral(
                     "Deletion brake: percent: '150' is not valid: it takes an integer from 0 to 100")),
                 qPrintable(asked));
        // Neither answer may store the 150; the 20 from before stays in both cases.
        QCOMPARE(StoredValues().at("delete-brake-percent").integer, 20);
        if (!discard) {
            QVERIFY(w->isVisible());
            QCOMPARE(w->TC->currentWidget(), w->TI_aplicacio);
            QCOMPARE(percent->text(), QStringLiteral("150"));
            QCOMPARE(w->focusWidget(), percent); // the window's focus, whether it is active or not
            // Corrected, it is stored and the page is left without a question.
            percent->selectAll();
            // Typed over the selected 150 and again without Return, so it is the second leaving
            // that stores the 15.
            QTest::keyClicks(percent, QStringLiteral("15"));
            w->imgTestClick();
            QCOMPARE(w->TC->currentWidget(), w->TI_test);
            QCOMPARE(StoredValues().at("delete-brake-percent").integer, 15);
            return;
        }
        // Discarding puts the stored value back into the field, so the 150 does not return when
        // the page is opened again.
        QCOMPARE(percent->text(), QStringLiteral("20"));
        // After "Discard" the leaving goes on as first asked: the window closes, or the page that
        // was clicked is shown.
        if (how == QLatin1String("close"))
            QVERIFY(!w->isVisible());
        else
            QCOMPARE(w->TC->currentWidget(), how == QLatin1String("test") ? w->TI_test : w->TI_config);
    }

    void aTypedValueIsStoredWhenTheWindowCloses() {
        auto w = NewWindow();
        w->show();
        w->FAppConfigBtn_AccesAplicacioClick();
        // Typed without Return and checked as not yet stored, so the 45 found after close() can
        // only come from the closing.
        QTest::keyClicks(w->FRunParameters->Edit("log-retention-days"), QStringLiteral("45"));
        QVERIFY(!IsStored("log-retention-days"));
        w->close();
        QCOMPARE(StoredValues().at("log-retention-days").integer, 45);
    }

    // The alert settings are a group of their own below the run's parameters, reachable in a low
    // window by scrolling and never wider than the page.
    void alertFieldsAreAGroupOfTheirOwn() {
        auto w = NewWindow();
        w->show();
        // Lower than the page needs, so some fields can be reached only by scrolling.
        w->resize(1024, 600);
        w->FAppConfigBtn_AccesAplicacioClick();
        TRunParameters &p = *w->FRunParameters;
        QCOMPARE(p.L_alerts->text(), QStringLiteral("Alerts"));
        auto *scroll = w->findChild<QScrollArea *>(QStringLiteral("SB_aplicacio"));
        QVERIFY(scroll != nullptr);
        int alerts = 0;
        for (const TRunParameters::TField &f : TRunParameters::Fields()) {
            QWidget *field = p.Control(f.setting);
            // The prefix of the settings name decides the group. With the two checks below, each
            // field must lie inside its own group and outside the other, so a new setting put in
            // the wrong group fails here.
            const bool alert = QByteArray(f.setting).startsWith("alert-");
            alerts += alert;
            QCOMPARE(p.R_alerts->isAncestorOf(field), alert);
            QCOMPARE(p.R_run_parameters->isAncestorOf(field), !alert);
            if (!alert)
                continue;
            QCOMPARE(field->objectName(), QString::fromLatin1(f.name));
            scroll->ensureWidgetVisible(field);
            // Lets the scrolling and any pending layout take effect before the position is
            // measured.
            QApplication::processEvents();
            // The field's rectangle in the coordinates of the viewport. It must lie wholly inside,
            // so a field wider than the page fails as well as one that cannot be scrolled to.
            const QRect shown(field->mapTo(scroll->viewport(), QPoint(0, 0)), field->size());
            QVERIFY2(scroll->viewport()->rect().contains(shown), f.setting);
        }
        // Guards the loop itself: if the prefix or the list changed so that no field matched, the
        // checks above would pass without having looked at one. A new alert setting has to raise
        // this number.
        QCOMPARE(alerts, 9);
    }

    // The mail password: masked unless its eye is pressed, stored scrambled, removed when emptied; a
    // stored one that does not unscramble stays until another is typed; one that cannot be
    // scrambled is refused without being repeated.
    void theAlertMailPasswordIsMaskedAndStoredScrambled() {
        Store("alert-smtp-password", Scrambled("s3cret"));
        auto w = NewWindow();
        w->show();
        w->FAppConfigBtn_AccesAplicacioClick();
        TRunParameters &p = *w->FRunParameters;
        QLineEdit *pwd = p.Edit("alert-smtp-password");
        QVERIFY(pwd != nullptr);
        QCOMPARE(pwd->text(), QStringLiteral("s3cret"));
        QCOMPARE(pwd->echoMode(), QLineEdit::Password);
        auto *eye = w->findChild<QToolButton *>(pwd->objectName() + QStringLiteral("_show"));
        QVERIFY(eye != nullptr);
        // A click switches the display and a second one switches it back; the text in the field is
        // not touched by either.
        QTest::mouseClick(eye, Qt::LeftButton);
        QCOMPARE(pwd->echoMode(), QLineEdit::Normal);
        QTest::mouseClick(eye, Qt::LeftButton);
        QCOMPARE(pwd->echoMode(), QLineEdit::Password);

        // Stored as typed, blanks included, and never in clear.
        pwd->setFocus();
        pwd->selectAll();
        // The blanks at both ends belong to the password and must be stored, unlike those around a
        // number, which are dropped.
        QTest::keyClicks(pwd, QStringLiteral(" n3w pass "));
        QTest::keyClick(pwd, Qt::Key_Return);
        std::string stored = StoredString("alert-smtp-password");
        // Looks for a part of the password in the stored text, to catch it being written
        // unscrambled; the next check shows that it can still be recovered.
        QVERIFY(stored.find("n3w") == std::string::npos);
        QCOMPARE(Unscrambled(stored), std::string(" n3w pass "));
        QVERIFY(p.Unstored().isEmpty());

        // Beyond Latin-1: refused, the stored one kept, and the typed text named nowhere.
        pwd->setText(QStringLiteral("zq\u0101zq")); // as pasted: keys give Latin-1 only
        QTest::keyClick(pwd, Qt::Key_Return);
        QCOMPARE(StoredString("alert-smtp-password"), stored);
        // The message holds the caption and a fixed text, where other fields quote the refused
        // value: a password must not be shown on the page that masks it.
        QCOMPARE(p.Unstored(), QStringList{CaptionOf("alert-smtp-password") + QStringLiteral(": ") +
                                           TFAppConfig::kSecretRefusedText});
        QVERIFY(!ProblemLine(*w, "alert-smtp-password")->text().contains(QStringLiteral("zq")));

        // Emptied: no password.
        pwd->clear();
        QTest::keyClick(pwd, Qt::Key_Return);
        QVERIFY(!IsStored("alert-smtp-password"));
        QVERIFY(p.Unstored().isEmpty());

        // Damaged: shown empty with the reason, and still there after the page is left.
        const std::string damaged = Scrambled(TCrypt::ErrorMarker);
        Store("alert-smtp-password", damaged);
        w->FAppConfigBtn_AccesAplicacioClick();
        QVERIFY(pwd->text().isEmpty());
        QVERIFY2(ProblemLine(*w, "alert-smtp-password")
                     ->text()
                     .contains(QStringLiteral("The stored alert-smtp-password cannot be read")),
                 qPrintable(ProblemLine(*w, "alert-smtp-password")->text()));
        // The field is empty, and an emptied field removes its setting, but nobody emptied this
        // one: leaving must keep the damaged value, without asking.
        w->imgTestClick();
        QCOMPARE(w->TC->currentWidget(), w->TI_test);
        QCOMPARE(StoredString("alert-smtp-password"), damaged);
    }

    // The alert program and the CA file are files the service reads: the chooser opens one that
    // exists, where the metrics file's saves one.
    void theAlertFileChoosersOpenExistingFiles() {
        auto w = NewWindow();
        w->show();
        w->FAppConfigBtn_AccesAplicacioClick();
        const std::filesystem::path program = data_->path() / "notify.sh";
        // The file has to exist, because a dialog set to ExistingFile takes no other.
        testsupport::WriteFileText(program, "#!/bin/sh\n");
        const QString chosen = QString::fromStdString(program.string());
        TModalAnswerer answer([&](QWidget *modal) {
            auto *chooser = qobject_cast<QFileDialog *>(modal);
            QVERIFY(chooser != nullptr);
            QCOMPARE(chooser->acceptMode(), QFileDialog::AcceptOpen);
            QCOMPARE(chooser->fileMode(), QFileDialog::ExistingFile);
            ChooseFile(chooser, chosen);
        });
        auto *choose = w->findChild<QPushButton *>(QStringLiteral("Btn_alert_command"));
        QVERIFY(choose != nullptr);
        QTest::mouseClick(choose, Qt::LeftButton);
        QVERIFY(WaitFor([&] { return answer.Answered() && QApplication::activeModalWidget() == nullptr; }));
        // Stored as soon as the dialog is answered, with no Return in the field.
        QCOMPARE(StoredString("alert-command"), chosen.toStdString());
    }

    void theMetricsFileChooser() {
        auto w = NewWindow();
        w->show();
        w->FAppConfigBtn_AccesAplicacioClick();
        const QString chosen = QString::fromStdString((data_->path() / "bs2_vorlan.prom").string());
        TModalAnswerer answer([&](QWidget *modal) {
            auto *chooser = qobject_cast<QFileDialog *>(modal);
            QVERIFY(chooser != nullptr);
            // A save dialog, since the service writes this file and the name may be new; the
            // chosen file is not created by the test.
            QCOMPARE(chooser->acceptMode(), QFileDialog::AcceptSave);
            ChooseFile(chooser, chosen);
        });
        QTest::mouseClick(w->FRunParameters->Btn_metrics_file, Qt::LeftButton);
        QVERIFY(WaitFor([&] { return answer.Answered() && QApplication::activeModalWidget() == nullptr; }));
        QCOMPARE(w->FRunParameters->E_metrics_file->text(), chosen);
        QCOMPARE(StoredString("metrics-file"), chosen.toStdString()); // a file that need not exist yet
    }

    void planTableFromTheSimulators() {
        // BioStar 2 holds two users: C2222222B, whose expiry differs from VORLAN's, and D4444444D,
        // who has left. Together with the five employees below they give each of the five actions
        // expected in the table once.
        bs2sim::Bs2Sim bs2;
        bs2.Start();
        const int parent = bs2.AddGroup("Externos");
        const int acme = bs2.AddGroup("ACME S.L.", parent);
        bs2sim::SimUser changed;
        changed.userId = "C2222222B";
        changed.name = "Carles Canvi Cap";
        changed.groupId = acme;
        changed.expiry = dt::Make(2026, 5, 1, 23, 59);
        bs2.PutUser(changed);
        bs2sim::SimUser leaver;
        leaver.userId = "D4444444D";
        leaver.name = "Dani Done Dur";
        leaver.groupId = acme;
        bs2.PutUser(leaver);

        vorlansim::VorlanSim vorlan;
        auto emp = [](const char *nif, const char *name, const char *first, const char *second,
                      std::vector<vorlansim::CutDate> cuts) {
            return vorlansim::Employee{nif, name, first, second, "ACME S.L.", std::move(cuts), ""};
        };
        // A cut date with the inactive reason marks an employee as having left; the entry before
        // it, "Alta", is an earlier one.
        const vorlansim::CutDate left{"02/01/2026", vorlansim::kInactiveReason};
        // In order: N is unknown to BioStar 2 and is created; C has a later expiry and is updated;
        // D has left and is deleted; G has left but has no user there, so is absent; B has 31
        // February, a date that does not exist, and is skipped.
        vorlan.SetEmployees({
            emp("N1111111A", "Nuria", "Nova", "Nou", {{"01/05/2026", "Fin"}}),
            emp("C2222222B", "Carles", "Canvi", "Cap", {{"01/07/2026", "Fin"}}),
            emp("D4444444D", "Dani", "Done", "Dur", {{"01/01/2026", "Alta"}, left}),
            emp("G5555555E", "Gina", "Gone", "Gil", {{"01/01/2026", "Alta"}, left}),
            emp("B8888888H", "Bad", "Date", "Rec", {{"31/02/2026", "Fin"}}),
        });
        vorlan.Start();
        StoreConnection(bs2);
        StoreVorlan(vorlan);
        // Two deletions of seven are above the brake's share limit; the brake has tests of its own.
        StoreInteger("delete-brake-percent", 0);
        RecordImagePath(data_->path());
        const fs::path journal = data_->path() / "bbdd.db3";
        // The file must be there, even empty: without it the plan ends with the error that
        // planWithoutTheServicesJournalNamesIt expects.
        testsupport::WriteFileText(journal, ""); // the empty journal of a new installation

        auto w = NewWindow();
        w->show();
        w->imgTestClick();
        // Leaving a parameters page that was never opened stores nothing and removes nothing.
        QCOMPARE(TAPIRegistry::GetInteger(AppConfFolder, "delete-brake-percent"), 0);
        // The start-up login test has already sent requests. They are dropped here, so the check
        // of methods and paths below sees those of the plan alone.
        bs2.ClearRequests();
        QTest::mouseClick(w->Btn_test_plan, Qt::LeftButton);
        // The run goes on after the click has returned, and meanwhile the other test button must
        // be disabled so that two runs cannot overlap.
        QVERIFY(w->TestRunning());
        QVERIFY(!w->Btn_test_update_employees->isEnabled());
        QVERIFY(WaitIdle(*w));
        // An error would be written as a line here, so an empty text shows that the plan was made
        // without one; on failure the text itself is printed.
        QVERIFY2(w->M_test->toPlainText().isEmpty(), qPrintable(w->M_test->toPlainText()));
        QCOMPARE(w->S_test_output->currentWidget(), w->P_test_plan);

        const QTableWidget *t = w->P_test_plan->G_test_plan;
        QCOMPARE(t->columnCount(), 4);
        QCOMPARE(t->horizontalHeaderItem(3)->text(), QStringLiteral("Before \u2192 After"));
        QCOMPARE(t->rowCount(), 5);
        // The rows come in the order of the employees set above, N, C, D, G and B.
        const QStringList actions{"create", "update", "delete", "absent", "skip"};
        for (int row = 0; row < 5; ++row)
            QCOMPARE(Cell(t, row, 0), actions[row]);
        QCOMPARE(Cell(t, 0, 1), QStringLiteral("Nuria Nova Nou (N1111111A)"));
        QCOMPARE(Cell(t, 0, 2), QStringLiteral("ACME S.L."));
        // A dash stands for a value that does not exist yet. The comparison stops after the
        // expiry's date, so the rest of the cell is left open.
        QVERIFY2(Cell(t, 0, 3).startsWith(QStringLiteral("name: - -> Nuria Nova Nou; group: - -> ACME S.L.; "
                                                         "expiry: - -> 2026-05-01")),
                 qPrintable(Cell(t, 0, 3)));
        // Only what changes is shown.
        QVERIFY2(Cell(t, 1, 3).startsWith(QStringLiteral("expiry: 2026-05-01 23:59 -> 2026-07-01")),
                 qPrintable(Cell(t, 1, 3)));
        // Delete, absent and skip change no field, so their cells hold a reason in words and no
        // arrow.
        for (int row = 2; row < 5; ++row)
            QVERIFY2(!Cell(t, row, 3).isEmpty() && !Cell(t, row, 3).contains(QStringLiteral("->")),
                     qPrintable(Cell(t, row, 3)));
        // One of each of the five actions, in agreement with the rows. No group has to be created,
        // because ACME S.L. was added to the simulator beforehand.
        QCOMPARE(
            w->P_test_plan->L_test_plan_totals->text(),
            QStringLiteral(
                "Totals: create 1, update 1, redate 0, delete 1, absent 1, skip 1, protected 0, expire 0, "
                "unchanged 0, held 0\n"
                "Groups to create: none"));
        QVERIFY(w->P_test_plan->L_test_plan->text().contains(QString::fromStdString(journal.string())));

        // Made from reads alone: no write reached BioStar 2, the journal is as it was.
        for (const bs2sim::LoggedRequest &r : bs2.Requests()) {
            // The method alone does not tell a read from a write in this API: searches, login and
            // logout are sent as POST too, so they are allowed by path.
            QVERIFY2(r.method == "GET" ||
                         (r.method == "POST" && (r.path == "/api/login" || r.path == "/api/logout" ||
                                                 r.path.find("/search") != std::string::npos)),
                     qPrintable(QString::fromStdString(r.method + " " + r.path)));
        }
        // Still zero bytes: the plan has not even set up tables in the empty journal.
        QCOMPARE(fs::file_size(journal), uintmax_t(0));

        // "Clear" goes back to the lines.
        QTest::mouseClick(w->Btn_test_clear, Qt::LeftButton);
        QCOMPARE(w->S_test_output->currentWidget(), w->M_test);
        // The table is emptied as well as hidden, so an old plan cannot come back into view with
        // the next one.
        QCOMPARE(t->rowCount(), 0);
    }

    void planWithoutTheServicesJournalNamesIt() {
        // The folder is recorded but no bbdd.db3 is put into it, which is the one difference that
        // matters from the plan test above.
        RecordImagePath(data_->path());
        auto w = NewWindow();
        w->imgTestClick();
        QTest::mouseClick(w->Btn_test_plan, Qt::LeftButton);
        QVERIFY(WaitIdle(*w));
        QCOMPARE(w->S_test_output->currentWidget(), w->M_test);
        const QString full = QString::fromStdString((data_->path() / "bbdd.db3").string());
        // The whole output is compared, so this must be its only line. It gives the full path and
        // the remedy, since the journal belongs to the service's folder and not to that of this
        // program.
        QCOMPARE(w->M_test->toPlainText(),
                 QStringLiteral("VORLAN -> plan ERROR:The journal ") + full +
                     QStringLiteral(" does not exist (create an empty file there)"));
    }
};

// Makes the QApplication that the widgets need and runs the private slots. The class with Q_OBJECT
// is defined in this source file, so its moc output has to be included after it.
QTEST_MAIN(HealthTest)
#include "test_health.moc"
