/*
 * Runs the simulator as a command-line program: it reads the options, can create a CA first,
 * starts the listeners and then runs the event loop on the main thread until a signal ends it.
 * Addresses are printed after start, when the ports are known. The exit status is the parser's own
 * for an early end, 0 after a stop and 1 after an exception caught here.
 */
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>

#include <iostream>
#include <variant>

#include "certs.hpp"
#include "logging.hpp"
#include "options.hpp"
#include "simulator.hpp"

namespace relay_sim = ostrane::relay_sim;

namespace {
constexpr auto kStopGrace = std::chrono::milliseconds(500);
}  // namespace

int main(int argc, char** argv) {
    // Installed first: loading a recording for --replay logs what it found.
    ostrane::logging::install();
    auto parsed = relay_sim::parse_command_line(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) {
        return *status;
    }
    relay_sim::Options options = std::get<relay_sim::Options>(std::move(parsed));
    const auto log = ostrane::logging::get("ostrane::relay_sim");

    try {
        if (options.make_ca_dir) {
            const auto files = relay_sim::make_ca(*options.make_ca_dir);
            log->info("created CA {} and server certificate {}", files.ca.string(),
                      files.cert.string());
            std::cout << "trust with SSL_CERT_FILE=" << files.ca.string() << std::endl;
            if (options.ws_listen.empty() && options.wss_listen.empty() &&
                options.quic_listen.empty() && options.tunnel_listen.empty()) {
                return 0;
            }
            // A certificate given in the options wins; otherwise the new pair serves the listeners
            // started in this same run.
            if (options.cert_file.empty()) {
                options.cert_file = files.cert;
                options.key_file = files.key;
            }
        }
        if (options.ws_listen.empty() && options.wss_listen.empty() &&
            options.quic_listen.empty() && options.tunnel_listen.empty()) {
            // Port 0 lets the system choose a free port, so the listening line below is how the
            // user learns it.
            options.ws_listen.push_back("127.0.0.1:0");
        }

        boost::asio::io_context io(1);
        relay_sim::Simulator simulator(io.get_executor(), options);
        simulator.start();
        log->info("seed {}, {} documents/s per connection{}", options.session.seed, options.rate,
                  options.rate == 0 ? " (unpaced)" : "");
        // Scripts read these lines to find the ports.
        for (const auto& url : simulator.urls()) {
            // std::endl flushes, so a script reading through a pipe sees the line at once.
            std::cout << "listening " << url << std::endl;
        }
        for (std::size_t i = 0; i < options.tunnel_listen.size(); ++i) {
            std::cout << "listening tunnel " << simulator.tunnel_url(i) << std::endl;
        }

        // A stop closes every connection politely, but a peer may keep a connection's
        // closing period or a coroutine parked longer than a user will wait: the loop ends
        // after a short grace period, or at once on a second signal.
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        boost::asio::steady_timer grace(io);
        std::function<void(const boost::system::error_code&, int)> on_signal =
            [&](const boost::system::error_code& ec, int) {
                if (ec) {
                    return;
                }
                // A new timer holds the default time point, and the first signal sets a real
                // expiry below. Another value therefore means that a stop is already under way.
                if (grace.expiry() != boost::asio::steady_timer::time_point{}) {
                    io.stop();
                    return;
                }
                log->info("stopping");
                simulator.stop();
                grace.expires_after(kStopGrace);
                grace.async_wait([&](const boost::system::error_code& waited) {
                    if (!waited) {
                        io.stop();
                    }
                });
                // async_wait delivers one signal, so it is armed again for the second. This wait
                // also counts as pending work, so the loop does not run dry and a stop ends
                // through io.stop().
                signals.async_wait(on_signal);
            };
        signals.async_wait(on_signal);
        io.run();
    } catch (const std::exception& e) {
        log->error("{}", e.what());
        return 1;
    }
    return 0;
}
