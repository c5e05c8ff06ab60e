// The service panel of the configuration frame against the recording systemctl stand-in: the
// display of every state, create, start and stop on the action thread, pending states, the wait
// that gives up, the service executable beside the running program, and closing during an action.
#include "SettingsTestSupport.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/ExePath.h"
#include "Generics/Parameters.h"
#include "Generics/ServiceManager.h"
#include "Generics/SubProcess.h"
#include "settings/ActivityIndicator.h"
#include "settings/AppConfig.h"
#include "settings/ServiceControl.h"
#include "settings/SettingsWidgets.h"
#include "support/FakeSystemctl.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>

#include <algorithm>
#include <filesystem>
#include <optional>

using namespace settingstest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Lets a test table column hold this type and QFETCH read it back. The macro specializes a Qt
// template, so it has to stand at global scope, outside the unnamed namespace, and ahead of its
// first use.
Q_DECLARE_METATYPE(std::optional<TServiceState>)

namespace {

const std::string kUnit = "BS2_VORLAN_Service.service";

// A stand-in for the service program: systemd is never asked to run it here.
fs::path PlaceServiceProgram(const fs::path &folder) {
    fs::create_directories(folder);
    fs::path exe = folder / "BS2_VORLAN";
    testsupport::WriteFileText(exe, "#!/bin/sh\nexit 0\n");
    // The default option of this call replaces the mode instead of adding to it, so the file ends
    // up as exactly 0755 whatever the umask left.
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    return exe;
}

size_t CountVerb(const testsupport::FakeSystemctl &fake, const std::string &verb) {
    // Held in one local so that begin and end belong to the same list, even while the action
    // thread goes on calling systemctl. The cast below turns the signed count into size_t, because
    // QCOMPARE wants the same type on both sides.
    const auto calls = fake.Calls();
    return static_cast<size_t>(
        std::count_if(calls.begin(), calls.end(),
                      [&](const std::vector<std::string> &c) { return !c.empty() && c.front() == verb; }));
}

// The unit each call of the verb named (its last argument).
std::vector<std::string> UnitsOf(const testsupport::FakeSystemctl &fake, const std::string &verb) {
    // Order and repeats are kept. A comparison with a list of one unit therefore proves two
    // things: which unit was named, and that the verb ran exactly once.
    std::vector<std::string> units;
    for (const auto &c : fake.Calls())
        if (!c.empty() && c.front() == verb)
            units.push_back(c.back());
    return units;
}

} // namespace

// Most tests follow one path: put units into the fake systemctl, build a frame with NewFrame,
// click the service button, wait for Idle, then compare the panel and what the fake recorded. The
// action and the state reading run off the window's thread and their results arrive through the
// event loop, so a check made straight after a click sees the busy state, and a final state has to
// be waited for.
class ServiceTest : public QObject {
    Q_OBJECT

    std::unique_ptr<testsupport::ScopedRegistryRoot> root_;
    std::unique_ptr<testsupport::FakeSystemctl> fake_;
    std::unique_ptr<testsupport::TempDir> install_;
    // Owns the frame through Qt's parent and child relation. frame_ is only a plain pointer into
    // it and must not be deleted on its own.
    std::unique_ptr<QWidget> window_;
    TFAppConfig *frame_ = nullptr;

    // Normalized as text, without touching the disk, because the tests compare this path letter by
    // letter with unit files and messages: "/tmp/a/../b" would become "/tmp/b". The folder is not
    // created here; PlaceServiceProgram does that.
    fs::path InstallFolder() const { return install_->path().lexically_normal() / "bs2_vorlan"; }

    // With no folder given, programPath stays as LoopbackHooks left it, which is how one test gets
    // the search done beside the running test program.
    TFrameHooks Hooks(std::optional<fs::path> programFolder) {
        TFrameHooks hooks = LoopbackHooks();
        if (programFolder)
            hooks.programPath = [folder = *programFolder] {
                // The folder is captured by value, since the hook is called long after this
                // method's argument is gone. Only the name of a settings program is returned; no
                // such file is put there.
                return (folder / "BS2_VORLAN_Settings").string();
            };
        // The second value limits how long an action waits for the service. Ten seconds leaves
        // room for tests that move the unit on by hand; tests about the limit itself set their own
        // pair.
        hooks.serviceWaitTiming = std::make_pair(10ms, 10000ms);
        return hooks;
    }

