#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "relay_protocol.hpp"
#include "result.hpp"
#include "runtime/stop_signal.hpp"

// Sessions: one transport feeding six channels, and the six pumps that turn them into
// page events.
namespace ostrane::gui {

// Stops the running session, resets the per-symbol state and starts a new session for the
// (already normalised) symbol. Session starts never overlap. When a start that stopped a
// connected session fails, the page is told it is disconnected.
boost::asio::awaitable<Result<void>> connect_inner(App app, std::shared_ptr<AppState> state,
                                                   std::string symbol);

// The same, for a caller that already holds `connect_lock`.
boost::asio::awaitable<Result<void>> connect_inner_locked(App app, std::shared_ptr<AppState> state,
                                                          std::string symbol);

// Tells the page that no session runs: "connection-status" with connected false, the last
// symbol and no protocol, and the window title without a symbol.
boost::asio::awaitable<void> announce_disconnected(App app, std::shared_ptr<AppState> state);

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

inline constexpr std::size_t kMaxSymbolBytes = 32;

struct NormalisedSymbol {
    std::string symbol;                // trimmed, ASCII letters upper-cased
    std::optional<std::string> error;  // why the text cannot be a symbol; symbol is then empty
};

// Trims Unicode white space at both ends and upper-cases ASCII letters whatever the process
// locale; refuses an empty result, control characters, more than kMaxSymbolBytes bytes and
// text that is not UTF-8, so that a symbol is always safe to log and to send.
NormalisedSymbol normalise_symbol(std::string_view symbol);

// The relay WebSocket URL with the API key appended, percent-encoded, as the api_key query
// parameter.
std::string websocket_url(const std::string& remote, const std::optional<std::string>& api_key);

std::string window_title(const std::string& symbol);

}  // namespace ostrane::gui
