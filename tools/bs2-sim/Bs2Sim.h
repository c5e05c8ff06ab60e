#pragma once

// A stateful BioStar 2 server on loopback, for tests, the demo and benchmarks.
//
// REST API below "/api/", answering by default as a real server is documented to answer: the
// legacy endpoints send every scalar as a JSON string, date-times with two fraction digits
// ("2001-01-01T00:00:00.00Z"), leave unset members out and send "rows":"" for an empty list; the
// v2 searches send typed JSON, dates without fraction or zone and a "Response" of the code alone.
// Where a real server may answer otherwise (a point its documentation leaves open, or a
// documented variant), a named switch picks the answer (SwitchTable, --switch, /_sim/switches).
//
//   POST   login, logout
//   GET    users?<limit, offset, group_id, search_text, order_by>   legacy list, paged
//   POST   v2/users/search  {limit, offset, user_group_id, search_text, order_by}, paged, with total
//   GET    users/<id>        POST users        PUT users/<id>      GET users/next_user_id
//   PUT    users/bulk        {"UserCollection":{"rows":[{"user_id",...members}]}}: at most 100 rows,
//                            "ret_code" per row, code "0" (all changed), "1" (some), "8" (none)
//   PUT    users?id=<a>+<b>  {"User":{...}}: the same members for each; those that failed listed
//                            in "FailedUserCollection" (code "0", "1" some failed, "8" all)
//   DELETE users?id=<a>+<b>
//   GET    user_groups       (rows with parent_id and their children)   POST user_groups
//   POST   v2/user_groups/search  ({} or {"user_group_id_list":[...]}; rows without parent_id)
//   GET    cards[?offset=<n>&limit=<n>&query=<part of a card number>] (pages only when both
//                            offset and limit are given)   POST cards
//   GET    cards/wiegand_formats   GET cards/types
//   POST   events/search     (conditions on datetime, device_id, event_type_id, user_id,
//                             user_group_id with operators 0 equal, 1 not equal, 2 in list,
//                             3 between, 5 greater, 6 less; orders by datetime or id; the limit)
//   GET    event_types       POST events/start      POST events/stop
//   POST   v2/doors/search   POST doors/open        GET devices
//   GET    /wsapi            WebSocket upgrade (outside /api/): after the text message
//                            "bs-session-id=<session>" and POST events/start with that session,
//                            every event added is pushed as {"Event":{...}} with string values,
//                            until events/stop, logout or the end of the connection. The text
//                            messages received are logged as requests with the method "WS".
//
// Every request but login needs the "bs-session-id" header (or cookie) of a login; a new user needs
// a start and an expiry. Reply codes
// ("Response"."code", always a string):
//   "0" success; HTTP 401 "10" missing or unknown session, "11" timed-out session;
//   HTTP 400: "101" wrong login (and "Connection: close"), "103" a path ending in "/" or one this
//   server does not serve, "700" a body that is not JSON (or a bulk of more than 100 rows), "702"
//   an empty body, "30" a parameter or value missing, malformed or out of range (a user name
//   longer than 48 characters or with a single quote, start before 2001-01-01, expiry after
//   2037-12-31 23:59 or more than 30 years after start, groups deeper than 8 levels, ...), "201"
//   user not found, "202" user id already used, "203" user group not found, "205" group name used
//   below the same parent, "302" card number already used, "304" Wiegand format not found;
//   HTTP 405 "102" a method not allowed on a known path.
// doors/open answers HTTP 200 with a "DoorResponse" row per door ("id", "code": "0" opened, "601"
// door not found, "1001" device not connected), a "DeviceResponse", and the code "0" when every
// door opened, "5" when some did, "8" when none did.
//
// Control interface for scripts and tests in another process, below "/_sim/" (no session):
//   GET /_sim/state (dump), PUT /_sim/state (seed), GET|DELETE /_sim/requests (log),
//   GET|POST|DELETE /_sim/faults (list, add one or an array, clear), POST /_sim/sessions/expire,
//   POST /_sim/events (add one event or an array, in the form of the state's "events"; pushed as
//   any other), GET /_sim/channels (the open WebSocket channels), POST /_sim/channels/close
//   (closes them all from the server's side; {"abrupt":true} drops the connections instead),
//   GET|PUT|DELETE /_sim/switches (every switch and its value; set {"NAME":"VALUE",...}; reset).
// Faults apply to the WebSocket upgrade too, with the path "wsapi".
//
// The request handling is independent of the transport (Dispatch); the listener serves the
// /wsapi WebSocket beside it.

#include "Generics/DateTime.h"
#include "tools/sim-log/RequestLog.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bs2sim {

