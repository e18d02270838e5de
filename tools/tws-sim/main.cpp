/*
 * Runs the simulated TWS server as a command-line program. Parsing yields either an exit status,
 * which ends the process at once, or the options for one server on one io_context. The main thread
 * then stays in io.run() until SIGINT or SIGTERM stops the server and the remaining work drains.
 * An exception from start-up or a handler is logged and becomes exit status 1.
 */
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <iostream>
#include <variant>

#include "logging.hpp"
#include "options.hpp"
#include "server.hpp"

namespace tws_sim = ostrane::tws_sim;

int main(int argc, char** argv) {
    auto parsed = tws_sim::parse_command_line(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) {
        return *status;
    }
    const tws_sim::Options options = std::get<tws_sim::Options>(std::move(parsed));
    ostrane::logging::install();
    const auto log = ostrane::logging::get("ostrane::tws_sim");

    try {
        boost::asio::io_context io(1);
        tws_sim::TwsServer server(io.get_executor(), options);
        server.start();
        // Scripts read this first line to find the port.
        const auto host = options.listen.substr(0, options.listen.rfind(':'));
        std::cout << "listening tws://" << host << ":" << server.port() << std::endl;
        log->info("seed {}, {} market messages/s per connection{}, server version {}", options.seed,
                  options.rate, options.rate == 0 ? " (unpaced)" : "", options.server_version);

        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        // The pending wait counts as outstanding work, so io.run() cannot run dry before a signal
        // arrives.
        signals.async_wait([&](const boost::system::error_code& ec, int) {
            if (!ec) {
                log->info("stopping");
                server.stop();
            }
        });
        io.run();
    } catch (const std::exception& e) {
        log->error("{}", e.what());
        return 1;
    }
    return 0;
}
