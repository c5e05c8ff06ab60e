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
    // The simulator's lock, held while the handler runs; a handler may wait on Impl::cv with it.
    std::unique_lock<std::mutex> *lock = nullptr;

    std::optional<std::string> Param(std::string_view name) const;
    // The raw value of a parameter, before decoding.
    std::optional<std::string> RawParam(std::string_view name) const;
};

std::string PercentDecode(std::string_view s, bool plusIsSpace);

// The session a request carries: the "bs-session-id" header, else the cookie of that name; empty
// when neither.
std::string SessionOf(const HeaderList &headers);

// The "link" of every legacy "Response".
inline constexpr std::string_view kSupportLink = "https://support.supremainc.com/en/support/home";

// The two tiers of a real server: the legacy endpoints send every scalar as a string and a
// "Response" with code, link and message; the v2 searches send typed values and a "Response" with
// the code alone.
enum class Style { Legacy, V2 };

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
    // k:{"id":id,"name":name}, the way a reply names a related record.
    void IdName(std::string_view k, int64_t id, std::string_view name) {
        Key(k);
        w.StartObject();
        Int("id", id);
        Str("name", name);
        w.EndObject();
    }
    // "Response":{"code":...,"link":...,"message":...}
    void Response(std::string_view code, std::string_view message) {
        Key("Response");
        w.StartObject();
        json::WriteKey(w, "code");
        json::WriteString(w, code);
        json::WriteKey(w, "link");
        json::WriteString(w, kSupportLink);
        json::WriteKey(w, "message");
        json::WriteString(w, message);
        w.EndObject();
    }
    // The v2 form: {"code":"0"}, with `web` also "by":"web" and "message":"success".
    void V2Response(bool web) {
        Key("Response");
        w.StartObject();
        json::WriteKey(w, "code");
        json::WriteString(w, "0");
        if (web) {
            json::WriteKey(w, "by");
            json::WriteString(w, "web");
            json::WriteKey(w, "message");
            json::WriteString(w, "success");
        }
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
// {"Response":{"code":code,"link":...,"message":message}}
SimReply ErrorReply(int status, std::string_view code, std::string_view message);
SimReply SuccessReply();
// The documented refusals of a request body: 400 "702" when empty, "700" when it is not JSON.
SimReply UnreadableBody(const std::string &body);
// The name of a card type id ("CSN" for 0).
const char *CardTypeName(int id);
// 400 "30": a parameter missing, malformed or out of range.
SimReply InvalidParameter(const std::string &what);

// A WebSocket connection of the listener, as the simulator's logic sees it. Thread-safe and
// non-blocking; calls after the connection ended do nothing.
class WsLink {
public:
    virtual ~WsLink() = default;
    // One text message; with `fragmentBytes` above 0 sent as frames of at most that many bytes.
    virtual void SendText(std::string text, size_t fragmentBytes) = 0;
    // A closing handshake (1001, "server closing"), or with `abrupt` the TCP connection alone.
    virtual void Close(bool abrupt) = 0;
};

struct WsHooks {
    // The upgrade request to /wsapi: a reply refuses it, nullopt accepts.
    std::function<std::optional<SimReply>(const SimRequest &)> upgrade;
    std::function<void(const std::shared_ptr<WsLink> &)> opened;
    std::function<void(const std::shared_ptr<WsLink> &, const std::string &text)> message;
    std::function<void(const std::shared_ptr<WsLink> &)> closed;
};

// Serves HTTP/1.1 (and HTTPS when configured) on 127.0.0.1, one thread per connection, and the
// /wsapi WebSocket on the same port.
class Listener {
public:
    using Handler = std::function<SimReply(const SimRequest &)>;
    Listener(Handler handler, WsHooks wsHooks, const Config &config);
    ~Listener();
    void Start();
    void Stop();
    int Port() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The users in the order of a list query, and the state they were sorted in.
struct UserOrder {
    int64_t modCounter = -1;
    std::string field;
    bool descending = false;
    std::vector<const SimUser *> users;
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
    // Every user in the order of the last list asked for without a filter, kept while no user is
    // added, changed or removed: a list read page by page is sorted once, not once a page.
    UserOrder userOrder;
    std::set<std::string> sessions;
    std::set<std::string> expiredSessions;
    std::map<std::string, int64_t> sessionRequests; // requests made with each live session
    std::mt19937_64 rng;
    std::vector<Fault> faults;
    // Apart from mu, which it is added under, so that it keeps the order faults were taken in.
    simlog::RequestLog<> log{simlog::THeadersJson::Pairs};
    std::vector<Route> routes;

    // Cards, doors, devices, event types, Wiegand formats and events (guarded by mu).
    struct Catalog {
        std::map<int64_t, SimCard> cards; // by record id
        int64_t nextCardId = 1;
        std::map<int, SimDoor> doors;
        std::vector<SimDevice> devices;
        std::vector<SimEventType> eventTypes;
        std::vector<SimWiegandFormat> wiegandFormats;
        std::vector<SimEvent> events; // in id order
        int64_t nextEventId = 1;
    };
    Catalog catalog;

    // Open /wsapi connections in the order they opened (guarded by mu).
    struct Channel {
        std::shared_ptr<WsLink> link;
        std::string session;
        bool started = false;
        bool fresh = false; // bound, and no events/start has claimed it yet
    };
    std::vector<Channel> channels;

    std::unique_ptr<Listener> listener;

    SimReply Dispatch(const SimRequest &request);
    SimReply Api(const ApiCall &call);
    const Switches &Sw() const { return config.switches; }
    // A reply object as the switches shape it: `members` writes the data members in `style`, then
    // "Response" follows (or comes first, with response-first); `httpResponseStatus` adds the
    // top-level member of that name some v2 searches send.
    SimReply Answer(Style style, const std::function<void(Out &)> &members, bool httpResponseStatus = false,
                    int status = 200, std::string_view code = "0",
                    std::string_view message = "Success") const;
    // "rows" of a legacy list: the array `write` fills, or when `empty`, as empty-rows says.
    void Rows(Out &out, bool empty, const std::function<void()> &write) const;
    // The answer to a path or method this server does not serve, as unknown-route says.
    SimReply UnknownRoute() const;
    // Code "201" with the HTTP status not-found-status gives.
    SimReply UserNotFound(const std::string &id) const;
    SimReply Control(const SimRequest &request, std::string_view path);
    std::optional<Fault> TakeFault(const std::string &method, const std::string &relPath,
                                   const std::string &body = {});
    // Waits for `d` or until the simulator stops.
    void Delay(std::chrono::milliseconds d);

    void ResetGroups();
    void ExpireSessionsLocked();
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
    SimReply BulkUpdateUsers(const ApiCall &call);
    SimReply BatchUpdateUsers(const ApiCall &call);
    SimReply NextUserId(const ApiCall &call);
    SimReply ListGroups(const ApiCall &call);
    SimReply SearchGroups(const ApiCall &call);
    SimReply CreateGroup(const ApiCall &call);

    // A user as GET users/<id> (`full`: cards and photo), the legacy list (strings) or a typed v2
    // search row sends it.
    void WriteUser(Out &out, const SimUser &u, bool full) const;
    void WriteV2User(Out &out, const SimUser &u) const;
    // Applies the members of a user object to a copy of `u`; an error reply when refused.
    std::optional<SimReply> ChangeUser(const json::Value &obj, SimUser &u, bool creating) const;

    // Cards and Wiegand formats (Bs2SimCards.cpp).
    void AddCardRoutes();
    SimReply ListCards(const ApiCall &call);
    SimReply CreateCards(const ApiCall &call);
    SimReply ListWiegandFormats(const ApiCall &call);
    SimReply ListCardTypes(const ApiCall &call);
    std::string AddCardLocked(SimCard card);
    // The user holding card record `id`; null when unassigned.
    const SimUser *CardOwner(const std::string &id) const;

    // Doors and devices (Bs2SimDoors.cpp).
    void AddDoorRoutes();
    SimReply SearchDoors(const ApiCall &call);
    SimReply OpenDoors(const ApiCall &call);
    SimReply ListDevices(const ApiCall &call);

    // Events, event types and the WebSocket channels (Bs2SimEvents.cpp).
    void AddEventRoutes();
    SimReply SearchEvents(const ApiCall &call);
    SimReply ListEventTypes(const ApiCall &call);
    SimReply StartEvents(const ApiCall &call);
    SimReply StopEvents(const ApiCall &call);
    int64_t AddEventLocked(SimEvent event);
    // An event row of events/search, or with `pushed` the "Event" of a /wsapi message (its
    // event type expanded).
    void WriteEvent(Out &out, const SimEvent &e, bool pushed = false) const;
    // Channels of `session` stop receiving events (events/stop, logout).
    void StopChannels(const std::string &session);
    std::optional<SimReply> WsUpgrade(const SimRequest &request);
    void WsOpened(const std::shared_ptr<WsLink> &link);
    void WsMessage(const std::shared_ptr<WsLink> &link, const std::string &text);
    void WsClosed(const std::shared_ptr<WsLink> &link);

    // The catalog in the state's JSON form (Bs2SimState.cpp).
    static Catalog DefaultCatalog();
    // Reads the members of `state` that it holds into `into`; AppError on a broken value.
    static void SeedCatalog(const json::Value &state, Catalog &into);
    void DumpCatalog(json::Writer &w) const;
    static SimEvent EventFromJson(const json::Value &v);
};

} // namespace bs2sim
