/*
 * Owns the listeners of the simulated relay and is the handle through which a program or test
 * watches and steers them. start() binds the configured addresses and files each server by
 * transport; the WebSocket and QUIC servers share one Registry, in which the accessors look up
 * connection records. Commands for a single connection go through that record to its
 * ConnectionControl. stop() ends the listeners first and then the connections, and may wait
 * briefly for them to wind down.
 */
#include "simulator.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <stdexcept>

#include "net_text.hpp"
#include "quic_server.hpp"
#include "ws_server.hpp"

namespace ostrane::relay_sim {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Builds the context for the wss listeners, leaving TLS 1.2 and later enabled. Throws when either
// file cannot be loaded.
std::shared_ptr<asio::ssl::context> tls_context(const Options& options) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    context->use_certificate_chain_file(options.cert_file.string(), ec);
    // The key is loaded only if the chain was, so `ec` still holds the first failure when the
    // message is built.
    if (!ec) {
        context->use_private_key_file(options.key_file.string(), asio::ssl::context::pem, ec);
    }
    if (ec) {
        throw std::runtime_error("cannot load TLS certificate " + options.cert_file.string() +
                                 " / key " + options.key_file.string() + ": " + ec.message());
    }
    return context;
}

}  // namespace

// The listeners get shared pointers to the options and the registry, so both stay alive for as
// long as a server holds them, even beyond this struct.
struct Simulator::Impl {
    asio::any_io_executor executor;
    std::shared_ptr<const Options> options;
    std::shared_ptr<Registry> registry = std::make_shared<Registry>();
    std::vector<std::unique_ptr<WsServer>> ws;
    std::vector<std::unique_ptr<WsServer>> wss;
    std::vector<std::unique_ptr<QuicServer>> quic;
    std::vector<std::unique_ptr<TunnelServer>> tunnel;

    // Runs `action` on the connection's control, synchronously and at most once. The record refers
    // to the control weakly: an unknown id or a control that is already gone makes this a silent
    // no-op, and the locked pointer keeps a live one from being destroyed during the call.
    void with_control(std::uint64_t id, const std::function<void(ConnectionControl&)>& action) {
        if (auto record = registry->find(id)) {
            if (auto control = record->control.lock()) {
                action(*control);
            }
        }
    }
};

Simulator::Simulator(asio::any_io_executor executor, Options options)
    : impl_(std::make_unique<Impl>()) {
    impl_->executor = std::move(executor);
    impl_->options = std::make_shared<const Options>(std::move(options));
}

// stop() may therefore run twice, once by the caller and once here, and has to tolerate that.
Simulator::~Simulator() {
    stop();
}