    // The frame with its gate off, a settings panel and the service panel shown, as the main
    // window has it after a successful login test.
    TFAppConfig &NewFrame(TFrameHooks hooks) {
        window_ = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(window_.get());
        frame_ = new TFAppConfig(window_.get());
        layout->addWidget(frame_);
        // The hooks go in before the frame is set up and before the first state reading, so
        // nothing in this sequence runs with other ones.
        frame_->SetHooks(std::move(hooks));
        frame_->Inicialitzar(window_.get(), false, 500, 600);
        // Gives the frame a settings panel. Without one, PanelsEnabled would be false for either
        // value, because it refuses an empty list.
        frame_->TimerPeriodically_Afegir(QStringLiteral("refresh-users"), QStringLiteral("Refresh users"), 4,
                                         0);
        frame_->VisualitzarSettings(false, true);
        // Called with no sender, the handler only reads the state again. With the button as sender
        // it also starts the action that fits the state.
        frame_->Btn_ServiceClick(nullptr);
        window_->show();
        // The reading ends on another thread, so the display is not settled until this wait is
        // over. A timeout only warns, since QVERIFY returns without a value and cannot be used in
        // a method that returns a reference; the comparisons in the test then fail.
        if (!WaitFor([this] { return !frame_->ServiceStateReading(); }))
            qWarning("the service's state was not read in time");
        return *frame_;
    }
    TFAppConfig &NewFrame() { return NewFrame(Hooks(InstallFolder())); }

    // All four signs have to agree. isHidden tells whether the indicator itself was hidden, not
    // whether it is on screen, so this also works for a main window that was never shown.
    static bool Busy(const TFAppConfig &f) {
        return !f.Btn_Service->isEnabled() && !f.AIndicator_ActualitzarServei->isHidden() &&
               f.AIndicator_ActualitzarServei->Animate() && f.ServiceActionRunning();
    }
    // Stricter than the opposite of Busy: the state reading that follows an action must be over
    // too, so a display compared after this holds is the refreshed one. A disabled button makes
    // both Busy and Idle false.
    static bool Idle(const TFAppConfig &f) {
        return f.Btn_Service->isEnabled() && f.AIndicator_ActualitzarServei->isHidden() &&
               !f.AIndicator_ActualitzarServei->Animate() && !f.ServiceActionRunning() &&
               !f.ServiceStateReading();
    }
    // The check for an empty list is needed because all_of is true for no elements, which would
    // let a frame without panels pass.
    static bool PanelsEnabled(const TFAppConfig &f, bool enabled) {
        return !f.panelSettings().empty() &&
               std::all_of(f.panelSettings().begin(), f.panelSettings().end(),
                           [enabled](const QFrame *p) { return p->isEnabled() == enabled; });
    }
    // Sends a real mouse press and release, so a disabled button does not react. A direct call of
    // Btn_ServiceClick has no such guard.
    static void Click(TFAppConfig &f) { QTest::mouseClick(f.Btn_Service, Qt::LeftButton); }

// A macro and not a function, because a failing QCOMPARE returns from the function it stands in
// and reports that line; here both must be the test itself. Status and button have to be string
// literals for QStringLiteral, while the service sentence may be an expression built at run time.
#define QCOMPARE_DISPLAY(f, status, service, button)                                                         \
    do {                                                                                                     \
        QCOMPARE((f).E_Service_Status->text(), QStringLiteral(status));                                      \
        QCOMPARE((f).E_Service->text(), QString(service));                                                   \
        QCOMPARE(WithoutMnemonic((f).Btn_Service->text()), QStringLiteral(button));                          \
    } while (false)

private slots:
    // Qt Test calls this before each test function and before each row of a data-driven one, so
    // every case starts with a new fake, a new folder and no window.
    void init() {
        root_ = std::make_unique<testsupport::ScopedRegistryRoot>();
        fake_ = std::make_unique<testsupport::FakeSystemctl>();
        install_ = std::make_unique<testsupport::TempDir>();
        InitSettingsIdentity();
    }
    void cleanup() {
        // The window goes first: its frame may still have work under way that calls the fake
        // systemctl or uses the install folder. The rest follows in reverse order of creation. Qt
        // Test also calls this after a failed test, which may have stopped in the middle of an
        // action.
        window_.reset();
        frame_ = nullptr;
        install_.reset();
        fake_.reset();
        root_.reset();
    }

