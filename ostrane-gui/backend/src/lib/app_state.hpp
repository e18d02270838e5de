#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "book.hpp"
#include "config.hpp"
#include "metrics.hpp"
#include "recording.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/stop_signal.hpp"
#include "runtime/task.hpp"
#include "shell.hpp"

namespace ostrane::gui {

// The connection settings of the running program.
struct AppSettings {
    std::string remote;
    std::string protocol;
    std::string quic_url;
    std::string tunnel_quic_url;
    std::string tunnel_ibkr_host;
    std::optional<std::string> api_key;
    // The secret store could not be read (locked, no answer, no Secret Service): a key may be
    // stored there that this run does not know. `api_key` then holds only what the settings
    // file or the command line gave, and an empty key from the settings dialog means "leave
    // the stored key alone", never "delete it".
    bool api_key_locked = false;
};

struct CompanyInfoPayload {
    std::string long_name;
    std::string industry;
    std::string category;
};

// What the start-up hands to the state; the rest starts at its initial value.
struct StartupConfig {
    AppSettings settings;
    std::uint64_t depth = 10;
    std::int32_t ibkr_rows = 10;
    bool luld_enabled = false;
    std::optional<std::string> symbol;
    // Set by --direct: every session then goes straight to TWS / IB Gateway with these
    // options (host, port, client id) instead of the transport the settings choose.
    std::optional<config::Args> direct_broker;
    // --record: the file every item of every session goes to, from the start.
    std::optional<std::string> record;
    // --chart: the page shows its price chart from the start.
    bool chart = false;
};

template <class T>
using Guarded = runtime::Guarded<T>;

// The one application state shared by every command and session task. Each field has its
// own lock, held only for one read or write; `get_state` takes several in the order of the
// fields below, from `symbol` to `always_on_top`.
struct AppState {
    explicit AppState(const StartupConfig& config)
        : ibkr_rows(config.ibkr_rows),
          depth(config.depth),
          luld_enabled(config.luld_enabled),
          settings(config.settings),
          direct_broker(config.direct_broker),
          chart(config.chart) {}

    Guarded<std::optional<std::string>> symbol{std::nullopt};
    Guarded<metrics::MetricsTracker> metrics{metrics::MetricsTracker()};
    Guarded<bool> connected{false};
    Guarded<std::optional<CompanyInfoPayload>> company_info{std::nullopt};
    Guarded<std::int32_t> ibkr_rows;
    Guarded<std::uint64_t> depth;
    Guarded<std::optional<runtime::StopWriter>> shutdown_tx{std::nullopt};
    Guarded<std::optional<runtime::Task>> depth_task{std::nullopt};
    Guarded<std::optional<runtime::Task>> trades_task{std::nullopt};
    Guarded<std::optional<runtime::Task>> rtvolume_task{std::nullopt};
    Guarded<std::optional<runtime::Task>> info_task{std::nullopt};
    Guarded<std::optional<runtime::Task>> status_task{std::nullopt};
    Guarded<double> total_volume{0.0};
    Guarded<double> vwap{0.0};
    Guarded<bool> stats_visible{true};
    Guarded<bool> always_on_top{false};
    Guarded<bool> luld_enabled;
    Guarded<bool> luld_connected{false};
    Guarded<std::optional<runtime::StopWriter>> luld_shutdown_tx{std::nullopt};
    Guarded<std::optional<runtime::Task>> luld_task{std::nullopt};
    Guarded<book::L2Book> book{book::L2Book("")};
    runtime::AsyncMutex connect_lock;
    Guarded<AppSettings> settings;
    std::atomic<bool> depth_changed{false};
    const std::optional<config::Args> direct_broker;
    // Every item the pumps receive, while a recording runs; lives as long as the state, so
    // a pump may offer to it whenever it likes.
    recording::Recorder recorder;
    const bool chart;
    // The page shows its chart, whose heatmap wants the book deeper than the ladder: while
    // set, every depth publication carries it too. Off by default, because the page parses
    // each publication.
    std::atomic<bool> chart_shown{false};
};

// What session code needs besides the state: where to run tasks and where events go.
struct App {
    boost::asio::any_io_executor executor;
    // Blocking work (secret store, settings file) runs here, off the async workers.
    boost::asio::any_io_executor blocking;
    std::shared_ptr<Shell> shell;
};

}  // namespace ostrane::gui