void Simulator::start() {
    const Options& options = *impl_->options;
    auto listen = [&](const std::string& address, std::shared_ptr<asio::ssl::context> tls,
                      std::vector<std::unique_ptr<WsServer>>& into) {
        // The server is filed in `into` only after start() succeeded. If it throws, this server is
        // destroyed on the way out, while those bound earlier stay in their vectors until stop()
        // ends them.
        auto server = std::make_unique<WsServer>(impl_->executor,
                                                 resolve_listen_address(impl_->executor, address),
                                                 std::move(tls), impl_->options, impl_->registry);
        try {
            server->start();
        } catch (const boost::system::system_error& e) {
            throw std::runtime_error("cannot listen on " + address + ": " + e.code().message());
        }
        into.push_back(std::move(server));
    };
    for (const auto& address : options.ws_listen) {
        listen(address, nullptr, impl_->ws);
    }
    // The certificate is loaded only when a wss address is given, so plain ws runs without one.
    // All wss listeners share the one context.
    if (!options.wss_listen.empty()) {
        auto tls = tls_context(options);
        for (const auto& address : options.wss_listen) {
            listen(address, tls, impl_->wss);
        }
    }
    // QUIC and tunnel listeners both need the files, so their absence is reported before the first
    // UDP socket is bound. The ws and wss listeners are already running by then.
    if ((!options.quic_listen.empty() || !options.tunnel_listen.empty()) &&
        (options.cert_file.empty() || options.key_file.empty())) {
        throw std::runtime_error("QUIC listeners need a certificate and key");
    }
    for (const auto& address : options.quic_listen) {
        // The resolver yields a TCP endpoint; only its address and port are used, to build the UDP
        // endpoint.
        const auto tcp_endpoint = resolve_listen_address(impl_->executor, address);
        auto server = std::make_unique<QuicServer>(
            impl_->executor, asio::ip::udp::endpoint(tcp_endpoint.address(), tcp_endpoint.port()),
            impl_->options, impl_->registry);
        try {
            server->start();
        } catch (const std::exception& e) {
            throw std::runtime_error("cannot listen for QUIC on " + address + ": " + e.what());
        }
        impl_->quic.push_back(std::move(server));
    }
    for (const auto& address : options.tunnel_listen) {
        const auto tcp_endpoint = resolve_listen_address(impl_->executor, address);
        // Tunnel servers are not given the registry, unlike the others; what they have seen is
        // read through tunnel_stats() instead.
        auto server = std::make_unique<TunnelServer>(
            impl_->executor, asio::ip::udp::endpoint(tcp_endpoint.address(), tcp_endpoint.port()),
            impl_->options);
        try {
            server->start();
        } catch (const std::exception& e) {
            throw std::runtime_error("cannot listen for tunnels on " + address + ": " + e.what());
        }
        impl_->tunnel.push_back(std::move(server));
    }
}

// Listeners stop before connections are aborted, because in the opposite order a connection
// accepted after the loop over the records would be missed.
void Simulator::stop() {
    for (auto& server : impl_->ws) {
        server->stop();
    }
    for (auto& server : impl_->wss) {
        server->stop();
    }
    for (auto& server : impl_->quic) {
        server->stop();
    }
    for (auto& server : impl_->tunnel) {
        server->stop();
    }
    for (const auto& record : impl_->registry->all()) {
        // The registry also returns records whose control is gone; those fail to lock and are
        // skipped.
        if (auto control = record->control.lock()) {
            control->abort();
        }
    }
    // A caller outside the executor's threads usually stops the executor next: the closes
    // just posted get a moment to run first, or connections parked inside the QUIC layer
    // would be dropped with the executor while still holding each other.
    const auto* io = impl_->executor.target<asio::io_context::executor_type>();
    // The pointer is null when the executor does not belong to an io_context. On one of the
    // context's own threads the wait would block a thread that may be needed to run the closes,
    // and a stopped context would not run them at all, so in these cases stop() returns without
    // waiting.
    if (io != nullptr && !io->running_in_this_thread() && !io->context().stopped()) {
        // Ends as soon as no connection reports itself open, and gives up after two seconds; the
        // result is ignored, so stop() does not report connections that remain.
        wait_until(
            [this] {
                for (const auto& info : connections()) {
                    if (info.open) {
                        return false;
                    }
                }
                return true;
            },
            std::chrono::seconds(2));
    }
}

// The order is that of start(): ws, wss, then QUIC. With two ws listeners and one wss, the wss URL
// is at index 2. Tunnel endpoints are left out and have tunnel_url().
std::vector<std::string> Simulator::urls() const {
    std::vector<std::string> out;
    for (const auto& server : impl_->ws) {
        out.push_back(server->url());
    }
    for (const auto& server : impl_->wss) {
        out.push_back(server->url());
    }
    for (const auto& server : impl_->quic) {
        out.push_back(server->url());
    }
    return out;
}

std::uint16_t Simulator::ws_port(std::size_t index) const {
    // The index counts within one transport, not within urls(), and at() throws std::out_of_range
    // if there is no such listener. The port is asked of the server, since an address with port 0
    // leaves the choice to the system.
    return impl_->ws.at(index)->local_endpoint().port();
}

