#pragma once

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <string>

#include "logging.hpp"

// What every listener of the simulated relay logs with: its logger, peers written as
// "host:port" or "[v6]:port", and the end of a connection task that threw.
namespace ostrane::relay_sim {

inline std::shared_ptr<spdlog::logger> log() {
    return logging::get("ostrane::relay_sim");
}

template <class Endpoint>
std::string endpoint_text(const Endpoint& endpoint) {
    const auto address = endpoint.address();
    return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                           : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// Completion handler for co_spawn of a connection task.
inline void log_exception(std::exception_ptr error) {
    if (!error) {
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log()->error("connection task failed: {}", e.what());
    }
}

}  // namespace ostrane::relay_sim
