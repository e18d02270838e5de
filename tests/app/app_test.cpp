#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "commands.hpp"
#include "recording_shell.hpp"
#include "relay-sim/certs.hpp"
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

// The application core with a recording shell in place of the window, and persistence that
// only remembers what it was asked to save.
class AppTest : public ::testing::Test {
  protected:
    AppTest() { start({}); }

    void start(StartupConfig config) {
        config.settings.protocol =
            config.settings.protocol.empty() ? "ws" : config.settings.protocol;
        state_ = std::make_shared<AppState>(config);
        app_ = App{io_.executor(), io_.executor(), shell_};
        Persistence persistence;
        persistence.save_depth = [this](std::uint64_t depth) { saved_depths_.push_back(depth); };
        persistence.save_settings = [this](const AppSettings& s) -> std::optional<std::string> {
            saved_settings_.push_back(s);
            return save_error_;
        };
        commands_.emplace(app_, state_, persistence);
    }

    CommandResult call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        return io_.run(commands_->call(command, std::move(args)), 30s);
    }

    static std::string error_of(const CommandResult& result) {
        auto* text = std::get_if<std::string>(&result);
        return text ? *text : std::string("<no error>");
    }

    template <class T>
    T read(Guarded<T>& field) {
        return io_.run(
            [](Guarded<T>& f) -> asio::awaitable<T> { co_return *co_await f.lock(); }(field));
    }

    // The simulated relay over the given transport, and the settings pointing at it. QUIC
    // trusts the simulator's own CA for this process.
    void start_sim(const std::string& protocol = "ws", relay_sim::Options options = {}) {
        if (protocol == "quic") {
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
        sim_->start();
        io_.run([](std::shared_ptr<AppState> state, std::string protocol,
                   std::string url) -> asio::awaitable<void> {
            auto settings = co_await state->settings.lock();
            settings->protocol = protocol;
            (protocol == "quic" ? settings->quic_url : settings->remote) = url;
        }(state_, protocol, sim_->urls().at(0)));
    }

    // Starts the pumps on channels the test feeds itself.
    relay_protocol::Senders start_pumps(const std::string& symbol, std::string protocol = "ws") {
        auto [senders, receivers] = relay_protocol::make_channels();
        auto [stop_tx, stop_rx] = runtime::make_stop_signal(false);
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
        if (!ca_dir_.empty()) {
            std::filesystem::remove_all(ca_dir_);
        }
    }

    LogCapture logs_;
    IoRunner io_{2};
    IoRunner sim_io_{1};
    std::filesystem::path ca_dir_;
    std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
    std::shared_ptr<AppState> state_;
    App app_;
    std::optional<Commands> commands_;
    std::optional<relay_sim::Simulator> sim_;
    std::optional<tws_sim::TwsServer> tws_;
    std::vector<std::uint64_t> saved_depths_;
    std::vector<AppSettings> saved_settings_;
    std::optional<std::string> save_error_;
};

TEST_F(AppTest, BufferedUpdatesAreAppliedBeforeTheFirstPublication) {
    auto [senders, receivers] = relay_protocol::make_channels();
    // Fifty updates wait in the channel when the pump starts: the channel comes before the
    // timer, so they are all applied and published once.
    io_.run([](relay_protocol::Senders& s) -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) {
            book::DepthUpdate update{
                i, book::Side::Bid, book::DepthOperation::Insert, 10.0 - i * 0.01, 100, "ARCA"};
            co_await s.depth.send(std::move(update));
        }
    }(senders));
    auto [stop_tx, stop_rx] = runtime::make_stop_signal(false);
    io_.run(finish_connect(app_, state_, "AAPL", "ws", stop_rx, std::move(receivers)));
    ASSERT_TRUE(shell_->wait_for("depth-update"));
    std::this_thread::sleep_for(400ms);
    auto updates = shell_->events("depth-update");
    ASSERT_EQ(updates.size(), 1u);  // an idle book publishes nothing more
    const auto& payload = updates[0].payload;
    EXPECT_EQ(payload["update_count"], 50);
    EXPECT_EQ(payload["bids"].size(), 10u);  // the display depth
    EXPECT_EQ(payload["best_bid"], 10.0);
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
    EXPECT_EQ(saved_depths_, std::vector<std::uint64_t>{3});
    stop_tx.set(true);
}

