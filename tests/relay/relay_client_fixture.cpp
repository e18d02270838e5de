/*
 * Compiles the timed channel read once for the six item types a session carries. Tests that
 * include the header see the same six declared extern, so they link to these copies instead of
 * instantiating their own.
 */
#include "relay_client_fixture.hpp"

namespace ostrane::testing {

template std::optional<book::DepthUpdate> RelayClientFixture::receive(
    runtime::Receiver<book::DepthUpdate>& rx, std::chrono::milliseconds timeout);
template std::optional<ibkr::TradeUpdate> RelayClientFixture::receive(
    runtime::Receiver<ibkr::TradeUpdate>& rx, std::chrono::milliseconds timeout);
template std::optional<ibkr::RtVolumeUpdate> RelayClientFixture::receive(
    runtime::Receiver<ibkr::RtVolumeUpdate>& rx, std::chrono::milliseconds timeout);
// The item is itself optional, so an empty outer level means no item was received, while an empty
// inner one is an item that did arrive.
template std::optional<std::optional<ibkr::CompanyInfo>> RelayClientFixture::receive(
    runtime::Receiver<std::optional<ibkr::CompanyInfo>>& rx, std::chrono::milliseconds timeout);
template std::optional<std::string> RelayClientFixture::receive(runtime::Receiver<std::string>& rx,
                                                                std::chrono::milliseconds timeout);
template std::optional<luld::LuldUpdate> RelayClientFixture::receive(
    runtime::Receiver<luld::LuldUpdate>& rx, std::chrono::milliseconds timeout);

}  // namespace ostrane::testing
