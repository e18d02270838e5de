// The viewer end to end: the real `ostrane` program in its real window, fed by the simulated
// relay or by the test TWS server, driven through WebKitWebDriver like a trader would use it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "relay-sim/certs.hpp"
#include "relay-sim/simulator.hpp"
#include "support/child_process.hpp"
#include "support/io_runner.hpp"
#include "support/webdriver.hpp"
#include "support/x_windows.hpp"
#include "tws-sim/server.hpp"

namespace ostrane {
namespace {

using nlohmann::json;
using testing::ChildResult;
using testing::run_to_exit;

constexpr const char* kViewer = OSTRANE_VIEWER;

std::string version_text() {
    return std::string(config::kVersion);
}

struct CommandLineCase {
    const char* label;
    std::vector<std::string> args;
    std::vector<std::string> expected;  // each appears in the output
};

void PrintTo(const CommandLineCase& c, std::ostream* out) {
    *out << c.label;
}

class ViewerCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

// Help and version end the program at once with status 0, before any window exists.
TEST_P(ViewerCommandLine, PrintsAndExitsWithStatusZero) {
    const auto& c = GetParam();
    std::vector<std::string> argv{kViewer};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildResult run = run_to_exit(argv, {"DISPLAY", "WAYLAND_DISPLAY"}, std::chrono::seconds(60));
    EXPECT_EQ(run.status, 0) << run.output;
    for (const auto& text : c.expected) {
        EXPECT_NE(run.output.find(text), std::string::npos) << text << "\n" << run.output;
    }
    EXPECT_EQ(run.output.find("Starting Ostrane"), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Flags, ViewerCommandLine,
    ::testing::Values(
        CommandLineCase{"help",
                        {"--help"},
                        {"Level II market depth viewer", "[SYMBOL]", "--remote REMOTE",
                         "--automation", "Testing aid"}},
        CommandLineCase{"version", {"--version"}, {"ostrane " + version_text() + "\n"}},
        CommandLineCase{"short_version", {"-V"}, {"ostrane " + version_text() + "\n"}},
        CommandLineCase{"help_wins_over_a_symbol", {"AAPL", "-h"}, {"Usage:"}}),
    [](const auto& info) { return std::string(info.param.label); });

// Reads the ladder in one go, so one draw is seen whole: bid prices top down, ask prices top
// down, the exchange names of each side, the top-of-book texts, the row count and what the
// bars around the ladder say.
constexpr const char* kReadLadder = R"js(
  const rows = Array.from(document.querySelectorAll('#book-body tr'));
  const bids = [], asks = [], bidExchanges = [], askExchanges = [];
  for (const row of rows) {
    if (row.cells[2].textContent) bids.push(parseFloat(row.cells[2].textContent));
    if (row.cells[4].textContent) asks.push(parseFloat(row.cells[4].textContent));
    if (row.cells[1].textContent) bidExchanges.push(row.cells[1].textContent);
    if (row.cells[5].textContent) askExchanges.push(row.cells[5].textContent);
  }
  const text = (id) => document.getElementById(id).textContent;
  return {rows: rows.length, bids, asks, bidExchanges, askExchanges,
          bestBid: text('tob-bid'), bestAsk: text('tob-ask'),
          tape: document.querySelectorAll('#tas-body tr').length,
          company: text('company-info'), volume: text('stat-vol'), vwap: text('stat-vwap'),
          status: text('status-text')};
)js";

// The window and its three sources of market data: the simulated relay, the test TWS server
// for direct mode, and the relay's tunnel endpoint with the test TWS server behind it. Each
// test starts the one it needs.
class ViewerFixture : public ::testing::Test {
  protected:
    static constexpr const char* kTunnelKey = "viewer-test-key";

