/*
 * Carries commands from the page to the backend, and answers and events back. In the page, invoke
 * keeps a promise's two functions under a fresh id and posts the call as JSON; parse_page_call
 * reads that text, and reply_script sends the same id back so that the page settles the right
 * promise. Events have no id and go to whatever listeners their name has at that moment.
 */
#include "bridge.hpp"

namespace ostrane::gui {
namespace {

// The page API lives in the page's own world, where the page's script can reach it. The
// delivery half (__OSTRANE_IPC__) sits beside it, non-enumerable.
constexpr std::string_view kBridgeScript = R"js((() => {
  "use strict";
  if (window.__OSTRANE__) {
    return;
  }
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try {
      // As JSON text: the backend sees exactly what JSON makes of the arguments, and what
      // JSON cannot hold (cycles, BigInt) rejects here.
      window.webkit.messageHandlers.ostrane.postMessage(JSON.stringify(
        { id, cmd: String(cmd), args: args === undefined || args === null ? {} : args }));
    } catch (error) {
      pending.delete(id);
      reject(String(error && error.message ? error.message : error));
    }
  });

  const listen = (event, handler) => {
    if (typeof handler !== "function") {
      return Promise.reject("listen needs a handler function");
    }
    const name = String(event);
    const entry = { handler };
    if (!listeners.has(name)) {
      listeners.set(name, []);
    }
    listeners.get(name).push(entry);
    const unlisten = () => {
      const list = listeners.get(name) || [];
      const at = list.indexOf(entry);
      if (at >= 0) {
        list.splice(at, 1);
      }
    };
    return Promise.resolve(unlisten);
  };

  const reply = (id, ok, value) => {
    const call = pending.get(id);
    if (!call) {
      return;
    }
    pending.delete(id);
    (ok ? call.resolve : call.reject)(value);
  };

  const emit = (event, payload) => {
    for (const entry of (listeners.get(event) || []).slice()) {
      try {
        entry.handler({ event, payload });
      } catch (error) {
        console.error("listener of " + event + " failed:", error);
      }
    }
  };

  Object.defineProperty(window, "__OSTRANE__", { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, "__OSTRANE_IPC__", { value: Object.freeze({ reply, emit }) });
})();
)js";

// JSON is a subset of JavaScript, so a dumped value is a literal the page can evaluate.
// Invalid UTF-8 in a text must not throw on the way out.
template <class J>
std::string literal(const J& value) {
    // An indent of -1 gives one compact line, and the false leaves non-ASCII text as UTF-8 rather
    // than escaping it.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string_view bridge_user_script() {
    return kBridgeScript;
}

std::optional<PageCall> parse_page_call(std::string_view message_json) {
    auto message = nlohmann::json::parse(message_json, nullptr, false);
    // With exceptions off, broken JSON parses to a discarded value, which is no object either, so
    // this one check refuses both.
    if (!message.is_object()) {
        return std::nullopt;
    }
    auto id = message.find("id");
    auto cmd = message.find("cmd");
    // The page numbers its calls with whole numbers, so a fractional or quoted id is refused.
    if (id == message.end() || !id->is_number_integer() || cmd == message.end() ||
        !cmd->is_string()) {
        return std::nullopt;
    }
    auto args = message.find("args");
    // Missing arguments become an empty object; present ones are passed on whatever their JSON
    // type.
    return PageCall{*id, cmd->get<std::string>(),
                    args == message.end() ? nlohmann::json::object() : *args};
}

std::string reply_script(const nlohmann::json& id, const CommandResult& result) {
    bool ok = std::holds_alternative<Json>(result);
    // An error text is wrapped as a JSON string, so quotes and line breaks in it arrive escaped.
    // For id 7, the error "no" gives __OSTRANE_IPC__.reply(7,false,"no");
    std::string value = ok ? literal(std::get<Json>(result))
                           : literal(nlohmann::json(std::get<std::string>(result)));
    // The closing semicolon and line break let several scripts be joined and evaluated as one.
    return "__OSTRANE_IPC__.reply(" + literal(id) + (ok ? ",true," : ",false,") + value + ");\n";
}

std::string event_script(std::string_view event, const Json& payload) {
    // The name is quoted as JSON too: "trade-update" with an empty array gives
    // __OSTRANE_IPC__.emit("trade-update",[]);
    return "__OSTRANE_IPC__.emit(" + literal(nlohmann::json(std::string(event))) + "," +
           literal(payload) + ");\n";
}

}  // namespace ostrane::gui
