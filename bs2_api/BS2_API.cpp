/*
 * Sends user, group and session requests to a BioStar 2 server and turns the JSON replies into
 * records. Single calls go through Exchange and batches through the Send that takes a list of
 * calls; both end in ExchangeAll, which renews an ended session, and TransmitAll, which sends and
 * repeats requests. Exchange leaves its reply in the shared RESTResponse, where ParseReply stores
 * the parsed document, so a returned JSON reference lasts only until the next exchange or until
 * TakeReply hands the document over. A login comes first: it stores the address, the credentials
 * and the session id that later requests and renewals use.
 */
#include "bs2_api/BS2_API.h"

#include "Generics/AppError.h"
#include "Generics/Bs2Connection.h"
#include "Generics/DateTime.h"
#include "Generics/StopFlag.h"
#include "Generics/StrUtils.h"
#include "bs2_api/BS2_API2_CustomTypes.h"
#include "bs2_api/BS2_API_CustomTypes.h"
#include "bs2_api/BS2_API_Detail.h"
#include "bs2_api/BS2_WebSocketClient.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>

using bs2detail::BodyWriter;
using bs2detail::ForEachRow;
using bs2detail::Guarded;
using bs2detail::GuardedAs;
using bs2detail::WriteMember;

namespace {

constexpr const char *kAccept = "application/json, text/plain; q=0.9, text/html;q=0.8,";
constexpr const char *kAcceptCharset = "utf-8, *;q=0.8";
constexpr const char *kContentType = "application/json";
// Used in both directions: TransmitAll reads the session id from a reply under this name and sends
// it back under the same name on requests other than the login.
constexpr const char *kSessionHeader = "bs-session-id";

// {"<key>":{"id":<digits>}}; the digits are validated before anything is sent.
void WriteIdObject(json::Writer &w, std::string_view key, std::string_view digits) {
    json::WriteKey(w, key);
    w.StartObject();
    json::WriteKey(w, "id");
    json::WriteIntegerText(w, digits);
    w.EndObject();
}

// Dates a server accepts: years 2001 to 2030 (its limits are 2001-01-01 and 2037-12-31 23:59,
// and at most 30 years between start and expiry).
dt::TDateTime ClampStart(dt::TDateTime t) {
    // Only the year is tested, so a date inside the range keeps its time of day. With both clamps
    // applied, the widest span is 2001-01-01 00:00 to 2030-12-31 23:59, which stays just under the
    // 30-year limit.
    int y = dt::YearOf(t);
    if (y < 2001)
        return dt::Make(2001, 1, 1);
    if (y > 2030)
        return dt::Make(2030, 12, 31);
    return t;
}

// The replacement dates carry 23:59, whereas ClampStart uses midnight, so a start and an expiry
// that are both out of range on the same side still give a period of one day. A pair in 2040
// becomes 2030-12-31 00:00 to 2030-12-31 23:59.
dt::TDateTime ClampExpiry(dt::TDateTime t) {
    int y = dt::YearOf(t);
    if (y < 2001)
        return dt::Make(2001, 1, 1, 23, 59);
    if (y > 2030)
        return dt::Make(2030, 12, 31, 23, 59);
    return t;
}

// Replaces the unwanted characters first and cuts to the maximum length second. The replacement
// swaps one character for one space, so it does not change where the cut falls.
std::string CleanName(const std::string &name) {
    return strutil::Utf8Left(TDM_BS2API::FieldName_AllowedCharacters(name), TDM_BS2API::kMaxUserNameLength);
}

} // namespace

// Runs the same cleaning as the user bodies below, so a caller can compare a server record with
// the name a write would really send rather than with the raw input.
std::string TDM_BS2API::NameAsSent(const std::string &name) {
    return CleanName(name);
}

// Gives the expiry that a write would put in its body. Comparing a server record with an unclamped
// date, say in 2099, would show a difference that another write cannot remove.
dt::TDateTime TDM_BS2API::ExpiryAsSent(dt::TDateTime expiry) {
    return ClampExpiry(expiry);
}

// The stop flag has to be set before the client receives it. Passing an empty function to
// SetRetryWait installs the default pause, so retryWait_ is callable before the first request.
TDM_BS2API::TDM_BS2API() : stopFlag_(&ProcessStopFlag) {
    RESTClient.SetStopFlag(stopFlag_);
    RESTClient.SetConnectTimeout(kConnectTimeout);
    RESTClient.SetStallTimeout(kStallTimeout);
    SetRetryWait(nullptr);
    CrearWebSocketClient();
}

// The upper bound is the number of entries in kRetryDelays, because RetryDelay indexes that table
// with the attempt number and does no check of its own. Zero means a single attempt.
void TDM_BS2API::SetReadRetries(int retries) {
    readRetries_ = std::clamp(retries, 0, static_cast<int>(std::size(kRetryDelays)));
}

// Replaces the pause between attempts; an empty function restores the default one. The default
// captures this object to read its stop flag, so it must not be used after the object is gone.
void TDM_BS2API::SetRetryWait(TRetryWait wait) {
    if (!wait)
        wait = [this](std::chrono::milliseconds d) {
            // In short steps, so that a stop request ends a pause of up to 30 s at once; the flag
            // is set from a signal handler, which cannot wake a waiting thread otherwise.
            constexpr std::chrono::milliseconds kStep{50};
            // The end is fixed once on the steady clock, so neither the overhead of the short
            // steps nor a change of the system time stretches the pause. The last step is cut to
            // what remains: 120 ms is slept as about 50, 50 and 20.
            const auto until = std::chrono::steady_clock::now() + d;
            for (auto now = std::chrono::steady_clock::now(); now < until && !StopRequested();
                 now = std::chrono::steady_clock::now())
                std::this_thread::sleep_for(
                    std::min<std::chrono::steady_clock::duration>(kStep, until - now));
        };
    retryWait_ = std::move(wait);
}

// A null flag means that nothing can ask this object to stop.
bool TDM_BS2API::StopRequested() const {
    return stopFlag_ != nullptr && stopFlag_->load();
}

// The event channel closes (and its reader thread is joined) before the REST parts go.
TDM_BS2API::~TDM_BS2API() {
    ipeWSC.reset();
}

