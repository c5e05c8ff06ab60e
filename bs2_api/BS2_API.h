#pragma once

// REST client of a BioStar 2 server: the login session, the request and reply rules, and the
// user and user-group operations. One instance serves one thread at a time; requests are
// synchronous.
//
// Ownership of returned JSON:
// - Operations returning `const json::Value &` return the parsed reply, which belongs to this
//   object and stays valid until its next request. Never hold it longer.
// - The list operations (getUsersList, getUsersParamsList) return a `json::DocumentPtr` that the
//   caller owns: the reply itself (handed over by this object) when `response.ok` is true, a new
//   empty object otherwise.
//
// The card, event, door, device, event-type and Wiegand-format operations follow the same rules.
// Where an operation says it returns a `json::DocumentPtr`, the caller owns what it gets.
//
// The real-time event channel (EventsActivate, EventsDeactivate) is a WebSocket to "/wsapi" of
// the same server, bound to the REST session current when it opens. Its callbacks run on the
// channel's own reader thread, never on the caller's: they must be safe to call from there, and
// they must not call EventsActivate, EventsDeactivate or any REST operation of this object, nor
// destroy it. EventsDeactivate and the destructor join that thread, so no callback runs once they
// have returned. While EventsActivate or EventsDeactivate runs, no other operation of this object
// may run (they use the same request object).
//
// Failures are AppError. Server-level refusals (HTTP 400 and 401 with a "Response" member) are
// not failures: they return normally with `response.ok` false. A 401 to a request of a logged-in
// session is first mended by a new login and one repeat (see SessionRenewals). Any other status
// of 300 or above fails with a THttpStatusError ("HTTPProtocolError:" and the status); transport errors
// (refused, time-out, TLS) fail with the transport's message; a reply body that is not a JSON object, or one
// nested deeper than 512 levels, fails after `response.ok` was set to false. Reads are retried as
// kRetryDelays says.

#include "Generics/AppError.h"
#include "Generics/DateTime.h"
#include "Generics/HttpClient.h"
#include "Generics/Json.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TBS2WebSocketClient;
class TCard;
class TDevices;
class TEventTypes;
class TIdName;
class TMarcatge;
class TUser;
class TUsers;
class TUserGroups;
class T2UserGroups;
class TWiegandFormats;

// Status of one BioStar 2 reply, filled by every operation that talks to the server.
struct TResponse {
    bool ok = false;     // true exactly when "Response"."code" is the text "0"
    std::string code;    // "Response"."code" as text
    std::string message; // "Response"."message"
};

// A reply whose status the request rules do not take as an answer (300 and above, but for the
// refusals 400 and 401). Its text, which the log shows, is "HTTPProtocolError:" and the status.
class THttpStatusError : public AppError {
public:
    static constexpr std::string_view kPrefix = "HTTPProtocolError:";
    explicit THttpStatusError(long status, std::string code = {})
        : AppError(std::string(kPrefix) + std::to_string(status)), status_(status), code_(std::move(code)) {}
    long Status() const { return status_; }
    // "Response"."code" of the reply body; empty when it holds none.
    const std::string &Code() const { return code_; }

private:
    long status_;
    std::string code_;
};

// The server refused the login ("Invalid Login").
class TLoginRefused : public AppError {
public:
    TLoginRefused() : AppError("Invalid Login") {}
};

// Callbacks of the real-time event channel, called on the channel's reader thread.
// One received message: its parsed JSON, owned by the callback from here on; null when the text is
// not JSON.
using TBS2SocketEvent = std::function<void(json::DocumentPtr jv)>;
// Connection status: statusCode, and info = connection event, " (", statusCode, ") ", detail.
using TBS2SocketClientConnectionStatus = std::function<void(int statusCode, const std::string &info)>;

// Owning lists the caller supplies to the event and door operations.
using TMarcatges = std::vector<std::unique_ptr<TMarcatge>>;
using TIdNames = std::vector<std::unique_ptr<TIdName>>;

class TDM_BS2API {
public:
    // A stuck server must never hang a caller for ever.
    static constexpr std::chrono::milliseconds kConnectTimeout = http::kDefaultConnectTimeout;
    static constexpr std::chrono::milliseconds kStallTimeout = http::kDefaultStallTimeout;
    // Longest user name a server accepts, in characters.
    static constexpr std::size_t kMaxUserNameLength = 48;

    TDM_BS2API();
    ~TDM_BS2API();
    TDM_BS2API(const TDM_BS2API &) = delete;
    TDM_BS2API &operator=(const TDM_BS2API &) = delete;

