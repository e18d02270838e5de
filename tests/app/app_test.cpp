/*
 * Exercises the application core through its commands, with a recording shell as the window,
 * saving kept in memory, and simulated relay and broker servers on loopback. The fixture builds
 * the state and commands; a test then issues commands or feeds the session's channels itself,
 * waits for events to reach the shell, and reads shared state under its locks. Work happens on
 * other threads, so results are awaited with time limits. The session must be ended before the
 * servers and executors are stopped. URL building and symbol normalising are checked on their own,
 * without the fixture.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include <gmock/gmock.h>

#include "commands.hpp"
#include "config.hpp"
#include "persistence.hpp"
#include "recording_shell.hpp"
#include "relay-sim/certs.hpp"
#include "relay-sim/replay.hpp"
#include "relay-sim/session.hpp"
#include "relay-sim/simulator.hpp"
#include "session.hpp"
#include "support/io_runner.hpp"
#include "support/log_capture.hpp"
#include "tws-sim/server.hpp"

namespace ostrane::gui {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::IoRunner;
using testing::LogCapture;

// Polls until the condition holds, for at most `timeout`; its last result.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    // The condition is tried before the clock is read, so it runs at least once even with a zero
    // timeout, and a slow condition can overrun the limit.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The application core with a recording shell in place of the window, and persistence that
// only remembers what it was asked to save.
class AppTest : public ::testing::Test {
  protected:
    // Saving this depth throws, which gives a test a command that fails by exception instead of by
    // returning an error.
    static constexpr std::uint64_t kThrowingDepth = 666;
    // start_tunnel_endpoint() makes the simulated relay accept this key, and the tunnel test
    // passes the same one on the command line; the two must agree.
    static constexpr const char* kTunnelKey = "tunnel-key";

    // Gives each test a running core with default settings. A test that needs other settings calls
    // start() again.
    AppTest() { start({}); }

    // Replaces the state, the app and the commands, but not the shell, the logs or the saved
    // values: those go on accumulating when a test starts the application more than once. A
    // session of the earlier state has to be ended first, because TearDown() only reaches the
    // latest one.
    void start(StartupConfig config) {
        config.settings.protocol =
            config.settings.protocol.empty() ? "ws" : config.settings.protocol;
        state_ = std::make_shared<AppState>(config);
        app_ = App{io_.executor(), io_.executor(), shell_};
        Persistence persistence;
        // Both callbacks capture the fixture, so the commands holding them must not outlive it.
        // The depth is recorded only after the throwing check, so a failed save leaves no entry in
        // saved_depths_.
        persistence.save_depth = [this](std::uint64_t depth) {
            if (depth == kThrowingDepth) {
                throw std::runtime_error("disk on fire");
            }
            saved_depths_.push_back(depth);
        };
        // save_outcome_ is read at the time of each save, so a test can change it between two
        // commands to make the file or the secret store fail. What was asked for is recorded even
        // when the outcome reports an error.
        persistence.save_settings = [this](const AppSettings& s, KeyChange change) {
            saved_settings_.push_back(s);
            key_changes_.push_back(change);
            return save_outcome_;
        };
        commands_.emplace(app_, state_, persistence);
    }

    // Runs the command's coroutine without the dispatcher and blocks until it has a result. A
    // reply from here means the command has finished, which is why many tests look at events and
    // state straight afterwards without waiting.
    CommandResult call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        return io_.run(commands_->call(command, std::move(args)), 30s);
    }

    // Through the dispatcher, as the page sends it; the future holds the reply.
    std::future<CommandResult> dispatch(const std::string& command,
                                        nlohmann::json args = nlohmann::json::object()) {
        // Shared ownership keeps the promise alive inside the callback after this function has
        // returned, and leaves the callback copyable, which a captured std::promise would not.
        auto reply = std::make_shared<std::promise<CommandResult>>();
        auto answered = reply->get_future();
        commands_->dispatch(command, std::move(args),
                            [reply](CommandResult result) { reply->set_value(std::move(result)); });
        return answered;
    }

    static std::string error_of(const CommandResult& result) {
        // A result holding a string is a failure. For any other result the placeholder text comes
        // back, so a comparison with an expected message fails readably when the command
        // unexpectedly succeeds.
        auto* text = std::get_if<std::string>(&result);
        return text ? *text : std::string("<no error>");
    }

    template <class T>
    T read(Guarded<T>& field) {
        // The field is a parameter and not a capture: a coroutine's parameters live in its frame,
        // while captures would die with the temporary lambda. The reference stays valid because
        // run() blocks here. The value is copied out while the lock is still held.
        return io_.run(
            [](Guarded<T>& f) -> asio::awaitable<T> { co_return *co_await f.lock(); }(field));
    }

    template <class T>
    bool filled(Guarded<std::optional<T>>& slot) {
        // Only the answer leaves the lock, not the contents, so this also works for slots holding
        // something that cannot be copied, where read() would not compile.
        return io_.run([](Guarded<std::optional<T>>& f) -> asio::awaitable<bool> {
            co_return (co_await f.lock())->has_value();
        }(slot));
    }

    // The symbol a session start leaves behind, for tests that start the pumps themselves.
    void set_symbol(const std::string& symbol) {
        io_.run([](std::shared_ptr<AppState> state, std::string symbol) -> asio::awaitable<void> {
            *co_await state->symbol.lock() = symbol;
        }(state_, symbol));
    }

    // The simulated relay over the given transport, and the settings pointing at it. QUIC
    // trusts the simulator's own CA for this process.
    void start_sim(const std::string& protocol = "ws", relay_sim::Options options = {}) {
        if (protocol == "quic") {
            // The process id keeps this folder apart from that of another test process running at
            // the same time. TearDown() removes whatever folder ca_dir_ names.
            ca_dir_ = std::filesystem::temp_directory_path() /
                      ("ostrane-app-test-" + std::to_string(::getpid()));
            auto files = relay_sim::make_ca(ca_dir_);
            ::setenv("SSL_CERT_FILE", files.ca.c_str(), 1);
            options.quic_listen = {"127.0.0.1:0"};
            options.cert_file = files.cert;
            options.key_file = files.key;
        } else {
            options.ws_listen = {"127.0.0.1:0"};
        }
        sim_.emplace(sim_io_.executor(), std::move(options));
        // Port 0 lets the system choose a free port, so the real address is known only after
        // start(); urls() has to be asked afterwards.
        sim_->start();
        io_.run([](std::shared_ptr<AppState> state, std::string protocol,
                   std::string url) -> asio::awaitable<void> {
            // Protocol and address change under one lock, so no reader can see the new protocol
            // together with the old address.
            auto settings = co_await state->settings.lock();
            settings->protocol = protocol;
            (protocol == "quic" ? settings->quic_url : settings->remote) = url;
        }(state_, protocol, sim_->urls().at(0)));
    }

    // The application as it starts from this command line and this settings file.
    void start_from(std::vector<std::string> argv, const std::string& settings_file) {
        // The parser expects the program's name in front, as main() receives it.
        argv.insert(argv.begin(), "ostrane-gui");
        // These pointers refer into the strings of argv, so argv must not change once they have
        // been collected.
        std::vector<const char*> pointers;
        for (const auto& arg : argv) {
            pointers.push_back(arg.c_str());
        }
        auto parsed = config::parse_args(static_cast<int>(pointers.size()), pointers.data());
        // A failed ASSERT returns from this helper only; the calling test goes on with the
        // application it had before.
        ASSERT_TRUE(std::holds_alternative<config::Args>(parsed));
        StartupSettings saved;
        saved.file = SavedSettings::parse(settings_file);
        start(startup_config(std::get<config::Args>(parsed), saved));
    }

    // The broker path of the tunnel on loopback: the test TWS server behind the simulated
    // relay's tunnel endpoint, whose certificate this process verifies through a throwaway CA.
    // Returns the endpoint's URL.
    std::string start_tunnel_endpoint() {
        // The broker server comes first because its port, chosen by the system, goes into the
        // relay's options as the tunnel's backend.
        tws_.emplace(tws_io_.executor(), tws_sim::Options{});
        tws_->start();
        ca_dir_ = std::filesystem::temp_directory_path() /
                  ("ostrane-app-test-" + std::to_string(::getpid()));
        auto files = relay_sim::make_ca(ca_dir_);
        ::setenv("SSL_CERT_FILE", files.ca.c_str(), 1);
        relay_sim::Options options;
        options.tunnel_listen = {"127.0.0.1:0"};
        options.tunnel_backend = "127.0.0.1:" + std::to_string(tws_->port());
        options.api_keys = {kTunnelKey};
        options.cert_file = files.cert;
        options.key_file = files.key;
        sim_.emplace(sim_io_.executor(), std::move(options));
        sim_->start();
        return sim_->tunnel_url();
    }

    // Starts the pumps on channels the test feeds itself.
    relay_protocol::Senders start_pumps(const std::string& symbol, std::string protocol = "ws") {
        // The caller must hold on to the returned senders for as long as the session should last:
        // once they are destroyed the channels end, and the pumps report a disconnection, as
        // TransportEndTellsThePage shows.
        auto [senders, receivers] = relay_protocol::make_channels();
        auto [stop_tx, stop_rx] = runtime::make_stop_signal(false);
        // The stop writer is stored before finish_connect() starts the pumps, so the state already
        // owns the session's stop signal when they begin to run.
        io_.run(
            [](std::shared_ptr<AppState> state, runtime::StopWriter tx) -> asio::awaitable<void> {
                *co_await state->shutdown_tx.lock() = std::move(tx);
            }(state_, std::move(stop_tx)));
        io_.run(finish_connect(app_, state_, symbol, std::move(protocol), stop_rx,
                               std::move(receivers)));
        return std::move(senders);
    }

    void send_depth(relay_protocol::Senders& senders, int count, double base = 10.0) {
        io_.run([](relay_protocol::Senders& s, int count, double base) -> asio::awaitable<void> {
            // Sides alternate and positions run from 0 to 4, with prices moving away from the
            // base. With base 10.0, update 0 is a bid at 9.99 in position 0, update 1 an ask at
            // 10.02 in position 1, and update 5 an ask at 10.01 in position 0. Bids stay below the
            // base and asks above it, so the book never crosses.
            for (int i = 0; i < count; ++i) {
                // Named first: g++ 12 mishandles aggregate temporaries inside co_await.
                book::DepthUpdate update{i % 5,
                                         i % 2 ? book::Side::Ask : book::Side::Bid,
                                         book::DepthOperation::Insert,
                                         base + (i % 2 ? 0.01 : -0.01) * (i % 5 + 1),
                                         100,
                                         "NSDQ"};
                co_await s.depth.send(std::move(update));
            }
        }(senders, count, base));
    }

    // The "depth-update" that shows the whole of what was sent: once the book holds every
    // update and the volume figures are the last ones, a depth change makes the pump publish
    // afresh.
    nlohmann::json final_depth(std::uint64_t updates, double total_volume, double vwap) {
        // The figures are compared exactly, so the caller has to pass the very last ones sent. The
        // volume is read from the state as well as the count from the event, because the last
        // depth update can be published before the last volume figure is applied.
        const bool complete = eventually([&] {
            auto events = shell_->events("depth-update");
            return !events.empty() && events.back().payload["update_count"] == updates &&
                   read(state_->total_volume) == total_volume && read(state_->vwap) == vwap;
        });
        if (!complete) {
            return nullptr;
        }
        // Counted before the command, so that the wait below cannot be satisfied by an earlier
        // publication. The command counts as a change even when the depth is already 10.
        const auto published = shell_->events("depth-update").size();
        call("set_depth", {{"depth", 10}});
        if (!shell_->wait_for("depth-update", published + 1, 30s)) {
            return nullptr;
        }
        return shell_->events("depth-update").back().payload;
    }

    // The order matters: ending the session needs io_ still running, and the servers need their
    // own executors while they stop. The executors follow, and the certificate folder goes last,
    // when nothing is left that could read from it.
    void TearDown() override {
        io_.run(disconnect_inner(state_));
        if (sim_) {
            sim_->stop();
        }
        if (tws_) {
            tws_->stop();
        }
        io_.shutdown();
        sim_io_.shutdown();
        tws_io_.shutdown();
        if (!ca_dir_.empty()) {
            std::filesystem::remove_all(ca_dir_);
        }
    }

    // Members are destroyed in reverse order, so the log capture and the executors are declared
    // before the state, commands and servers that use them, and outlive them all.
    LogCapture logs_;
    IoRunner io_{2};
    IoRunner sim_io_{1};
    IoRunner tws_io_{1};
    std::filesystem::path ca_dir_;
    std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
    std::shared_ptr<AppState> state_;
    App app_;
    std::optional<Commands> commands_;
    std::optional<relay_sim::Simulator> sim_;
    std::optional<tws_sim::TwsServer> tws_;
    std::vector<std::uint64_t> saved_depths_;
    std::vector<AppSettings> saved_settings_;
    std::vector<KeyChange> key_changes_;
    // As constructed it reports no error, so saves succeed until a test sets file_error or
    // secret_error.
    SettingsSaved save_outcome_;
};

TEST_F(AppTest, BufferedUpdatesAreAppliedBeforeTheFirstPublication) {
    auto [senders, receivers] = relay_protocol::make_channels();
    // Fifty updates wait in the channel when the pump starts: the channel comes before the
    // timer, so they are all applied and published once.
    io_.run([](relay_protocol::Senders& s) -> asio::awaitable<void> {
        // Fifty bids from 10.00 down to 9.51, each in a position of its own, which leaves more
        // levels than the default display depth of 10.
        for (int i = 0; i < 50; ++i) {
            book::DepthUpdate update{
                i, book::Side::Bid, book::DepthOperation::Insert, 10.0 - i * 0.01, 100, "ARCA"};
            co_await s.depth.send(std::move(update));
        }
    }(senders));
    // The stop writer stays in this test and is not stored in the state, unlike in start_pumps(),
    // so the last line of the test has to fire it itself.
    auto [stop_tx, stop_rx] = runtime::make_stop_signal(false);
    io_.run(finish_connect(app_, state_, "AAPL", "ws", stop_rx, std::move(receivers)));
    ASSERT_TRUE(shell_->wait_for("depth-update"));
    // Long enough for further publications to show up if an idle book produced them; the count
    // below would then exceed one.
    std::this_thread::sleep_for(400ms);
    auto updates = shell_->events("depth-update");
    ASSERT_EQ(updates.size(), 1u);  // an idle book publishes nothing more
    const auto& payload = updates[0].payload;
    EXPECT_EQ(payload["update_count"], 50);
    EXPECT_EQ(payload["bids"].size(), 10u);  // the display depth
    EXPECT_EQ(payload["best_bid"], 10.0);
    // With bids alone there is no best ask and hence no spread. Both are null and not zero, which
    // a page could take for a price, and the pressure sits at 1.0.
    EXPECT_TRUE(payload["asks"].empty());
    EXPECT_TRUE(payload["spread"].is_null());
    EXPECT_TRUE(payload["best_ask"].is_null());
    EXPECT_EQ(payload["pressure"], 1.0);

    // A depth change while idle publishes exactly once.
    ASSERT_TRUE(std::holds_alternative<Json>(call("set_depth", {{"depth", 3}})));
    ASSERT_TRUE(shell_->wait_for("depth-update", 2));
    std::this_thread::sleep_for(400ms);
    updates = shell_->events("depth-update");
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1].payload["bids"].size(), 3u);
    EXPECT_EQ(updates[1].payload["update_count"], 50);
    // The changed depth was handed to persistence once, as well as applied to the display.
    EXPECT_EQ(saved_depths_, std::vector<std::uint64_t>{3});
    stop_tx.set(true);
}

TEST_F(AppTest, PayloadKeysKeepTheirOrder) {
    auto senders = start_pumps("AAPL");
    send_depth(senders, 4);
    ASSERT_TRUE(shell_->wait_for("depth-update"));
    std::vector<std::string> keys;
    const auto updates = shell_->events("depth-update");
    // This comparison and the dumps below rely on a JSON type that keeps insertion order; one that
    // sorts its keys would put "asks" first.
    for (auto& [key, value] : updates[0].payload.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"bids", "asks", "spread", "best_bid", "best_ask",
                                        "update_count", "pressure", "pressure_z", "cum100", "cum20",
                                        "cum5", "upticks", "downticks", "total_volume", "vwap"}));
    auto status = shell_->events("connection-status").at(0).payload;
    EXPECT_EQ(status.dump(),
              R"({"connected":true,"symbol":"AAPL","ibkr_rows":10,"protocol":"ws"})");
    EXPECT_EQ(shell_->titles().back(), "AAPL \u2014 Ostrane v0.5.29 (44d3a978)");
}

// While the page shows its chart, each publication ends with the book to 50 levels a side
// for the heatmap, aggregated as the ladder is, and the ladder's own levels stay as they were.
TEST_F(AppTest, TheChartGetsTheDeeperBookOnlyWhileShown) {
    // Sixty bids exceed the heatmap's 50 levels and forty asks fall short of them, so one book
    // shows both the cut-off and a side that simply ends.
    constexpr int kBidLevels = 60;
    constexpr int kAskLevels = 40;
    auto senders = start_pumps("AAPL");
    io_.run([](relay_protocol::Senders& s) -> asio::awaitable<void> {
        for (int i = 0; i < kBidLevels; ++i) {
            book::DepthUpdate update{
                i, book::Side::Bid, book::DepthOperation::Insert, 10.0 - i * 0.01, 100, "NSDQ"};
            co_await s.depth.send(std::move(update));
        }
        // A second exchange at the two best bids: their levels sum both.
        for (int i = 0; i < 2; ++i) {
            // Positions 100 and 101 stay clear of the 0 to 59 used by the first exchange. The
            // prices are 10.00 and 9.99, so the two best bids come to 100 + 50 = 150 each.
            book::DepthUpdate update{
                100 + i, book::Side::Bid, book::DepthOperation::Insert, 10.0 - i * 0.01,
                50,      "ARCA"};
            co_await s.depth.send(std::move(update));
        }
        for (int i = 0; i < kAskLevels; ++i) {
            book::DepthUpdate update{
                i, book::Side::Ask, book::DepthOperation::Insert, 10.01 + i * 0.01, 200, "EDGX"};
            co_await s.depth.send(std::move(update));
        }
    }(senders));
    // 60 + 2 + 40 = 102 updates. Once that count is published the book is complete and idle, which
    // the single publications counted in the phases below depend on.
    const std::uint64_t updates = kBidLevels + 2 + kAskLevels;
    ASSERT_TRUE(eventually([&] {
        auto events = shell_->events("depth-update");
        return !events.empty() && events.back().payload["update_count"] == updates;
    }));

    const std::vector<std::string> plain_keys{"bids",      "asks",         "spread",   "best_bid",
                                              "best_ask",  "update_count", "pressure", "pressure_z",
                                              "cum100",    "cum20",        "cum5",     "upticks",
                                              "downticks", "total_volume", "vwap"};
    struct Phase {
        std::optional<bool> shown;  // what set_chart says first, if anything
        std::uint64_t depth;
        bool heatmap;
    };
    // The phases build on each other: the chart setting of one lasts until another changes it. The
    // first shows that the chart is off by default, and the last that hiding it removes the
    // heatmap again.
    for (const auto& phase : std::vector<Phase>{
             {std::nullopt, 10, false},
             {true, 10, true},
             {true, 55, true},  // a display deeper than the heatmap's 50
             {false, 10, false},
         }) {
        SCOPED_TRACE("shown " + (phase.shown ? std::to_string(*phase.shown) : "unsaid") +
                     ", depth " + std::to_string(phase.depth));
        if (phase.shown) {
            auto reply = call("set_chart", {{"shown", *phase.shown}});
            ASSERT_TRUE(std::holds_alternative<Json>(reply)) << error_of(reply);
            EXPECT_TRUE(std::get<Json>(reply).is_null());
        }
        // The book is idle: a depth change publishes exactly once.
        const auto published = shell_->events("depth-update").size();
        call("set_depth", {{"depth", phase.depth}});
        ASSERT_TRUE(shell_->wait_for("depth-update", published + 1, 30s));
        const auto payload = shell_->events("depth-update").back().payload;

        std::vector<std::string> keys;
        for (auto& [key, value] : payload.items()) {
            keys.push_back(key);
        }
        // The heatmap may only be appended: the other keys keep their places whether or not the
        // chart is shown.
        auto expected_keys = plain_keys;
        if (phase.heatmap) {
            expected_keys.push_back("heatmap");
        }
        EXPECT_EQ(keys, expected_keys);
        // At depth 55 the 60 bid levels fill the display, while the asks stop at min(55, 40) = 40.
        const auto display = static_cast<std::size_t>(phase.depth);
        ASSERT_EQ(payload["bids"].size(), display);
        EXPECT_EQ(payload["asks"].size(), std::min<std::size_t>(display, kAskLevels));
        EXPECT_EQ(payload["bids"][0]["total_size"], 150);
        EXPECT_EQ(payload["bids"][0]["exchanges"].size(), 2u);
        if (!phase.heatmap) {
            continue;
        }
        const auto& heatmap = payload["heatmap"];
        EXPECT_EQ(heatmap.size(), 2u);
        ASSERT_EQ(heatmap["bids"].size(), 50u);
        ASSERT_EQ(heatmap["asks"].size(), static_cast<std::size_t>(kAskLevels));
        // Heatmap levels are pairs of price and total size. The expected prices repeat the
        // arithmetic used when sending, because a literal such as 9.99 might differ from 10.0 -
        // 0.01 in its last bit and fail the exact comparison.
        EXPECT_EQ(heatmap["bids"][0], Json::array({10.0, 150}));
        EXPECT_EQ(heatmap["bids"][1], Json::array({10.0 - 0.01, 150}));
        EXPECT_EQ(heatmap["bids"][2], Json::array({10.0 - 2 * 0.01, 100}));
        EXPECT_EQ(heatmap["bids"][49], Json::array({10.0 - 49 * 0.01, 100}));
        EXPECT_EQ(heatmap["asks"][0], Json::array({10.01, 200}));
        // Best first on each side, the same levels as the ladder's as far as it goes.
        for (std::size_t i = 1; i < 50; ++i) {
            EXPECT_LT(heatmap["bids"][i][0], heatmap["bids"][i - 1][0]) << i;
        }
        for (std::size_t i = 1; i < kAskLevels; ++i) {
            EXPECT_GT(heatmap["asks"][i][0], heatmap["asks"][i - 1][0]) << i;
        }
        // At depth 10 the ladder ends first and ten levels are compared; at depth 55 the heatmap
        // ends first and fifty are.
        for (std::size_t i = 0; i < std::min<std::size_t>(display, 50); ++i) {
            EXPECT_EQ(heatmap["bids"][i][0], payload["bids"][i]["price"]) << i;
            EXPECT_EQ(heatmap["bids"][i][1], payload["bids"][i]["total_size"]) << i;
        }
    }
}

TEST_F(AppTest, TransportEndTellsThePage) {
    {
        // The inner block sets the senders' lifetime: leaving it destroys them and closes the
        // channels, which is how the pumps learn that the transport has ended.
        auto senders = start_pumps("MSFT");
        send_depth(senders, 2);
    }  // the transport's senders are gone
    // The first status came from the start of the session and the second reports the loss. Symbol
    // and protocol are null in it, while the configured row count remains.
    ASSERT_TRUE(shell_->wait_for("connection-status", 2));
    auto lost = shell_->events("connection-status").at(1).payload;
    EXPECT_EQ(lost.dump(), R"({"connected":false,"symbol":null,"ibkr_rows":10,"protocol":null})");
    EXPECT_FALSE(read(state_->connected));
    ASSERT_TRUE(shell_->wait_for("luld-connection-status"));
    EXPECT_EQ(shell_->events("luld-connection-status").back().payload.dump(),
              R"({"connected":false})");
    EXPECT_TRUE(logs_.contains("INFO ostrane_gui: WS depth stream ended"));
}

TEST_F(AppTest, VolumeOnlyTakesPositiveFigures) {
    auto senders = start_pumps("AAPL");
    io_.run([](relay_protocol::Senders& s) -> asio::awaitable<void> {
        // Good figures come first, then zeros and NaNs. Had either of the later updates been
        // taken, the state would no longer hold 1500 and 10.5 at the end.
        for (ibkr::RtVolumeUpdate volume :
             {ibkr::RtVolumeUpdate{1500, 10.5}, ibkr::RtVolumeUpdate{0, 0},
              ibkr::RtVolumeUpdate{std::nan(""), std::nan("")}}) {
            co_await s.rt_volume.send(volume);
        }
        ibkr::CompanyInfo apple{"Apple Inc.", "Technology", "Computers"};
        ibkr::CompanyInfo later{"Later", "x", "y"};
        // A missing company is skipped, and one arriving after the first is not published, so
        // exactly one event is expected from these three sends.
        co_await s.company_info.send(std::move(apple));
        co_await s.company_info.send(std::nullopt);
        co_await s.company_info.send(std::move(later));
        ibkr::TradeUpdate trade{"09:30:01", 10.5, 200, "NSDQ"};
        co_await s.trades.send(std::move(trade));
        co_await s.depth_status.send("");
    }(senders));
    ASSERT_TRUE(shell_->wait_for("trade-update"));
    ASSERT_TRUE(shell_->wait_for("depth-status"));
    // Having seen the trade and the status says nothing about the volume and company channels. The
    // pause lets those be drained and gives a second company event time to appear.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(read(state_->total_volume), 1500);
    EXPECT_EQ(read(state_->vwap), 10.5);
    ASSERT_EQ(shell_->events("company-info").size(), 1u);
    EXPECT_EQ(shell_->events("company-info")[0].payload.dump(),
              R"({"long_name":"Apple Inc.","industry":"Technology","category":"Computers"})");
    EXPECT_EQ(shell_->events("trade-update")[0].payload.dump(),
              R"({"time":"09:30:01","price":10.5,"size":200,"exchange":"NSDQ"})");
    EXPECT_EQ(shell_->events("depth-status")[0].payload.dump(), R"("")");
}

TEST_F(AppTest, CommandsCheckTheirArguments) {
    struct Case {
        std::string command;
        nlohmann::json args;
        std::string fragment;
    };
    // The cases cover a missing argument, a negative number, a fraction, a wrong type, and an
    // integer that is not an accepted value: a refresh of 7 is refused, where 5 and 10 are taken
    // in the next test.
    for (const auto& c : std::vector<Case>{
             {"connect", {{"depth", 10}}, "`symbol`"},
             {"connect", {{"symbol", "AAPL"}, {"depth", -1}}, "`depth`"},
             {"connect", {{"symbol", "AAPL"}, {"depth", 2.5}}, "`depth`"},
             {"set_depth", {{"depth", "10"}}, "`depth`"},
             {"set_stats_visible", {{"visible", "yes"}}, "`visible`"},
             {"set_always_on_top", nlohmann::json::object(), "`enabled`"},
             {"set_chart", {{"shown", "yes"}}, "`shown`"},
             {"set_refresh", nlohmann::json::object(), "`per_second`"},
             {"set_refresh", {{"per_second", 7}}, "`per_second`"},
             {"set_refresh", {{"per_second", "5"}}, "`per_second`"},
             {"save_settings", {{"remote", "x"}}, "`apiKey`"},
         }) {
        auto error = error_of(call(c.command, c.args));
        // An error has to name both the argument and the command, each in backquotes.
        EXPECT_NE(error.find(c.fragment), std::string::npos) << c.command << ": " << error;
        EXPECT_NE(error.find("`" + c.command + "`"), std::string::npos) << error;
    }
    // The refused connect carried a depth of 30. The state still holding 10 shows that the symbol
    // is checked before the depth is stored.
    EXPECT_EQ(error_of(call("connect", {{"symbol", "   "}, {"depth", 30}})),
              "Symbol cannot be empty");
    EXPECT_EQ(read(state_->depth), 10u);       // unchanged by the refused connect
    EXPECT_TRUE(shell_->refreshes().empty());  // nor did a refused refresh reach the window
}

TEST_F(AppTest, StateAndSettingsResults) {
    ASSERT_TRUE(std::holds_alternative<Json>(call("set_stats_visible", {{"visible", false}})));
    ASSERT_TRUE(std::holds_alternative<Json>(call("set_always_on_top", {{"enabled", true}})));
    EXPECT_TRUE(shell_->keep_above());
    for (int per_second : {5, 10}) {
        EXPECT_TRUE(std::get<Json>(call("set_refresh", {{"per_second", per_second}})).is_null());
    }
    EXPECT_EQ(shell_->refreshes(), (std::vector<unsigned>{5, 10}));
    auto state = std::get<Json>(call("get_state"));
    // Comparing the whole text fixes the key order and the nulls as well as the values. The two
    // flags set above show up here, while depth and rows keep their defaults.
    EXPECT_EQ(state.dump(), R"({"symbol":null,"connected":false,"depth":10,"ibkr_rows":10,)"
                            R"("company_info":null,"stats_visible":false,"always_on_top":true,)"
                            R"("chart":false,"recording":{"active":false,"path":null,)"
                            R"("records":0,"dropped":0}})");
    auto saved = call("save_settings", {{"remote", "wss://r/x"},
                                        {"apiKey", ""},
                                        {"protocol", "ws"},
                                        {"quicUrl", ""},
                                        {"tunnelQuicUrl", "quic://t:1"},
                                        {"tunnelIbkrHost", "h:4001"}});
    ASSERT_TRUE(std::holds_alternative<Json>(saved));
    ASSERT_EQ(saved_settings_.size(), 1u);
    // An empty key field is stored as no key at all and not as an empty one; get_settings then
    // shows it as an empty string, since the page expects text.
    EXPECT_FALSE(saved_settings_[0].api_key);
    EXPECT_EQ(std::get<Json>(call("get_settings")).dump(),
              R"({"remote":"wss://r/x","api_key":"","protocol":"ws","quic_url":"",)"
              R"("tunnel_quic_url":"quic://t:1","tunnel_ibkr_host":"h:4001",)"
              R"("api_key_locked":false})");
    EXPECT_EQ(std::get<Json>(call("get_version")), "0.5.29 (44d3a978)");

    // A file that cannot be written is reported, and the settings stay in effect in memory.
    save_outcome_.file_error = "No space left on device";
    // The reply is an error, yet get_settings afterwards returns the new key: a failed file write
    // does not roll back the settings in memory.
    auto refused = call("save_settings", {{"remote", "wss://r/y"},
                                          {"apiKey", "k"},
                                          {"protocol", "quic"},
                                          {"quicUrl", "quic://q:4433"},
                                          {"tunnelQuicUrl", ""},
                                          {"tunnelIbkrHost", ""}});
    EXPECT_EQ(error_of(refused), "No space left on device");
    EXPECT_EQ(std::get<Json>(call("get_settings"))["api_key"], "k");
}

// A complete set of arguments for save_settings, which refuses a call that leaves out the key.
// Nothing is expected to listen at the remote address, so a session started with it keeps retrying
// quietly.
nlohmann::json settings_args(const std::string& key, const std::string& protocol = "ws") {
    return {{"remote", "ws://127.0.0.1:9/api/ws/l2"},
            {"apiKey", key},
            {"protocol", protocol},
            {"quicUrl", ""},
            {"tunnelQuicUrl", ""},
            {"tunnelIbkrHost", ""}};
}

// --chart reaches the page through the state; it is not one of the saved settings.
TEST_F(AppTest, TheChartFlagReachesThePageState) {
    // The settings file is an empty object, so only the command-line flag can have switched the
    // chart on.
    start_from({"--chart"}, "{}");
    EXPECT_EQ(std::get<Json>(call("get_state"))["chart"], true);
}

// A key that the secret store holds but could not give us is neither shown as empty nor
// deleted by a save that leaves the field empty.
TEST_F(AppTest, AKeyThatCouldNotBeReadIsKeptApartFromNoKey) {
    // A locked key next to a key in use: the key came from the command line, while the one in the
    // store could not be read. The page is shown an empty field and the flag, not the key in use.
    StartupConfig config;
    config.settings.api_key = "from-the-command-line";
    config.settings.api_key_locked = true;
    start(config);
    auto shown = std::get<Json>(call("get_settings"));
    EXPECT_EQ(shown["api_key"], "");
    EXPECT_EQ(shown["api_key_locked"], true);

    // An empty field leaves the stored key alone and keeps the key in use.
    ASSERT_TRUE(std::holds_alternative<Json>(call("save_settings", settings_args(""))));
    // What an empty field means depends on the flag: while the stored key is unread it maps to
    // keep, and at the end of this test, with the key known, the same arguments map to remove.
    EXPECT_EQ(key_changes_.back(), KeyChange::keep);
    EXPECT_EQ(saved_settings_.back().api_key, "from-the-command-line");
    EXPECT_EQ(read(state_->settings).api_key, "from-the-command-line");
    EXPECT_EQ(std::get<Json>(call("get_settings"))["api_key_locked"], true);

    // A new key that the store still refuses: used for this run, still marked unread.
    save_outcome_.secret_error = "Secret store is locked";
    // A failure of the secret store is only logged and the command succeeds, unlike a failure to
    // write the settings file, which is returned as the command's error.
    ASSERT_TRUE(std::holds_alternative<Json>(call("save_settings", settings_args("typed"))));
    EXPECT_EQ(key_changes_.back(), KeyChange::store);
    EXPECT_EQ(read(state_->settings).api_key, "typed");
    EXPECT_EQ(std::get<Json>(call("get_settings"))["api_key_locked"], true);
    EXPECT_TRUE(
        logs_.contains("WARNING ostrane_gui: API key change not saved in the secret store: "
                       "Secret store is locked"));

    // Once the store takes a key, the key is known again and an empty field means "none".
    save_outcome_.secret_error.reset();
    ASSERT_TRUE(std::holds_alternative<Json>(call("save_settings", settings_args("typed"))));
    shown = std::get<Json>(call("get_settings"));
    EXPECT_EQ(shown["api_key"], "typed");
    EXPECT_EQ(shown["api_key_locked"], false);
    ASSERT_TRUE(std::holds_alternative<Json>(call("save_settings", settings_args(""))));
    EXPECT_EQ(key_changes_.back(), KeyChange::remove);
    // Removing the key also clears it for this run, so the one given on the command line does not
    // come back.
    EXPECT_EQ(read(state_->settings).api_key, std::nullopt);
}

TEST_F(AppTest, AnUnreachableSecretStoreDoesNotKeepNewSettingsFromTheSession) {
    auto senders = start_pumps("AAPL");
    // finish_connect() alone does not record the symbol, and a restart needs it to know what to
    // connect to again.
    set_symbol("AAPL");
    save_outcome_.secret_error = "Secret store: Cannot autolaunch D-Bus without X11 $DISPLAY";
    // Counted so that the restart can be shown to publish exactly one status: connected again,
    // with no disconnected status in between for the session it replaced.
    const auto before = shell_->events("connection-status").size();
    ASSERT_TRUE(std::holds_alternative<Json>(call("save_settings", settings_args("k"))));
    // The session was restarted with the new settings.
    const auto statuses = shell_->events("connection-status");
    ASSERT_EQ(statuses.size(), before + 1);
    // Connected means that a session is running, not that the relay answered: nothing listens at
    // the new address.
    EXPECT_EQ(statuses.back().payload["connected"], true);
    EXPECT_EQ(read(state_->settings).remote, "ws://127.0.0.1:9/api/ws/l2");
}

// A restart that fails after it stopped the running session leaves the page disconnected.
TEST_F(AppTest, AFailedRestartTellsThePageItIsDisconnected) {
    auto senders = start_pumps("AAPL");
    set_symbol("AAPL");
    ASSERT_EQ(shell_->titles().back(), "AAPL \u2014 Ostrane v0.5.29 (44d3a978)");
    // The tunnel needs a key: without one its start fails at once.
    auto result = call("save_settings", settings_args("", "quic-tunnel"));
    EXPECT_NE(error_of(result).find("quic-tunnel"), std::string::npos) << error_of(result);
    EXPECT_FALSE(read(state_->connected));
    const auto statuses = shell_->events("connection-status");
    ASSERT_FALSE(statuses.empty());
    // The symbol stays in this status, unlike after a lost transport, where it is null.
    EXPECT_EQ(statuses.back().payload.dump(),
              R"({"connected":false,"symbol":"AAPL","ibkr_rows":10,"protocol":null})");
    EXPECT_EQ(shell_->titles().back(), "Ostrane v0.5.29 (44d3a978)");
}

TEST_F(AppTest, DisconnectTwiceAndLuldWhileDisconnected) {
    // Neither call has a session to stop, yet each succeeds, logs and publishes a status, so a
    // page that is out of step is put right by repeating the command.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(std::holds_alternative<Json>(call("disconnect")));
    }
    EXPECT_EQ(logs_.count("INFO ostrane_gui: LULD WS disconnected"), 2u);
    auto events = shell_->events("connection-status");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].payload["connected"], false);
    EXPECT_EQ(shell_->titles().back(), "Ostrane v0.5.29 (44d3a978)");

    // Switching LULD on while disconnected publishes nothing, since no connection exists to report
    // on; switching it off publishes its disconnected status once.
    ASSERT_TRUE(std::holds_alternative<Json>(call("set_luld_enabled", {{"enabled", true}})));
    EXPECT_TRUE(shell_->events("luld-connection-status").empty());
    ASSERT_TRUE(std::holds_alternative<Json>(call("set_luld_enabled", {{"enabled", false}})));
    ASSERT_EQ(shell_->events("luld-connection-status").size(), 1u);
    EXPECT_EQ(shell_->events("connection-status").size(), 2u);  // no session was started
}

// The tunnel's two settings are checked before anything starts, the key first; the tunnel
// host counts only when saved, never from the command line.
TEST_F(AppTest, TunnelStartRefusesMissingSettingsBeforeStartingAnything) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string settings_file;
        std::string error;
    };
    const std::string key_error = "API key is required for quic-tunnel mode";
    const std::string host_error = "Tunnel IBKR Host is required for quic-tunnel mode";
    // A case with an empty error is expected to get past both checks; the others expect the exact
    // text. Where key and host are both absent, the key's error comes back, which fixes the order
    // of the checks.
    for (const auto& c : std::vector<Case>{
             {"neither key nor host", {}, R"({"protocol":"quic-tunnel"})", key_error},
             {"empty key, empty host",
              {"--api-key", ""},
              R"({"protocol":"quic-tunnel","tunnel_ibkr_host":""})",
              key_error},
             {"empty key, host saved",
              {"--api-key", ""},
              R"({"protocol":"quic-tunnel","tunnel_ibkr_host":"127.0.0.1:4001"})",
              key_error},
             {"host only on the command line",
              {"--api-key", "k", "--tunnel-ibkr-host", "127.0.0.1:4001"},
              R"({"protocol":"quic-tunnel"})",
              host_error},
             {"saved empty host beats the command line",
              {"--api-key", "k", "--tunnel-ibkr-host", "127.0.0.1:4001"},
              R"({"protocol":"quic-tunnel","tunnel_ibkr_host":""})",
              host_error},
             // Not trimmed: a key of blanks is still a key.
             {"blank host is a host, blank key a key",
              {"--api-key", " ", "--protocol", "quic-tunnel"},
              R"({"tunnel_quic_url":"ftp://x","tunnel_ibkr_host":" "})",
              ""},
         }) {
        SCOPED_TRACE(c.name);
        // The captured log runs through all the cases, so each one compares with the count at its
        // start and not with zero.
        const auto listeners = logs_.count("Tunnel listener bound on");
        start_from(c.argv, c.settings_file);
        const auto result = call("connect", {{"symbol", "aapl"}, {"depth", 5}});
        // The last case carries a relay URL with the wrong scheme, so it fails soon after the
        // listener is bound. Calling rfind() with position 0 tests for a prefix only, which leaves
        // the rest of the message open.
        if (c.error.empty()) {
            // Both checks passed: the listener starts, and the broker connection through it
            // fails on the bad relay URL.
            EXPECT_EQ(error_of(result).rfind("IBKR connect via tunnel failed: ", 0), 0u)
                << error_of(result);
            EXPECT_EQ(logs_.count("INFO ostrane::tunnel_client: Tunnel listener bound on"),
                      listeners + 1);
            EXPECT_TRUE(logs_.contains("QUIC URL must start with quic://"));
        } else {
            EXPECT_EQ(error_of(result), c.error);
            EXPECT_EQ(logs_.count("Tunnel listener bound on"), listeners);
        }
        EXPECT_FALSE(read(state_->connected));
        // The normalised symbol is remembered even though the start was refused, but no status is
        // published, as no session existed before or after.
        EXPECT_EQ(read(state_->symbol), std::optional<std::string>("AAPL"));
        EXPECT_TRUE(shell_->events("connection-status").empty());
        // The next case replaces state_, and TearDown() ends only the last one, so anything this
        // case left running has to be stopped here.
        io_.run(disconnect_inner(state_));
    }
}

// The whole chain on loopback: the application's broker session through the tunnel's local
// listener, over QUIC to the simulated relay's tunnel endpoint, and on to the test TWS server.
TEST_F(AppTest, TunnelCarriesTheBrokerSessionWithTheBuiltInBrokerSettings) {
    // This comes first: it supplies the URL for the settings below and points certificate checking
    // at the throwaway CA before the client connects.
    const auto url = start_tunnel_endpoint();
    // This run's broker options are ignored on the tunnel: client id 1100 and 10 rows.
    start_from(
        {"--api-key", kTunnelKey, "--client-id", "2000", "--ibkr-rows", "5", "--luld-enabled"},
        R"({"protocol":"quic-tunnel","tunnel_quic_url":")" + url +
            R"(","tunnel_ibkr_host":"gateway.example:4001"})");
    ASSERT_TRUE(std::holds_alternative<Json>(call("connect", {{"symbol", "aapl"}, {"depth", 5}})));
    ASSERT_TRUE(shell_->wait_for("depth-update"));
    ASSERT_TRUE(shell_->wait_for("company-info"));
    const auto status = shell_->events("connection-status").at(0).payload;
    EXPECT_EQ(status["connected"], true);
    EXPECT_EQ(status["protocol"], "quic-tunnel");
    EXPECT_TRUE(logs_.contains("INFO ostrane_gui: L2 GUI: tunnel started on 127.0.0.1:"));
    EXPECT_TRUE(logs_.contains(" -> " + url + " -> gateway.example:4001"));

    EXPECT_TRUE(logs_.contains("Connecting to IBKR at 127.0.0.1:"));
    EXPECT_TRUE(logs_.contains(" (client_id=1100)"));
    auto connections = tws_->connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].client_id, 1100);
    // The expectations on the request run only if one is found, so the flag makes the test fail
    // when market depth was never asked for.
    bool asked_depth = false;
    for (const auto& request : connections[0].requests) {
        if (request.name == "reqMktDepth") {
            asked_depth = true;
            EXPECT_EQ(request.symbol, "AAPL");
            // Ten rows, although the command line said 5 and the connect asked for a depth of 5.
            EXPECT_EQ(request.rows, 10);
        }
    }
    EXPECT_TRUE(asked_depth);
    const auto stats = sim_->tunnel_stats();
    EXPECT_EQ(stats.auth_keys, std::vector<std::string>{kTunnelKey});
    EXPECT_EQ(stats.joined, 1u);

    // The tunnel has no source of LULD bands or depth-status texts: the LULD pump reports
    // connected and then, at once, disconnected; the depth-status pump ends without a word,
    // while the session itself stays up.
    ASSERT_TRUE(shell_->wait_for("luld-connection-status", 2));
    const auto luld = shell_->events("luld-connection-status");
    EXPECT_EQ(luld[0].payload.dump(), R"({"connected":true})");
    EXPECT_EQ(luld[1].payload.dump(), R"({"connected":false})");
    // The pump must have finished before the absence of depth-status events proves anything;
    // checked earlier, an event could still be on its way.
    EXPECT_TRUE(sim_->wait_until([&] {
        return io_.run([](std::shared_ptr<AppState> state) -> asio::awaitable<bool> {
            auto task = co_await state->status_task.lock();
            co_return task->has_value() && (*task)->finished();
        }(state_));
    }));
    EXPECT_TRUE(shell_->events("depth-status").empty());
    EXPECT_TRUE(read(state_->connected));
    // Counting from here shows that depth keeps flowing after the LULD and status pumps have
    // ended.
    const auto updates = shell_->events("depth-update").size();
    ASSERT_TRUE(shell_->wait_for("depth-update", updates + 1));

    // Stopping the session stops the tunnel: the QUIC connection is closed with "shutdown"
    // and the broker's connection ends.
    ASSERT_TRUE(std::holds_alternative<Json>(call("disconnect")));
    EXPECT_TRUE(logs_.wait_for("INFO ostrane::tunnel_client: Tunnel accept loop shutting down"));
    // The close travels over the network, so the relay's side may record it some time after the
    // command has replied. The broker's connection is awaited for the same reason.
    EXPECT_TRUE(sim_->wait_until([&] { return !sim_->tunnel_stats().client_closes.empty(); }));
    const auto closes = sim_->tunnel_stats().client_closes;
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].code, 0u);
    EXPECT_EQ(closes[0].reason, "shutdown");
    EXPECT_TRUE(tws_->wait_until([&] { return !tws_->connections().at(0).open; }));
}

TEST_F(AppTest, ACommandThatThrowsRepliesWithTheError) {
    // Sent through the dispatcher and not call(), since it is the dispatcher that has to turn an
    // exception into a reply.
    auto reply = dispatch("set_depth", {{"depth", kThrowingDepth}});
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready) << "the page would wait forever";
    EXPECT_EQ(error_of(reply.get()), "disk on fire");
}

// Connect and disconnect sent together, alternately in both orders: whichever the workers
// happen to run first, the command sent last decides how the round ends.
TEST_F(AppTest, TheLastOfConnectAndDisconnectWins) {
    io_.run([](std::shared_ptr<AppState> state) -> asio::awaitable<void> {
        // Nothing listens there: the transport retries quietly until it is stopped.
        (co_await state->settings.lock())->remote = "ws://127.0.0.1:9/api/ws/l2";
    }(state_));
    const nlohmann::json connect_args = {{"symbol", "AAPL"}, {"depth", 10}};
    for (int round = 0; round < 60; ++round) {
        // Even rounds send connect and then disconnect, odd rounds the reverse. The session left
        // by an odd round is still running when the next even round begins, so a connect also gets
        // to replace a live session.
        const bool disconnect_last = round % 2 == 0;
        auto first = disconnect_last ? dispatch("connect", connect_args) : dispatch("disconnect");
        auto second = disconnect_last ? dispatch("disconnect") : dispatch("connect", connect_args);
        ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
        ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
        ASSERT_TRUE(std::holds_alternative<Json>(first.get()));
        ASSERT_TRUE(std::holds_alternative<Json>(second.get()));

        // Both replies are in, so both commands have finished and the state can be read without
        // waiting.
        const bool connected = read(state_->connected);
        // After a disconnect both slots must be empty, whereas one filled slot is enough to show
        // that a session exists.
        const bool session_left = filled(state_->shutdown_tx) || filled(state_->depth_task);
        const auto statuses = shell_->events("connection-status");
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(connected, !disconnect_last) << "round " << round;
        EXPECT_EQ(session_left, !disconnect_last) << "round " << round;
        EXPECT_EQ(statuses.back().payload["connected"], !disconnect_last) << "round " << round;
        // Stops at the first round that fails, because later rounds start from the state it left
        // and would only add follow-on failures.
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
}

// Runs the same scenario once for each transport; the parameter is the protocol name passed to
// start_sim().
class AppOverTransport : public AppTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(AppOverTransport, ConnectsThroughTheRelayAndRestartsOnlyWhenConnected) {
    start_sim(GetParam());
    ASSERT_TRUE(
        std::holds_alternative<Json>(call("connect", {{"symbol", " aapl "}, {"depth", 5}})));
    // The 5 sent with the connect does not become the display depth, which stays at 10.
    EXPECT_EQ(read(state_->depth), 10u);
    ASSERT_TRUE(shell_->wait_for("depth-update"));
    ASSERT_TRUE(shell_->wait_for("company-info"));
    EXPECT_EQ(shell_->events("connection-status")[0].payload["symbol"], "AAPL");

    // Two quick connects: whichever takes the connection lock second waits for the other,
    // then replaces its session; one connection stays, for the symbol that won.
    auto first = io_.spawn(commands_->call("connect", {{"symbol", "MSFT"}, {"depth", 10}}));
    auto second = io_.spawn(commands_->call("connect", {{"symbol", "TSLA"}, {"depth", 10}}));
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
    const auto winner = read(state_->symbol).value_or("");
    ASSERT_TRUE(winner == "MSFT" || winner == "TSLA") << winner;
    // Replaced connections take a moment to close at the relay, so the count is polled until
    // exactly one is open and it is subscribed to the winning symbol.
    ASSERT_TRUE(sim_->wait_until([&] {
        std::size_t open = 0;
        bool winner_open = false;
        for (const auto& c : sim_->connections()) {
            open += c.open ? 1 : 0;
            winner_open = winner_open || (c.open && !c.symbols.empty() && c.symbols[0] == winner);
        }
        return open == 1 && winner_open;
    }));

    // Connected: LULD and settings changes restart the session.
    auto connects = shell_->events("connection-status").size();
    // The command replies only after the restart, so the new status can be counted at once. The
    // same command further down, sent while disconnected, must leave the count as it is.
    ASSERT_TRUE(std::holds_alternative<Json>(call("set_luld_enabled", {{"enabled", true}})));
    EXPECT_EQ(shell_->events("connection-status").size(), connects + 1);
    ASSERT_TRUE(shell_->wait_for("luld-update"));

    ASSERT_TRUE(std::holds_alternative<Json>(call("disconnect")));
    auto after_disconnect = shell_->events("connection-status").size();
    // Stopping resets the volume figure, so that the next session does not begin with the old
    // one's total.
    EXPECT_EQ(read(state_->total_volume), 0.0);
    ASSERT_TRUE(std::holds_alternative<Json>(call("set_luld_enabled", {{"enabled", true}})));
    EXPECT_EQ(shell_->events("connection-status").size(), after_disconnect);
    // The last symbol and company stay readable after the stop.
    auto state = std::get<Json>(call("get_state"));
    EXPECT_EQ(state["symbol"], winner);
    EXPECT_FALSE(state["company_info"].is_null());
}

// The parameter doubles as the test's name suffix, so a value added here may contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Relay, AppOverTransport, ::testing::Values("ws", "quic"),
                         [](const auto& info) { return info.param; });

TEST(WebSocketUrl, AppendsTheKeyPercentEncoded) {
    // No key leaves the URL alone, while an empty key still adds an empty parameter. Letters,
    // digits and "-._~" pass through and other characters become percent codes, a space being %20
    // and not a plus sign. A URL that already has a query is continued with an ampersand.
    EXPECT_EQ(websocket_url("wss://h/p", std::nullopt), "wss://h/p");
    EXPECT_EQ(websocket_url("wss://h/p", "k&1"), "wss://h/p?api_key=k%261");
    EXPECT_EQ(websocket_url("wss://h/p", "a+b c#d/e=f%"),
              "wss://h/p?api_key=a%2Bb%20c%23d%2Fe%3Df%25");
    EXPECT_EQ(websocket_url("wss://h/p", "Az09-._~"), "wss://h/p?api_key=Az09-._~");
    EXPECT_EQ(websocket_url("wss://h/p?x=1", "k"), "wss://h/p?x=1&api_key=k");
    EXPECT_EQ(websocket_url("wss://h/p", ""), "wss://h/p?api_key=");
}

struct SymbolCase {
    const char* name;
    std::string raw;
    std::string symbol;  // empty: refused with `error`
    std::string error;

    // Lets GoogleTest print the case's name in failure messages instead of the raw bytes of the
    // struct.
    friend void PrintTo(const SymbolCase& c, std::ostream* os) { *os << c.name; }
};

class Symbols : public ::testing::TestWithParam<SymbolCase> {};

TEST_P(Symbols, AreTrimmedUpperCasedOrRefused) {
    const auto normalised = normalise_symbol(GetParam().raw);
    // Both fields are compared in every case, so an accepted symbol must come without an error and
    // a refused one must come back empty.
    EXPECT_EQ(normalised.symbol, GetParam().symbol);
    EXPECT_EQ(normalised.error.value_or(""), GetParam().error);
}

// The limit counts bytes after trimming: 31 letters and an accented one are 32 characters but 33
// bytes in UTF-8, and are refused. Trimming also covers Unicode spaces, while upper-casing changes
// a to z only.
INSTANTIATE_TEST_SUITE_P(
    App, Symbols,
    ::testing::Values(
        SymbolCase{"ascii_blanks", "  aapl\t", "AAPL", ""},
        SymbolCase{"inner_blank_kept", " brk b ", "BRK B", ""},
        SymbolCase{"no_break_and_ideographic_spaces", "\u00a0\u3000intc\u2003\u202f", "INTC", ""},
        SymbolCase{"only_letters_a_to_z_change", "\u00e9t\u00e9", "\u00e9T\u00e9", ""},
        SymbolCase{"exactly_32_bytes", std::string(32, 'x'), std::string(32, 'X'), ""},
        SymbolCase{"blanks_only", " \t\u00a0 ", "", "Symbol cannot be empty"},
        SymbolCase{"empty", "", "", "Symbol cannot be empty"},
        SymbolCase{"line_feed_inside", "AAPL\nINFO forged line", "",
                   "Symbol cannot contain control characters"},
        SymbolCase{"escape", "AA\x1b[31mPL", "", "Symbol cannot contain control characters"},
        SymbolCase{"delete", "AA\x7fPL", "", "Symbol cannot contain control characters"},
        SymbolCase{"c1_control", "AA\u0085PL", "", "Symbol cannot contain control characters"},
        SymbolCase{"33_bytes", std::string(33, 'x'), "", "Symbol cannot be longer than 32 bytes"},
        SymbolCase{"long_after_trimming", " " + std::string(31, 'x') + "\u00e9 ", "",
                   "Symbol cannot be longer than 32 bytes"},
        SymbolCase{"not_utf8", "AA\xffPL", "", "Symbol is not valid UTF-8"}));

// The upper-casing must not follow the process locale: in Turkish, toupper leaves i alone
// (its capital, U+0130, is not one byte) and "intc" became "iNTC".
TEST(SymbolsInATurkishLocale, UpperCaseTheAsciiI) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("ostrane-locale-" + std::to_string(::getpid()));
    // Built in a temporary folder because the locale may not be installed; LOCPATH then tells the
    // C library to look there. Where it cannot be built, the test is skipped and not failed.
    const std::string build =
        "localedef -i tr_TR -f UTF-8 " + (folder / "tr_TR.UTF-8").string() + " >/dev/null 2>&1";
    if (std::system(build.c_str()) != 0) {
        GTEST_SKIP() << "cannot build the tr_TR.UTF-8 locale here";
    }
    ::setenv("LOCPATH", folder.c_str(), 1);
    ASSERT_NE(std::setlocale(LC_ALL, "tr_TR.UTF-8"), nullptr);
    const auto normalised = normalise_symbol("intc");
    // The locale belongs to the whole process, so it is put back before the result is checked and
    // later tests run.
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
    std::filesystem::remove_all(folder);
    EXPECT_EQ(normalised.symbol, "INTC");
}

TEST_F(AppTest, ConnectRefusesAForgedSymbolWithAClearError) {
    EXPECT_EQ(error_of(call("connect", {{"symbol", "AAPL\nERROR forged"}, {"depth", 10}})),
              "Symbol cannot contain control characters");
    // A symbol refused by the checks is not remembered, unlike a valid one whose connection then
    // fails.
    EXPECT_EQ(read(state_->symbol), std::nullopt);
    EXPECT_TRUE(shell_->events("connection-status").empty());
}

// What a final "depth-update" shows of the book and the figures; the order-flow statistics
// depend on when the samples fell and are left out.
nlohmann::json book_of(const nlohmann::json& depth_update) {
    nlohmann::json out;
    for (const char* key : {"bids", "asks", "spread", "best_bid", "best_ask", "update_count",
                            "total_volume", "vwap"}) {
        // at() throws when a key is missing, so a field absent from both sides cannot pass as
        // equal.
        out[key] = depth_update.at(key);
    }
    return out;
}

// What a viewer receives from the simulator's documents for the symbol, worked out on a
// session of the same options: depth updates, items of every kind, and the last volume
// figures (the viewer keeps only positive ones).
struct Sent {
    std::uint64_t depth = 0;
    std::uint64_t items = 0;
    double total_volume = 0;
    double vwap = 0;
};

// Runs the simulator's session directly, without a network, and decodes its documents. The totals
// match a live run only if the options make the session repeatable, and the loop ends only if they
// make it finite.
Sent items_sent(const relay_sim::SessionOptions& options, const std::string& symbol) {
    relay_sim::Session session(options);
    session.apply(relay_sim::ControlMessage{relay_sim::ControlAction::subscribe, symbol, ""});
    Sent sent;
    std::string document;
    while (session.next(document, relay_sim::Clock::now()) == relay_sim::Produced::document) {
        auto decoded = l2_types::decode_envelope(
            {reinterpret_cast<const std::uint8_t*>(document.data()), document.size()});
        // A snapshot is one document but counts once for each level: ten bids and ten asks add 20
        // to both totals. The viewer's update count and the recorder's records are compared with
        // these totals, so they have to count the same way.
        if (auto* snapshot = std::get_if<l2_types::Snapshot>(&decoded->body)) {
            sent.depth += snapshot->bids.size() + snapshot->asks.size();
            sent.items += snapshot->bids.size() + snapshot->asks.size();
            continue;
        }
        ++sent.items;
        if (std::holds_alternative<l2_types::Depth>(decoded->body)) {
            ++sent.depth;
        } else if (auto* volume = std::get_if<l2_types::RtVolume>(&decoded->body)) {
            // A figure that is not positive leaves the earlier one in place, total and average
            // price independently, as the viewer does.
            sent.total_volume = volume->total_volume > 0 ? volume->total_volume : sent.total_volume;
            sent.vwap = volume->vwap > 0 ? volume->vwap : sent.vwap;
        }
    }
    return sent;
}

TEST_F(AppTest, AReplayedRecordingDrivesTheViewerToTheSameFinalDepthAsTheLiveSession) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("ostrane-replay-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto file = folder / "live.ostrec";

    relay_sim::Options live;
    live.rate = 0;
    // The seed and the fixed clock make the session in items_sent() and the simulator's own
    // produce the same documents, so the totals computed beforehand apply to the live run.
    live.session.seed = 7;
    live.session.fixed_clock = true;
    live.session.count = 600;
    const Sent sent = items_sent(live.session, "AAPL");
    // Guards against an empty comparison: two sessions that received next to nothing would also
    // end up equal.
    ASSERT_GT(sent.depth, 100U);
    ASSERT_GT(sent.total_volume, 0);

    // As --record starts it: before the first session.
    ASSERT_TRUE(state_->recorder.start(file).ok());
    start_sim("ws", live);
    ASSERT_TRUE(std::holds_alternative<Json>(call("connect", {{"symbol", "AAPL"}, {"depth", 10}})));
    const auto live_final = final_depth(sent.depth, sent.total_volume, sent.vwap);
    ASSERT_FALSE(live_final.is_null()) << "the live session never received all it was sent";
    // The viewer can be done before the recorder has counted all its records, so the count is
    // awaited before stop() fixes the summary.
    ASSERT_TRUE(eventually([&] {
        auto status = state_->recorder.status();
        return status && status->records == sent.items;
    }));
    auto summary = state_->recorder.stop();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->records, sent.items);
    EXPECT_EQ(summary->dropped, 0U);
    // The live session and its simulator end before the replay starts, so that the second run gets
    // a fresh book from a new connection.
    io_.run(disconnect_inner(state_));
    sim_->stop();
    sim_.reset();

    auto recording = relay_sim::Recording::load(file);
    ASSERT_TRUE(recording) << recording.error();
    relay_sim::Options replayed;
    relay_sim::use_replay(replayed, {*recording, 4.0, 0});
    const auto before = shell_->events("depth-update").size();
    start_sim("ws", replayed);
    ASSERT_TRUE(std::holds_alternative<Json>(call("connect", {{"symbol", "AAPL"}, {"depth", 10}})));
    // Without waiting for a publication of the replay, final_depth() would still find the live
    // session's last event, whose update count is the one it looks for.
    ASSERT_TRUE(shell_->wait_for("depth-update", before + 1, 30s));
    const auto replay_final = final_depth(sent.depth, sent.total_volume, sent.vwap);
    ASSERT_FALSE(replay_final.is_null()) << "the replay never applied all the recorded updates";
    EXPECT_EQ(book_of(replay_final), book_of(live_final));
    std::filesystem::remove_all(folder);
}

TEST_F(AppTest, RecordingCommandsWriteToTheDataFolderAndTellThePage) {
    // Pointing XDG_DATA_HOME at a temporary folder keeps the recordings out of the user's own
    // data.
    const auto data_home =
        std::filesystem::temp_directory_path() / ("ostrane-data-" + std::to_string(::getpid()));
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    EXPECT_EQ(error_of(call("start_recording")), "Nothing to record: no symbol has been connected");
    EXPECT_EQ(error_of(call("stop_recording")), "No recording is running");

    // The slash is chosen on purpose: left in the file name it would act as a path separator, so
    // the name below must begin with BRK_B and the file must lie directly in the recordings
    // folder.
    set_symbol("BRK/B");
    auto started = call("start_recording");
    ASSERT_TRUE(std::holds_alternative<Json>(started)) << error_of(started);
    const std::string path = std::get<Json>(started).at("path");
    const auto folder = data_home / "vorlanth" / "recordings";
    EXPECT_EQ(std::filesystem::path(path).parent_path(), folder);
    EXPECT_TRUE(std::regex_match(std::filesystem::path(path).filename().string(),
                                 std::regex(R"(BRK_B-\d{8}-\d{6}\.ostrec)")))
        << path;
    // Only the owner may open the folder (0700) and read or write the file (0600).
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_THAT(error_of(call("start_recording")),
                ::testing::HasSubstr("A recording is already running"));

    auto senders = start_pumps("BRK/B");
    send_depth(senders, 30);
    io_.run([](relay_protocol::Senders& s) -> asio::awaitable<void> {
        ibkr::TradeUpdate trade{"09:30:01", 10.5, 200, "NSDQ"};
        co_await s.trades.send(std::move(trade));
    }(senders));
    ASSERT_TRUE(shell_->wait_for("trade-update"));
    // Thirty depth updates and one trade make 31 records. The recorder must have them all before
    // stop_recording, or the exact texts below would not match.
    ASSERT_TRUE(eventually([&] { return state_->recorder.status()->records == 31; }));
    // A page that loads now learns of the recording from the state.
    EXPECT_EQ(std::get<Json>(call("get_state"))["recording"].dump(),
              R"({"active":true,"path":")" + path + R"(","records":31,"dropped":0})");

    auto stopped = call("stop_recording");
    ASSERT_TRUE(std::holds_alternative<Json>(stopped)) << error_of(stopped);
    EXPECT_EQ(std::get<Json>(stopped).dump(),
              R"({"path":")" + path + R"(","records":31,"dropped":0})");
    const auto statuses = shell_->events("recording-status");
    // One status when the recording starts, with no records yet, and one when it stops, with the
    // final count; the records in between publish none.
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].payload.dump(),
              R"({"active":true,"path":")" + path + R"(","records":0,"dropped":0})");
    EXPECT_EQ(statuses[1].payload.dump(),
              R"({"active":false,"path":")" + path + R"(","records":31,"dropped":0})");
    EXPECT_EQ(std::get<Json>(call("get_state"))["recording"]["active"], false);
    EXPECT_TRUE(logs_.contains("INFO ostrane::recording: Recording to " + path));
    EXPECT_TRUE(logs_.contains("INFO ostrane::recording: Recording stopped: " + path +
                               " (31 records, 0 dropped)"));
    ::unsetenv("XDG_DATA_HOME");
    std::filesystem::remove_all(data_home);
}

}  // namespace
}  // namespace ostrane::gui
