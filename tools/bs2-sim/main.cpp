// bs2-sim: a BioStar 2 server on loopback, for the demo, end-to-end tests and benchmarks.
#include "tools/bs2-sim/Bs2Sim.h"

#include "Generics/AppError.h"

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

// Copies the stream buffer whole in binary mode, so the seed text reaches Seed byte for byte. An
// empty file gives an empty string, not an error.
std::string ReadFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw AppError("Cannot read " + path);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces the file's former content. The one check after the insertion also covers a failed open,
// since a stream that did not open stays failed and the insertion does nothing.
void WriteFile(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f)
        throw AppError("Cannot write " + path);
}

} // namespace

// Only the option declarations, which never fail once written right, throw outside the handled
// part.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char **argv) {
    bs2sim::Config config;
    std::string seedFile;
    std::string dumpFile;
    std::vector<std::string> switches;
    std::string emptyRows;
    bool makeCert = false;

    CLI::App app{
        "BioStar 2 server simulator. Serves the REST API below /api/ and the /wsapi event WebSocket on\n"
        "127.0.0.1 until SIGTERM or SIGINT. Control endpoints (no session): GET|PUT /_sim/state (dump,\n"
        "seed), GET|DELETE /_sim/requests (request log), GET|POST|DELETE /_sim/faults, POST\n"
        "/_sim/sessions/expire, POST /_sim/events (add and push events), GET /_sim/channels, POST\n"
        "/_sim/channels/close, GET|PUT|DELETE /_sim/switches (list, set {\"NAME\":\"VALUE\"}, reset).\n"
        "By default it answers as the server is documented; --switch picks a variant where a server may\n"
        "answer otherwise.",
        "bs2-sim"};
    app.add_option("--port", config.port, "Port on 127.0.0.1 (0: a free port)")->capture_default_str();
    app.add_option("--login-id", config.loginId, "Administrator login id")->capture_default_str();
    app.add_option("--password", config.password, "Administrator password")->capture_default_str();
    app.add_option("--seed", seedFile, "State to start from (JSON, the form of GET /_sim/state)")
        ->check(CLI::ExistingFile);
    app.add_option("--dump", dumpFile, "Write the state here (JSON) when stopping");
    app.add_option("--switch", switches, "NAME=VALUE: answer as this switch says (repeatable; list below)");
    app.add_option("--empty-rows", emptyRows, "The same as --switch empty-rows=VALUE");
    app.footer("Switches (NAME=VALUES, the first the default):\n" + bs2sim::SwitchHelp());
    auto *certOpt =
        app.add_option("--tls-cert", config.tlsCertFile, "Serve HTTPS with this certificate (PEM)");
    auto *keyOpt = app.add_option("--tls-key", config.tlsKeyFile, "Private key of the certificate (PEM)");
    // The two options need each other, so one without the other is a parse error and config holds
    // both paths or neither.
    certOpt->needs(keyOpt);
    keyOpt->needs(certOpt);
    // Needing --tls-cert brings in --tls-key as well, so both paths are set when the certificate
    // is written.
    app.add_flag(
           "--make-cert", makeCert,
           "Write a new self-signed certificate for 127.0.0.1 to --tls-cert and its key to --tls-key first")
        ->needs(certOpt);
    // Returns from main by itself on a parse error or --help, so nothing below runs with half-read
    // options.
    CLI11_PARSE(app, argc, argv);

    try {
        // Set before the --switch loop, so a --switch for the same name is applied after it,
        // wherever the two stand on the command line.
        if (!emptyRows.empty())
            config.switches.Set("empty-rows", emptyRows);
        for (const auto &item : switches) {
            // Splits at the first '=': "a=b=c" sets a to "b=c", and "a=" passes an empty value on
            // to Set.
            auto eq = item.find('=');
            if (eq == std::string::npos)
                throw AppError("--switch takes NAME=VALUE, not '" + item + "'");
            config.switches.Set(item.substr(0, eq), item.substr(eq + 1));
        }

        // Comes before the simulator is built, because the config handed to it names these files.
        if (makeCert)
            bs2sim::WriteSelfSignedCertificate(config.tlsCertFile, config.tlsKeyFile);
        bs2sim::Bs2Sim sim(config);
        // Seeded before Start, so no request meets the state without the seed.
        if (!seedFile.empty())
            sim.Seed(ReadFile(seedFile));

        // The signals are registered before Start, so one that arrives while the server starts is
        // kept for run() and does not kill the process before Stop and the dump.
        boost::asio::io_context signals;
        boost::asio::signal_set set(signals, SIGINT, SIGTERM);
        // The handler has nothing to do: this wait is the only work of the io_context, so its
        // completion makes run() return.
        set.async_wait([](const boost::system::error_code &, int) {});
        sim.Start();
        // Printed after Start, when the port chosen for --port 0 is known; std::endl flushes, so a
        // program reading the pipe sees the line at once.
        std::cout << "bs2-sim listening on " << (sim.Tls() ? "https" : "http")
                  << "://127.0.0.1:" << sim.Port() << std::endl;
        std::cerr << "bs2-sim: API at " << sim.BaseUrl() << ", login id " << config.loginId << std::endl;
        signals.run(); // returns once a signal has arrived
        sim.Stop();
        // A dump that cannot be written throws, so the exit code is 1 even though the server ran
        // and stopped.
        if (!dumpFile.empty())
            WriteFile(dumpFile, sim.Dump());
    } catch (const std::exception &e) {
        std::cerr << "bs2-sim: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
