// The real-time event channel of the BioStar 2 client: a WebSocket to "/wsapi" bound to the REST
// session, on which the server pushes every new event once "events/start" was accepted.
#include "bs2_api/BS2_API.h"

#include "Generics/AppError.h"
#include "bs2_api/BS2_API_Detail.h"
#include "bs2_api/BS2_WebSocketClient.h"

using bs2detail::Guarded;

void TDM_BS2API::CrearWebSocketClient() {
    ipeWSC = std::make_unique<TBS2WebSocketClient>();
}

void TDM_BS2API::OpenEventChannel(bool isHTTPS, const std::string &t_ip, const std::string &t_port,
                                  TBS2SocketEvent procedure_event,
                                  const TBS2SocketClientConnectionStatus *procedure_sccs) {
    ipeWSC->Disconnect();
    std::string wsUrl = std::string(isHTTPS ? "wss" : "ws") + "://" + t_ip + ":" + t_port + "/wsapi";
    TBS2WebSocketClient::Options options;
    options.connectTimeout = wsConnectTimeout_;
    options.idleTimeout = wsIdleTimeout_;
    options.caFile = caFile_;
    ipeWSC->Connect(wsUrl, options);
    try {
        ipeWSC->SendText("bs-session-id=" + bs_session_id);
        // The start is confirmed before the channel counts as open: a refused start would leave a
        // channel that never carries an event.
        const std::string body = "{}";
        Exchange(Method::Post, "events/start", &body, Kind::Session);
        TResponse started;
        const json::Value &jv = ParseReply(started);
        ReadResponse(started, jv);
        if (!started.ok)
            throw AppError("Events start refused [" + started.code + "] " + started.message);
    } catch (...) {
        ipeWSC->Disconnect();
        throw;
    }

    OnSocketEvent = std::move(procedure_event);
    if (procedure_sccs)
        OnSocketClientConnectionStatus = *procedure_sccs;
    TBS2SocketEvent onEvent = OnSocketEvent;
    TBS2SocketClientConnectionStatus onStatus = OnSocketClientConnectionStatus;
    ipeWSC->StartReading(
        [onEvent](const std::string &text) {
            if (!onEvent)
                return;
            bool tooDeep = false;
            json::DocumentPtr jv = json::Parse(text, &tooDeep);
            // Reported to the status callback as a callback error; the channel goes on.
            if (tooDeep)
                throw AppError(std::string("An event message ") + json::kTooDeepText + " was refused");
            onEvent(std::move(jv));
        },
        [onStatus](const std::string &connectionEvent, int statusCode, const std::string &description) {
            if (onStatus)
                onStatus(statusCode,
                         connectionEvent + " (" + std::to_string(statusCode) + ") " + description);
        });
}

void TDM_BS2API::EventsActivate(bool isHTTPS, const std::string &t_ip, const std::string &t_port,
                                TBS2SocketEvent procedure_event) {
    Guarded([&] { OpenEventChannel(isHTTPS, t_ip, t_port, std::move(procedure_event), nullptr); });
}

void TDM_BS2API::EventsActivate(bool isHTTPS, const std::string &t_ip, const std::string &t_port,
                                TBS2SocketEvent procedure_event,
                                TBS2SocketClientConnectionStatus procedure_sccs) {
    Guarded([&] { OpenEventChannel(isHTTPS, t_ip, t_port, std::move(procedure_event), &procedure_sccs); });
}

void TDM_BS2API::EventsDeactivate() {
    Guarded([&] {
        if (!ipeWSC->Connected()) {
            // Already closed by the server or the network: only the finished reader is joined.
            ipeWSC->Disconnect();
            return;
        }
        try {
            const std::string body = "{}";
            Exchange(Method::Post, "events/stop", &body, Kind::Session);
        } catch (...) {
            // The channel closes whatever the stop request met.
            ipeWSC->Disconnect();
            throw;
        }
        ipeWSC->Disconnect();
    });
}

bool TDM_BS2API::EventsConnected() const {
    return ipeWSC && ipeWSC->Connected();
}
