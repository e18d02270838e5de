#include "ibkr_client.hpp"

#include "logging.hpp"
#include "runtime/task.hpp"
#include "tws/client.hpp"

namespace ostrane::ibkr_client {
namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::size_t kCompanyCapacity = 4;

spdlog::logger& log() {
    static const auto logger = logging::get("ostrane::ibkr_client");
    return *logger;
}

awaitable<void> company_task(ibkr::Client client, std::string symbol, runtime::StopReader stop,
                             runtime::Sender<std::optional<ibkr::CompanyInfo>> out) {
    // Named before it is awaited: g++ 12 can destroy argument temporaries of an awaited call
    // twice.
    auto lookup = ibkr::fetch_company_info(std::move(client), symbol, std::move(stop));
    auto info = co_await std::move(lookup);
    co_await out.send(std::move(info));
}

// Holds the session's own handle until the stop signal turns true or loses its writer.
awaitable<void> release_task(ibkr::Client client, std::string symbol, runtime::StopReader stop) {
    // The awaited value is named before it is tested: g++ 12 can resume a coroutine at a
    // wrong point when a co_await sits inside a condition.
    for (;;) {
        if (stop.get()) {
            break;
        }
        const bool changed = co_await stop.changed();
        if (!changed) {
            break;
        }
    }
    client.reset();
    log().info("IBKR direct connection released for {}", symbol);
}

}  // namespace

awaitable<Result<Receivers>> subscribe(config::Args settings, std::string symbol,
                                       runtime::StopReader stop) {
    auto connected = co_await ibkr::connect(settings);
    if (!connected) {
        co_return fail(connected.error());
    }
    auto client = *std::move(connected);
    auto executor = client->executor();
    auto [company_tx, company_rx] =
        runtime::make_channel<std::optional<ibkr::CompanyInfo>>(kCompanyCapacity);
    // Each receiver is named before the aggregate is built: g++ 12 destroys the argument
    // temporaries of calls inside an aggregate initialiser twice in a coroutine.
    auto depth = ibkr::subscribe_depth(client, symbol, settings.ibkr_rows, stop);
    auto trades = ibkr::subscribe_trades(client, symbol, stop);
    auto volume = ibkr::subscribe_rtvolume(client, symbol, stop);
    Receivers receivers{std::move(depth), std::move(trades), std::move(volume),
                        std::move(company_rx)};
    runtime::Task::spawn(executor, company_task(client, symbol, stop, std::move(company_tx)),
                         "ibkr_company");
    runtime::Task::spawn(executor, release_task(std::move(client), symbol, std::move(stop)),
                         "ibkr_release");
    co_return std::move(receivers);
}

}  // namespace ostrane::ibkr_client
