#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <cstdio>
#include <memory>
#include <string_view>

// The process-wide log: one sink, one line per event with UTC timestamp, level, target and
// message, e.g. "2024-05-01T14:03:07.123456Z  WARN ostrane::ws_client: text". The level
// filter is fixed at info: debug and trace lines never reach any sink, whatever a logger's
// own level is set to.
namespace ostrane::logging {

enum class Output { standard_output, standard_error };

// Installs the output sink. Colour is on unless NO_COLOR holds a non-empty value. Calling it
// again replaces the output (the headless runner moves logs to standard error).
void install(Output output = Output::standard_output);

// The same onto an open stream the caller keeps open while it is installed.
void install(std::FILE* output);

// The logger of one target, a module path such as "ostrane::ws_client"; created on first use
// and shared by every caller of the same target.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Extra sinks beside the output, for tests that read what was logged.
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);

}  // namespace ostrane::logging
