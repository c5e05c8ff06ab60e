#pragma once

// Shared pieces of the settings program's tests: the application-wide modules, a settings
// store in a temporary folder, the stored values, and answering modal dialogs.
#include "Generics/APIRegistry.h"
#include "bs2_api/BS2_API.h"
#include "settings/Main.h"
#include "support/TestSupport.h"
#include "sync/Comuns.h"
#include "sync/LastVorlanQuery.h"
#include "vorlan_api/GetVorlanRequest.h"

#include <QFileDialog>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace bs2sim {
class Bs2Sim;
}
namespace vorlansim {
class VorlanSim;
}

namespace settingstest {

struct TModules {
    TDM_Comuns DM_Comuns;
    TDM_BS2API DM_BS2API;
    TdmGetVorlanRequest dmGetVorlanRequest;
    TdmLastVorlanQuery dmLastVorlanQuery;
    TSettingsModules Refs() { return {DM_Comuns, DM_BS2API, dmGetVorlanRequest, dmLastVorlanQuery}; }
};

// The identity the settings program sets, so a test can seed its folder before the window starts.
void InitSettingsIdentity();

// What one test of a window needs: a private settings store, the application-wide modules and
// the program's identity.
struct TWindowEnvironment {
    testsupport::ScopedRegistryRoot root;
    TModules modules;
    TWindowEnvironment() { InitSettingsIdentity(); }
};

// The address the frame proposes in tests: a loopback one, so that the start-up login never
// leaves the machine's loopback interface.
inline constexpr const char *kTestLocalIP = "127.0.0.9";
TFrameHooks LoopbackHooks();

// What the service panel shows in the tests, where there is no service: on Linux the tests point
// systemctl nowhere (no systemd, which "Create" cannot mend); on Windows the service control
// manager knows no such service.
struct TNoService {
    QString status;   // E_Service_Status
    QString sentence; // E_Service
    bool canCreate;   // Btn_Service enabled
};
TNoService NoService();

// Every value of the settings folder, by name.
std::map<std::string, TAPIRegistry::TValueInfo> StoredValues();
std::string StoredString(const std::string &name);
bool IsStored(const std::string &name);
void Store(const std::string &name, const std::string &value);
void StoreInteger(const std::string &name, int32_t value);
std::string Scrambled(const std::string &plain);
std::string Unscrambled(const std::string &stored);
// The values a successful login test against the simulator stores (admin / admin, HTTP).
void StoreConnection(const bs2sim::Bs2Sim &sim);
// The VORLAN parameters the simulator accepts (its default credentials), secrets scrambled.
void StoreVorlan(const vorlansim::VorlanSim &sim);

// Answers the next modal widget (message box, dialog) within a bound: `answer` receives it.
// Start it before the call that opens the dialog; Answered() tells whether one came.
class TModalAnswerer : public QObject {
    Q_OBJECT
public:
    explicit TModalAnswerer(std::function<void(QWidget *)> answer,
                            std::chrono::milliseconds bound = std::chrono::milliseconds(10000));
    bool Answered() const { return answered_; }

private:
    std::function<void(QWidget *)> answer_;
    QTimer timer_;
    std::chrono::steady_clock::time_point deadline_;
    bool answered_ = false;
};

// Answers a file chooser as an operator does: the path typed into its name field, then accepted.
// (selectFile leaves that field alone while it has the focus, and the chooser's list may not have
// read the folder yet: the choice is then empty and accept() does nothing.)
void ChooseFile(QFileDialog *chooser, const QString &path);

// Collects what reaches the program's general error report while it lives.
class TErrorCapture {
public:
    TErrorCapture();
    ~TErrorCapture();
    QStringList messages;
};

// Waits, serving Qt events, until the condition holds or the bound passes.
bool WaitFor(const std::function<bool()> &condition,
             std::chrono::milliseconds bound = std::chrono::milliseconds(10000));

// Runs `action` on this thread; should it not have returned once `bound` has passed, `release`
// runs on another thread (stopping the hung server it waits for), so that the test fails rather
// than hangs. True when the action returned within the bound.
bool EndsWithin(const std::function<void()> &action, std::chrono::milliseconds bound,
                const std::function<void()> &release);

// The window once its start-up login test has ended.
std::unique_ptr<TFMain> StartWindow(TWindowEnvironment &env, TFrameHooks hooks = LoopbackHooks());
// A start that ends at a message box: what it said, and how often the program ended.
struct TStopped {
    QString message, title;
    int ended = 0;
    std::unique_ptr<TFMain> window;
};
TStopped StartAndStop(TWindowEnvironment &env);

// Waits, serving Qt events, until the frame's login test has ended.
bool WaitLogin(const TFAppConfig &f, std::chrono::milliseconds bound = std::chrono::milliseconds(30000));
// Waits until the window's background work (login test, test request, manual update, reading of
// the service's state) has ended.
bool WaitIdle(const TFMain &w, std::chrono::milliseconds bound = std::chrono::milliseconds(30000));

} // namespace settingstest
