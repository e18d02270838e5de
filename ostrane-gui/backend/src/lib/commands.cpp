/*
 * Answers the page's named commands with coroutines that check their JSON arguments, read or
 * change the shared AppState and end in a Json value or an error text. dispatch starts the task
 * and sends the reply; call finds the handler in a static table, runs it and turns argument errors
 * into answers. Handlers that may start or stop a session hold connect_lock until they return, so
 * two such changes cannot overlap. File work goes to the blocking executor through off_thread, and
 * window changes wait through window_operation.
 */
#include "commands.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "config.hpp"
#include "logging.hpp"
#include "payloads.hpp"
#include "result.hpp"
#include "session.hpp"

namespace ostrane::gui {
namespace asio = boost::asio;
using asio::awaitable;

namespace {

// A missing or mistyped argument: the command does not run.
struct ArgumentError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Returns a reference into `args`, so it is good only as long as the caller's `args` is. A key
// that is present with the value null passes here and is turned down by the type check of the
// caller.
const nlohmann::json& argument(const std::string& command, const nlohmann::json& args,
                               const char* name) {
    if (!args.is_object() || !args.contains(name)) {
        throw ArgumentError("invalid args `" + std::string(name) + "` for command `" + command +
                            "`: missing required key " + name);
    }
    return args.at(name);
}

[[noreturn]] void wrong_type(const std::string& command, const char* name, const char* expected) {
    throw ArgumentError("invalid args `" + std::string(name) + "` for command `" + command +
                        "`: expected " + expected);
}

// Does not convert: a number such as 5 is an error, not "5". An empty string passes, so callers
// that care must look for it themselves.
std::string text_argument(const std::string& command, const nlohmann::json& args,
                          const char* name) {
    const auto& value = argument(command, args, name);
    if (!value.is_string()) {
        wrong_type(command, name, "a string");
    }
    return value.get<std::string>();
}

bool bool_argument(const std::string& command, const nlohmann::json& args, const char* name) {
    const auto& value = argument(command, args, name);
    if (!value.is_boolean()) {
        wrong_type(command, name, "a boolean");
    }
    return value.get<bool>();
}

std::uint64_t count_argument(const std::string& command, const nlohmann::json& args,
                             const char* name) {
    const auto& value = argument(command, args, name);
    // A JSON integer may be held as signed or unsigned, and both are accepted. The unsigned test
    // comes first because a value above the int64 range would turn negative in the second one. So
    // 10 passes in either form, while -1, 10.0 and "10" are refused.
    if (!value.is_number_unsigned() &&
        !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
        wrong_type(command, name, "a non-negative integer");
    }
    return value.get<std::uint64_t>();
}

// Copies the value out and gives the lock back when the coroutine ends, so the result is a
// snapshot that may be out of date by the time the caller uses it. A decision that must hold
// across two reads needs a wider lock, as connect_lock is for the session commands.
template <class T>
awaitable<T> read(Guarded<T>& field) {
    auto locked = co_await field.lock();
    co_return *locked;
}

// `value` stays a reference inside the coroutine, which may wait for the lock before using it. A
// temporary argument therefore works only when the call is awaited in the same expression, as the
// handlers here do.
template <class T, class U>
awaitable<void> write(Guarded<T>& field, U&& value) {
    auto locked = co_await field.lock();
    *locked = std::forward<U>(value);
}

// An awaitable's body does not run until it is started, so `work` runs on the executor this is
// spawned on and not on the thread that calls run_work.
template <class F>
awaitable<std::invoke_result_t<F>> run_work(F work) {
    co_return work();
}

// Runs blocking work on the blocking executor and resumes with its result. The work travels
// as a coroutine parameter, and callers name their lambda before awaiting: g++ 12 destroys
// the captures of a lambda created in the same full expression as a co_await twice.
template <class F>
awaitable<std::invoke_result_t<F>> off_thread(asio::any_io_executor blocking, F work) {
    // An exception thrown by the work is rethrown at this await, so it reaches the handler as if
    // the work had been called directly.
    co_return co_await asio::co_spawn(blocking, run_work(std::move(work)), asio::use_awaitable);
}

// Starts a window operation and resumes once the window system has answered, holding no
// worker thread meanwhile. `start` receives the completion to hand to the shell.
template <class Start>
awaitable<ShellError> window_operation(Start start) {
    // The handler can be moved but not copied; the shared_ptr lets the completion that wraps it be
    // copied. The handler is used up by its first call, so `start` must call the completion once:
    // a second call would use a spent handler, and without a call the command never resumes.
    auto initiate = [start = std::move(start)](auto handler) mutable {
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        start([waiting](ShellError error) {
            // The answer comes on the window system's thread; the command goes on where it was.
            auto executor = asio::get_associated_executor(*waiting);
            // Posting also covers a `start` that answers before it returns: the coroutine is not
            // resumed from inside its own initiation.
            asio::post(executor, [waiting, error = std::move(error)]() mutable {
                (*waiting)(std::move(error));
            });
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ShellError)>(
        std::move(initiate), asio::use_awaitable);
}

// The logger is looked up on first use and kept for the life of the process; initialisation of a
// function static is thread-safe, so tasks on several threads may call this.
spdlog::logger& log() {
    static const auto logger = logging::get("ostrane_gui");
    return *logger;
}

// $XDG_DATA_HOME (or ~/.local/share) + /vorlanth/recordings, made where missing with mode
// 0700: a recording shows what the user watched and when.
Result<std::filesystem::path> recordings_folder() {
    std::filesystem::path base;
    const char* data_home = std::getenv("XDG_DATA_HOME");
    // Only an absolute path counts. An empty or relative XDG_DATA_HOME, say "data", is treated as
    // unset, since it would otherwise depend on the working directory.
    if (data_home != nullptr && *data_home == '/') {
        base = data_home;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home != '/') {
            return fail("Cannot find a folder for recordings: HOME is not set");
        }
        base = std::filesystem::path(home) / ".local" / "share";
    }
    std::error_code error;
    // The error is not looked at here: if the base could not be made, the first mkdir below fails
    // and its message names the path.
    std::filesystem::create_directories(base, error);
    std::filesystem::path folder = base;
    // One mkdir for each level, so that both new folders get 0700 and not just the last one. A
    // level that exists already is accepted and keeps the mode it has.
    for (const char* part : {"vorlanth", "recordings"}) {
        folder /= part;
        if (::mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
            return fail("Cannot create " + folder.string() + ": " +
                        std::system_category().message(errno));
        }
    }
    return folder;
}

// SYMBOL-YYYYmmdd-HHMMSS.ostrec in UTC, the time of the log lines; characters a file name
// should not hold become '_'.
std::string recording_name(const std::string& symbol) {
    std::string name;
    for (char c : symbol) {
        // The test goes byte by byte and does not depend on the locale: "BRK/B" becomes "BRK_B",
        // and a character of two UTF-8 bytes becomes "__". A dot is kept except in first place,
        // where it would make a hidden file, so ".X" becomes "_X".
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        name.push_back(plain && !(name.empty() && c == '.') ? c : '_');
    }
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    // With a four-digit year the stamp is 23 characters plus the terminator, which fits in the 32
    // bytes.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "-%Y%m%d-%H%M%S.ostrec", &utc);
    return name + stamp;
}

// The new file's path.
Result<std::string> start_recording_file(recording::Recorder& recorder, const std::string& symbol) {
    auto folder = recordings_folder();
    if (!folder) {
        return fail(folder.error());
    }
    const auto path = *folder / recording_name(symbol);
    if (auto started = recorder.start(path); !started) {
        return fail(started.error());
    }
    return path.string();
}

// Wrapped in Json on purpose: a bare string in a CommandResult stands for an error.
Json version() {
    return Json(std::string(config::kVersion));
}

// Success without a value is answered with JSON null; a failure passes on its error text.
CommandResult outcome(const Result<void>& done) {
    if (!done) {
        return done.error();
    }
    return Json(nullptr);
}

}  // namespace

// The strand is built from app_.executor, not from the moved-from parameter, so app_ has to stay
// declared before session_order_ in the class: members are initialised in the order of
// declaration.
Commands::Commands(App app, std::shared_ptr<AppState> state, Persistence persistence)
    : app_(std::move(app)),
      session_order_(asio::make_strand(app_.executor)),
      state_(std::move(state)),
      persistence_(std::move(persistence)) {}

// The spawned task holds a plain pointer to this object, so Commands must outlive the commands it
// has started. The reply may come on another thread than the caller's, except for `get_version`,
// which is answered before dispatch returns.
void Commands::dispatch(const std::string& command, nlohmann::json args, CommandReply reply) {
    if (command == "get_version") {
        reply(version());
        return;
    }
    // The lambda captures nothing and takes all it needs as parameters. Parameters are moved into
    // the coroutine frame, whereas captures would stay in the lambda object, which is gone once
    // dispatch returns.
    auto run = [](Commands* self, std::string command, nlohmann::json args,
                  CommandReply reply) -> awaitable<void> {
        CommandResult result;
        // Whatever goes wrong, the page's promise is answered.
        try {
            result = co_await self->call(std::move(command), std::move(args));
        } catch (const std::exception& error) {
            log().error("A command failed unexpectedly: {}", error.what());
            result = std::string(error.what());
        } catch (...) {
            log().error("A command failed unexpectedly");
            result = std::string("The command failed unexpectedly");
        }
        // Outside the try block, so there is one reply whether the result came from the handler or
        // from a catch.
        reply(std::move(result));
    };
    // The session commands start one after another on a strand, in the order they arrived,
    // and take connect_lock first thing: they queue for it in that order, so the command the
    // user sent last has the last word.
    if (const Entry* entry = find(command); entry != nullptr && entry->session) {
        // The strand orders only the beginnings. A command that waits gives the strand up and the
        // next one starts, so it is connect_lock, not the strand, that keeps two session changes
        // apart.
        asio::co_spawn(session_order_, run(this, command, std::move(args), std::move(reply)),
                       asio::detached);
    } else {
        // Unknown names come this way too; call then answers them with an error.
        asio::co_spawn(app_.executor, run(this, command, std::move(args), std::move(reply)),
                       asio::detached);
    }
}

// Matches the exact name, case included. The entry lies in static storage, so the pointer stays
// valid across suspensions.
const Commands::Entry* Commands::find(std::string_view command) {
    // The size must grow with the list: too many entries do not compile, but too few would leave
    // blank ones with a null handler. An entry marked true must not await anything before
    // connect_lock, or a later command could overtake it in the queue.
    static constexpr std::array<Entry, 15> kTable{{
        {"connect", &Commands::connect, true},
        {"disconnect", &Commands::disconnect, true},
        {"set_depth", &Commands::set_depth, false},
        {"set_stats_visible", &Commands::set_stats_visible, false},
        {"set_always_on_top", &Commands::set_always_on_top, false},
        {"set_chart", &Commands::set_chart, false},
        {"set_refresh", &Commands::set_refresh, false},
        {"set_luld_enabled", &Commands::set_luld_enabled, true},
        {"get_state", &Commands::get_state, false},
        {"get_settings", &Commands::get_settings, false},
        {"save_settings", &Commands::save_settings, true},
        {"start_recording", &Commands::start_recording, false},
        {"stop_recording", &Commands::stop_recording, false},
        {"close_window", &Commands::close_window, false},
        {"get_version", &Commands::get_version, false},
    }};
    const auto* entry = std::find_if(kTable.begin(), kTable.end(),
                                     [&](const Entry& e) { return e.name == command; });
    return entry == kTable.end() ? nullptr : entry;
}

// Takes its arguments by value because the handlers receive references to them, and this
// coroutine's frame keeps them alive until the handler is done. Awaited directly, a session
// command does not pass through session_order_; it still takes connect_lock.
awaitable<CommandResult> Commands::call(std::string command, nlohmann::json args) {
    const Entry* entry = find(command);
    if (entry == nullptr) {
        co_return "unknown command `" + command + "`";
    }
    try {
        CommandResult result = co_await (this->*entry->handler)(command, args);
        // Bad arguments are an ordinary answer and are not logged. Other exceptions pass through
        // to whoever awaits this, which for dispatch is its catch blocks.
        co_return result;
    } catch (const ArgumentError& e) {
        co_return std::string(e.what());
    }
}

// Arguments are checked before the lock is requested, so a bad request neither waits behind a
// running start nor changes any state. The lock is then held until the start has finished or
// failed.
awaitable<CommandResult> Commands::connect(const std::string& command, const nlohmann::json& args) {
    auto& state = *state_;
    auto symbol = normalise_symbol(text_argument(command, args, "symbol"));
    auto depth = count_argument(command, args, "depth");
    if (symbol.error) {
        co_return *symbol.error;
    }
    auto start_guard = co_await state.connect_lock.lock();
    // A session starts with a depth of at least 10: a request for 3 stores 10, one for 50 stores
    // 50. It is written first so that the start finds it in the state.
    co_await write(state.depth, std::max<std::uint64_t>(depth, 10));
    co_return outcome(co_await connect_inner_locked(app_, state_, symbol.symbol));
}

awaitable<CommandResult> Commands::disconnect(const std::string& /*command*/,
                                              const nlohmann::json& /*args*/) {
    auto& state = *state_;
    // Under the start's lock: a disconnect never interleaves with a start, and one
    // sent after a connect stops the session that connect built.
    auto start_guard = co_await state.connect_lock.lock();
    // The announcement follows once the disconnect has finished, still under the lock, so no new
    // start can come between the two.
    co_await disconnect_inner(state_);
    co_await announce_disconnected(app_, state_);
    co_return Json(nullptr);
}

awaitable<CommandResult> Commands::set_depth(const std::string& command,
                                             const nlohmann::json& args) {
    auto& state = *state_;
    auto depth = count_argument(command, args, "depth");
    // Stored as given, without the minimum that connect applies. The flag is raised after the
    // value is in place, so a reader that sees the flag finds the new depth.
    co_await write(state.depth, depth);
    state.depth_changed.store(true);
    // The hook may be empty; the depth then lasts for this run only. The work takes its own copy
    // of the hook and does not reach back into this object from the blocking thread.
    if (persistence_.save_depth) {
        // Named before the co_await; see off_thread.
        auto work = [save = persistence_.save_depth, depth] {
            save(depth);
            return true;
        };
        co_await off_thread(app_.blocking, std::move(work));
    }
    co_return Json(nullptr);
}

awaitable<CommandResult> Commands::set_stats_visible(const std::string& command,
                                                     const nlohmann::json& args) {
    auto& state = *state_;
    // A mistyped argument throws before write is entered, so the old value stays.
    co_await write(state.stats_visible, bool_argument(command, args, "visible"));
    co_return Json(nullptr);
}

awaitable<CommandResult> Commands::set_always_on_top(const std::string& command,
                                                     const nlohmann::json& args) {
    auto& state = *state_;
    bool enabled = bool_argument(command, args, "enabled");
    // The wish is stored before the window is asked and stays stored if the shell answers with an
    // error.
    co_await write(state.always_on_top, enabled);
    auto start = [shell = app_.shell, enabled](ShellDone done) {
        shell->set_keep_above("main", enabled, std::move(done));
    };
    auto error = co_await window_operation(std::move(start));
    if (error) {
        co_return *error;
    }
    co_return Json(nullptr);
}

// Stores the flag without a lock to wait for. A missing or mistyped argument throws first and
// leaves it as it was.
awaitable<CommandResult> Commands::set_chart(const std::string& command,
                                             const nlohmann::json& args) {
    // Read by the next publication; nothing is published for it alone.
    state_->chart_shown.store(bool_argument(command, args, "shown"));
    co_return Json(nullptr);
}

awaitable<CommandResult> Commands::set_refresh(const std::string& command,
                                               const nlohmann::json& args) {
    const auto per_second = count_argument(command, args, "per_second");
    // The check comes before the narrowing cast: 4294967306 would become 10 in 32 bits, but is
    // refused here like 0 or 7.
    if (per_second != 10 && per_second != 5) {
        wrong_type(command, "per_second", "10 or 5");
    }
    app_.shell->set_refresh(static_cast<unsigned>(per_second));
    co_return Json(nullptr);
}

// Restarts a connected session so that the new flag takes effect. The lock covers the write, the
// two reads and the restart, so no other session command can change the picture in between.
awaitable<CommandResult> Commands::set_luld_enabled(const std::string& command,
                                                    const nlohmann::json& args) {
    auto& state = *state_;
    bool enabled = bool_argument(command, args, "enabled");
    auto start_guard = co_await state.connect_lock.lock();
    co_await write(state.luld_enabled, enabled);
    // Without a symbol or a connection nothing is restarted, and the flag waits in the state for
    // the next start.
    if (auto symbol = co_await read(state.symbol); symbol && co_await read(state.connected)) {
        auto connected = co_await connect_inner_locked(app_, state_, *symbol);
        if (!connected) {
            co_return connected.error();
        }
    }
    // Reached only when the restart succeeded or was not needed. Switching on sends nothing from
    // here.
    if (!enabled) {
        app_.shell->emit("luld-connection-status", payloads::luld_connection_status(false));
    }
    co_return Json(nullptr);
}

awaitable<CommandResult> Commands::get_state(const std::string& /*command*/,
                                             const nlohmann::json& /*args*/) {
    auto& state = *state_;
    // All seven locks are held together, so the answer shows one moment and not a mix of several.
    // Code that holds more than one of them must take them in this order to avoid a deadlock.
    // connect_lock is not taken, so this does not queue behind a running start.
    auto symbol = co_await state.symbol.lock();
    auto connected = co_await state.connected.lock();
    auto depth = co_await state.depth.lock();
    auto rows = co_await state.ibkr_rows.lock();
    auto info = co_await state.company_info.lock();
    auto stats = co_await state.stats_visible.lock();
    auto on_top = co_await state.always_on_top.lock();
    Json out = Json::object();
    out["symbol"] = *symbol ? Json(**symbol) : Json(nullptr);
    out["connected"] = *connected;
    out["depth"] = *depth;
    out["ibkr_rows"] = *rows;
    out["company_info"] = *info ? payloads::company_info(**info) : Json(nullptr);
    out["stats_visible"] = *stats;
    out["always_on_top"] = *on_top;
    out["chart"] = state.chart;
    // A recording started by --record told the page before there was one to tell.
    const auto recording = state.recorder.status();
    out["recording"] = recording
                           ? payloads::recording_status(true, recording->path, recording->records,
                                                        recording->dropped)
                           : payloads::recording_status(false, std::nullopt, 0, 0);
    co_return out;
}

awaitable<CommandResult> Commands::get_settings(const std::string& /*command*/,
                                                const nlohmann::json& /*args*/) {
    auto& state = *state_;
    // Works on a copy, so the lock is free again before the answer is built.
    AppSettings settings = co_await read(state.settings);
    Json out = Json::object();
    out["remote"] = settings.remote;
    // A missing key is shown as an empty text, which is also what save_settings takes as "no key".
    out["api_key"] = settings.api_key.value_or("");
    out["protocol"] = settings.protocol;
    out["quic_url"] = settings.quic_url;
    out["tunnel_quic_url"] = settings.tunnel_quic_url;
    out["tunnel_ibkr_host"] = settings.tunnel_ibkr_host;
    // The page shows a key that is stored but could not be read as such, never as
    // an empty field; the key itself is then unknown here.
    if (settings.api_key_locked) {
        out["api_key"] = "";
    }
    out["api_key_locked"] = settings.api_key_locked;
    co_return out;
}

// The argument names are in camel case ("apiKey"), unlike the fields get_settings answers with
// ("api_key"). All are read before the lock, so one bad argument leaves every setting untouched.
awaitable<CommandResult> Commands::save_settings(const std::string& command,
                                                 const nlohmann::json& args) {
    auto& state = *state_;
    AppSettings settings;
    settings.remote = text_argument(command, args, "remote");
    auto key = text_argument(command, args, "apiKey");
    settings.protocol = text_argument(command, args, "protocol");
    settings.quic_url = text_argument(command, args, "quicUrl");
    settings.tunnel_quic_url = text_argument(command, args, "tunnelQuicUrl");
    settings.tunnel_ibkr_host = text_argument(command, args, "tunnelIbkrHost");
    auto start_guard = co_await state.connect_lock.lock();
    // An empty key deletes the stored one, unless that one could not be read: a key
    // nobody has seen is never deleted by a field that only looked empty.
    const AppSettings current = co_await read(state.settings);
    // Three cases: a typed key is stored; an empty field with a locked key keeps what is there; an
    // empty field otherwise removes the key, and settings.api_key stays unset.
    KeyChange change = KeyChange::store;
    if (!key.empty()) {
        settings.api_key = std::move(key);
    } else if (current.api_key_locked) {
        change = KeyChange::keep;
        settings.api_key = current.api_key;
    } else {
        change = KeyChange::remove;
    }
    // The locked mark is carried over for now and is cleared below only once the secret store has
    // taken the change.
    settings.api_key_locked = current.api_key_locked;
    // The state changes before anything is saved, so the new values count for this run even if the
    // disk or the secret store fails.
    co_await write(state.settings, settings);
    if (persistence_.save_settings) {
        auto work = [save = persistence_.save_settings, settings, change] {
            return save(settings, change);
        };
        SettingsSaved saved = co_await off_thread(app_.blocking, std::move(work));
        if (saved.secret_error) {
            // The other settings still count; the key lives on for this run only.
            log().warn("API key change not saved in the secret store: {}", *saved.secret_error);
        } else if (change != KeyChange::keep) {
            // Changes just this field in place, under the field's own lock. After `keep` the mark
            // stays, because the stored key is still unread.
            auto stored = co_await state.settings.lock();
            stored->api_key_locked = false;
        }
        // Checked after the key's outcome, so the mark is right even when the file failed. The
        // command ends here without a restart: a running session goes on as it was started.
        if (saved.file_error) {
            co_return *saved.file_error;
        }
    }
    // A connected session is restarted to pick up the new settings, and its failure becomes the
    // command's answer.
    if (auto symbol = co_await read(state.symbol); symbol && co_await read(state.connected)) {
        co_return outcome(co_await connect_inner_locked(app_, state_, *symbol));
    }
    co_return Json(nullptr);
}

awaitable<CommandResult> Commands::start_recording(const std::string& /*command*/,
                                                   const nlohmann::json& /*args*/) {
    auto& state = *state_;
    // Asks only for a symbol, not for a live connection.
    auto symbol = co_await read(state.symbol);
    if (!symbol) {
        co_return std::string("Nothing to record: no symbol has been connected");
    }
    // The work shares ownership of the state, so the recorder stays alive while the blocking
    // thread uses it.
    auto work = [state = state_, symbol = *symbol] {
        return start_recording_file(state->recorder, symbol);
    };
    Result<std::string> started = co_await off_thread(app_.blocking, std::move(work));
    if (!started) {
        co_return started.error();
    }
    // Sent only after the file was started, with both counts at zero; the path goes out in the
    // event and in the answer.
    app_.shell->emit("recording-status", payloads::recording_status(true, *started, 0, 0));
    Json out = Json::object();
    out["path"] = *started;
    co_return out;
}

awaitable<CommandResult> Commands::stop_recording(const std::string& /*command*/,
                                                  const nlohmann::json& /*args*/) {
    // The writer's last flush and sync happen here.
    auto work = [state = state_] { return state->recorder.stop(); };
    auto summary = co_await off_thread(app_.blocking, std::move(work));
    // An empty summary means there was nothing to stop, so no event is sent either.
    if (!summary) {
        co_return std::string("No recording is running");
    }
    app_.shell->emit(
        "recording-status",
        payloads::recording_status(false, summary->path, summary->records, summary->dropped));
    Json out = Json::object();
    out["path"] = summary->path;
    out["records"] = summary->records;
    out["dropped"] = summary->dropped;
    co_return out;
}

// Goes the same way as set_always_on_top: the command resumes when the shell has answered, and an
// error from it becomes the reply.
awaitable<CommandResult> Commands::close_window(const std::string& /*command*/,
                                                const nlohmann::json& /*args*/) {
    auto start = [shell = app_.shell](ShellDone done) {
        shell->close_window("main", std::move(done));
    };
    auto error = co_await window_operation(std::move(start));
    if (error) {
        co_return *error;
    }
    co_return Json(nullptr);
}

// Used when the command comes in through call; dispatch answers it without getting here.
awaitable<CommandResult> Commands::get_version(const std::string& /*command*/,
                                               const nlohmann::json& /*args*/) {
    co_return version();
}

}  // namespace ostrane::gui