// The REST client takes the new values at once, while those for the event channel are only stored
// here. The stall limit doubles as the idle limit of that channel.
void TDM_BS2API::SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds stall) {
    RESTClient.SetConnectTimeout(connect);
    RESTClient.SetStallTimeout(stall);
    wsConnectTimeout_ = connect;
    wsIdleTimeout_ = stall;
}

void TDM_BS2API::SetCaFile(const std::string &path) {
    RESTClient.SetExtraCaFile(path);
    caFile_ = path;
}

// ---------------------------------------------------------------------------------------------
// Request frame

void TDM_BS2API::RESTRequestHTTPProtocolError(long status, const std::string &body) {
    // 400 and 401 pass like a success, so that their body is parsed and the caller finds the
    // server's own code and message in TResponse. Other statuses from 300 up throw.
    if (status < 300 || status == 400 || status == 401)
        return;
    // The body of an error may be a plain page; then the code stays empty and the status alone
    // describes the failure.
    TResponse said;
    if (auto doc = json::Parse(body); doc && doc->IsObject())
        ReadResponse(said, *doc);
    throw THttpStatusError(status, said.code);
}

namespace {

const char *MethodName(int method) {
    // Indexed by the numeric value of Method without a range check, so the names must stand in the
    // order of that enum, and a new method needs its name here.
    static const char *const names[] = {"GET", "POST", "PUT", "DELETE"};
    return names[method];
}

bool ServerError(long status) {
    return status >= 500 && status <= 599;
}

// Whether another attempt may help. 429 is repeated like a server error but is not counted as one:
// in TransmitAll it resets the run of failures, since the server is plainly answering.
bool Retriable(long status) {
    return status == 429 || ServerError(status);
}

// A body that is a JSON object with a "Response" member: the server's own answer, whatever the
// status (a 404 of an unknown route is a page of its own instead).
bool HasResponse(const std::string &body) {
    auto doc = json::Parse(body);
    const json::Value *status = doc && doc->IsObject() ? json::FindFirst(*doc, "Response") : nullptr;
    return status && status->IsObject();
}

} // namespace

// Gives the pause after the failed attempt with this zero-based number. A usable Retry-After takes
// precedence but is capped at kMaxRetryAfter; status 0 means that no reply came, so there is no
// header to read.
std::chrono::milliseconds TDM_BS2API::RetryDelay(int attempt, long status,
                                                 const std::string &retryAfter) const {
    // Only the delta-seconds form is read; a date falls back to the usual pause.
    if (status != 0 && !retryAfter.empty()) {
        // "5" gives five seconds; "-5" or text that is not a number falls through to the table.
        if (auto secs = strutil::TryParseInt64(strutil::Trim(retryAfter)); secs && *secs >= 0)
            return std::min<std::chrono::milliseconds>(std::chrono::seconds(*secs), kMaxRetryAfter);
    }
    // In range because TransmitAll asks only when a further attempt is left. With readRetries_ at
    // 2 there are three attempts, and only numbers 0 and 1 lead to a pause.
    return kRetryDelays[attempt];
}

// The wording follows the last failure alone. Four timeouts and then an HTTP 503 give "failed the
// last 5 requests", although only the fifth was answered.
std::string TDM_BS2API::NotSentText() const {
    return "Not sent: BioStar 2 " + std::string(lastFailureAnswered_ ? "failed" : "did not answer") +
           " the last " + std::to_string(transportFailures_) + " requests";
}