    void SetUp() override {
        home_ = std::filesystem::temp_directory_path() /
                ("ostrane-viewer-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home_);
        // The program and WebKitWebDriver inherit this: the user's own settings stay untouched.
        ::setenv("HOME", home_.c_str(), 1);
        // QUIC needs a certificate the program trusts: the simulator's own CA, for this run.
        ca_ = relay_sim::make_ca(home_ / "relay-ca");
        ::setenv("SSL_CERT_FILE", ca_.ca.c_str(), 1);
    }

    void TearDown() override {
        session_.reset();
        server_.reset();
        if (sim_ && !sim_stopped_) {
            sim_->stop();
        }
        if (tws_) {
            tws_->stop();
        }
        io_.shutdown();
        sim_.reset();
        tws_.reset();
        std::filesystem::remove_all(home_);
    }

    // The simulated relay on WebSocket and QUIC.
    void start_relay() {
        relay_sim::Options options;
        options.ws_listen = {"127.0.0.1:0"};
        options.quic_listen = {"127.0.0.1:0"};
        start_simulator(std::move(options));
    }

    // The test TWS server; its "host:port".
    std::string start_tws() {
        tws_sim::Options options;
        options.listen = "127.0.0.1:0";
        tws_ = std::make_unique<tws_sim::TwsServer>(io_.executor(), options);
        tws_->start();
        return "127.0.0.1:" + std::to_string(tws_->port());
    }

    // The relay's tunnel endpoint, joined to the test TWS server, and the saved settings that
    // choose it: the tunnel's address and broker host come only from there.
    void start_tunnel() {
        relay_sim::Options options;
        options.tunnel_listen = {"127.0.0.1:0"};
        options.tunnel_backend = start_tws();
        options.api_keys = {kTunnelKey};
        start_simulator(options);
        const json settings = {{"remote", nullptr},
                               {"api_key", nullptr},
                               {"protocol", "quic-tunnel"},
                               {"quic_url", nullptr},
                               {"depth", nullptr},
                               {"tunnel_quic_url", sim_->tunnel_url()},
                               {"tunnel_ibkr_host", *options.tunnel_backend}};
        const auto folder = home_ / ".config" / "vorlanth";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "ostrane-gui.json") << settings.dump(2);
        std::filesystem::permissions(
            folder / "ostrane-gui.json",
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    void open(std::vector<std::string> args) {
        args.insert(args.begin(), "--automation");
        server_ = std::make_unique<testing::WebDriverServer>();
        session_ = std::make_unique<testing::WebDriverSession>(*server_, kViewer, args);
    }

    // The ladder once it shows a book on both sides and a tape.
    json live_ladder() {
        EXPECT_TRUE(session_->wait_until(
            "const b = document.querySelectorAll('#book-body tr').length;"
            "const t = document.querySelectorAll('#tas-body tr').length;"
            "return b >= 4 && t >= 1 && document.getElementById('tob-ask').textContent !== '--';"));
        return session_->execute(kReadLadder);
    }

    void enter_symbol(const std::string& symbol) {
        session_->execute(
            "const input = document.getElementById('symbol-input');"
            "input.value = arguments[0];"
            "input.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));",
            json::array({symbol}));
    }

    // A picture of the whole screen for people, kept beside the build.
    static void screenshot(const std::string& name) {
        std::filesystem::create_directories(OSTRANE_ARTIFACTS_DIR);
        std::string shot = std::string(OSTRANE_ARTIFACTS_DIR) + "/" + name;
        ChildResult import = run_to_exit({"import", "-window", "root", shot});
        EXPECT_EQ(import.status, 0) << import.output;
    }

    static void expect_sound(const json& ladder) {
        std::vector<double> bids = ladder.at("bids");
        std::vector<double> asks = ladder.at("asks");
        ASSERT_FALSE(bids.empty()) << ladder;
        ASSERT_FALSE(asks.empty()) << ladder;
        EXPECT_TRUE(std::is_sorted(bids.rbegin(), bids.rend())) << ladder;
        EXPECT_TRUE(std::adjacent_find(bids.begin(), bids.end()) == bids.end()) << ladder;
        EXPECT_TRUE(std::is_sorted(asks.begin(), asks.end())) << ladder;
        EXPECT_TRUE(std::adjacent_find(asks.begin(), asks.end()) == asks.end()) << ladder;
        EXPECT_LT(bids.front(), asks.front()) << ladder;
        EXPECT_DOUBLE_EQ(std::stod(ladder.at("bestBid").get<std::string>()), bids.front());
        EXPECT_DOUBLE_EQ(std::stod(ladder.at("bestAsk").get<std::string>()), asks.front());
    }

    std::filesystem::path home_;
    relay_sim::CertificateFiles ca_;
    testing::IoRunner io_{1};
    std::unique_ptr<relay_sim::Simulator> sim_;
    bool sim_stopped_ = false;
    std::unique_ptr<tws_sim::TwsServer> tws_;
    std::unique_ptr<testing::WebDriverServer> server_;
    std::unique_ptr<testing::WebDriverSession> session_;

  private:
    void start_simulator(relay_sim::Options options) {
        options.cert_file = ca_.cert;
        options.key_file = ca_.key;
        options.rate = 200;
        sim_ = std::make_unique<relay_sim::Simulator>(io_.executor(), std::move(options));
        sim_->start();
    }
};

// The relay's own transports.
class ViewerTest : public ViewerFixture {
  protected:
    void SetUp() override {
        ViewerFixture::SetUp();
        start_relay();
    }

    std::string ws_url() const {
        return "ws://127.0.0.1:" + std::to_string(sim_->ws_port()) + "/api/ws/l2";
    }

    bool subscribed_to(const std::string& symbol) const {
        return sim_->wait_until([&] {
            for (const auto& c : sim_->connections()) {
                if (c.open &&
                    std::find(c.symbols.begin(), c.symbols.end(), symbol) != c.symbols.end()) {
                    return true;
                }
            }
            return false;
        });
    }
};

TEST_F(ViewerTest, ShowsTheLiveBookAndFollowsANewSymbol) {
    open({"AAPL", "--protocol", "ws", "--remote", ws_url()});
    ASSERT_TRUE(subscribed_to("AAPL"));
    EXPECT_TRUE(testing::wait_for_title("AAPL \u2014 Ostrane v" + version_text()));
    // The page comes up after the connection has started, or before: either way the session's
    // own event reaches it and names the transport.
    EXPECT_TRUE(session_->wait_until(
        "return document.getElementById('status-text').textContent === 'WebSocket';"));
    EXPECT_TRUE(session_->wait_until(
        "return document.getElementById('version-badge').textContent.includes('0.5.29');"));

    json ladder = live_ladder();
    expect_sound(ladder);
    EXPECT_FALSE(ladder.at("company").get<std::string>().empty()) << ladder;

    screenshot("viewer-aapl.png");

    // A new symbol typed in lower case and entered: the book, tape and title follow it.
    enter_symbol("msft");
    ASSERT_TRUE(subscribed_to("MSFT"));
    EXPECT_TRUE(testing::wait_for_title("MSFT \u2014 Ostrane v" + version_text()));
    EXPECT_EQ(session_->execute("return document.getElementById('symbol-input').value;"), "MSFT");
    EXPECT_TRUE(session_->wait_until(
        "return document.getElementById('status-text').textContent === 'WebSocket';"));
    expect_sound(live_ladder());

    // Disconnect: the page says so and the relay sees the connection end.
    session_->execute("document.getElementById('connect-btn').click();");
    EXPECT_TRUE(session_->wait_until(
        "return document.getElementById('status-text').textContent === 'Disconnected';"));
    EXPECT_TRUE(testing::wait_for_title("Ostrane v" + version_text()));
    EXPECT_TRUE(sim_->wait_until([&] {
        auto all = sim_->connections();
        return std::none_of(all.begin(), all.end(), [](const auto& c) { return c.open; });
    }));
}

// What is on screen the moment the new session reports itself, read by a listener that runs
// right after the page's own.
constexpr const char* kWatchSwitch = R"js(
  window.__atConnected = null;
  window.__OSTRANE__.listen('connection-status', ({payload}) => {
    if (!payload.connected || window.__atConnected) return;
    window.__atConnected = {
      rows: document.querySelectorAll('#book-body tr').length,
      tape: document.querySelectorAll('#tas-body tr').length,
      bestBid: document.getElementById('tob-bid').textContent,
      bestAsk: document.getElementById('tob-ask').textContent,
      pressure: document.getElementById('stat-pressure').textContent,
      depthStatus: document.getElementById('depth-status-bar').textContent};
  });
)js";

// A symbol switch leaves no row, price or print of the old symbol once the new session is
// connected; a feed that falls silent is shown as such; and the trader's views, kept as
// pictures: the grouped ladder with size bars and the paused tape.
TEST_F(ViewerTest, SwitchesCleanlyAndShowsAFeedThatFellSilent) {
    open({"AAPL", "--protocol", "ws", "--remote", ws_url()});
    ASSERT_TRUE(subscribed_to("AAPL"));
    expect_sound(live_ladder());

    session_->execute(kWatchSwitch);
    enter_symbol("TSLA");
    ASSERT_TRUE(session_->wait_until("return window.__atConnected !== null;"));
    json at = session_->execute("return window.__atConnected;");
    EXPECT_EQ(at, json({{"rows", 0},
                        {"tape", 0},
                        {"bestBid", "--"},
                        {"bestAsk", "--"},
                        {"pressure", "--"},
                        {"depthStatus", ""}}));
    ASSERT_TRUE(subscribed_to("TSLA"));
    expect_sound(live_ladder());

    // Grouped by 0.05 with size bars; the tape held by scrolling it with prints waiting.
    session_->execute(
        "const group = document.getElementById('group-select');"
        "group.value = '0.05';"
        "group.dispatchEvent(new Event('change'));"
        "const bars = document.getElementById('pref-size-bars');"
        "bars.checked = true;"
        "bars.dispatchEvent(new Event('change'));");
    EXPECT_TRUE(session_->wait_until(
        "return document.getElementById('book-table').classList.contains('size-bars');"));
    EXPECT_TRUE(session_->wait_until(
        "const t = document.getElementById('tas-scroll');"
        "if (document.querySelectorAll('#tas-body tr').length < 40) return false;"
        "t.scrollTop = 60;"
        "return !document.getElementById('tas-new').classList.contains('hidden');"));
    screenshot("viewer-grouped-paused.png");
    session_->execute("document.getElementById('tas-new').click();");

    // The settings dialog over the panes, with no scroll bar showing through it.
    session_->execute("document.getElementById('settings-btn').click();");
    EXPECT_TRUE(session_->wait_until(
        "return !document.getElementById('settings-overlay').classList.contains('hidden');"));
    screenshot("viewer-settings.png");
    session_->execute("document.getElementById('settings-cancel').click();");

    // The relay goes quiet without closing the session: the dot turns amber and counts.
    sim_->stop();
    sim_stopped_ = true;
    EXPECT_TRUE(session_->wait_until(
        "return document.getElementById('status-dot').classList.contains('stale') &&"
        "/^no data [0-9]+s$/.test(document.getElementById('status-text').textContent);"));
    screenshot("viewer-no-data.png");
}

// QUIC, the default transport, into the same window.
TEST_F(ViewerTest, ShowsTheLiveBookOverQuic) {
    open({"AAPL", "--quic-url", "quic://127.0.0.1:" + std::to_string(sim_->quic_port())});
    ASSERT_TRUE(subscribed_to("AAPL"));
    EXPECT_TRUE(session_->wait_until(
        "return document.getElementById('status-text').textContent === 'QUIC';"));
    expect_sound(live_ladder());
    auto all = sim_->connections();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].transport, "quic");
}

// Counts the chart canvas's pixels of the bid and ask shades and of the prints' dots, and
// tells how much the chart holds and drew.
constexpr const char* kReadChart = R"js(
  const canvas = document.getElementById('chart-canvas');
  const {data} = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
  let bid = 0, ask = 0;
  for (let i = 0; i < data.length; i += 4) {
    const [r, g, b] = [data[i], data[i + 1], data[i + 2]];
    if (g > 40 && g > 2 * r && g > 2 * b) bid++;
    else if (r > 40 && r > 2 * g && r > 2 * b) ask++;
  }
  return {bid, ask, columns: chartBook.length, drawn: chartView.columnsDrawn,
          trades: chartTrades.length, width: canvas.width, height: canvas.height};
)js";