TEST_F(AppTest, PayloadKeysKeepTheirOrder) {
    auto senders = start_pumps("AAPL");
    send_depth(senders, 4);
    ASSERT_TRUE(shell_->wait_for("depth-update"));
    std::vector<std::string> keys;
    const auto updates = shell_->events("depth-update");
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

TEST_F(AppTest, TransportEndTellsThePage) {
    {
        auto senders = start_pumps("MSFT");
        send_depth(senders, 2);
    }  // the transport's senders are gone
    ASSERT_TRUE(shell_->wait_for("connection-status", 2));
    auto lost = shell_->events("connection-status").at(1).payload;
    EXPECT_EQ(lost.dump(), R"({"connected":false,"symbol":null,"ibkr_rows":10,"protocol":null})");
    EXPECT_FALSE(read(state_->connected));
    ASSERT_TRUE(shell_->wait_for("luld-connection-status", 2));
    const auto luld = shell_->events("luld-connection-status");
    EXPECT_EQ(luld[0].payload["connected"], true);
    EXPECT_EQ(luld[1].payload["connected"], false);
    EXPECT_TRUE(shell_->events("depth-status").empty());

    ASSERT_TRUE(std::holds_alternative<Json>(call("disconnect")));
    EXPECT_TRUE(logs_.wait_for("Tunnel accept loop shutting down"));
}

class AppOverTransport : public AppTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(AppOverTransport, ConnectsThroughTheRelayAndRestartsOnlyWhenConnected) {
    start_sim(GetParam());
    ASSERT_TRUE(
        std::holds_alternative<Json>(call("connect", {{"symbol", " aapl "}, {"depth", 5}})));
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
    ASSERT_TRUE(std::holds_alternative<Json>(call("set_luld_enabled", {{"enabled", true}})));
    EXPECT_EQ(shell_->events("connection-status").size(), connects + 1);
    ASSERT_TRUE(shell_->wait_for("luld-update"));

    ASSERT_TRUE(std::holds_alternative<Json>(call("disconnect")));
    auto after_disconnect = shell_->events("connection-status").size();
    EXPECT_EQ(read(state_->total_volume), 0.0);
    ASSERT_TRUE(std::holds_alternative<Json>(call("set_luld_enabled", {{"enabled", true}})));
    EXPECT_EQ(shell_->events("connection-status").size(), after_disconnect);
    // The last symbol and company stay readable after the stop.
    auto state = std::get<Json>(call("get_state"));
    EXPECT_EQ(state["symbol"], winner);
    EXPECT_FALSE(state["company_info"].is_null());
}

INSTANTIATE_TEST_SUITE_P(Relay, AppOverTransport, ::testing::Values("ws", "quic"),
                         [](const auto& info) { return info.param; });

TEST(WebSocketUrl, AppendsTheKeyPercentEncoded) {
    EXPECT_EQ(websocket_url("wss://h/p", std::nullopt), "wss://h/p");
    EXPECT_EQ(websocket_url("wss://h/p", "k&1"), "wss://h/p?api_key=k%261");
    EXPECT_EQ(websocket_url("wss://h/p", "a+b c#d/e=f%"),
              "wss://h/p?api_key=a%2Bb%20c%23d%2Fe%3Df%25");
    EXPECT_EQ(websocket_url("wss://h/p", "Az09-._~"), "wss://h/p?api_key=Az09-._~");
    EXPECT_EQ(websocket_url("wss://h/p?x=1", "k"), "wss://h/p?x=1&api_key=k");
    EXPECT_EQ(websocket_url("wss://h/p", ""), "wss://h/p?api_key=");
    EXPECT_EQ(normalise_symbol("  aapl\t"), "AAPL");
    EXPECT_EQ(normalise_symbol("   "), "");
}

}  // namespace
}  // namespace ostrane::gui
