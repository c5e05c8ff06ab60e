// bs2-events: logs in to a BioStar 2 server, opens its real-time event channel and prints every
// event it pushes, one JSON line each on standard output, until --count events have arrived, the
// channel ends, or SIGINT or SIGTERM.
#include "Generics/AppError.h"
#include "bs2_api/BS2_API.h"

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

// Only the option declarations, which never fail once written right, throw outside the handled
// part.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char **argv) {
    // These values stand when an option is absent; the help text shows the ones marked
    // capture_default_str.
    std::string host = "127.0.0.1";
    std::string port = "443";
    bool https = false;
    std::string loginId = "admin";
    std::string password;
    std::string caFile;
    int count = 0;

    CLI::App app{"Prints the events a BioStar 2 server pushes over its real-time channel (/wsapi), one JSON\n"
                 "line each. Status lines go to standard error. The password comes from --password or the\n"
                 "environment variable BS2_EVENTS_PASSWORD.",
                 "bs2-events"};
    app.add_option("--host", host, "Server address")->capture_default_str();
    app.add_option("--port", port, "Server port")->capture_default_str();
    app.add_flag("--https", https, "Use https and wss (the certificate is verified)");
    app.add_option("--login-id", loginId, "Login id")->capture_default_str();
    app.add_option("--password", password, "Password (prefer BS2_EVENTS_PASSWORD)");
    app.add_option("--ca-file", caFile, "PEM file of CA certificates trusted beside the system's")
        ->check(CLI::ExistingFile);
    app.add_option("--count", count, "Stop after this many events (0: until stopped)")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    // The environment is read only when the option gave nothing, so --password wins. With neither
    // set, the login goes out with an empty password.
    if (password.empty())
        if (const char *env = std::getenv("BS2_EVENTS_PASSWORD"))
            password = env;

    // Guards received and signalled, and also keeps lines written by the callbacks and by this
    // thread from mixing.
    std::mutex m;
    std::condition_variable cv;
    int received = 0;
    bool signalled = false;

    // The signal wait runs on a thread of its own, so its handler is ordinary code that may lock a
    // mutex, which a raw signal handler must not do.
    boost::asio::io_context signals;
    boost::asio::signal_set set(signals, SIGINT, SIGTERM);
    set.async_wait([&](const boost::system::error_code &ec, int) {
        if (ec)
            return;
        {
            std::lock_guard<std::mutex> lock(m);
            signalled = true;
        }
        cv.notify_all();
    });
    std::thread signalThread([&] { signals.run(); });
    // Once the thread runs, every return has to pass through here: destroying a std::thread that
    // is still joinable ends the process. stop() makes run() return even while the signal wait is
    // pending.
    auto finish = [&](int code) {
        signals.stop();
        signalThread.join();
        return code;
    };

    // Declared after the mutex, condition variable and counter that its callbacks capture by
    // reference, so it is destroyed before them.
    TDM_BS2API api;
    try {
        api.SetCaFile(caFile);
        TResponse response;
        api.Login(response, https, host, port, loginId, password);
        api.EventsActivate(
            https, host, port,
            [&](json::DocumentPtr jv) {
                {
                    std::lock_guard<std::mutex> lock(m);
                    // std::endl flushes, so a reader at the other end of a pipe sees each event at
                    // once. A null document prints as null and still counts.
                    std::cout << (jv ? json::ToText(*jv) : std::string("null")) << std::endl;
                    ++received;
                }
                cv.notify_all();
            },
            [&](int, const std::string &info) {
                {
                    std::lock_guard<std::mutex> lock(m);
                    std::cerr << "bs2-events: " << info << std::endl;
                }
                cv.notify_all();
            });
        {
            std::lock_guard<std::mutex> lock(m);
            std::cerr << "bs2-events: listening to " << (https ? "wss" : "ws") << "://" << host << ":" << port
                      << "/wsapi" << std::endl;
        }

        bool lost = false;
        {
            std::unique_lock<std::mutex> lock(m);
            // The test runs again at each wake-up. With --count 3 the third event gives 3 >= 3 and
            // ends the wait; with 0 that part is never true. A channel found down sets lost even
            // if the count is reached too, and the exit code is then 3.
            cv.wait(lock, [&] {
                lost = !api.EventsConnected();
                return signalled || lost || (count > 0 && received >= count);
            });
        }
        // The lock is released before this call, so a callback still under way can take m and
        // finish.
        api.EventsDeactivate();
        api.Logout(response);
        if (lost) {
            std::cerr << "bs2-events: the server closed the channel" << std::endl;
            return finish(3);
        }
    } catch (const std::exception &e) {
        std::cerr << "bs2-events: " << e.what() << std::endl;
        return finish(1);
    }
    return finish(0);
}
