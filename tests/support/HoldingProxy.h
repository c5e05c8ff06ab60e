#pragma once

// A loopback front of the BioStar 2 simulator that can hold the conversation at one request:
// before the simulator sees it, after the simulator applied it (the reply withheld), just as its
// reply leaves, or only until the test lets it through. Tests kill or stop the client while the
// front holds. Header only: its users link the simulator and cpp-httplib.
#include "support/LoopbackServer.h"
#include "tools/bs2-sim/Bs2Sim.h"

#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace testsupport {

class HoldingProxy {
public:
    enum class Hold {
        BeforeHandling, // held before the simulator sees it; answered 503 once released
        AfterHandling,  // the simulator applies it, the reply is held; answered 503 once released
        AsReplyLeaves,  // applied; all of the reply but its last byte sent, then held
        Pause,          // held before the simulator sees it; handled as usual once released
    };
    using TMatch = std::function<bool(const httplib::Request &)>;

    // The stop waits for an open connection's idle time-out, `keepAliveSeconds`: a test whose
    // client outlives it (a program's module) chooses a short one.
    explicit HoldingProxy(bs2sim::Bs2Sim &sim, time_t keepAliveSeconds = CPPHTTPLIB_KEEPALIVE_TIMEOUT_SECOND)
        : sim_(sim) {
        auto handler = [this](const httplib::Request &req, httplib::Response &res) { Serve(req, res); };
        auto &s = server_.server;
        s.Get(".*", handler);
        s.Post(".*", handler);
        s.Put(".*", handler);
        s.Delete(".*", handler);
        s.set_keep_alive_max_count(1 << 20);
        s.set_keep_alive_timeout(keepAliveSeconds);
        s.set_tcp_nodelay(true); // headers and body go out in separate writes
        server_.Start();
    }
    ~HoldingProxy() {
        Release();
        server_.Stop();
    }

    std::string BaseUrl() const { return server_.url("/api/"); }

    // Holds the k-th request from now on (counting from 1) among those `match` accepts (all when
    // unset); 0 holds none.
    void HoldAt(int k, Hold how, TMatch match = {}) {
        std::lock_guard<std::mutex> lock(mu_);
        count_ = 0;
        matched_ = 0;
        holdAt_ = k;
        how_ = how;
        match_ = std::move(match);
        held_ = false;
        released_ = false;
    }
    // Requests received since the last HoldAt.
    int Count() const {
        std::lock_guard<std::mutex> lock(mu_);
        return count_;
    }
    bool WaitHeld(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, timeout, [this] { return held_; });
    }
    // Lets a held request go on.
    void Release() {
        std::lock_guard<std::mutex> lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    void Serve(const httplib::Request &req, httplib::Response &res) {
        bool hold = false;
        Hold how = Hold::BeforeHandling;
        {
            std::lock_guard<std::mutex> lock(mu_);
            ++count_;
            if (!match_ || match_(req))
                hold = ++matched_ == holdAt_;
            how = how_;
        }
        bs2sim::SimRequest r;
        r.method = req.method;
        r.target = req.target;
        for (const auto &[k, v] : req.headers)
            r.headers.emplace_back(k, v);
        r.body = req.body;

        if (hold && (how == Hold::BeforeHandling || how == Hold::Pause)) {
            HoldHere();
            if (how == Hold::BeforeHandling) {
                res.status = 503;
                return;
            }
        }
        bs2sim::SimReply reply = sim_.Dispatch(r);
        if (hold && how == Hold::AfterHandling) {
            HoldHere();
            res.status = 503;
            return;
        }
        res.status = reply.status;
        std::string type = "application/json";
        for (const auto &[k, v] : reply.headers) {
            if (strcasecmp(k.c_str(), "Content-Type") == 0)
                type = v;
            else if (strcasecmp(k.c_str(), "Content-Length") != 0)
                res.set_header(k.c_str(), v);
        }
        if (!hold || how != Hold::AsReplyLeaves) {
            res.set_content(reply.body, type.c_str());
            return;
        }
        // Every byte but the last goes out; the held flag is raised only once they are written,
        // so the client cannot have the whole reply before the test acts.
        auto body = std::make_shared<std::string>(std::move(reply.body));
        res.set_content_provider(body->size(), type.c_str(),
                                 [this, body](size_t offset, size_t, httplib::DataSink &sink) {
                                     if (body->size() < 2) {
                                         HoldHere(); // nothing of so short a body can go out ahead
                                         return false;
                                     }
                                     if (offset + 1 < body->size()) {
                                         if (!sink.write(body->data() + offset, body->size() - 1 - offset))
                                             return false;
                                         HoldHere();
                                         return false; // the client is gone by now: end the connection
                                     }
                                     return sink.write(body->data() + offset, body->size() - offset);
                                 });
    }

    void HoldHere() {
        std::unique_lock<std::mutex> lock(mu_);
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
    }

    bs2sim::Bs2Sim &sim_;
    LoopbackServer server_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
    int matched_ = 0;
    int holdAt_ = 0;
    Hold how_ = Hold::BeforeHandling;
    TMatch match_;
    bool held_ = false;
    bool released_ = false;
};

} // namespace testsupport