// The price chart shown from the command line: after some twenty seconds of the simulated
// market at its test rate, the one-minute window holds a column per publication of the book
// and the prints, kept as a picture.
TEST_F(ViewerTest, ShowsThePriceChartFromTheCommandLine) {
    open({"AAPL", "--chart", "--luld-enabled", "--protocol", "ws", "--remote", ws_url()});
    ASSERT_TRUE(subscribed_to("AAPL"));
    EXPECT_TRUE(session_->wait_until(
        "return !document.getElementById('chart-panel').classList.contains('hidden');"));
    expect_sound(live_ladder());
    // Two hundred publications are twenty seconds at most ten a second.
    EXPECT_TRUE(
        session_->wait_until("return chartBook.length >= 200 && chartView.columnsDrawn >= 100 &&"
                             "chartTrades.length >= 20;",
                             std::chrono::seconds(180)));
    const json chart = session_->execute(kReadChart);
    EXPECT_GT(chart.at("width").get<int>(), 100) << chart;
    EXPECT_GT(chart.at("height").get<int>(), 50) << chart;
    EXPECT_GT(chart.at("bid").get<int>(), 0) << chart;
    EXPECT_GT(chart.at("ask").get<int>(), 0) << chart;
    screenshot("viewer-chart.png");
}

// The broker's feed into the same window, straight from TWS or through the relay's tunnel.
class BrokerViewerTest;