// Sends the requests of xs listed in `which`, repeating logins and reads while attempts remain,
// and stores each outcome in its TExchange instead of throwing. Returns, in ascending order, the
// indexes kept back because the server refused the session during this run; ExchangeAll sends
// those again after a login. In the loop, k counts within the current attempt and pending[k] is
// the index in xs.
std::vector<size_t> TDM_BS2API::TransmitAll(std::vector<TExchange> &xs, const std::vector<size_t> &which,
                                            const std::function<bool()> &stop, bool holdOnRefusal) {
    std::vector<size_t> pending = which;
    std::vector<size_t> heldBack;
    const int attempts = readRetries_ + 1;
    for (int attempt = 0; !pending.empty(); ++attempt) {
        // Built anew for each attempt from the TExchange, which keeps its body. The session id is
        // also read here, so a run started after a renewal carries the new one.
        std::vector<http::Request> reqs(pending.size());
        for (size_t k = 0; k < pending.size(); ++k) {
            const TExchange &x = xs[pending[k]];
            http::Request &req = reqs[k];
            req.method = MethodName(static_cast<int>(x.method));
            req.url = url + x.path;
            req.headers = {{"Accept", kAccept}, {"Accept-Charset", kAcceptCharset}};
            // A login asks for a new session, so it goes out without the old id.
            if (x.kind != Kind::Login)
                req.headers.push_back({kSessionHeader, bs_session_id});
            if (x.hasBody) {
                req.hasBody = true;
                req.body = x.body;
                req.contentType = kContentType;
            }
        }
        // The pointers refer into reqs, which already has its final size; growing it after this
        // point would leave them dangling.
        std::vector<const http::Request *> ptrs;
        ptrs.reserve(reqs.size());
        for (const auto &r : reqs)
            ptrs.push_back(&r);
        http::Client::BatchHooks hooks;
        // Once the server has left too many requests in a row unanswered, nothing more is sent;
        // nor once the caller is stopping.
        // Once the server refuses the session, what is not sent yet waits for the new login.
        std::vector<bool> stopped(pending.size(), false), held(pending.size(), false);
        bool refusedSession = false;
        // Asked about a request before it goes out. The order of the tests decides what is
        // recorded: past the failure limit a request is simply not sent, after a refused session
        // it is held for the next round, and only then is the caller's stop function consulted.
        hooks.mayStart = [&](size_t k) {
            if (TransportFailureLimitReached())
                return false;
            if (refusedSession) {
                held[k] = true;
                return false;
            }
            stopped[k] = stop && stop();
            return !stopped[k];
        };
        // Keeps the run of failures up to date while the batch is still under way, so that
        // mayStart can halt the rest of it. The results themselves are stored after ExecuteAll
        // returns.
        hooks.onDone = [&](size_t k, const http::Client::Outcome &o) {
            if (!o.sent)
                return;
            if (o.error) {
                // A request given up because the program stops says nothing about the server.
                if (StopRequested())
                    return;
                // The count is a member and outlives this batch, so failures of earlier calls add
                // to the limit as well.
                ++transportFailures_;
                lastTransportError_ = o.error->what();
                lastFailureAnswered_ = false;
            } else if (ServerError(o.response.status)) {
                // A server error is no better than no answer: a server that fails every request
                // is given up on as one that is out of reach.
                ++transportFailures_;
                lastTransportError_ = "HTTP " + std::to_string(o.response.status);
                lastFailureAnswered_ = true;
            } else {
                // An answer outside 500 to 599 ends the run of failures, even if it is a refusal
                // such as 401 or 404.
                transportFailures_ = 0;
                if (holdOnRefusal && o.response.status == 401 && Renewable(xs[pending[k]].kind))
                    refusedSession = true;
            }
        };
        std::vector<http::Client::Outcome> outs =
            RESTClient.ExecuteAll(ptrs, static_cast<size_t>(connections_), hooks);

        std::vector<size_t> again;
        std::chrono::milliseconds wait{0};
        for (size_t k = 0; k < pending.size(); ++k) {
            TExchange &x = xs[pending[k]];
            http::Client::Outcome &o = outs[k];
            // A write is not repeated: when its answer is lost, the server may have carried it out
            // already, and a second try could apply it twice.
            const bool retried = x.kind == Kind::Login || x.kind == Kind::Read;
            // The TExchange is left untouched, as this request is not settled yet. ExchangeAll
            // either sends it again or gives it the text of the failed renewal.
            if (held[k]) {
                heldBack.push_back(pending[k]);
                continue;
            }
            x.sent = o.sent;
            if (!o.sent) {
                // An earlier attempt's answer or failure stands; a request never sent says so.
                if (attempt == 0) {
                    x.transport.reset();
                    x.stopped = stopped[k];
                    x.failure = stopped[k] ? std::string("Not sent: stopping") : NotSentText();
                }
                continue;
            }
            if (o.error) {
                // Clears what an earlier attempt may have stored, so that an old status or body is
                // not taken for the answer to this one.
                x.status = 0;
                x.replyBody.clear();
                x.transport = std::move(o.error);
                x.failure = x.transport->what();
                x.stopped = StopRequested();
                // Stopping: the failure stands rather than another attempt.
                if (retried && attempt + 1 < attempts && !TransportFailureLimitReached() &&
                    !StopRequested()) {
                    again.push_back(pending[k]);
                    // All repeats of an attempt share one pause, the longest that any of them asks
                    // for. If one request wants 1 s and another 5 s, both wait 5 s.
                    wait = std::max(wait, RetryDelay(attempt, 0, ""));
                }
                continue;
            }
            // An answer replaces the transport error of an earlier attempt. An HTTP error status
            // is not a failure yet at this point; ExchangeAll judges it once repeats and renewals
            // are done.
            x.transport.reset();
            x.failure.clear();
            x.status = o.response.status;
            x.sessionHeader = o.response.GetHeader(kSessionHeader);
            if (retried && attempt + 1 < attempts && Retriable(o.response.status) &&
                !TransportFailureLimitReached()) {
                again.push_back(pending[k]);
                wait = std::max(wait,
                                RetryDelay(attempt, o.response.status, o.response.GetHeader("Retry-After")));
            }
            // Stored even when the request is due for another attempt, so that this answer stands
            // if that attempt is not sent.
            x.replyBody = std::move(o.response.body);
        }
        if (again.empty())
            break;
        retryWait_(wait);
        // Stopping: the last answer or failure stands rather than another attempt.
        if (StopRequested())
            break;
        pending = std::move(again);
    }
    // Requests can be held in different attempts, so the list may be out of order, and ExchangeAll
    // searches it with a binary search.
    std::sort(heldBack.begin(), heldBack.end());
    return heldBack;
}

// Parses the kept text again instead of using the stored document, so it also works after a failed
// call or after TakeReply. A body that does not parse gives a default TResponse.
TResponse TDM_BS2API::LastReplyResponse() const {
    TResponse r;
    if (auto doc = json::Parse(RESTResponse.body))
        ReadResponse(r, *doc);
    return r;
}

// Logs in again with the address and credentials of the last login. That overload reports a
// refusal through `ok` instead of throwing, so it is turned into an exception here; the counter
// goes up for a refused login too, but not if Login throws.
void TDM_BS2API::RenewSession() {
    TResponse r;
    Login(r);
    ++sessionRenewals_;
    if (!r.ok)
        throw AppError("The session ended and a new login was refused: " + r.code + " " + r.message);
}

