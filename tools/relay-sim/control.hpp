#pragma once

#include <string>
#include <string_view>

// Control messages a client sends to the relay (JSON objects: subscribe, LULD subscribe, pong,
// and the QUIC authentication line), read the same way whatever carries them.
namespace ostrane::relay_sim {

enum class ControlAction { subscribe, subscribe_luld, pong, auth, unknown };

struct ControlMessage {
    ControlAction action = ControlAction::unknown;
    std::string symbol;   // subscribe, subscribe_luld
    std::string api_key;  // auth
};

// Anything that is not a JSON object with a known action and its fields is `unknown`.
ControlMessage parse_control(std::string_view text);

// The text with every API key value replaced by a fixed mask: `api_key=` query values and
// "api_key" JSON string values. Everything the simulator logs about a client goes through it.
std::string mask_api_key(std::string_view text);

}  // namespace ostrane::relay_sim