std::uint16_t Simulator::wss_port(std::size_t index) const {
    return impl_->wss.at(index)->local_endpoint().port();
}

std::uint16_t Simulator::quic_port(std::size_t index) const {
    return impl_->quic.at(index)->local_endpoint().port();
}

std::string Simulator::tunnel_url(std::size_t index) const {
    return impl_->tunnel.at(index)->url();
}

std::uint16_t Simulator::tunnel_port(std::size_t index) const {
    return impl_->tunnel.at(index)->local_endpoint().port();
}

TunnelStats Simulator::tunnel_stats(std::size_t index) const {
    return impl_->tunnel.at(index)->stats();
}

void Simulator::tunnel_refuse_auth(bool refuse) {
    // Reaches only the tunnel servers already started; a call before start() has no effect.
    for (auto& server : impl_->tunnel) {
        server->set_refuse_auth(refuse);
    }
}

void Simulator::tunnel_drop_connections() {
    for (auto& server : impl_->tunnel) {
        server->drop_connections();
    }
}

std::size_t Simulator::connection_count() const {
    return impl_->registry->all().size();
}

std::vector<ConnectionInfo> Simulator::connections() const {
    std::vector<ConnectionInfo> out;
    for (const auto& record : impl_->registry->all()) {
        out.push_back(record->info());
    }
    return out;
}

std::optional<ConnectionInfo> Simulator::connection(std::uint64_t id) const {
    if (auto record = impl_->registry->find(id)) {
        return record->info();
    }
    return std::nullopt;
}

std::vector<std::string> Simulator::received_frames(std::uint64_t id) const {
    if (auto record = impl_->registry->find(id)) {
        // The mutex guards the frame list while the connection may still be adding to it. The
        // returned copy is made before the lock is released, so the caller needs no locking of its
        // own.
        std::lock_guard lock(record->mutex);
        return record->text_frames;
    }
    // An unknown id looks the same as a connection that has received no text; connection() tells
    // them apart.
    return {};
}

std::uint64_t Simulator::documents_sent() const {
    std::uint64_t total = 0;
    for (const auto& record : impl_->registry->all()) {
        // The counters are read one after another while connections may still be sending, so the
        // total is not a snapshot of a single moment.
        total += record->documents_sent.load();
    }
    return total;
}

bool Simulator::wait_until(const std::function<bool()>& condition,
                           std::chrono::milliseconds timeout) const {
    return impl_->registry->wait_until(condition, timeout);
}

void Simulator::send_text(std::uint64_t id, std::string text) {
    // Capturing by reference and moving out of `text` are sound because with_control calls the
    // lambda before it returns and no more than once. The other send functions rely on the same.
    impl_->with_control(id, [&](ConnectionControl& c) { c.send_text(std::move(text)); });
}

void Simulator::send_binary(std::uint64_t id, std::string bytes) {
    impl_->with_control(id, [&](ConnectionControl& c) { c.send_binary(std::move(bytes)); });
}

void Simulator::send_ping(std::uint64_t id, std::string payload) {
    impl_->with_control(id, [&](ConnectionControl& c) { c.send_ping(std::move(payload)); });
}

void Simulator::send_datagram(std::uint64_t id, std::string bytes) {
    impl_->with_control(id, [&](ConnectionControl& c) { c.send_datagram(std::move(bytes)); });
}

void Simulator::send_raw_stream(std::uint64_t id, std::string bytes) {
    impl_->with_control(id, [&](ConnectionControl& c) { c.send_raw_stream(std::move(bytes)); });
}

void Simulator::close(std::uint64_t id) {
    impl_->with_control(id, [](ConnectionControl& c) { c.close(); });
}

void Simulator::abort(std::uint64_t id) {
    impl_->with_control(id, [](ConnectionControl& c) { c.abort(); });
}

}  // namespace ostrane::relay_sim
