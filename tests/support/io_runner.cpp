/*
 * Instantiates spawn for void coroutines once, matching the header's extern declaration.
 */
#include "support/io_runner.hpp"

namespace ostrane::testing {

template std::future<void> IoRunner::spawn(boost::asio::awaitable<void> body);

}  // namespace ostrane::testing
