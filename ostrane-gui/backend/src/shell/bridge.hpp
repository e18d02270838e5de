#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "shell.hpp"

// The page side of the command bridge and the messages that cross it. The page posts
// {id, cmd, args} as JSON text to the script message handler; answers and events come back as
// small scripts evaluated in the page.
namespace ostrane::gui {

// Name of the script message handler the bridge posts to (webkit.messageHandlers.<name>).
inline constexpr std::string_view kMessageHandlerName = "ostrane";

// The user script injected at document start into every page of our scheme. It defines
// window.__OSTRANE__ with invoke(cmd, args) -> Promise and listen(event, handler) ->
// Promise of an unlisten function; handlers are called with {event, payload}.
std::string_view bridge_user_script();

struct PageCall {
    nlohmann::json id;
    std::string command;
    nlohmann::json args;
};

// Reads one posted message; nothing when it is not a well-formed call.
std::optional<PageCall> parse_page_call(std::string_view message_json);

// A script that settles the page's promise of call `id` with the result or error text.
std::string reply_script(const nlohmann::json& id, const CommandResult& result);

// A script that calls every listener of the event with the payload.
std::string event_script(std::string_view event, const Json& payload);

}  // namespace ostrane::gui