// Brings all requests to a final state and records a failure in its own TExchange rather than
// throwing for it. An example: of ten requests the first gets a 401 and the other nine are held;
// after one login all ten are sent, and if the first gets a 401 again, it fails for good.
void TDM_BS2API::ExchangeAll(std::vector<TExchange> &xs, const std::function<bool()> &stop) {
    // Taken once at the start, since a renewal changes the id during the loop. Without a session
    // at the start, a 401 is an ordinary answer and brings no login.
    const bool hadSession = !bs_session_id.empty();
    std::vector<size_t> pending(xs.size());
    for (size_t i = 0; i < xs.size(); ++i)
        pending[i] = i;
    // The server ended the session (or lost it): one new login for the requests it refused so
    // (and those held back meanwhile), each refused one then repeated once.
    std::vector<bool> repeated(xs.size(), false);
    while (!pending.empty()) {
        const std::vector<size_t> held = TransmitAll(xs, pending, stop, hadSession);
        std::vector<size_t> refused;
        for (size_t i : pending) {
            TExchange &x = xs[i];
            // Skips what is not a refused session: held requests, whose stored status may come
            // from an earlier attempt, requests that already have a failure, and kinds that are
            // not renewed.
            if (std::binary_search(held.begin(), held.end(), i) || !x.failure.empty() || x.status != 401 ||
                !hadSession || !Renewable(x.kind))
                continue;
            if (!repeated[i]) {
                refused.push_back(i);
                continue;
            }
            TResponse refusal;
            if (auto doc = json::Parse(x.replyBody))
                ReadResponse(refusal, *doc);
            x.failure = (refusal.message.empty() ? std::string("Unauthorized") : refusal.message) +
                        " (HTTP 401 right after a new login)";
        }
        // The loop ends because requests are held only after another one was refused, and that one
        // is either marked as repeated or failed in the same round. No request can therefore cause
        // more than one renewal.
        if (refused.empty() && held.empty())
            break;
        std::string renewal;
        std::optional<THttpStatusError> renewalStatus;
        // The login runs through Exchange and so through this method again, with a list of its
        // own. What it throws is caught here, because it has to become the result of the waiting
        // requests.
        try {
            RenewSession();
        } catch (const THttpStatusError &e) {
            renewal = e.what();
            // Kept beside the text so that callers can still learn the HTTP status of the failed
            // login.
            renewalStatus = e;
        } catch (const std::exception &e) {
            renewal = e.what();
        }
        if (!renewal.empty()) {
            // Without a session neither group can go on, so both get the reason of the failed
            // login. The as_const gives both pointers the same type, as `held` is const and
            // `refused` is not.
            for (const std::vector<size_t> *which : {&std::as_const(refused), &held})
                for (size_t i : *which) {
                    xs[i].failure = renewal;
                    xs[i].statusError = renewalStatus;
                }
            break;
        }
        for (size_t i : refused)
            repeated[i] = true;
        // Only the requests still open go round again, back in index order, so they are offered to
        // the client in the order of the original list.
        pending = refused;
        pending.insert(pending.end(), held.begin(), held.end());
        std::sort(pending.begin(), pending.end());
    }
    for (auto &x : xs) {
        // A 404 that carries the server's own "Response" counts as an answer for calls that ask
        // for this, such as reading an unknown user. It keeps an empty failure and is parsed like
        // a success.
        if (!x.failure.empty() || (x.notFoundIsReply && x.status == 404 && HasResponse(x.replyBody)))
            continue;
        try {
            RESTRequestHTTPProtocolError(x.status, x.replyBody);
        } catch (const THttpStatusError &e) {
            x.failure = e.what();
            x.statusError = e;
        }
    }
}

// Runs one request as a batch of one and turns its recorded failure back into an exception. On
// return, RESTResponse holds the status, session id and text of the reply, but no parsed document
// yet.
void TDM_BS2API::Exchange(Method method, const std::string &relativePath, const std::string *body, Kind kind,
                          bool notFoundIsReply) {
    std::vector<TExchange> xs(1);
    TExchange &x = xs[0];
    x.method = method;
    x.path = relativePath;
    x.kind = kind;
    x.notFoundIsReply = notFoundIsReply;
    if (body) {
        x.hasBody = true;
        x.body = *body;
    }
    // Drops the previous reply, and with it the document that earlier returned references point
    // into.
    RESTResponse = Reply{};
    ExchangeAll(xs);
    // The reply stays readable after a failure too (LastReplyStatus, LastReplyResponse).
    RESTResponse.status = x.status;
    RESTResponse.sessionHeader = std::move(x.sessionHeader);
    RESTResponse.body = std::move(x.replyBody);
    // The typed exception is thrown only if its text is still the recorded failure. A failure set
    // later, such as a refused renewal, goes out under its own text instead.
    if (x.transport && x.failure == x.transport->what())
        throw *x.transport;
    if (x.statusError && x.failure == x.statusError->what())
        throw *x.statusError;
    if (!x.failure.empty())
        throw AppError(x.failure);
}

// Returns the document, or null with the reason in `problem`. On success `problem` is left as it
// was, which lets the batch Send pass its still empty failure text.
json::DocumentPtr TDM_BS2API::ParseObject(const std::string &body, long status, std::string &problem) {
    bool tooDeep = false;
    auto doc = json::Parse(body, &tooDeep);
    if (doc && doc->IsObject())
        return doc;
    const std::string what = body.empty() ? "an empty body"
                             : tooDeep    ? std::string("a reply ") + json::kTooDeepText
                                          : "a body that is not a JSON object";
    problem = "The BioStar 2 server sent " + what + " (HTTP " + std::to_string(status) + ")";
    return nullptr;
}

// Stores the parsed document in RESTResponse and returns a reference into it. `ok` stays false
// here; ReadResponse sets it, and callers that load records do so in between, so an exception
// while loading does not leave a success behind.
const json::Value &TDM_BS2API::ParseReply(TResponse &response) {
    response.ok = false;
    std::string problem;
    auto doc = ParseObject(RESTResponse.body, RESTResponse.status, problem);
    if (!doc)
        throw AppError(problem);
    RESTResponse.doc = std::move(doc);
    return *RESTResponse.doc;
}

const json::Value &TDM_BS2API::Send(TResponse &response, Method method, const std::string &relativePath,
                                    const std::string *body) {
    return Send(response, method, relativePath, body, KindOf(method));
}

const json::Value &TDM_BS2API::Send(TResponse &response, Method method, const std::string &relativePath,
                                    const std::string *body, Kind kind) {
    // A failed request must not leave the `ok` of an earlier one behind.
    response.ok = false;
    Exchange(method, relativePath, body, kind);
    const json::Value &jv = ParseReply(response);
    ReadResponse(response, jv);
    return jv;
}

// Takes code and message from the first "Response" member that is an object and ignores any after
// it. Success means that the code reads exactly "0" as text. Code and message keep their earlier
// values if the reply lacks them; only `ok` is reset.
void TDM_BS2API::ReadResponse(TResponse &response, const json::Value &jv) {
    response.ok = false;
    if (!jv.IsObject())
        return;
    for (auto m = jv.MemberBegin(); m != jv.MemberEnd(); ++m) {
        // A null or any other non-object "Response" counts as absent.
        if (std::string_view(m->name.GetString(), m->name.GetStringLength()) != "Response" ||
            !m->value.IsObject())
            continue;
        const json::Value &r = m->value;
        for (auto f = r.MemberBegin(); f != r.MemberEnd(); ++f) {
            std::string_view key(f->name.GetString(), f->name.GetStringLength());
            if (!bs2rec::IsScalar(f->value))
                continue;
            if (key == "code") {
                // If "code" appears twice, the last one decides, since `ok` is worked out again
                // each time.
                response.code = json::ValueText(f->value);
                response.ok = response.code == "0";
            } else if (key == "message") {
                response.message = json::ValueText(f->value);
            }
        }
        return;
    }
}

