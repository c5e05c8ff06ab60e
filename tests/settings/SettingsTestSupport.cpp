/*
 * Seeds and reads the settings store, builds the main window on loopback hooks and waits for its
 * background work, so that window tests run without an operator. The store helpers work on the
 * AppConfFolder key, so the program's identity has to be set before a test calls them. A typical
 * test seeds values, calls StartWindow, which returns once the start-up login test has ended, and
 * then reads back what was stored. The waits serve Qt events on the calling thread, because the
 * login test and the dialogs need a running event loop.
 */
#include "SettingsTestSupport.h"

#include "Generics/Crypt.h"
#include "Generics/Parameters.h"
#include "settings/ErrorReport.h"
#include "tools/bs2-sim/Bs2Sim.h"
#include "tools/vorlan-sim/VorlanSim.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QThread>
#include <QWidget>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace settingstest {

void InitSettingsIdentity() {
    InitAppIdentity("VORLAN", "VORLAN Access To Biostar 2", "V.1.0.0",
                    ">> Parameters VORLAN Access Service >>", TProgramKind::Settings);
}

TFrameHooks LoopbackHooks() {
    TFrameHooks hooks;
    hooks.localIP = [] { return std::string(kTestLocalIP); };
    hooks.loginTimeouts = std::make_pair(std::chrono::milliseconds(5000), std::chrono::milliseconds(10000));
    return hooks;
}

std::map<std::string, TAPIRegistry::TValueInfo> StoredValues() {
    TAPIRegistry reg(AppConfFolder, true);
    std::map<std::string, TAPIRegistry::TValueInfo> values;
    for (TAPIRegistry::TValueInfo &v : reg.ListValues())
        values[v.name] = v;
    return values;
}

std::string StoredString(const std::string &name) {
    return TAPIRegistry::GetString(AppConfFolder, name);
}

bool IsStored(const std::string &name) {
    TAPIRegistry reg(AppConfFolder, true);
    return reg.ValueExists(name);
}

void Store(const std::string &name, const std::string &value) {
    TAPIRegistry::SetString(AppConfFolder, name, value);
}

void StoreInteger(const std::string &name, int32_t value) {
    TAPIRegistry::SetInteger(AppConfFolder, name, value);
}

// Goes through the program's own scrambler, so a seeded secret has the same form as one the window
// stores.
std::string Scrambled(const std::string &plain) {
    return ScrambleForStore(plain);
}

std::string Unscrambled(const std::string &stored) {
    return TCrypt::DecodePWDEx(stored, PwdSecurityString());
}

void StoreConnection(const bs2sim::Bs2Sim &sim) {
    Store("bs2-api-protocol", "http");
    Store("bs2-api-ip", "127.0.0.1");
    Store("bs2-api-port", std::to_string(sim.Port()));
    Store("bs2-api-url", sim.BaseUrl());
    Store("bs2-userid", "admin");
    Store("bs2-password", Scrambled("admin"));
}

// The subscription key and the password are stored scrambled; the other values are plain text.
void StoreVorlan(const vorlansim::VorlanSim &sim) {
    const vorlansim::Credentials c; // the simulator's defaults
    Store("E_api_url", sim.apiUrl());
    Store("E_api_version", c.apiVersion);
    Store("E_Ocp_Apim_Subscription_Key", Scrambled(c.subscriptionKey));
    Store("E_TenantId", c.tenantId);
    Store("E_userId", c.userId);
    Store("E_userPassword", Scrambled(c.userPassword));
    Store("E_uniqueID", c.uniqueID);
}

// Polls every 5 ms. A modal dialog runs its own event loop, which also serves this timer, so the
// answer comes while the opening call is still blocked.
TModalAnswerer::TModalAnswerer(std::function<void(QWidget *)> answer, std::chrono::milliseconds bound)
    : answer_(std::move(answer)), deadline_(std::chrono::steady_clock::now() + bound) {
    timer_.setInterval(5);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (QWidget *modal = QApplication::activeModalWidget()) {
            // Stopped before the answer runs: events served inside the answer would otherwise call
            // it again for the same dialog.
            timer_.stop();
            answered_ = true;
            answer_(modal);
        } else if (std::chrono::steady_clock::now() > deadline_) {
            // Past the deadline the polling ends and Answered() stays false, which is how a test
            // learns that no dialog came.
            timer_.stop();
        }
    });
    timer_.start();
}

void ChooseFile(QFileDialog *chooser, const QString &path) {
    if (auto *name = chooser->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
        name->setText(path);
    else
        chooser->selectFile(path);
    // The cast is needed because accept() is protected in QFileDialog but public in QDialog; the
    // virtual call still reaches the chooser's own version.
    static_cast<QDialog *>(chooser)->accept(); // QFileDialog::accept, as the Open button does
}

TErrorCapture::TErrorCapture() {
    errorreport::SetReporter([this](const QString &m) { messages << m; });
}

TErrorCapture::~TErrorCapture() {
    // Clears the reporter instead of restoring an earlier one, so captures must not be nested.
    errorreport::SetReporter({});
}

// The condition is tested before any event is served, and once more after the bound, so a change
// made by the last round of events still counts.
bool WaitFor(const std::function<bool()> &condition, std::chrono::milliseconds bound) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > bound.count())
            return condition();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::yieldCurrentThread();
    }
    return true;
}

bool EndsWithin(const std::function<void()> &action, std::chrono::milliseconds bound,
                const std::function<void()> &release) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool released = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mu);
        if (!cv.wait_for(lock, bound, [&] { return done; })) {
            released = true;
            // Unlocked before the release, so that the action, once freed, can take the mutex and
            // set done while release() is still running.
            lock.unlock();
            release();
        }
    });
    action();
    {
        std::lock_guard<std::mutex> lock(mu);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
    // Read without the mutex: after the join no other thread can write it.
    return !released;
}

std::unique_ptr<TFMain> StartWindow(TWindowEnvironment &env, TFrameHooks hooks) {
    auto w = std::make_unique<TFMain>(env.modules.Refs(), std::move(hooks));
    if (!WaitLogin(*w->FAppConfig))
        qFatal("the start-up login test did not end");
    return w;
}

TStopped StartAndStop(TWindowEnvironment &env) {
    TStopped stop;
    // Created before the window, as the message box may open while StartWindow is still running
    // and blocks it until answered.
    TModalAnswerer answer([&](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (box == nullptr)
            return;
        stop.message = box->text();
        stop.title = box->windowTitle();
        box->accept();
    });
    TFrameHooks hooks = LoopbackHooks();
    hooks.programEnd = [&stop] { ++stop.ended; };
    stop.window = StartWindow(env, hooks);
    if (!answer.Answered())
        stop.message = QStringLiteral("<no message box>");
    return stop;
}

bool WaitLogin(const TFAppConfig &f, std::chrono::milliseconds bound) {
    return WaitFor([&] { return !f.LoginTestRunning(); }, bound);
}

bool WaitIdle(const TFMain &w, std::chrono::milliseconds bound) {
    return WaitFor(
        [&] {
            // The three activities must be quiet in the same check; one that ends while another
            // still runs is not enough.
            return !w.FAppConfig->LoginTestRunning() && !w.TestRunning() &&
                   !w.FAppConfig->ServiceStateReading();
        },
        bound);
}

} // namespace settingstest