struct BrokerCase {
    const char* label;
    const char* status;  // the transport as the status names it
    // Starts the case's backends and gives the command line after the symbol.
    std::vector<std::string> (*start)(BrokerViewerTest& fixture);
    const char* screenshot;
};

void PrintTo(const BrokerCase& c, std::ostream* out) {
    *out << c.label;
}

class BrokerViewerTest : public ViewerFixture, public ::testing::WithParamInterface<BrokerCase> {
  public:
    static std::vector<std::string> direct(BrokerViewerTest& fixture) {
        const std::string address = fixture.start_tws();
        return {
            "--direct",    "--host", "127.0.0.1", "--port", address.substr(address.find(':') + 1),
            "--ibkr-rows", "10"};
    }

    // The key comes from the command line: the saved settings hold none.
    static std::vector<std::string> tunnel(BrokerViewerTest& fixture) {
        fixture.start_tunnel();
        return {"--api-key", kTunnelKey};
    }

  protected:
    // Waits until every one of the ten depth rows of each side is on the ladder.
    json full_ladder() {
        EXPECT_TRUE(session_->wait_until(R"js(
          let bids = 0, asks = 0;
          for (const row of document.querySelectorAll('#book-body tr')) {
            if (row.cells[1].textContent) bids++;
            if (row.cells[5].textContent) asks++;
          }
          return bids === 10 && asks === 10 &&
                 document.querySelectorAll('#tas-body tr').length >= 1 &&
                 document.getElementById('stat-vwap').textContent !== '--';
        )js"));
        return session_->execute(kReadLadder);
    }

    bool broker_subscribed_to(const std::string& symbol) const {
        return tws_->wait_until([&] {
            for (const auto& c : tws_->connections()) {
                for (const auto& r : c.requests) {
                    if (c.open && r.name == "reqMktDepth" && r.symbol == symbol) {
                        return true;
                    }
                }
            }
            return false;
        });
    }
};

// The full ladder with its market makers, the tape, volume and VWAP and the company line, for
// the symbol of the command line and for the next one typed in.
TEST_P(BrokerViewerTest, ShowsTheBrokersBookAndFollowsANewSymbol) {
    const auto& c = GetParam();
    std::vector<std::string> args{"AAPL"};
    for (auto& arg : c.start(*this)) {
        args.push_back(std::move(arg));
    }
    open(args);
    ASSERT_TRUE(broker_subscribed_to("AAPL"));
    EXPECT_TRUE(testing::wait_for_title("AAPL \u2014 Ostrane v" + version_text()));
    json ladder = full_ladder();
    expect_sound(ladder);
    // The session's first events may come before the page has loaded; they still reach it.
    EXPECT_EQ(ladder.at("company"), "Apple Inc. | Technology / Computers") << ladder;
    EXPECT_EQ(ladder.at("status"), c.status) << ladder;

    // After a switch too.
    enter_symbol("MSFT");
    ASSERT_TRUE(broker_subscribed_to("MSFT"));
    EXPECT_TRUE(testing::wait_for_title("MSFT \u2014 Ostrane v" + version_text()));
    EXPECT_TRUE(session_->wait_until(
        "return document.getElementById('company-info').textContent.startsWith('Microsoft');"));
    ladder = full_ladder();
    expect_sound(ladder);
    EXPECT_GT(ladder.at("bids")[0].get<double>(), 300.0) << "the old symbol's book: " << ladder;
    EXPECT_EQ(ladder.at("company"), "Microsoft Corporation | Technology / Software") << ladder;
    EXPECT_EQ(ladder.at("status"), c.status) << ladder;
    for (const char* side : {"bidExchanges", "askExchanges"}) {
        for (const auto& name : ladder.at(side)) {
            EXPECT_NE(std::find(relay_sim::kExchangeCodes.begin(), relay_sim::kExchangeCodes.end(),
                                name.get<std::string>()),
                      relay_sim::kExchangeCodes.end())
                << side << " " << name;
        }
    }
    EXPECT_NE(ladder.at("volume"), "--") << ladder;
    const double vwap = std::stod(ladder.at("vwap").get<std::string>());
    EXPECT_GT(vwap, 300.0) << ladder;
    EXPECT_LT(vwap, 550.0) << ladder;
    screenshot(c.screenshot);
}

INSTANTIATE_TEST_SUITE_P(Modes, BrokerViewerTest,
                         ::testing::Values(BrokerCase{"direct", "IBKR", &BrokerViewerTest::direct,
                                                      "viewer-direct.png"},
                                           BrokerCase{"tunnel", "Tunnel", &BrokerViewerTest::tunnel,
                                                      "viewer-tunnel.png"}),
                         [](const auto& info) { return std::string(info.param.label); });

// A command line with a mistake in it counts as no command line at all: no symbol, no
// connection, and no complaint.
TEST_F(ViewerTest, ABadOptionDropsTheWholeCommandLineSilently) {
    // The automation flag would be dropped with the rest, so the window runs on its own: once
    // it is up (a loaded machine may take a while to get there), it is watched for a few
    // seconds in which a connection it had been told to make would have reached the relay.
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> shown;
    ChildResult run = testing::run_until(
        {kViewer, "AAPL", "--remote", ws_url(), "--protocol", "ws", "--depth", "many"}, {},
        [&shown](const std::string&) {
            if (!shown && testing::find_main_window()) {
                shown = Clock::now();
            }
            return shown && Clock::now() - *shown > std::chrono::seconds(5);
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(run.stopped) << run.output;  // the window came up and stayed up
    EXPECT_NE(run.output.find("Starting Ostrane"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("many"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("ERROR"), std::string::npos) << run.output;
    EXPECT_EQ(sim_->connection_count(), 0u);
}

// A depth chosen in the page is saved for the next start, and the next start shows it.
TEST_F(ViewerTest, KeepsTheChosenDepthForTheNextStart) {
    open({"--protocol", "ws", "--remote", ws_url()});
    ASSERT_TRUE(session_->wait_until(
        "return document.getElementById('depth-value').textContent === '10';"));
    session_->execute(
        "const slider = document.getElementById('depth-slider');"
        "slider.value = '20';"
        "slider.dispatchEvent(new Event('input', {bubbles: true}));");
    const auto settings = home_ / ".config" / "vorlanth" / "ostrane-gui.json";
    bool saved = false;
    for (int i = 0; i < 300 && !saved; ++i) {
        std::ifstream file(settings);
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        saved = text.find("\"depth\": 20") != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(saved) << "no depth 20 in " << settings;
    session_->end();
    session_.reset();

    open({"--protocol", "ws", "--remote", ws_url()});
    EXPECT_TRUE(session_->wait_until(
        "return document.getElementById('depth-value').textContent === '20';"));
}

}  // namespace
}  // namespace ostrane
