#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "app_state.hpp"
#include "relay_protocol.hpp"
#include "runtime/stop_signal.hpp"

// Sessions: one transport feeding six channels, and the six pumps that turn them into
// page events.
namespace ostrane::gui {

// An error text, or nothing on success.
using SessionError = std::optional<std::string>;

// Stops the running session, resets the per-symbol state and starts a new session for the
// (already normalised) symbol. Session starts never overlap.
boost::asio::awaitable<SessionError> connect_inner(App app, std::shared_ptr<AppState> state,
                                                   std::string symbol);

// Marks the session connected, tells the page, titles the window and spawns the pumps.
boost::asio::awaitable<void> finish_connect(App app, std::shared_ptr<AppState> state,
                                            std::string symbol, std::string protocol,
                                            runtime::StopReader stop,
                                            relay_protocol::Receivers receivers);

// Signals the session to stop, cancels and awaits its pumps, resets the session flags.
boost::asio::awaitable<void> disconnect_inner(std::shared_ptr<AppState> state);
boost::asio::awaitable<void> stop_luld_task(std::shared_ptr<AppState> state);

// The start-up connection for the command line's symbol; returns at once.
void auto_connect(App app, std::shared_ptr<AppState> state,
                  const std::optional<std::string>& symbol);

// Trimmed and upper-cased; empty when nothing is left.
std::string normalise_symbol(std::string_view symbol);

// The relay WebSocket URL with the API key appended, percent-encoded, as the api_key query
// parameter.
std::string websocket_url(const std::string& remote, const std::optional<std::string>& api_key);

std::string window_title(const std::string& symbol);

}  // namespace ostrane::gui
