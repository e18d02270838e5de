#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include "book.hpp"
#include "interop_documents.hpp"
#include "relay-sim/simulator.hpp"
#include "relay_protocol.hpp"
#include "runtime/channel.hpp"
#include "runtime/stop_signal.hpp"
#include "support/io_runner.hpp"
#include "support/log_capture.hpp"

// A relay client under test against an in-process simulated relay, with the session's
// channels on the test's side. Each transport's fixture starts the simulator and the client
// its own way; running, reading, stopping and tearing down are the same.
namespace ostrane::testing {

class RelayClientFixture : public ::testing::Test {
  protected:
    explicit RelayClientFixture(std::chrono::milliseconds receive_timeout)
        : receive_timeout_(receive_timeout) {}

    void TearDown() override {
        stop_client();
        if (client_done_.valid()) {
            client_ended(std::chrono::seconds(15));
        }
        receivers_.reset();
        if (sim_) {
            sim_->stop();
        }
        client_io_.shutdown();
        sim_io_.shutdown();
    }

    void start_sim(relay_sim::Options options) {
        sim_.emplace(sim_io_.executor(), std::move(options));
        sim_->start();
    }

    // Makes the session's channels and stop signal; the senders and the stop reader go to the
    // client, which run_client then starts.
    std::pair<runtime::StopReader, relay_protocol::Senders> session(
        relay_protocol::Capacities capacities) {
        auto [stop_tx, stop_rx] = runtime::make_stop_signal(false);
        stop_.emplace(std::move(stop_tx));
        auto [senders, receivers] = relay_protocol::make_channels(capacities);
        receivers_.emplace(std::move(receivers));
        return {std::move(stop_rx), std::move(senders)};
    }

    void run_client(boost::asio::awaitable<void> client) {
        client_done_ = client_io_.spawn(std::move(client));
    }

    template <class T>
    std::optional<T> receive(runtime::Receiver<T>& rx) {
        return receive(rx, receive_timeout_);
    }

    template <class T>
    std::optional<T> receive(runtime::Receiver<T>& rx, std::chrono::milliseconds timeout);

    // The next items on a channel are exactly these, in this order.
    template <class T>
    void expect_channel(runtime::Receiver<T>& rx, const std::vector<T>& expected,
                        const char* name) {
        for (std::size_t i = 0; i < expected.size(); ++i) {
            auto item = receive(rx);
            ASSERT_TRUE(item) << name << " item " << i << " of " << expected.size()
                              << " never came";
            ASSERT_TRUE(*item == expected[i]) << name << " item " << i << " differs";
        }
    }

    // Every channel of the session carries exactly these items, in order.
    void expect_items(const ExpectedItems& items) {
        auto& rx = *receivers_;
        expect_channel(rx.company_info, items.company_info, "company_info");
        expect_channel(rx.depth, items.depth, "depth");
        expect_channel(rx.trades, items.trades, "trades");
        expect_channel(rx.rt_volume, items.rt_volume, "rt_volume");
        expect_channel(rx.depth_status, items.depth_status, "depth_status");
        expect_channel(rx.luld, items.luld, "luld");
    }

    bool client_ended(std::chrono::milliseconds timeout) {
        return client_done_.wait_for(timeout) == std::future_status::ready;
    }

    void stop_client() {
        if (stop_) {
            stop_->set(true);
        }
    }

    // Applies the depth items to a book as the session does. True once the book, after
    // holding rows, is empty again: what a lost connection must leave, since the relay of the
    // next one knows nothing of the rows the last one put there.
    bool book_empties_after_filling(std::size_t max_items) {
        book::L2Book book("relay");
        bool filled = false;
        for (std::size_t i = 0; i < max_items; ++i) {
            auto update = receive(receivers_->depth);
            if (!update) {
                return false;
            }
            book.apply(*update);
            const bool empty = book.bids().empty() && book.asks().empty();
            if (filled && empty) {
                return true;
            }
            filled = filled || !empty;
        }
        return false;
    }

    relay_sim::ConnectionInfo first_connection() {
        EXPECT_TRUE(sim_->wait_until([&] { return sim_->connection_count() > 0; }));
        return sim_->connections().at(0);
    }

    LogCapture logs_;
    IoRunner sim_io_{1};
    IoRunner client_io_{2};
    std::optional<relay_sim::Simulator> sim_;
    std::optional<runtime::StopWriter> stop_;
    std::optional<relay_protocol::Receivers> receivers_;
    std::future<void> client_done_;

  private:
    std::chrono::milliseconds receive_timeout_;
};

// Outside the class, so that the extern declarations below hold: the reads of the session's
// six channels are compiled once, in relay_client_fixture.cpp, for every test that uses them.
template <class T>
std::optional<T> RelayClientFixture::receive(runtime::Receiver<T>& rx,
                                             std::chrono::milliseconds timeout) {
    auto item =
        client_io_.spawn([](runtime::Receiver<T>& rx) -> boost::asio::awaitable<std::optional<T>> {
            co_return co_await rx.receive();
        }(rx));
    if (item.wait_for(timeout) != std::future_status::ready) {
        return std::nullopt;
    }
    return item.get();
}

extern template std::optional<book::DepthUpdate> RelayClientFixture::receive(
    runtime::Receiver<book::DepthUpdate>& rx, std::chrono::milliseconds timeout);
extern template std::optional<ibkr::TradeUpdate> RelayClientFixture::receive(
    runtime::Receiver<ibkr::TradeUpdate>& rx, std::chrono::milliseconds timeout);
extern template std::optional<ibkr::RtVolumeUpdate> RelayClientFixture::receive(
    runtime::Receiver<ibkr::RtVolumeUpdate>& rx, std::chrono::milliseconds timeout);
extern template std::optional<std::optional<ibkr::CompanyInfo>> RelayClientFixture::receive(
    runtime::Receiver<std::optional<ibkr::CompanyInfo>>& rx, std::chrono::milliseconds timeout);
extern template std::optional<std::string> RelayClientFixture::receive(
    runtime::Receiver<std::string>& rx, std::chrono::milliseconds timeout);
extern template std::optional<luld::LuldUpdate> RelayClientFixture::receive(
    runtime::Receiver<luld::LuldUpdate>& rx, std::chrono::milliseconds timeout);

}  // namespace ostrane::testing