// Hands the parsed document to the caller, so it outlives the next request. If there is none, the
// caller gets an empty object instead of null.
json::DocumentPtr TDM_BS2API::TakeReply() {
    if (!RESTResponse.doc)
        return json::NewObject();
    return std::move(RESTResponse.doc);
}

// ---------------------------------------------------------------------------------------------
// Session

const json::Value &TDM_BS2API::Login(TResponse &response, bool isHTTPS, const std::string &t_ip,
                                     const std::string &t_port, const std::string &t_login_id,
                                     const std::string &t_password) {
    return Guarded([&]() -> const json::Value & {
        return Login(response, TBs2Connection{isHTTPS, t_ip, t_port}.Url(), t_login_id, t_password);
    });
}

const json::Value &TDM_BS2API::Login(TResponse &response, const std::string &t_url,
                                     const std::string &t_login_id, const std::string &t_password) {
    return Guarded([&]() -> const json::Value & {
        // Stored before the attempt because the inner Login reads them, and so does a later
        // renewal. They stay in place even if this login is refused.
        url = t_url;
        login_id = t_login_id;
        password = t_password;
        const json::Value &jv = Login(response);
        // Here a refusal is an exception, unlike in the overload that takes only the response,
        // which leaves `ok` for its caller to check.
        if (!response.ok)
            throw TLoginRefused();
        return jv;
    });
}

const json::Value &TDM_BS2API::Login(TResponse &response) {
    return Guarded([&]() -> const json::Value & {
        response.ok = false;
        BodyWriter b;
        b.w.StartObject();
        json::WriteKey(b.w, "User");
        b.w.StartObject();
        WriteMember(b.w, "login_id", login_id);
        WriteMember(b.w, "password", password);
        b.w.EndObject();
        b.w.EndObject();
        std::string body = b.Text();
        Exchange(Method::Post, "login", &body, Kind::Login);
        // The session of this attempt replaces the old one, refused or not.
        bs_session_id = RESTResponse.sessionHeader;
        const json::Value &jv = ParseReply(response);
        ReadResponse(response, jv);
        return jv;
    });
}

// If Exchange throws, the session id is kept, as the line that clears it is not reached.
const json::Value &TDM_BS2API::Logout(TResponse &response) {
    return Guarded([&]() -> const json::Value & {
        response.ok = false;
        Exchange(Method::Post, "logout", nullptr, Kind::Session);
        // The server answered: the session is over whatever it says.
        bs_session_id.clear();
        const json::Value &jv = ParseReply(response);
        ReadResponse(response, jv);
        return jv;
    });
}

// ---------------------------------------------------------------------------------------------
// Sanitizers

std::string TDM_BS2API::FieldName_AllowedCharacters(const std::string &srcStr) {
    std::string s = srcStr;
    for (char &c : s)
        if (c == '.' || c == '\'' || c == '"')
            c = ' ';
    return s;
}