// One named switch: where a real server may answer in more than one way (a documented variant, or
// a point its documentation leaves open), the simulator answers as its switches say.
struct SwitchInfo {
    std::string name;
    // The values it takes; the first is the default, the documented answer or the best evidence.
    // Empty for a whole number, whose default is 0.
    std::vector<std::string> values;
    std::string help;
};
// Every switch, in the order --help lists them.
const std::vector<SwitchInfo> &SwitchTable();
// The table as --help prints it: one switch per entry, its values, default and meaning.
std::string SwitchHelp();

// A set of switch values; a switch not set is at its default.
class Switches {
public:
    // "NAME=VALUE" items apart by commas or blanks; AppError naming an unknown switch or value.
    static Switches Parse(std::string_view text);
    // AppError naming an unknown switch or a value it does not take.
    void Set(const std::string &name, const std::string &value);
    // The value of a switch of the table (its default unless set).
    const std::string &Get(std::string_view name) const;
    bool Is(std::string_view name, std::string_view value) const { return Get(name) == value; }
    bool On(std::string_view name) const { return Is(name, "on"); }
    int64_t Number(std::string_view name) const;
    // The switches away from their default as "NAME=VALUE" apart by commas, in table order; empty
    // for the documented server.
    std::string Text() const;
    bool operator==(const Switches &) const = default;

private:
    std::map<std::string, std::string, std::less<>> set_;
};

struct Config {
    std::string loginId = "admin";
    std::string password = "admin";
    uint16_t port = 0; // 0: any free port
    // PEM files of the server certificate and key; both set means HTTPS.
    std::string tlsCertFile;
    std::string tlsKeyFile;
    Switches switches;
};

struct SimUser {
    std::string userId;
    std::string name;
    std::string email;
    std::string phone;
    int groupId = 1;
    bool disabled = false;
    dt::TDateTime start = dt::Make(2001, 1, 1);
    dt::TDateTime expiry = dt::Make(2030, 12, 31, 23, 59);
    std::vector<std::string> cards; // card record ids
    std::string photo;
    int64_t lastModified = 0;
    int64_t updatedCount = 0; // changes since it was created
};

struct SimGroup {
    int id = 0;
    std::string name;
    int parentId = 0; // 0 for the top group 1
};

// A card record. `id` is the server's record id (numeric text), `cardId` the card number. A card
// is assigned when a user's `cards` holds its record id.
struct SimCard {
    std::string id; // assigned by AddCard when empty
    std::string cardId;
    std::string displayCardId; // the card number when empty
    int cardTypeId = 0;        // 0 CSN, 1 Wiegand, ...
    int cardTypeType = 1;
    std::string wiegandFormatId = "0";
    int status = 0;
    bool blocked = false;
    bool mobile = false;
};

struct SimDoor {
    int id = 0;
    std::string name;
    int doorGroupId = 1;
    std::string deviceId;
    bool online = true; // an offline door refuses to open
    int openCount = 0;  // times it was opened through doors/open
};

struct SimDevice {
    std::string id;
    std::string name;
    int status = 1; // 0 disconnected, 1 connected
    int groupId = 1;
    std::string groupName = "All Devices";
    std::string typeId;
    std::string typeName;
};

struct SimEventType {
    int code = 0;
    std::string name;
    std::string description;
    bool alertable = false;
    bool enableAlert = false;
};

struct SimWiegandFormat {
    std::string id;
    std::string name;
    std::string description;
    int length = 0;
};

// One access event. Names left empty are taken from the device and user of that id, if any.
struct SimEvent {
    int64_t id = 0;                             // assigned by AddEvent when 0
    dt::TDateTime datetime = dt::Unset();       // when the device saw it; "now" when unset
    dt::TDateTime serverDatetime = dt::Unset(); // when the server stored it; `datetime` when unset
    std::string deviceId;
    std::string deviceName;
    int eventTypeCode = 0;
    std::string userId; // empty: an event without a user
    std::string userName;
    int userGroupId = 0;
    std::string userGroupName;
    int doorId = 0; // 0: no door
    int tnaKey = 0;
    std::string hint;
};

// An open /wsapi connection.
struct SimChannel {
    std::string session;  // bound by the "bs-session-id=" text; empty until then
    bool started = false; // events are pushed to it
};

using HeaderList = simlog::HeaderList;

// One request as received (control requests below /_sim/ are not logged).
using LoggedRequest = simlog::LoggedRequest;

// A fault applied to matching /api/ requests instead of (or after) the normal handling.
struct Fault {
    std::string method;       // "" matches any
    std::string path;         // below /api/: exact, or a prefix when it ends with "*"; "" matches any
    int skip = 0;             // matching requests let through before the fault applies
    int count = -1;           // requests it applies to; -1 for all
    std::string bodyContains; // "" matches any; otherwise only requests whose body holds this text
    std::chrono::milliseconds delay{0};
    int status = 0;                  // reply with this status and {"Response":{code,message}}
    std::string code;                // with `status`
    std::string message;             // with `status`
    std::optional<std::string> body; // raw reply body (status 200 unless `status` is set)
    bool drop = false;               // close the connection without a reply
    bool malformed = false;          // a truncated JSON body with status 200
    bool afterHandling = false;      // the request takes effect first, then the reply is replaced
    std::vector<std::pair<std::string, std::string>> headers; // added to the fault's reply (Retry-After)
};

