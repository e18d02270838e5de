#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "options.hpp"
#include "relay-sim/market.hpp"

// The test TWS server as one object, for the program and for tests that run it in-process:
//
//   boost::asio::io_context io;
//   tws_sim::TwsServer server(io.get_executor(), options);  // options.listen "127.0.0.1:0"
//   server.start();                       // bound: server.port() is known
//   std::thread runner([&] { io.run(); });
//   ... connect a TWS API client to server.port(), then inspect server.connections() ...
//   server.stop(); runner.join();
//
// Every connection runs on a strand of its own with its own markets (one per symbol, seeded
// from options.seed). All accessors may be called from any thread.
namespace ostrane::tws_sim {

// One request or cancel a client sent, in arrival order.
struct RequestRecord {
    int message_id = 0;
    std::string name;  // "reqMktDepth", "cancelMktDepth", ...
    std::int64_t req_id = 0;
    std::string symbol;
    int rows = 0;        // reqMktDepth
    std::string detail;  // tick type, generic tick list
};

// A copy of one connection's record at one moment.
struct ConnectionInfo {
    std::uint64_t id = 0;
    std::string peer;
    bool open = true;
    int version = 0;                        // chosen in the handshake; 0 before
    std::optional<std::int64_t> client_id;  // from startApi
    bool rejected = false;                  // answered with error 326
    std::vector<RequestRecord> requests;    // startApi excluded
    std::uint64_t messages_received = 0;
    std::uint64_t depth_rows_sent = 0;
    std::uint64_t market_messages = 0;  // market steps taken for this connection
    std::uint64_t bytes_sent = 0;
    // Depth, trade and market-data subscriptions open now.
    std::size_t open_subscriptions = 0;
};

class TwsServer {
  public:
    TwsServer(boost::asio::any_io_executor executor, Options options);
    ~TwsServer();
    TwsServer(const TwsServer&) = delete;
    TwsServer& operator=(const TwsServer&) = delete;

    // Binds the listener. Throws std::runtime_error naming the address that failed.
    void start();
    // Stops accepting and closes every connection. The executor's work then runs out.
    void stop();

    std::uint16_t port() const;

    // Faults for connections and requests from now on.
    void set_faults(Faults faults);
    Faults faults() const;

    std::vector<ConnectionInfo> connections() const;
    std::optional<ConnectionInfo> connection(std::uint64_t id) const;
    std::uint64_t depth_rows_sent() const;

    // Polls `condition` until it holds or the timeout passes; its last result.
    bool wait_until(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // The book of a connection's market for a symbol, both sides indexed by relay_sim::BookSide,
    // read on the connection's strand; nothing when the connection or market is gone. Must not
    // be called from the executor's own threads.
    std::optional<std::array<relay_sim::Market::Side, 2>> market_book(std::uint64_t connection,
                                                                      const std::string& symbol);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace ostrane::tws_sim