    // Login state.
    std::string bs_session_id; // session of the last login, sent with every later request
    std::string url;           // "http[s]://host:port/api/", ends with "/"
    std::string login_id;
    std::string password; // held in memory only

    // Set by EventsActivate when the channel opens; the channel works with the values they had
    // then, so a later change takes effect at the next EventsActivate.
    TBS2SocketEvent OnSocketEvent;
    TBS2SocketClientConnectionStatus OnSocketClientConnectionStatus;

    // Connect limit and limit on a reply that makes no progress; tests shorten them. The event
    // channel uses the first for each step of opening and closing, the second as the time without
    // any traffic (its pings unanswered) after which the channel counts as lost.
    void SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds stall);
    // Both limits at once: the settings value "bs2-api-timeout".
    void SetTimeout(std::chrono::milliseconds timeout) { SetTimeouts(timeout, timeout); }

    // Read requests (login, user reads, group lists, searches and every GET) are sent again at
    // most twice after a transport failure, HTTP 429 or a 5xx status: after 1 s, then 3 s, or
    // after the time a Retry-After header asks for (at most 30 s). Writes are sent once.
    static constexpr std::chrono::milliseconds kRetryDelays[] = {std::chrono::seconds(1),
                                                                 std::chrono::seconds(3)};
    static constexpr std::chrono::milliseconds kMaxRetryAfter{30000};
    // How the client waits before a retry; by default a pause that ends early when the stop flag
    // is set. Tests pass one that records.
    using TRetryWait = std::function<void(std::chrono::milliseconds)>;
    void SetRetryWait(TRetryWait wait);
    // A request does not try again once this flag is set (the pause before a retry ends at once
    // and the last answer or failure stands); the process-wide stop flag unless replaced, null for
    // none. Must outlive this object.
    // The flag also ends a request in flight at once, as a transport failure that does not count
    // against the server (below).
    void SetStopFlag(const std::atomic<bool> *flag) {
        stopFlag_ = flag;
        RESTClient.SetStopFlag(flag);
    }
    // The stop flag is set.
    bool StopRequested() const;
    // Retries of a read, 0 to 2 (the default). An operator's connection test wants the answer at
    // once rather than after the pauses.
    void SetReadRetries(int retries);

    // Requests in a row, attempts included, that got no reply (transport failure or time-out) or a
    // server error (5xx); any other reply from the server resets it. After a failed user read, a
    // count above 0 tells a server out of reach or failing apart from a user it does not have
    // (which it answers).
    int ConsecutiveTransportFailures() const { return transportFailures_; }
    // The message of the last request that got no reply, or "HTTP <status>" of the last server
    // error; empty when none.
    const std::string &LastTransportError() const { return lastTransportError_; }
    // The last failure counted was a server error rather than no answer.
    bool LastFailureAnswered() const { return lastFailureAnswered_; }
    // Once the count above reaches `limit`, nothing more is sent: the request that reached it is
    // not tried again, and every later one fails at once, unsent, until the count is reset or
    // the limit changed. 0 (the default) for no limit. A run sets one, so that a server out of
    // reach costs it a bounded time.
    void SetTransportFailureLimit(int limit) { transportFailureLimit_ = limit; }
    bool TransportFailureLimitReached() const {
        return transportFailureLimit_ > 0 && transportFailures_ >= transportFailureLimit_;
    }
    void ResetTransportFailures() { transportFailures_ = 0; }
    // Logins made because the server answered 401 to a request of a logged-in session: each
    // such request is sent once more with the new session. A 401 to that repeat fails.
    int SessionRenewals() const { return sessionRenewals_; }
    // The HTTP status of the last reply (0 when the last request got none), and the server's code
    // and message in its body when it holds a "Response" member: what a request that failed with
    // "HTTPProtocolError:" was told.
    long LastReplyStatus() const { return RESTResponse.status; }
    TResponse LastReplyResponse() const;
    // PEM file of CA certificates trusted beside the system trust store (for the HTTPS requests and
    // the wss channel); empty for none. Callers pass the optional settings value "bs2-api-ca-file".
    void SetCaFile(const std::string &path);

    // --- Session ---
    // Logs in as the next overload does, at the url of that connection (TBs2Connection::Url).
    // Fails with TLoginRefused ("Invalid Login") when the server refuses.
    const json::Value &Login(TResponse &response, bool isHTTPS, const std::string &t_ip,
                             const std::string &t_port, const std::string &t_login_id,
                             const std::string &t_password);
    // Stores url and credentials, then logs in. Fails with TLoginRefused when refused.
    const json::Value &Login(TResponse &response, const std::string &t_url, const std::string &t_login_id,
                             const std::string &t_password);
    // Logs in with the stored url and credentials; a refusal only leaves `response.ok` false.
    const json::Value &Login(TResponse &response);
    // Ends the session; bs_session_id is emptied once the server answered.
    const json::Value &Logout(TResponse &response);

    // --- Text sanitizers for user fields ---
    // Every ".", "'" and '"' becomes a space; the length stays the same.
    static std::string FieldName_AllowedCharacters(const std::string &srcStr);
    // Keeps only the digits 0-9 and "+".
    static std::string FieldPhone_AllowedCharacters(const std::string &srcStr);
    // A user's name and expiry as addUser and putUser send them (cleaned and cut; clamped).
    static std::string NameAsSent(const std::string &name);
    static dt::TDateTime ExpiryAsSent(dt::TDateTime expiry);

    // --- Users ---
    // POST v2/users/search with the user search body.
    const json::Value &getUsers(TResponse &response, const std::string &search_text);
    json::DocumentPtr getUsersList(TResponse &response, TUsers &usrs, const std::string &search_text);
    // GET users?limit=0&group_id=<group_id>.
    const json::Value &getUsers(TResponse &response, int group_id);
    json::DocumentPtr getUsersList(TResponse &response, TUsers &usrs, int group_id);
    // GET users?<parameters>; `parameters` is a query string chosen by the caller, sent unchanged.
    const json::Value &getUsersParams(TResponse &response, const std::string &parameters);
    json::DocumentPtr getUsersParamsList(TResponse &response, TUsers &usrs, const std::string &parameters);
    // GET users/<t_user_id>: loads the "User" member into `usr` (photo included), then reads the status.
    // A 404 whose body carries a "Response" is read as a 400 is (a server may answer a user it does
    // not have so): `response.ok` false with the server's code, never a failure.
    const json::Value &getUser(TResponse &response, TUser &usr, const std::string &t_user_id);
    // GET users/<t_user_id>: the JSON text of the "User" member; fails with "ERROR: JSON->" and the
    // reply body when it is missing (a 404 with a "Response" as well).
    std::string getUser(const std::string &t_user_id);
    // POST users. Clamps the record's dates into 2001..2030, cleans the name and cuts it to
    // kMaxUserNameLength characters, storing the results in `usr`, then sends the new-user body.
    const json::Value &addUser(TResponse &response, TUser &usr);
    // DELETE users?id=<user_id>.
    const json::Value &delUser(TResponse &response, const std::string &user_id);
    // PUT users/<usr.UserId> with only the members whose flag is set. Clamps the record's dates,
    // cleans name and phone (whatever the flags) and stores the results in `usr`.
    const json::Value &putUser(TResponse &response, TUser &usr, bool upg_name, bool upg_email, bool upg_phone,
                               bool upg_user_group_id, bool upg_disabled, bool upg_start_datetime,
                               bool upg_expiry_datetime);
    // PUT users/<t_user_id> with {"User":{<field>:"<value>"}}.
    const json::Value &putUser(TResponse &response, const std::string &t_user_id, const std::string &field,
                               const std::string &value);
    // PUT users/<t_user_id> with `body` unchanged.
    const json::Value &putUser(TResponse &response, const std::string &t_user_id, const std::string &body);

    // --- User groups ---
    // POST v2/user_groups/search with "{}"; appends every row to `userGroups` (even when the
    // reply's code is not "0"), then reads the status.
    const json::Value &getUserGroups(TResponse &response, TUserGroups &userGroups);
    // GET user_groups; as getUserGroups, with depth and parent of every group.
    const json::Value &BS2_getUserGroups(TResponse &response, T2UserGroups &userGroups);
    // POST user_groups: creates group `t_name` below `t_parent_id` (a decimal integer text).
    const json::Value &addUserGroups(TResponse &response, const std::string &t_name,
                                     const std::string &t_parent_id);

    // --- Cards ---
    // GET cards?offset=<offset>&limit=<limit>; `total` is "CardCollection"."total" (0 when absent).
    const json::Value &getCards(TResponse &response, int32_t &total, int32_t offset, int32_t limit);
    // Finds the card numbered `card_id` (exact match) by paging through the card list 200 at a time
    // and fills `card` from its row. Returns a copy of that row with `response.ok` true; null with
    // `ok` false when no page holds it (`card` unchanged, code and message of the last page); a new
    // empty object when a page is refused.
    json::DocumentPtr getCard(TResponse &response, TCard &card, const std::string &card_id);
    // POST cards with the new-card body.
    const json::Value &postCard(TResponse &response, uint8_t card_type_id, uint8_t card_type_type,
                                const std::string &card_id, const std::string &wiegand_format_id);
    // As the previous, returning the reply's JSON text and the server's id of the new card in
    // `new_card_id` (empty unless created; `response.ok` false when the reply lists no card).
    std::string postCard(TResponse &response, std::string &new_card_id, uint8_t card_type_id,
                         uint8_t card_type_type, const std::string &card_id,
                         const std::string &wiegand_format_id);

    // --- Events ---
    // `t_evttyp` is a comma-separated list of event type codes ("4096,4102"); an empty text is an
    // empty list. Anything but whole integers fails before sending, naming the bad item.
    //
    // POST events/search, at most 3000 events ordered by datetime: of device `t_device`, of the
    // listed types, and later than `t_datetime_ultim_llegit` unless it is empty. When the reply's
    // code is "0", appends one TMarcatge per row to `marcatges`.
    const json::Value &getEvents(TResponse &response, TMarcatges &marcatges,
                                 const std::string &t_datetime_ultim_llegit, const std::string &t_device,
                                 const std::string &t_evttyp);
    // As the previous, for events between `t_dInici` and `t_dFi`, in the given datetime order.
    const json::Value &getEvents(TResponse &response, TMarcatges &marcatges, const std::string &t_dInici,
                                 const std::string &t_dFi, const std::string &t_device,
                                 const std::string &t_evttyp, bool t_descending);

    // --- Doors ---
    // POST v2/doors/search: up to 1000 doors of door group 1, by name.
    const json::Value &DoorList(TResponse &response);
    // As the previous, appending every row to `doors` whatever the reply's code.
    const json::Value &DoorList(TResponse &response, TIdNames &doors);
    // POST doors/open for one door. A server answers 200 with code "0" when it opened.
    const json::Value &DoorOpen(TResponse &response, int32_t door_id);

    // --- Devices, event types, Wiegand formats ---
    // GET devices.
    const json::Value &getDevices(TResponse &response);
    // GET devices; appends every row to `devices.device` when the code is "0".
    json::DocumentPtr getDevicesList(TResponse &response, TDevices &devices);
    // GET event_types.
    const json::Value &getEventTypes(TResponse &response);
    // GET event_types; keeps every event type whose name contains one of the `filter` texts
    // (case-sensitive; an empty text matches nothing), each once, in server order. Null when the
    // code is not "0".
    json::DocumentPtr getEventTypesList(TResponse &response, TEventTypes &event_types,
                                        const std::vector<std::string> &filter);
    // GET cards/wiegand_formats; appends every row to `wiegandFormats` (even when the reply's code
    // is not "0"), then reads the status.
    const json::Value &getWiegandFormats(TResponse &response, TWiegandFormats &wiegandFormats);

    // --- Real-time event channel ---
    // Opens ws[s]://<t_ip>:<t_port>/wsapi (closing any channel open before), sends
    // "bs-session-id=" + bs_session_id over it and POSTs events/start. A refused start closes the
    // channel again and fails with the server's code and message; any failure leaves the callbacks
    // as they were. On success stores `procedure_event` in OnSocketEvent; the channel then reports
    // through the OnSocketClientConnectionStatus it finds.
    void EventsActivate(bool isHTTPS, const std::string &t_ip, const std::string &t_port,
                        TBS2SocketEvent procedure_event);
    // As the previous, also storing `procedure_sccs` in OnSocketClientConnectionStatus.
    void EventsActivate(bool isHTTPS, const std::string &t_ip, const std::string &t_port,
                        TBS2SocketEvent procedure_event, TBS2SocketClientConnectionStatus procedure_sccs);
    // Closes the channel: POSTs events/stop, then closes the WebSocket (also when the stop request
    // fails, whose error is then raised). Sends nothing when no channel is open.
    void EventsDeactivate();
    // Whether the channel is open (it closes when the server or the network ends it).
    bool EventsConnected() const;

    enum class Method { Get, Post, Put, Delete };
    // How a request is carried out. Login: no session header, retried. Read: retried, and the
    // session renewed on a 401. Write: sent once, the session renewed on a 401. Session: bound
    // to the session it carries (logout, event channel): sent once, a 401 read as a reply.
    enum class Kind { Login, Read, Write, Session };

    // --- Several requests at once (the synchroniser's reads and writes) ---
    // Requests kept in flight at once by Send (the settings value "bs2-connections"); 1 sends
    // them one after the other, in their order.
    static constexpr int kMaxConnections = static_cast<int>(http::Client::kMaxConnections);
    void SetConnections(int connections);
    int Connections() const { return connections_; }

    // The members a user write sends, besides the id.
    struct TUserFieldFlags {
        bool name = false;
        bool email = false;
        bool phone = false;
        bool userGroupId = false;
        bool disabled = false;
        bool startDatetime = false;
        bool expiryDatetime = false;
    };

    // One request, prepared to be sent with others.
    struct TCall {
        Method method = Method::Get;
        std::string path; // relative to url
        bool hasBody = false;
        std::string body;
        Kind kind = Kind::Read;
        // HTTP 404 with a "Response" member is read as a reply, as 400 is (a user not found, the
        // bulk update's "every row failed").
        bool notFoundIsReply = false;
    };
    // GET users/<user_id>.
    static TCall GetUserCall(const std::string &user_id);
    // GET users?limit=<limit>&offset=<offset>&order_by=user_id:false: one page of the users list;
    // with a group, of the users of that group (&group_id=<groupId> after the offset).
    static TCall UsersPageCall(int32_t offset, int32_t limit, int32_t groupId = 0);
    // POST users, as addUser sends it (the record's dates clamped and its name cleaned).
    static TCall AddUserCall(TUser &usr);
    // PUT users/<usr.UserId>, as putUser sends it.
    static TCall PutUserCall(TUser &usr, const TUserFieldFlags &flags);
    // PUT users/bulk: one row per user, each its id and the members of its flags, prepared as
    // putUser prepares one user. At most kMaxBulkRows users.
    static constexpr size_t kMaxBulkRows = 100;
    struct TBulkUser {
        TUser *usr = nullptr;
        TUserFieldFlags flags;
    };
    static TCall PutUsersBulkCall(const std::vector<TBulkUser> &users);
    // DELETE users?id=<a>+<b>...: each id percent-encoded, joined by a literal "+".
    static TCall DelUsersCall(const std::vector<std::string> &ids);

    // What became of one call.
    struct TResult {
        bool sent = false;       // false when the server had left too many requests unanswered, or
        bool stopped = false;    // when `stop` said so (then this is true); true as well when the
                                 // stop flag ended it in flight (whatever the server made of it)
        std::string failure;     // empty when answered: else the transport's message, "HTTPProtocolError:"
                                 // and the status, or why the reply cannot be read
        long status = 0;         // the HTTP status of the answer
        long failedStatus = 0;   // the status of a THttpStatusError that failed the call; else 0
        TResponse response;      // its "Response", when answered
        json::DocumentPtr reply; // the answer, when answered
        bool Answered() const { return failure.empty(); }
    };
    // Sends the calls on up to Connections() connections, with the rules of every request (the
    // retries of reads, one new login for all the calls a 401 refused, the status rule, the
    // bound on requests left unanswered); the results in the order of the calls.
    // A call is not sent once `stop` says so. With `each`, each result is handed to it in the order
    // of the calls and its reply then dropped, so that the replies of many calls are never held
    // at once; the results returned then hold no reply.
    using TEach = std::function<void(size_t call, TResult &result)>;
    std::vector<TResult> Send(const std::vector<TCall> &calls, const std::function<bool()> &stop = {},
                              const TEach &each = {});

    // One row of a bulk update's answer.
    struct TBulkRow {
        std::string userId;
        std::string code;    // "ret_code"; "0" done
        std::string message; // the row's message, when it has one
    };
    // The rows of a bulk update's answer (UserCollection.rows); nothing when the answer holds none,
    // as an answer from a server without the route.
    static std::optional<std::vector<TBulkRow>> BulkRows(const json::Value &reply);
    // The total of a users-list page (UserCollection.total, 0 when absent), each of its rows
    // handed to `row`. Fails with an AppError when the total is not an integer.
    static int32_t UsersPageRows(const json::Value &reply,
                                 const std::function<void(const json::Value &)> &row);

