#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "options.hpp"
#include "registry.hpp"
#include "tunnel_server.hpp"

// The simulated relay as one object, for the program and for tests that run it in-process:
//
//   boost::asio::io_context io;
//   relay_sim::Options options;
//   options.ws_listen = {"127.0.0.1:0"};
//   relay_sim::Simulator sim(io.get_executor(), options);
//   sim.start();                       // bound: sim.ws_port() is known
//   std::thread runner([&] { io.run(); });
//   ... connect to sim.urls()[0], then inspect sim.connections() ...
//   sim.stop(); runner.join();
//
// Every connection gets its own Session (its own markets, seq numbers from 1, and the faults
// of options.session). All accessors may be called from any thread.
namespace ostrane::relay_sim {

class Simulator {
  public:
    Simulator(boost::asio::any_io_executor executor, Options options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Binds every listener (ws first, then wss, then QUIC, then tunnel, each in the order
    // given). Throws
    // std::runtime_error naming the address that failed, or the TLS files that did not load.
    void start();
    // Stops accepting and ends every connection without a close frame. The executor's work
    // then runs out once the connections have wound down.
    void stop();

    // "ws://127.0.0.1:PORT/api/ws/l2" or "quic://127.0.0.1:PORT" per listener, in start order.
    std::vector<std::string> urls() const;
    // Port of the index-th ws, wss or QUIC listener.
    std::uint16_t ws_port(std::size_t index = 0) const;
    std::uint16_t wss_port(std::size_t index = 0) const;
    std::uint16_t quic_port(std::size_t index = 0) const;
    // The index-th tunnel endpoint: its URL, port and what it has seen.
    std::string tunnel_url(std::size_t index = 0) const;
    std::uint16_t tunnel_port(std::size_t index = 0) const;
    TunnelStats tunnel_stats(std::size_t index = 0) const;
    // Every tunnel endpoint: refuse authentication from now on (or stop refusing), or close
    // every connection as a relay restart would.
    void tunnel_refuse_auth(bool refuse);
    void tunnel_drop_connections();

    // Connections accepted so far, refused ones included.
    std::size_t connection_count() const;
    std::vector<ConnectionInfo> connections() const;
    std::optional<ConnectionInfo> connection(std::uint64_t id) const;
    // The text frames a connection received, in order.
    std::vector<std::string> received_frames(std::uint64_t id) const;
    // Valid documents written, over all connections.
    std::uint64_t documents_sent() const;

    // Polls `condition` until it holds or the timeout passes; its last result.
    bool wait_until(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // Frames injected into one connection, sent between documents in call order. Unknown or
    // closed connections ignore them. Over QUIC a text goes on the control stream as it is,
    // binary bytes as one length-prefixed document on a stream of its own, and an abort is a
    // close with application code 1.
    void send_text(std::uint64_t id, std::string text);
    void send_binary(std::uint64_t id, std::string bytes);
    void send_ping(std::uint64_t id, std::string payload);  // a WebSocket ping control frame
    void close(std::uint64_t id);                           // close frame, then the end
    void abort(std::uint64_t id);                           // reset, no close frame
    // QUIC only: one datagram, and one unidirectional stream carrying exactly these bytes.
    void send_datagram(std::uint64_t id, std::string bytes);
    void send_raw_stream(std::uint64_t id, std::string bytes);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrane::relay_sim