// A request as a transport hands it over, and the reply to send.
struct SimRequest {
    std::string method;
    std::string target; // raw path and query
    HeaderList headers;
    std::string body;
};

struct SimReply {
    int status = 200;
    HeaderList headers;
    std::string body;
    bool drop = false;  // close the connection without replying
    bool close = false; // reply with "Connection: close", then close the connection
};

class Bs2Sim {
public:
    explicit Bs2Sim(Config config = {});
    ~Bs2Sim(); // stops
    Bs2Sim(const Bs2Sim &) = delete;
    Bs2Sim &operator=(const Bs2Sim &) = delete;

    // Binds 127.0.0.1 and serves on its own threads; ready when it returns.
    void Start();
    // Ends every connection and joins the threads; pending delays are cut short.
    void Stop();
    int Port() const;
    bool Tls() const;
    // "http[s]://127.0.0.1:PORT/api/", the client's url.
    std::string BaseUrl() const;
    std::string Host() const { return "127.0.0.1"; }

    // Handles one request; blocks for a fault's delay. Thread-safe.
    SimReply Dispatch(const SimRequest &request);

    // State. Seeding replaces users and groups (sessions stay) and each of "cards", "doors",
    // "devices", "event_types", "wiegand_formats", "events" and "switches" that the state holds
    // (the others keep what they had); the JSON form is the one of GET /_sim/state, whose
    // "switches" lists those away from their default.
    void Seed(const std::string &stateJson);
    std::string Dump() const;
    void PutUser(const SimUser &user);
    std::optional<SimUser> FindUser(const std::string &userId) const;
    std::vector<SimUser> Users() const;
    // Creates a group and returns its id.
    int AddGroup(const std::string &name, int parentId = 1);
    // Removes a group as an administrator does by hand; its users go to the top group.
    void RemoveGroup(int id);
    std::vector<SimGroup> Groups() const;
    std::optional<SimGroup> FindGroupByName(const std::string &name) const;
    void SetAdmin(const std::string &loginId, const std::string &password);
    // Cards, doors, devices, event types and Wiegand formats; Put replaces the one of the same id
    // (code for event types). A new simulator has a few devices, doors, event types and formats.
    std::string AddCard(SimCard card); // returns the record id
    std::vector<SimCard> Cards() const;
    void PutDoor(const SimDoor &door);
    std::vector<SimDoor> Doors() const;
    void PutDevice(const SimDevice &device);
    std::vector<SimDevice> Devices() const;
    void PutEventType(const SimEventType &eventType);
    std::vector<SimEventType> EventTypes() const;
    void PutWiegandFormat(const SimWiegandFormat &format);
    std::vector<SimWiegandFormat> WiegandFormats() const;
    // Stores an event and pushes it to every started channel; returns its id.
    int64_t AddEvent(SimEvent event);
    std::vector<SimEvent> Events() const;

    // Sends `text` as it is to every started channel, in frames of at most `fragmentBytes` bytes
    // when that is above 0: for clients that must cope with odd or split messages.
    void PushText(const std::string &text, size_t fragmentBytes = 0);

    // The open WebSocket channels, in the order they opened.
    std::vector<SimChannel> Channels() const;
    // Closes every channel from the server's side: a closing handshake (code 1001, "server
    // closing"), or with `abrupt` the TCP connection without one.
    void CloseChannels(bool abrupt = false);

    // The switches in force; a change applies from the next request on.
    Switches GetSwitches() const;
    void SetSwitches(const Switches &switches);
    // AppError naming an unknown switch or value.
    void SetSwitch(const std::string &name, const std::string &value);

    // Every open session becomes timed out (HTTP 401, code "11" unless session-end-code says).
    void ExpireSessions();
    size_t SessionCount() const;

    // Faults, checked in the order added.
    void AddFault(const Fault &fault);
    void ClearFaults();

    // Log of /api/ requests in arrival order.
    std::vector<LoggedRequest> Requests() const;
    void ClearRequests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Writes a self-signed certificate for 127.0.0.1 and localhost and its key (PEM), valid for a
// year: a server certificate of its own making, as many installations have.
void WriteSelfSignedCertificate(const std::string &certFile, const std::string &keyFile);

// Date-time texts of the two reply styles.
std::string LegacyDateText(dt::TDateTime t); // 2001-01-01T00:00:00.00Z
std::string V2DateText(dt::TDateTime t);     // 2001-01-01T00:00:00

} // namespace bs2sim