private:
    // The fuzz target of the reply status reader.
    friend struct TDM_BS2APIFuzzAccess;

    // The last reply: status, session header, body and its parsed JSON.
    struct Reply {
        long status = 0;
        std::string sessionHeader;
        std::string body;
        json::DocumentPtr doc;
    };

    // One request of several sent at once, and what became of it.
    struct TExchange {
        Method method = Method::Get;
        std::string path; // relative to url
        bool hasBody = false;
        std::string body;
        Kind kind = Kind::Read;
        bool notFoundIsReply = false;
        // The outcome: `failure` empty when the server answered with a status the rules accept.
        bool sent = false;
        bool stopped = false; // not sent: the caller is stopping
        long status = 0;
        std::string sessionHeader;
        std::string replyBody;
        std::optional<http::TransportError> transport; // the last attempt had no reply
        std::optional<THttpStatusError> statusError;   // the failure was a status, the call's or its login's
        std::string failure;
    };
    // Steps shared by every request: url + relative path, fresh headers (the session header
    // unless the kind is Login), the body with its content type, execution on up to Connections()
    // connections with the retries and the session renewal of its kind (one new login for all the
    // requests a 401 refused), the status rule. Fills each exchange's outcome; never throws for
    // one request's failure.
    void ExchangeAll(std::vector<TExchange> &xs, const std::function<bool()> &stop = {});
    // The attempts of the exchanges `which`, without the session renewal and the status rule.
    // With `holdOnRefusal`, once the server refuses the session no further one is sent: those
    // held back are returned, in order, for after the new login.
    std::vector<size_t> TransmitAll(std::vector<TExchange> &xs, const std::vector<size_t> &which,
                                    const std::function<bool()> &stop, bool holdOnRefusal);
    static bool Renewable(Kind kind) { return kind == Kind::Read || kind == Kind::Write; }
    std::string NotSentText() const;
    // One exchange into RESTResponse; its failure thrown (a transport failure as its
    // TransportError), the reply kept. With `notFoundIsReply`, a 404 with a "Response" member is
    // read as a reply, as 400 is.
    void Exchange(Method method, const std::string &relativePath, const std::string *body, Kind kind,
                  bool notFoundIsReply = false);
    // The pause before another attempt after `attempt` (0 for the first) met `status` (0 for a
    // transport failure), honouring the reply's Retry-After.
    std::chrono::milliseconds RetryDelay(int attempt, long status, const std::string &retryAfter) const;
    // Logs in again with the stored url and credentials; fails when the server refuses.
    void RenewSession();
    // The body parsed, when it is a JSON object; else null, and `problem` says what came.
    static json::DocumentPtr ParseObject(const std::string &body, long status, std::string &problem);
    // Parses the reply body into RESTResponse.doc; `ok` is false before a body that is not a JSON
    // object fails.
    const json::Value &ParseReply(TResponse &response);
    // Exchange with the session header, ParseReply, ReadResponse. A GET is a read, any other
    // method a write, unless `kind` says otherwise (the POST searches are reads).
    const json::Value &Send(TResponse &response, Method method, const std::string &relativePath,
                            const std::string *body);
    const json::Value &Send(TResponse &response, Method method, const std::string &relativePath,
                            const std::string *body, Kind kind);
    static Kind KindOf(Method method) { return method == Method::Get ? Kind::Read : Kind::Write; }
    // Status 300 and above other than 400 and 401 fails with a THttpStatusError carrying the
    // server's code from `body`.
    static void RESTRequestHTTPProtocolError(long status, const std::string &body);
    // Reads "Response"."code" and "message" of a reply into `response`.
    static void ReadResponse(TResponse &response, const json::Value &jv);
    // Hands the current reply over to the caller.
    json::DocumentPtr TakeReply();

    // Creates the WebSocket client of the event channel; called once, by the constructor.
    void CrearWebSocketClient();
    void OpenEventChannel(bool isHTTPS, const std::string &t_ip, const std::string &t_port,
                          TBS2SocketEvent procedure_event,
                          const TBS2SocketClientConnectionStatus *procedure_sccs);

    http::Client RESTClient;
    Reply RESTResponse;
    std::unique_ptr<TBS2WebSocketClient> ipeWSC;
    std::chrono::milliseconds wsConnectTimeout_ = kConnectTimeout;
    std::chrono::milliseconds wsIdleTimeout_ = kStallTimeout;
    std::string caFile_;
    TRetryWait retryWait_;
    int readRetries_ = static_cast<int>(std::size(kRetryDelays));
    int transportFailures_ = 0;
    int transportFailureLimit_ = 0;
    std::string lastTransportError_;
    bool lastFailureAnswered_ = false;
    const std::atomic<bool> *stopFlag_ = nullptr;
    int sessionRenewals_ = 0;
    int connections_ = 1;
};
