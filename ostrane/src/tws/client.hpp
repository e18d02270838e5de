#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "result.hpp"
#include "runtime/channel.hpp"
#include "tws/messages.hpp"

// A TWS API session over TCP: the handshake, requests from any task, and each request's
// replies routed back to it by request id. Everything the connection does happens on its own
// strand; the public members may be called from any thread.
namespace ostrane::tws {

namespace detail {
class Connection;
}

// The replies to one request, in arrival order. The stream ends when the request is refused
// (after its RequestError), when a details request completes, or when the connection ends.
// Destroying it before that withdraws the request at the server (its cancel message).
class Subscription {
  public:
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) = delete;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

    // The items; nullopt from receive() means the stream has ended.
    runtime::Receiver<Event>& events() { return events_; }
    int request_id() const { return request_id_; }

  private:
    friend class Client;
    Subscription(std::shared_ptr<detail::Connection> connection, int request_id,
                 runtime::Receiver<Event> events);

    std::shared_ptr<detail::Connection> connection_;
    int request_id_;
    runtime::Receiver<Event> events_;
};

// The shared handle of one connection: the TCP connection closes (after writing what is
// queued, a second at most) when the last holder of the handle lets go of it.
class Client {
  public:
    struct Options {
        // Bounds TCP connect plus the API handshake up to nextValidId.
        std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
        // How long queued messages (a last cancel) may take to be written before the close.
        std::chrono::milliseconds close_grace{std::chrono::seconds(1)};
    };

    // Connects, negotiates the version (refusing servers below 164), starts the API session
    // with the client id and returns once the server has sent nextValidId. The error text of
    // a client id in use contains "326" and "already in use"; a connection the server closes
    // during the handshake gives a text containing "early eof". Other texts name none of these.
    using ConnectResult = Result<std::shared_ptr<Client>>;
    static boost::asio::awaitable<ConnectResult> connect(boost::asio::any_io_executor executor,
                                                         std::string host, std::uint16_t port,
                                                         int client_id);
    static boost::asio::awaitable<ConnectResult> connect(boost::asio::any_io_executor executor,
                                                         std::string host, std::uint16_t port,
                                                         int client_id, Options options);

    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int server_version() const;
    boost::asio::any_io_executor executor() const;

    // Each request fails at once, with a text, only when the connection has already ended.
    using RequestResult = Result<Subscription>;
    RequestResult market_depth(const Contract& contract, int rows, bool smart_depth);
    RequestResult tick_by_tick_trades(const Contract& contract);
    RequestResult market_data(const Contract& contract, std::string_view generic_ticks);
    RequestResult contract_details_request(const Contract& contract);

    // Every contractData entry up to contractDataEnd, or the error text.
    using DetailsResult = Result<std::vector<ContractDetails>>;
    boost::asio::awaitable<DetailsResult> contract_details(const Contract& contract);

  private:
    explicit Client(std::shared_ptr<detail::Connection> connection);
    RequestResult start(int request_id, std::string frame, std::string cancel);

    std::shared_ptr<detail::Connection> connection_;
};

}  // namespace ostrane::tws
