#pragma once

// Internals of the simulator shared by its source files: the state, the route table and the
// reply writers. Not for use outside tools/bs2-sim.

#include "tools/bs2-sim/Bs2Sim.h"

#include "Generics/Json.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string_view>

namespace bs2sim {

// One /api/ request, decoded for a route handler.
struct ApiCall {
    std::string method;
    std::string relPath;               // raw path below /api/
    std::vector<std::string> segments; // percent-decoded path segments
    std::string rawQuery;
    std::vector<std::pair<std::string, std::string>> params; // decoded ("+" is a blank)
    const std::string *body = nullptr;
    const HeaderList *headers = nullptr;

    std::optional<std::string> Param(std::string_view name) const;
    // The raw value of a parameter, before decoding.
    std::optional<std::string> RawParam(std::string_view name) const;
};

std::string PercentDecode(std::string_view s, bool plusIsSpace);

// Writes reply members in the scalar style of an endpoint: every scalar a string (older
// endpoints) or typed (v2).
class Out {
public:
    explicit Out(bool typed) : typed_(typed), w(sb_) {}
    bool typed() const { return typed_; }
    void Key(std::string_view k) { json::WriteKey(w, k); }
    void Str(std::string_view k, std::string_view v) {
        Key(k);
        json::WriteString(w, v);
    }
    void Int(std::string_view k, int64_t v) {
        Key(k);
        if (typed_)
            w.Int64(v);
        else
            json::WriteString(w, std::to_string(v));
    }
    void Bool(std::string_view k, bool v) {
        Key(k);
        if (typed_)
            w.Bool(v);
        else
            json::WriteString(w, v ? "true" : "false");
    }
    void Date(std::string_view k, dt::TDateTime t) { Str(k, typed_ ? V2DateText(t) : LegacyDateText(t)); }
    // "Response":{"code":...,"message":...}
    void Response(std::string_view code, std::string_view message) {
        Key("Response");
        w.StartObject();
        Str("code", code);
        Str("message", message);
        w.EndObject();
    }
    std::string Text() const { return std::string(sb_.GetString(), sb_.GetSize()); }

private:
    bool typed_;
    rapidjson::StringBuffer sb_;

public:
    json::Writer w;
};

SimReply JsonReply(int status, std::string body);
// {"Response":{"code":code,"message":message}}
SimReply ErrorReply(int status, std::string_view code, std::string_view message);
SimReply SuccessReply();

// Serves HTTP/1.1 (and HTTPS when configured) on 127.0.0.1, one thread per connection.
class Listener {
public:
    using Handler = std::function<SimReply(const SimRequest &)>;
    Listener(Handler handler, const Config &config);
    ~Listener();
    void Start();
    void Stop();
    int Port() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

struct Bs2Sim::Impl {
    using Handler = SimReply (Impl::*)(const ApiCall &);
    struct Route {
        std::string method;
        std::vector<std::string> pattern; // segments; "*" matches any one segment
        Handler handler;
        bool needsSession = true;
    };

    explicit Impl(Config c);

    Config config;
    mutable std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;

    // State (guarded by mu).
    std::map<std::string, SimUser> users;
    std::map<int, SimGroup> groups;
    int nextGroupId = 1002;
    int64_t modCounter = 0;
    std::set<std::string> sessions;
    std::set<std::string> expiredSessions;
    std::mt19937_64 rng;
    std::vector<Fault> faults;
    std::vector<LoggedRequest> log;
    std::vector<Route> routes;

    std::unique_ptr<Listener> listener;

    SimReply Dispatch(const SimRequest &request);
    SimReply Api(const ApiCall &call);
    SimReply Control(const SimRequest &request, std::string_view path);
    std::optional<Fault> TakeFault(const std::string &method, const std::string &relPath);
    // Waits for `d` or until the simulator stops.
    void Delay(std::chrono::milliseconds d);

    void ResetGroups();
    void SeedLocked(const std::string &stateJson);
    std::string DumpLocked() const;
    std::string NewSessionId();
    int GroupDepth(int id) const;
    bool IsInGroupTree(int groupId, int ancestorId) const;
    std::string GroupName(int id) const;

    // Routes of login, logout, users and user groups (Bs2SimUsers.cpp).
    void AddUserRoutes();
    SimReply Login(const ApiCall &call);
    SimReply Logout(const ApiCall &call);
    SimReply ListUsers(const ApiCall &call);
    SimReply SearchUsers(const ApiCall &call);
    SimReply GetUser(const ApiCall &call);
    SimReply CreateUser(const ApiCall &call);
    SimReply UpdateUser(const ApiCall &call);
    SimReply DeleteUsers(const ApiCall &call);
    SimReply ListGroups(const ApiCall &call);
    SimReply SearchGroups(const ApiCall &call);
    SimReply CreateGroup(const ApiCall &call);

    void WriteUser(Out &out, const SimUser &u, bool full) const;
    void WriteGroup(Out &out, const SimGroup &g) const;
};

} // namespace bs2sim
