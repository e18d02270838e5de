/*
 * Interprets client control messages and hides API keys in text. Parsing never throws on malformed
 * input: anything unrecognised or incomplete comes back as a default-constructed message. Masking
 * works on raw text rather than parsed JSON, so it also handles URLs and broken messages.
 */
#include "control.hpp"

#include <nlohmann/json.hpp>

namespace ostrane::relay_sim {
namespace {

constexpr std::string_view kMask = "****";

// The returned pointer refers into object, which must outlive it. Null covers both a missing key
// and a value that is not a string.
const std::string* string_field(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

ControlMessage parse_control(std::string_view text) {
    // With exceptions turned off, bad JSON yields a discarded value, which fails the is_object
    // check below.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    ControlMessage message;
    if (!json.is_object()) {
        return message;
    }
    const std::string* action = string_field(json, "action");
    if (action == nullptr) {
        return message;
    }
    if (*action == "subscribe" || *action == "subscribe_luld") {
        const std::string* symbol = string_field(json, "symbol");
        // The action is set only together with a usable symbol, so a subscription never carries an
        // empty one.
        if (symbol != nullptr && !symbol->empty()) {
            message.action =
                *action == "subscribe" ? ControlAction::subscribe : ControlAction::subscribe_luld;
            message.symbol = *symbol;
        }
    } else if (*action == "pong") {
        message.action = ControlAction::pong;
    } else if (*action == "auth") {
        if (const std::string* key = string_field(json, "api_key")) {
            message.action = ControlAction::auth;
            message.api_key = *key;
        }
    }
    return message;
}

std::string mask_api_key(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t query = text.find("api_key=", i);
        const std::size_t json = text.find("\"api_key\"", i);
        // npos is the largest value, so min picks the earlier match and gives npos only when
        // neither form is left.
        const std::size_t at = std::min(query, json);
        if (at == std::string_view::npos) {
            break;
        }
        if (at == query) {
            // Skips the 8 characters of "api_key=". In "/ws?api_key=abc&x=1" the match is at 4,
            // the value runs from 12 to 15, and the result is "/ws?api_key=****&x=1".
            const std::size_t value = at + 8;
            std::size_t end = text.find_first_of("& \t\r\n\"#", value);
            end = end == std::string_view::npos ? text.size() : end;
            out.append(text.substr(i, value - i));
            out.append(kMask);
            i = end;
            continue;
        }
        // "api_key" : "value" — mask the string value, honouring escaped quotes.
        std::size_t p = at + 9;
        while (p < text.size() && (text[p] == ' ' || text[p] == ':' || text[p] == '\t')) {
            ++p;
        }
        out.append(text.substr(i, p - i));
        i = p;
        if (p < text.size() && text[p] == '"') {
            std::size_t end = p + 1;
            while (end < text.size() && text[end] != '"') {
                // A backslash takes the next character with it, so an escaped quote does not end
                // the value. If the text stops right after a backslash, end passes the size, hence
                // the clamp below. An unterminated value is masked to the end.
                end += text[end] == '\\' ? 2 : 1;
            }
            out.push_back('"');
            out.append(kMask);
            out.push_back('"');
            i = std::min(end + 1, text.size());
        }
    }
    out.append(text.substr(std::min(i, text.size())));
    return out;
}

}  // namespace ostrane::relay_sim