    void displayOfEveryState_data() {
        QTest::addColumn<std::optional<TServiceState>>("state");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("sentence");
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("panelsEnabled");
        using S = TServiceState;
        // The state is wrapped in std::optional because a value streamed into a row must have
        // exactly the type of its column. The sentence starts with a blank because the service
        // name is put before it: "VORLAN" and this text give "VORLAN service has been stopped."
        QTest::newRow("stopped") << std::optional(S::ssStopped) << "Stopped"
                                 << " service has been stopped."
                                 << "Start" << true;
        QTest::newRow("start pending") << std::optional(S::ssStartPending) << "Start Pending"
                                       << " service is pending to start."
                                       << "Start" << true;
        QTest::newRow("stop pending") << std::optional(S::ssStopPending) << "Stop Pending"
                                      << " service is pending to stop."
                                      << "Start" << true;
        // The one state that offers Stop and locks the settings panels. Pending and paused states
        // keep the Start caption and leave the panels open.
        QTest::newRow("running") << std::optional(S::ssRunning) << "Running"
                                 << " service has been started."
                                 << "Stop" << false;
        QTest::newRow("continue pending") << std::optional(S::ssContinuePending) << "Continue Pending"
                                          << " service is still pending."
                                          << "Start" << true;
        QTest::newRow("pause pending") << std::optional(S::ssPausePending) << "Pause Pending"
                                       << " service is pending to pause."
                                       << "Start" << true;
        QTest::newRow("paused") << std::optional(S::ssPaused) << "Paused"
                                << " service is paused."
                                << "Start" << true;
        // An optional without a value means that no such service exists, and this is the only row
        // whose button creates it.
        QTest::newRow("no such service") << std::optional<S>() << "Not Exist"
                                         << " service not created."
                                         << "Create" << true;
    }
    void displayOfEveryState() {
        QFETCH(std::optional<TServiceState>, state);
        QFETCH(QString, status);
        QFETCH(QString, sentence);
        QFETCH(QString, button);
        QFETCH(bool, panelsEnabled);
        // The mapping is checked on its own, without a frame, so states that no other test brings
        // about, such as paused, are covered too.
        const TServiceDisplay d = ServiceDisplayOf(state);
        QCOMPARE(QString::fromLatin1(d.status), status);
        QCOMPARE(QString::fromLatin1(d.sentence), sentence);
        QCOMPARE(QString::fromLatin1(d.button), button);
        QCOMPARE(d.panelsEnabled, panelsEnabled);
    }