// Drops everything but digits and plus signs, wherever they stand: "+1 (555) 010-22" becomes
// "+155501022". Text without any of them gives an empty string.
std::string TDM_BS2API::FieldPhone_AllowedCharacters(const std::string &srcStr) {
    std::string out;
    for (char c : srcStr)
        if ((c >= '0' && c <= '9') || c == '+')
            out += c;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Users

const json::Value &TDM_BS2API::getUsers(TResponse &response, const std::string &search_text) {
    return Guarded([&]() -> const json::Value & {
        BodyWriter b;
        b.w.StartObject();
        json::WriteKey(b.w, "limit");
        b.w.Int(0);
        WriteMember(b.w, "search_text", search_text);
        WriteMember(b.w, "user_group_id", "1");
        WriteMember(b.w, "order_by", "name:false");
        b.w.EndObject();
        std::string body = b.Text();
        // The kind is given explicitly because this POST only searches. As a read it may be
        // repeated after a lost answer or a server error.
        return Send(response, Method::Post, "v2/users/search", &body, Kind::Read);
    });
}

// Appends the users found to `usrs` without emptying it first. On a reply that is not ok, nothing
// is added and an empty object is returned; otherwise the caller receives the whole document.
json::DocumentPtr TDM_BS2API::getUsersList(TResponse &response, TUsers &usrs,
                                           const std::string &search_text) {
    return Guarded([&]() -> json::DocumentPtr {
        const json::Value &jv = getUsers(response, search_text);
        ReadResponse(response, jv);
        if (!response.ok)
            return json::NewObject();
        ForEachRow(jv, "UserCollection", [&](const json::Value &row) {
            usrs.user.push_back(std::make_unique<TUser>());
            usrs.user.back()->Load(row, false);
        });
        return TakeReply();
    });
}

const json::Value &TDM_BS2API::getUsers(TResponse &response, int group_id) {
    return Guarded([&]() -> const json::Value & {
        return Send(response, Method::Get, "users?limit=0&group_id=" + std::to_string(group_id), nullptr);
    });
}

json::DocumentPtr TDM_BS2API::getUsersList(TResponse &response, TUsers &usrs, int group_id) {
    return GuardedAs(
        [&]() -> json::DocumentPtr {
            const json::Value &jv = getUsers(response, group_id);
            ReadResponse(response, jv);
            if (!response.ok)
                return json::NewObject();
            ForEachRow(jv, "UserCollection", [&](const json::Value &row) {
                usrs.user.push_back(std::make_unique<TUser>());
                usrs.user.back()->Load(row, false);
            });
            return TakeReply();
        },
        [](const std::string &m) { return "1" + m; });
}

// The parameters enter the URL as they are, so values in them must already be percent-encoded.
const json::Value &TDM_BS2API::getUsersParams(TResponse &response, const std::string &parameters) {
    return Guarded(
        [&]() -> const json::Value & { return Send(response, Method::Get, "users?" + parameters, nullptr); });
}

json::DocumentPtr TDM_BS2API::getUsersParamsList(TResponse &response, TUsers &usrs,
                                                 const std::string &parameters) {
    return GuardedAs(
        [&]() -> json::DocumentPtr {
            const json::Value &jv = getUsersParams(response, parameters);
            ReadResponse(response, jv);
            if (!response.ok)
                return json::NewObject();
            if (json::FindFirst(jv, "UserCollection")) {
                const json::Value *total = json::FindPath(jv, "UserCollection.total");
                // Here the total decides whether rows are read at all: if it is missing, null or
                // 0, no user is added even if rows are present. The lists above go by the rows
                // alone.
                int32_t n = (total && !total->IsNull()) ? bs2rec::ToInt(*total) : 0;
                const json::Value *rows = json::FindPath(jv, "UserCollection.rows");
                if (n > 0 && rows && rows->IsArray()) {
                    for (const auto &row : rows->GetArray()) {
                        if (!row.IsObject())
                            continue;
                        usrs.user.push_back(std::make_unique<TUser>());
                        usrs.user.back()->Load(row, false);
                    }
                }
            }
            return TakeReply();
        },
        [&](const std::string &m) {
            std::string replyText = RESTResponse.doc ? json::ToText(*RESTResponse.doc) : std::string();
            return url + "users?" + parameters + "\r\n" + replyText + "\r\n" + m;
        });
}

// An unknown user does not throw: the final `true` lets a 404 with a "Response" through, so `usr`
// stays as it was and the code tells the caller why.
const json::Value &TDM_BS2API::getUser(TResponse &response, TUser &usr, const std::string &t_user_id) {
    return Guarded([&]() -> const json::Value & {
        response.ok = false;
        Exchange(Method::Get, "users/" + strutil::PercentEncode(t_user_id), nullptr, Kind::Read, true);
        const json::Value &jv = ParseReply(response);
        for (auto m = jv.MemberBegin(); m != jv.MemberEnd(); ++m)
            if (std::string_view(m->name.GetString(), m->name.GetStringLength()) == "User" &&
                m->value.IsObject())
                usr.Load(m->value, true);
        ReadResponse(response, jv);
        return jv;
    });
}

// Returns the "User" part as JSON text. There is no TResponse to report through, so a reply
// without a user, including a 404 that counts as an answer, becomes an exception with the reply's
// text.
std::string TDM_BS2API::getUser(const std::string &t_user_id) {
    return Guarded([&]() -> std::string {
        TResponse unused;
        Exchange(Method::Get, "users/" + strutil::PercentEncode(t_user_id), nullptr, Kind::Read, true);
        const json::Value &jv = ParseReply(unused);
        const json::Value *user = json::FindFirst(jv, "User");
        if (!user || user->IsNull())
            throw AppError("ERROR: JSON->" + RESTResponse.body);
        return json::ToText(*user);
    });
}

namespace {

// The new-user body, the record's dates clamped and its name cleaned first.
std::string NewUserBody(TUser &usr) {
    // The cleaned values are written back to the caller's record, so after the call it shows what
    // was sent and not what was passed in.
    usr.StartDatetime = ClampStart(usr.StartDatetime);
    usr.ExpiryDatetime = ClampExpiry(usr.ExpiryDatetime);
    usr.Name = CleanName(usr.Name);

    BodyWriter b;
    b.w.StartObject();
    json::WriteKey(b.w, "User");
    b.w.StartObject();
    WriteMember(b.w, "user_id", usr.UserId);
    WriteMember(b.w, "name", usr.Name);
    // A blank address, also one of spaces only, is left out altogether instead of being sent as an
    // empty member.
    if (!strutil::Trim(usr.Email).empty())
        WriteMember(b.w, "email", usr.Email);
    WriteMember(b.w, "phone", usr.PhoneNumber);
    WriteIdObject(b.w, "user_group_id", usr.UserGroup.Id);
    WriteMember(b.w, "disabled", usr.Disabled);
    WriteMember(b.w, "start_datetime", dt::FormatIsoUtc(usr.StartDatetime));
    WriteMember(b.w, "expiry_datetime", dt::FormatIsoUtc(usr.ExpiryDatetime));
    if (!usr.Cards.empty()) {
        json::WriteKey(b.w, "cards");
        b.w.StartArray();
        for (const auto &card : usr.Cards) {
            b.w.StartObject();
            WriteMember(b.w, "id", card->Id);
            b.w.EndObject();
        }
        b.w.EndArray();
    }
    b.w.EndObject();
    b.w.EndObject();
    return b.Text();
}

// What a user write changes in the record, whatever it sends: dates clamped, name and phone cleaned.
void PrepareForPut(TUser &usr) {
    usr.StartDatetime = ClampStart(usr.StartDatetime);
    usr.ExpiryDatetime = ClampExpiry(usr.ExpiryDatetime);
    usr.Name = CleanName(usr.Name);
    usr.PhoneNumber = TDM_BS2API::FieldPhone_AllowedCharacters(usr.PhoneNumber);
}

// The members of a user write, in their fixed order.
void WriteSelectedFields(json::Writer &w, const TUser &usr, const TDM_BS2API::TUserFieldFlags &f) {
    if (f.name)
        WriteMember(w, "name", usr.Name);
    if (f.email)
        WriteMember(w, "email", usr.Email);
    if (f.phone)
        WriteMember(w, "phone", usr.PhoneNumber);
    if (f.userGroupId)
        WriteIdObject(w, "user_group_id", usr.UserGroup.Id);
    if (f.disabled)
        WriteMember(w, "disabled", usr.Disabled);
    if (f.startDatetime)
        WriteMember(w, "start_datetime", dt::FormatIsoUtc(usr.StartDatetime));
    if (f.expiryDatetime)
        WriteMember(w, "expiry_datetime", dt::FormatIsoUtc(usr.ExpiryDatetime));
}

// Changes `usr` through PrepareForPut even for fields whose flag is off; only the body depends on
// the flags.
std::string PutUserBody(TUser &usr, const TDM_BS2API::TUserFieldFlags &f) {
    PrepareForPut(usr);
    BodyWriter b;
    b.w.StartObject();
    json::WriteKey(b.w, "User");
    b.w.StartObject();
    WriteSelectedFields(b.w, usr, f);
    b.w.EndObject();
    b.w.EndObject();
    return b.Text();
}

} // namespace

const json::Value &TDM_BS2API::addUser(TResponse &response, TUser &usr) {
    return Guarded([&]() -> const json::Value & {
        std::string body = NewUserBody(usr);
        return Send(response, Method::Post, "users", &body);
    });
}

const json::Value &TDM_BS2API::delUser(TResponse &response, const std::string &user_id) {
    return Guarded([&]() -> const json::Value & {
        return Send(response, Method::Delete, "users?id=" + strutil::PercentEncode(user_id), nullptr);
    });
}

const json::Value &TDM_BS2API::putUser(TResponse &response, TUser &usr, bool upg_name, bool upg_email,
                                       bool upg_phone, bool upg_user_group_id, bool upg_disabled,
                                       bool upg_start_datetime, bool upg_expiry_datetime) {
    // Declared outside the request lambda so that the error text can quote it. If building the
    // body fails, the text ends in empty brackets.
    std::string body;
    return GuardedAs(
        [&]() -> const json::Value & {
            // The flags are filled by position and are all of one type, so a swapped pair would
            // compile and update the wrong field.
            body = PutUserBody(usr, {upg_name, upg_email, upg_phone, upg_user_group_id, upg_disabled,
                                     upg_start_datetime, upg_expiry_datetime});
            return Send(response, Method::Put, "users/" + strutil::PercentEncode(usr.UserId), &body);
        },
        [&](const std::string &m) { return m + "[" + body + "]"; });
}

// Sends a single field as a string, exactly as given: neither the clamping nor the cleaning of the
// other user writes is applied here.
const json::Value &TDM_BS2API::putUser(TResponse &response, const std::string &t_user_id,
                                       const std::string &field, const std::string &value) {
    return Guarded([&]() -> const json::Value & {
        BodyWriter b;
        b.w.StartObject();
        json::WriteKey(b.w, "User");
        b.w.StartObject();
        WriteMember(b.w, field, value);
        b.w.EndObject();
        b.w.EndObject();
        std::string body = b.Text();
        return Send(response, Method::Put, "users/" + strutil::PercentEncode(t_user_id), &body);
    });
}

// The body goes out unchanged, so the caller supplies the complete JSON with the "User" object
// around the fields.
const json::Value &TDM_BS2API::putUser(TResponse &response, const std::string &t_user_id,
                                       const std::string &body) {
    return Guarded([&]() -> const json::Value & {
        return Send(response, Method::Put, "users/" + strutil::PercentEncode(t_user_id), &body);
    });
}

// ---------------------------------------------------------------------------------------------
// User groups

const json::Value &TDM_BS2API::getUserGroups(TResponse &response, TUserGroups &userGroups) {
    return Guarded([&]() -> const json::Value & {
        response.ok = false;
        const std::string body = "{}";
        Exchange(Method::Post, "v2/user_groups/search", &body, Kind::Read);
        const json::Value &jv = ParseReply(response);
        // Groups are appended to what the caller passed in, and they are loaded before the
        // response code is read, so the caller has to check `ok` before relying on them.
        ForEachRow(jv, "UserGroupCollection", [&](const json::Value &row) {
            userGroups.userGroup.push_back(std::make_unique<TIdName>());
            userGroups.userGroup.back()->Load(row);
        });
        ReadResponse(response, jv);
        return jv;
    });
}

const json::Value &TDM_BS2API::BS2_getUserGroups(TResponse &response, T2UserGroups &userGroups) {
    return Guarded([&]() -> const json::Value & {
        response.ok = false;
        // Unlike getUserGroups, this reads the groups with a plain GET and loads them into the
        // other record type, T2UserGroup.
        Exchange(Method::Get, "user_groups", nullptr, Kind::Read);
        const json::Value &jv = ParseReply(response);
        ForEachRow(jv, "UserGroupCollection", [&](const json::Value &row) {
            userGroups.userGroup.push_back(std::make_unique<T2UserGroup>());
            userGroups.userGroup.back()->Load(row);
        });
        ReadResponse(response, jv);
        return jv;
    });
}

const json::Value &TDM_BS2API::addUserGroups(TResponse &response, const std::string &t_name,
                                             const std::string &t_parent_id) {
    return Guarded([&]() -> const json::Value & {
        BodyWriter b;
        b.w.StartObject();
        json::WriteKey(b.w, "UserGroup");
        b.w.StartObject();
        WriteIdObject(b.w, "parent_id", t_parent_id);
        WriteMember(b.w, "name", t_name);
        b.w.EndObject();
        b.w.EndObject();
        std::string body = b.Text();
        return Send(response, Method::Post, "user_groups", &body);
    });
}

// ---------------------------------------------------------------------------------------------
// Several requests at once

void TDM_BS2API::SetConnections(int connections) {
    // At least one connection is needed for anything to be sent, and TransmitAll converts the
    // number to an unsigned type, where a negative one would turn into a huge count.
    connections_ = std::clamp(connections, 1, kMaxConnections);
}

// Builds the same request as the single getUser, including the rule that a 404 with a "Response"
// is an answer. Nothing is sent until the call is given to Send.
TDM_BS2API::TCall TDM_BS2API::GetUserCall(const std::string &user_id) {
    return {Method::Get, "users/" + strutil::PercentEncode(user_id), false, {}, Kind::Read, true};
}

// The fixed order by user id keeps successive pages from following different sortings. Offset 200,
// limit 100 and group 0 give "users?limit=100&offset=200&order_by=user_id:false"; group 0 means
// that no group filter is written.
TDM_BS2API::TCall TDM_BS2API::UsersPageCall(int32_t offset, int32_t limit, int32_t groupId) {
    return {Method::Get,
            "users?limit=" + std::to_string(limit) + "&offset=" + std::to_string(offset) +
                (groupId != 0 ? "&group_id=" + std::to_string(groupId) : std::string()) +
                "&order_by=user_id:false",
            false,
            {},
            Kind::Read};
}

// The body is built now, which also clamps and cleans `usr`. Changes made to the record after this
// call are not sent.
TDM_BS2API::TCall TDM_BS2API::AddUserCall(TUser &usr) {
    return {Method::Post, "users", true, NewUserBody(usr), Kind::Write};
}

TDM_BS2API::TCall TDM_BS2API::PutUserCall(TUser &usr, const TUserFieldFlags &flags) {
    std::string body = PutUserBody(usr, flags);
    return {Method::Put, "users/" + strutil::PercentEncode(usr.UserId), true, std::move(body), Kind::Write};
}

TDM_BS2API::TCall TDM_BS2API::PutUsersBulkCall(const std::vector<TBulkUser> &users) {
    // Checked before the loop, so a list that is too long is refused without changing any of the
    // records.
    if (users.size() > kMaxBulkRows)
        throw AppError("A bulk update takes at most " + std::to_string(kMaxBulkRows) + " users");
    BodyWriter b;
    b.w.StartObject();
    json::WriteKey(b.w, "UserCollection");
    b.w.StartObject();
    json::WriteKey(b.w, "rows");
    b.w.StartArray();
    for (const TBulkUser &u : users) {
        // Alters the caller's record through the pointer, which therefore must not be null.
        PrepareForPut(*u.usr);
        b.w.StartObject();
        WriteMember(b.w, "user_id", u.usr->UserId);
        WriteSelectedFields(b.w, *u.usr, u.flags);
        b.w.EndObject();
    }
    b.w.EndArray();
    b.w.EndObject();
    b.w.EndObject();
    // The last argument makes a 404 with a "Response" an answer, so the reply stays available to
    // BulkRows and the row results are not lost in a failure.
    return {Method::Put, "users/bulk", true, b.Text(), Kind::Write, true};
}

// Joins the ids with a plus sign, so "7" and "8" give "users?id=7+8". Each id is encoded on its
// own, while the separator is added unencoded.
TDM_BS2API::TCall TDM_BS2API::DelUsersCall(const std::vector<std::string> &ids) {
    std::string path = "users?id=";
    for (size_t i = 0; i < ids.size(); ++i)
        path += (i ? "+" : "") + strutil::PercentEncode(ids[i]);
    return {Method::Delete, path, false, {}, Kind::Write};
}

// Sends all calls and returns one result for each, in the order of `calls`. A failed call is
// described in its own result and does not throw. `each` runs in that order too, but only after
// the whole batch has ended, not as the answers arrive.
std::vector<TDM_BS2API::TResult> TDM_BS2API::Send(const std::vector<TCall> &calls,
                                                  const std::function<bool()> &stop, const TEach &each) {
    std::vector<TExchange> xs(calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        xs[i].method = calls[i].method;
        xs[i].path = calls[i].path;
        xs[i].hasBody = calls[i].hasBody;
        xs[i].body = calls[i].body;
        xs[i].kind = calls[i].kind;
        xs[i].notFoundIsReply = calls[i].notFoundIsReply;
    }
    ExchangeAll(xs, stop);
    std::vector<TResult> out(xs.size());
    for (size_t i = 0; i < xs.size(); ++i) {
        TExchange &x = xs[i];
        TResult &r = out[i];
        r.sent = x.sent;
        r.stopped = x.stopped;
        r.status = x.status;
        // Must come before the next line, which moves the text compared here. It stays 0 for
        // failures that have no HTTP status error behind them, such as a timeout.
        r.failedStatus = x.statusError && x.failure == x.statusError->what() ? x.statusError->Status() : 0;
        r.failure = std::move(x.failure);
        if (r.failure.empty()) {
            // A reply that is not a JSON object turns an answered call into a failed one:
            // ParseObject writes its reason straight into the result.
            r.reply = ParseObject(x.replyBody, x.status, r.failure);
            // The text is not needed once parsed.
            std::string().swap(x.replyBody);
            if (r.reply)
                ReadResponse(r.response, *r.reply);
        } else if (x.status != 0) {
            // What the server said to a request it refused with an error status.
            if (auto doc = json::Parse(x.replyBody); doc && doc->IsObject())
                ReadResponse(r.response, *doc);
        }
        if (each) {
            each(i, r);
            // Frees the document once the callback has seen it, so a long batch does not hold all
            // parsed replies together. The returned results then have no reply, and the callback
            // must not keep references into it.
            r.reply.reset();
        }
    }
    return out;
}

// Returns nothing if the reply has no row array at all, as opposed to an empty list for an array
// without rows. A member that is missing or not a plain value gives an empty string, so a row
// without "message" still counts.
std::optional<std::vector<TDM_BS2API::TBulkRow>> TDM_BS2API::BulkRows(const json::Value &reply) {
    const json::Value *rows = json::FindPath(reply, "UserCollection.rows");
    if (!rows || !rows->IsArray())
        return std::nullopt;
    std::vector<TBulkRow> out;
    for (const auto &row : rows->GetArray()) {
        if (!row.IsObject())
            continue;
        TBulkRow r;
        auto text = [&row](const char *name) {
            const json::Value *v = json::FindFirst(row, name);
            return v && bs2rec::IsScalar(*v) ? json::ValueText(*v) : std::string();
        };
        r.userId = text("user_id");
        r.code = text("ret_code");
        r.message = text("message");
        out.push_back(std::move(r));
    }
    return out;
}

// Returns the total the server states, not the number of rows handed to `row`: a page of 100 users
// out of 250 returns 250. A missing or null total gives 0, and the rows are still visited.
int32_t TDM_BS2API::UsersPageRows(const json::Value &reply,
                                  const std::function<void(const json::Value &)> &row) {
    const json::Value *total = json::FindPath(reply, "UserCollection.total");
    const int32_t n = total && !total->IsNull() ? bs2rec::ToInt(*total) : 0;
    ForEachRow(reply, "UserCollection", row);
    return n;
}
