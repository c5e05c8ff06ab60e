// The X server and window manager of the window tests, on Linux.
#include "TestDisplay.h"

#include "Generics/SubProcess.h"

#include <QDir>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace settingstest {

namespace {

// Applies to each program separately: the X server and the window manager each get a deadline of
// their own.
constexpr auto kStartBound = std::chrono::seconds(20);

// Starts a program with its arguments, its output silenced; -1 when it cannot be started.
pid_t Spawn(const std::vector<std::string> &argv, int keepFd = -1) {
    // The parent returns with the child's pid, or -1 when the fork failed. A program that is not
    // installed still yields a pid and shows only by its exit with 127.
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    // Drops descriptors inherited from the test, except the one whose number the program is given
    // on its command line.
    for (int fd = 3; fd < 256; ++fd)
        if (fd != keepFd)
            ::close(fd);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

// The wait reaps the child, and the reset to -1 makes a second call do nothing, so the destructor
// may run after the constructor has already ended both.
void End(pid_t &pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// Does not block: with WNOHANG, waitpid gives 0 while the child runs and its pid once it has
// ended.
bool Exited(pid_t pid) {
    return ::waitpid(pid, nullptr, WNOHANG) == pid;
}

} // namespace

TTestDisplay::TTestDisplay(QSize screen) {
    // The environment changes to xcb only when both programs run. If either fails, whatever
    // started is ended and the offscreen platform is chosen instead.
    if (StartX(screen) && StartWindowManager()) {
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("DISPLAY", display_.toLatin1());
        return;
    }
    End(wm_);
    End(x_);
    UseOffscreen(screen, QDir::tempPath());
}

TTestDisplay::~TTestDisplay() {
    End(wm_);
    End(x_);
    RemoveOffscreenConfig();
}

bool TTestDisplay::StartX(QSize screen) {
    int fds[2];
    if (::pipe(fds) != 0) {
        why_ = QStringLiteral("no pipe");
        return false;
    }
    const std::string size = std::to_string(screen.width()) + "x" + std::to_string(screen.height()) + "x24";
    // The parent then closes its own write end, so that an Xvfb that dies gives end of file on the
    // pipe instead of silence until the deadline.
    x_ = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", size, "-nolisten", "tcp"},
               fds[1]);
    ::close(fds[1]);
    // Xvfb writes the number of the display it took, once it accepts clients.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (x_ > 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // Waits in slices of 100 ms, so the deadline is looked at again even when nothing arrives.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char c = 0;
        if (::read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
        why_ = QStringLiteral("Xvfb did not start");
        return false;
    }
    // The bytes "9", "9" and a newline give the display ":99".
    display_ = QStringLiteral(":") + QString::fromStdString(number);
    return true;
}

bool TTestDisplay::StartWindowManager() {
    const QByteArray previous = qgetenv("DISPLAY");
    // openbox and xprop both inherit this variable. It is put back afterwards, so a failed start
    // leaves the environment as it was, with unset and empty kept apart.
    qputenv("DISPLAY", display_.toLatin1());
    wm_ = Spawn({"openbox", "--sm-disable"});
    // The window manager has taken over once the root window names its check window.
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    bool running = false;
    while (!running && wm_ > 0 && !Exited(wm_) && std::chrono::steady_clock::now() < deadline) {
        try {
            const subprocess::TRunResult r = subprocess::Run("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"});
            running = r.exitCode == 0 && r.out.find("window id") != std::string::npos;
        } catch (const std::exception &) {
            break; // no xprop
        }
        if (!running)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (previous.isNull())
        qunsetenv("DISPLAY");
    else
        qputenv("DISPLAY", previous);
    if (!running) {
        why_ = QStringLiteral("openbox did not start");
        return false;
    }
    return true;
}

QString TTestDisplay::WindowName(unsigned long windowId) const {
    if (!UnderWindowManager())
        return {};
    const subprocess::TRunResult r = subprocess::Run(
        "xprop", {"-display", display_.toStdString(), "-id", std::to_string(windowId), "_NET_WM_NAME"});
    // _NET_WM_NAME(UTF8_STRING) = "the title"
    QString out = QString::fromUtf8(r.out.c_str()).trimmed();
    const qsizetype open = out.indexOf(QLatin1Char('"'));
    if (open < 0 || !out.endsWith(QLatin1Char('"')))
        return out;
    // For _NET_WM_NAME(UTF8_STRING) = "Main" the first quote is at 28 and the size is 34, so 34 -
    // 28 - 2 = 4 characters are taken from 29. Quotes inside the title stay, since the last one
    // ends the text.
    return out.mid(open + 1, out.size() - open - 2);
}

} // namespace settingstest
