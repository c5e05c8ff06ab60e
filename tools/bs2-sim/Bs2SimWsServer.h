#pragma once

// The server side of the /wsapi WebSocket, for the simulator's listener. Not for use outside
// tools/bs2-sim.
#include "tools/bs2-sim/Bs2SimImpl.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>

namespace bs2sim {

using WsUpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Accepts the upgrade on `stream` and serves the channel until it ends: reads run, and pushes are
// written, on the calling thread through `ioc` (the io_context of the connection's socket).
// `enterAsync` is asked once the upgrade is done; false ends the channel at once (stopping).
// The hooks hear of the opening, of every text received and of the end.
template <class Stream>
void ServeWebSocket(Stream &stream, boost::asio::io_context &ioc, const WsUpgradeRequest &request,
                    const WsHooks &hooks, const std::function<bool()> &enterAsync);

extern template void ServeWebSocket<boost::asio::ip::tcp::socket>(boost::asio::ip::tcp::socket &,
                                                                  boost::asio::io_context &,
                                                                  const WsUpgradeRequest &, const WsHooks &,
                                                                  const std::function<bool()> &);
extern template void ServeWebSocket<boost::asio::ssl::stream<boost::asio::ip::tcp::socket &>>(
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket &> &, boost::asio::io_context &,
    const WsUpgradeRequest &, const WsHooks &, const std::function<bool()> &);

} // namespace bs2sim
