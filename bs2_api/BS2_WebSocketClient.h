#pragma once

// WebSocket client of the real-time event channel: ws and wss over Boost.Beast, with the
// server certificate verified against the system trust store plus an optional CA file (the
// trust of the HTTPS requests). Messages are delivered whole, however many frames carry them.
//
// Threads: Connect, SendText, StartReading and Disconnect run on the caller's thread. Once
// StartReading has been called, a reader thread of this object delivers every message and
// every status to the handlers; nothing of this object is ever thrown on that thread (errors
// reach the status handler). Disconnect and the destructor close the channel and join the
// reader thread, so no handler runs once they have returned. Neither may be called from inside
// a handler (Disconnect then fails instead of waiting for itself).

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class TBS2WebSocketClient {
public:
    struct Options {
        // Limit on each step of opening (TCP, TLS, WebSocket upgrade) and on sending before the
        // reader starts, and on the closing handshake.
        std::chrono::milliseconds connectTimeout{60000};
        // A channel that receives nothing (no message, no answer to its pings) for this long is
        // taken as lost.
        std::chrono::milliseconds idleTimeout{60000};
        // PEM file of CA certificates trusted beside the system trust store; empty for none.
        std::string caFile;
    };
    using MessageHandler = std::function<void(std::string text)>;
    // `connectionEvent` names what happened, `statusCode` is 0 for success, a close code or an
    // error value, `description` the detail.
    using StatusHandler = std::function<void(const std::string &connectionEvent, int statusCode,
                                             const std::string &description)>;

    TBS2WebSocketClient();
    ~TBS2WebSocketClient();
    TBS2WebSocketClient(const TBS2WebSocketClient &) = delete;
    TBS2WebSocketClient &operator=(const TBS2WebSocketClient &) = delete;

    // Opens `url` ("ws://host:port/path" or "wss://host:port/path"; an IPv6 host in brackets)
    // and returns once the channel is open. Any earlier channel must have been disconnected.
    // Fails with "WebSocketClient Connection Error [StatusCode=<n>] <description>", where n is
    // the HTTP status of a refused upgrade or the transport's error value.
    void Connect(const std::string &url, const Options &options);
    // Sends one text message; only before StartReading. Fails with
    // "WebSocketClient Error [<n>] <description>".
    void SendText(const std::string &text);
    // Starts the reader thread. It first reports ("Connected", 0, url), then hands every message
    // to `onMessage`; when the server closes the channel it reports ("Connection closed", close
    // code, reason), when the connection fails ("WebSocketClient Error", error value, text).
    // Exceptions thrown by a handler are reported as ("Callback Error", -1, message).
    void StartReading(MessageHandler onMessage, StatusHandler onStatus);
    // Closes the channel with a closing handshake (bounded by connectTimeout) and joins the reader
    // thread. Harmless when nothing is open. Our own closing is not reported to the handlers.
    void Disconnect();
    // True from a successful Connect until the channel is closed by either side or lost.
    bool Connected() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