    void serviceExecutableBesideTheProgram_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("expected"); // empty: refused
        QTest::newRow("installed") << "/opt/bs2_vorlan/BS2_VORLAN_Settings"
                                   << "/opt/bs2_vorlan/BS2_VORLAN";
        // Only the base name changes. The extension of the settings program is carried over, so
        // "BS2_VORLAN_Settings.exe" leads to "BS2_VORLAN.exe".
        QTest::newRow("own extension kept") << "/opt/my app/BS2_VORLAN_Settings.exe"
                                            << "/opt/my app/BS2_VORLAN.exe";
        // The dot belongs to the folder. A search for the last dot in the whole path would take
        // ".2/BS2_VORLAN_Settings" for the extension and build a wrong name.
        QTest::newRow("dot in a folder") << "/opt/v1.2/BS2_VORLAN_Settings"
                                         << "/opt/v1.2/BS2_VORLAN";
        QTest::newRow("unknown") << ""
                                 << "";
        // A bare name has no folder to look in. Accepting it would make the result depend on the
        // current folder, so it is refused with an AppError.
        QTest::newRow("relative") << "BS2_VORLAN_Settings"
                                  << "";
    }
    void serviceExecutableBesideTheProgram() {
        QFETCH(QString, program);
        QFETCH(QString, expected);
        if (expected.isEmpty()) {
            QVERIFY_THROWS_EXCEPTION(AppError, ServiceExecutablePath(program.toStdString(), "VORLAN"));
            return;
        }
        QCOMPARE(QString::fromStdString(ServiceExecutablePath(program.toStdString(), "VORLAN")), expected);
    }

    void journalLaidDownOnlyWhenMissing() {
        const fs::path folder = install_->path() / "j";
        fs::create_directories(folder);
        const fs::path exe = folder / "BS2_VORLAN";
        // Only the folder of the given path matters here: no program exists at that path, and the
        // journal is still laid down beside it.
        EnsureEmptyJournal(exe.string());
        QVERIFY(fs::is_regular_file(folder / "bbdd.db3"));
        QCOMPARE(fs::file_size(folder / "bbdd.db3"), uintmax_t(0));
        // The mode must be exactly 0600. The mask drops bits beyond the permissions, and the
        // equality fails if group or others get any access.
        QVERIFY((fs::status(folder / "bbdd.db3").permissions() & fs::perms::all) ==
                (fs::perms::owner_read | fs::perms::owner_write));

        // A journal with content must survive a second call; truncating it would lose the
        // service's records.
        testsupport::WriteFileText(folder / "bbdd.db3", "journal");
        EnsureEmptyJournal(exe.string());
        QCOMPARE(testsupport::ReadFileText(folder / "bbdd.db3"), std::string("journal"));

        // A link is left alone, dangling or not: nothing is created through it.
        fs::remove(folder / "bbdd.db3");
        // The link's target does not exist, so fs::exists would report the link itself as missing.
        // Code relying on that answer would open the name for writing and create elsewhere.db3
        // through the link.
        fs::create_symlink(folder / "elsewhere.db3", folder / "bbdd.db3");
        EnsureEmptyJournal(exe.string());
        QVERIFY(!fs::exists(folder / "elsewhere.db3"));

        // A missing folder is an error and is not created on the way.
        QVERIFY_THROWS_EXCEPTION(AppError, EnsureEmptyJournal((folder / "missing" / "BS2_VORLAN").string()));
    }

    void firstStartCreatesTheService() {
        const fs::path exe = PlaceServiceProgram(InstallFolder());
        TFAppConfig &f = NewFrame();
        QCOMPARE_DISPLAY(f, "Not Exist", "VORLAN service not created.", "Create");
        QVERIFY(Idle(f));
        QVERIFY(PanelsEnabled(f, true));

        Click(f);
        // No event has been processed since the click, so the end of the action cannot have been
        // delivered yet, however fast its thread was.
        QVERIFY(Busy(f));
        QVERIFY(WaitFor([&] { return Idle(f); }));
        QCOMPARE(f.LastServiceActionError(), QString());
        QCOMPARE_DISPLAY(f, "Stopped", "VORLAN service has been stopped.", "Start");
        QVERIFY(PanelsEnabled(f, true));

        // Registered for automatic start, not started, with the program beside the settings program.
        const std::string unitText = testsupport::ReadFileText(fake_->UnitDir() / kUnit);
        // The line breaks around the text make it match a whole line of the unit file, and the
        // quotes are part of what is expected, as they keep a path with blanks in one piece.
        QVERIFY2(unitText.find("\nExecStart=\"" + exe.string() + "\"\n") != std::string::npos,
                 unitText.c_str());
        QVERIFY(unitText.find("\nDescription=" + AppServiceDisplayName + "\n") != std::string::npos);
        QVERIFY(fake_->Enabled(kUnit));
        QCOMPARE(fake_->State(kUnit), std::string("inactive"));
        QCOMPARE(CountVerb(*fake_, "start"), size_t(0));
        // The registry value carries the same quotes as the ExecStart line, so both places name
        // the program identically.
        QCOMPARE(TAPIRegistry::GetString(AppServiceName, "ImagePath"), "\"" + exe.string() + "\"");
        QVERIFY(fs::is_regular_file(InstallFolder() / "bbdd.db3"));
        QCOMPARE(fs::file_size(InstallFolder() / "bbdd.db3"), uintmax_t(0));
    }

    void createFailsWithoutTheServiceProgram() {
        TFAppConfig &f = NewFrame(); // nothing placed in the program's folder
        Click(f);
        QVERIFY(WaitFor([&] { return Idle(f); }));
        // The sentence says why.
        const QString folder = QString::fromStdString(InstallFolder().string());
        QCOMPARE_DISPLAY(
            f, "Not Exist",
            "VORLAN service could not be created: BS2_VORLAN is not beside the settings program (" + folder +
                ").",
            "Create");
        QVERIFY2(f.LastServiceActionError().contains(QStringLiteral("is not beside the settings program")),
                 qPrintable(f.LastServiceActionError()));
        // The missing program is noticed before anything is changed: no unit file, no reload and
        // no journal are left behind.
        QVERIFY(!fs::exists(fake_->UnitDir() / kUnit));
        QCOMPARE(CountVerb(*fake_, "daemon-reload"), size_t(0));
        QVERIFY(!fs::exists(InstallFolder() / "bbdd.db3"));
    }

    void theCurrentFolderIsNotWhereTheServiceProgramIsSought() {
        // A service program in the current folder does not count: only the running program's own
        // folder does (here the test program's, which holds none).
        const fs::path cwdFolder = install_->path() / "cwd";
        PlaceServiceProgram(cwdFolder);
        const fs::path previous = fs::current_path();
        fs::current_path(cwdFolder);
        TFAppConfig &f = NewFrame(Hooks(std::nullopt));
        Click(f);
        // The result is kept instead of checked at once. The current folder belongs to the whole
        // process, and a failing QVERIFY would return before the next line restores it for the
        // later tests.
        const bool ended = WaitFor([&] { return Idle(f); });
        fs::current_path(previous);
        QVERIFY(ended);
        const QString sought = QString::fromStdString(fs::path(ExePath()).parent_path().string());
        QCOMPARE_DISPLAY(
            f, "Not Exist",
            "VORLAN service could not be created: BS2_VORLAN is not beside the settings program (" + sought +
                ").",
            "Create");
        QVERIFY2(f.LastServiceActionError().contains(sought), qPrintable(f.LastServiceActionError()));
        QVERIFY(!fs::exists(fake_->UnitDir() / kUnit));
        QVERIFY(!fs::exists(cwdFolder / "bbdd.db3"));
    }

    void servicePathWithBlanks() {
        const fs::path folder = install_->path().lexically_normal() / "Program Files" / "BS2 VORLAN";
        const fs::path exe = PlaceServiceProgram(folder);
        TFAppConfig &f = NewFrame(Hooks(folder));
        Click(f);
        QVERIFY(WaitFor([&] { return Idle(f); }));
        QCOMPARE(f.LastServiceActionError(), QString());
        QCOMPARE_DISPLAY(f, "Stopped", "VORLAN service has been stopped.", "Start");
        // The whole path is one word: the blanks split nothing.
        const std::string unitText = testsupport::ReadFileText(fake_->UnitDir() / kUnit);
        QVERIFY2(unitText.find("\nExecStart=\"" + exe.string() + "\"\n") != std::string::npos,
                 unitText.c_str());
        QCOMPARE(TAPIRegistry::GetString(AppServiceName, "ImagePath"), "\"" + exe.string() + "\"");
        QVERIFY(fs::is_regular_file(folder / "bbdd.db3"));
    }

    void startWhileStopped() {
        fake_->AddUnit(kUnit, "inactive", AppServiceDisplayName);
        // Keeps the unit in its transitional state: a start brings it to "activating" and no
        // further until SetState moves it on.
        fake_->HoldForever(kUnit);
        TFAppConfig &f = NewFrame();
        QCOMPARE_DISPLAY(f, "Stopped", "VORLAN service has been stopped.", "Start");

        Click(f);
        QVERIFY(Busy(f));
        // The display keeps the state read before the click until the action ends.
        QCOMPARE_DISPLAY(f, "Stopped", "VORLAN service has been stopped.", "Start");
        QVERIFY(WaitFor([&] { return fake_->State(kUnit) == "activating"; }));
        // Two more "show" calls prove that the action is polling the state after its start
        // request. With 3 calls counted so far, the next line waits for 5.
        const size_t shows = CountVerb(*fake_, "show");
        QVERIFY(WaitFor([&] { return CountVerb(*fake_, "show") >= shows + 2; }));
        QVERIFY(Busy(f));
        // A refresh meanwhile (a new login test makes one) leaves the action's indicator alone.
        f.Btn_ServiceClick(nullptr);
        QVERIFY(Busy(f));
        QVERIFY(WaitFor([&] { return !f.ServiceStateReading(); }));
        QVERIFY(Busy(f));
        // The refresh shows the pending state although the action is still running, so the display
        // and the busy signs change independently of each other.
        QCOMPARE_DISPLAY(f, "Start Pending", "VORLAN service is pending to start.", "Start");

        fake_->SetState(kUnit, "active");
        QVERIFY(WaitFor([&] { return Idle(f); }));
        QCOMPARE(f.LastServiceActionError(), QString());
        QCOMPARE_DISPLAY(f, "Running", "VORLAN service has been started.", "Stop");
        QVERIFY(PanelsEnabled(f, false));
        QCOMPARE(UnitsOf(*fake_, "start"), std::vector<std::string>{kUnit});
    }

    void stopWhileRunning() {
        fake_->AddUnit(kUnit, "active", AppServiceDisplayName);
        TFAppConfig &f = NewFrame();
        QCOMPARE_DISPLAY(f, "Running", "VORLAN service has been started.", "Stop");
        QVERIFY(PanelsEnabled(f, false));

        Click(f);
        QVERIFY(Busy(f));
        QVERIFY(WaitFor([&] { return Idle(f); }));
        QCOMPARE(f.LastServiceActionError(), QString());
        QCOMPARE_DISPLAY(f, "Stopped", "VORLAN service has been stopped.", "Start");
        QVERIFY(PanelsEnabled(f, true));
        QCOMPARE(UnitsOf(*fake_, "stop"), std::vector<std::string>{kUnit});
        QCOMPARE(fake_->State(kUnit), std::string("inactive"));
    }

    void clickInAPendingStateOnlyRefreshes_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("verb");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("service");
        QTest::newRow("start pending") << "inactive"
                                       << "start"
                                       << "Start Pending"
                                       << "VORLAN service is pending to start.";
        QTest::newRow("stop pending") << "active"
                                      << "stop"
                                      << "Stop Pending"
                                      << "VORLAN service is pending to stop.";
    }
    void clickInAPendingStateOnlyRefreshes() {
        QFETCH(QString, from);
        QFETCH(QString, verb);
        QFETCH(QString, status);
        QFETCH(QString, service);
        // Someone else's start or stop that stays pending.
        fake_->AddUnit(kUnit, from.toStdString(), AppServiceDisplayName);
        fake_->HoldForever(kUnit);
        // Runs the fake program directly, as another process would, so the frame finds a pending
        // state that it did not cause.
        QCOMPARE(subprocess::Run(fake_->Program().string(), {verb.toStdString(), kUnit}).exitCode, 0);
        TFAppConfig &f = NewFrame();
        // Drops the call just made and those of the frame's first reading. Otherwise the count of
        // "start" or "stop" below would be 1 and not 0.
        fake_->ClearCalls();
        Click(f);
        QVERIFY(WaitFor([&] { return Idle(f); }));
        QCOMPARE(f.E_Service_Status->text(), status);
        QCOMPARE(f.E_Service->text(), service);
        QCOMPARE(WithoutMnemonic(f.Btn_Service->text()), QStringLiteral("Start"));
        QVERIFY(PanelsEnabled(f, true));
        for (const char *verb : {"start", "stop", "daemon-reload", "enable"})
            QCOMPARE(CountVerb(*fake_, verb), size_t(0));
        // The one unit is asked for, never the list of every unit nor the state of each.
        QCOMPARE(CountVerb(*fake_, "list-unit-files"), size_t(0));
        QCOMPARE(CountVerb(*fake_, "is-system-running"), size_t(0));
        const std::vector<std::string> one{kUnit};
        // The last argument of every recorded call must be the unit. It is compared as a list of
        // one so that both sides have the same type.
        for (const auto &c : fake_->Calls())
            QCOMPARE(std::vector<std::string>(c.end() - 1, c.end()), one);
    }

    // systemctl may take long to answer (D-Bus): the window serves its events meanwhile, and a
    // closing window does not wait for it.
    void theStateIsReadOffTheWindowsThread() {
        fake_->AddUnit(kUnit, "active", AppServiceDisplayName);
        TFAppConfig &f = NewFrame();
        QCOMPARE_DISPLAY(f, "Running", "VORLAN service has been started.", "Stop");
        // Changed before the reading starts, so the old display, "Running", can be told from the
        // new one. As long as "Running" stays, no answer has been shown.
        fake_->SetState(kUnit, "inactive");
        fake_->Block("show");
        f.Btn_ServiceClick(nullptr);
        QVERIFY(f.ServiceStateReading());
        bool ticked = false;
        // A timer of zero fires only from the event loop, so its tick proves that the window's
        // thread is free while "show" is still blocked.
        QTimer::singleShot(0, frame_, [&] { ticked = true; });
        QVERIFY(WaitFor([&] { return ticked; }));
        QVERIFY(f.ServiceStateReading());
        QCOMPARE_DISPLAY(f, "Running", "VORLAN service has been started.", "Stop");
        fake_->Unblock("show");
        QVERIFY(WaitFor([&] { return !f.ServiceStateReading(); }));
        QCOMPARE_DISPLAY(f, "Stopped", "VORLAN service has been stopped.", "Start");

        fake_->Block("show");
        f.Btn_ServiceClick(nullptr);
        QVERIFY(f.ServiceStateReading());
        QWidget window;
        f.Tancar(&window); // gives the reading up
        QVERIFY(!f.ServiceStateReading());
        // Lets the blocked call end, so that it does not hang on into the cleanup.
        fake_->Unblock("show");
    }

    void aNameDifferingInCaseIsFound() {
        const std::string unit = "bs2_vorlan_service.service";
        fake_->AddUnit(unit, "inactive", AppServiceDisplayName);
        TFAppConfig &f = NewFrame();
        QCOMPARE_DISPLAY(f, "Stopped", "VORLAN service has been stopped.", "Start");
        Click(f);
        QVERIFY(WaitFor([&] { return Idle(f); }));
        QCOMPARE_DISPLAY(f, "Running", "VORLAN service has been started.", "Stop");
        // The unit is addressed by its own name.
        QCOMPARE(UnitsOf(*fake_, "start"), std::vector<std::string>{unit});
    }

    void aServiceThatNeverAdvancesFailsTheWait() {
        fake_->AddUnit(kUnit, "inactive", AppServiceDisplayName);
        fake_->HoldForever(kUnit);
        TFrameHooks hooks = Hooks(InstallFolder());
        // A short limit makes the wait run out quickly, while the held unit stays in "activating".
        hooks.serviceWaitTiming = std::make_pair(10ms, 200ms);
        TFAppConfig &f = NewFrame(std::move(hooks));
        Click(f);
        QVERIFY(Busy(f));
        QVERIFY(WaitFor([&] { return Idle(f); }));
        QCOMPARE(f.LastServiceActionError(), QStringLiteral("Service did not react within timeframe given"));
        // The refreshed display shows where the service got to, and the sentence why.
        QCOMPARE_DISPLAY(f, "Start Pending",
                         "VORLAN service could not be started: Service did not react within timeframe given.",
                         "Start");
        // Running out of time does not send a second start request.
        QCOMPARE(UnitsOf(*fake_, "start").size(), size_t(1));
    }

    void withoutSystemdTheStateIsItsOwn() {
        fake_->SetSystemState("offline");
        // The program is in place, so the refusal can only come from the state of systemd and not
        // from a missing file.
        PlaceServiceProgram(InstallFolder());
        TFAppConfig &f = NewFrame();
        QCOMPARE_DISPLAY(f, "No systemd",
                         "VORLAN service cannot be created: systemd is not running on this machine.",
                         "Create");
        // With the button disabled, Idle can never hold here, which is why this test does not wait
        // for it.
        QVERIFY(!f.Btn_Service->isEnabled());
        QVERIFY(PanelsEnabled(f, true));
        QVERIFY(!fs::exists(fake_->UnitDir() / kUnit));
    }

    void aFailedReloadSaysWhyAndLeavesNoUnit() {
        PlaceServiceProgram(InstallFolder());
        fake_->FailVerb("daemon-reload", "Failed to reload daemon: Access denied");
        TFAppConfig &f = NewFrame();
        Click(f);
        QVERIFY(WaitFor([&] { return Idle(f); }));
        QCOMPARE_DISPLAY(
            f, "Not Exist",
            "VORLAN service could not be created: systemctl daemon-reload failed: Failed to reload "
            "daemon: Access denied.",
            "Create");
        QVERIFY(!fs::exists(fake_->UnitDir() / kUnit));
        // Creation stops at the failed step: the unit is not enabled and no ImagePath is stored,
        // so the display falls back to "Not Exist" and the user can try again.
        QCOMPARE(CountVerb(*fake_, "enable"), size_t(0));
        QCOMPARE(TAPIRegistry::GetString(AppServiceName, "ImagePath"), std::string());
    }

    void aRefusedStartSaysWhy() {
        fake_->AddUnit(kUnit, "inactive", AppServiceDisplayName);
        fake_->FailVerb("start", "Failed to start BS2_VORLAN_Service.service: Access denied");
        TFAppConfig &f = NewFrame();
        TErrorCapture errors;
        Click(f);
        QVERIFY(WaitFor([&] { return Idle(f); }));
        // The stored error is systemctl's own text without a full stop. The panel puts what failed
        // before it and adds the full stop.
        QCOMPARE(f.LastServiceActionError(),
                 QStringLiteral("Failed to start BS2_VORLAN_Service.service: Access denied"));
        QCOMPARE_DISPLAY(
            f, "Stopped",
            "VORLAN service could not be started: Failed to start BS2_VORLAN_Service.service: Access "
            "denied.",
            "Start");
        // Said in the panel, not in a message box.
        QVERIFY(errors.messages.isEmpty());
    }

    void closingTheWindowEndsTheActionFirst() {
        fake_->AddUnit(kUnit, "inactive", AppServiceDisplayName);
        fake_->HoldForever(kUnit);
        // Declared before the window, and so destroyed after it, because the window is built on
        // references to these modules.
        TModules modules;
        TFrameHooks hooks = Hooks(InstallFolder());
        // Ten minutes, far longer than a test may take, so an early end can only come from the
        // wait being cancelled.
        hooks.serviceWaitTiming = std::make_pair(10ms, 600000ms);
        auto w = std::make_unique<TFMain>(modules.Refs(), std::move(hooks));
        TFAppConfig &f = *w->FAppConfig;
        // The handler is called directly, with the button as sender, because this window is never
        // shown.
        f.Btn_ServiceClick(f.Btn_Service);
        QVERIFY(Busy(f));
        // The start request must have arrived before the window closes; otherwise the close could
        // come before the wait that it is meant to interrupt.
        QVERIFY(WaitFor([&] { return fake_->State(kUnit) == "activating"; }));
        w->close();
        // Joined: the wait was given up rather than sat out.
        QVERIFY(!f.ServiceActionRunning());
        QCOMPARE(f.LastServiceActionError(), QString::fromLatin1(kWaitCancelled));
        // The end notification still queued changes nothing and starts nothing.
        const size_t calls = fake_->Calls().size();
        QCoreApplication::processEvents();
        QCOMPARE(fake_->Calls().size(), calls);
    }
};

// Builds main with a QApplication, which the widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(ServiceTest)
#include "test_service.moc"
