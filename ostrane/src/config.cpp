#include "config.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <filesystem>
#include <sstream>
#include <type_traits>

namespace ostrane::config {
namespace {

constexpr const char* kProtocolHelp =
    R"(Transport protocol: "ws" (WebSocket), "quic", "quic-tunnel", or "direct" (IBKR))";

// Plain decimal only: CLI11's own conversion reads 010 as octal, takes 0x10, turns an empty
// value into 0 and saturates a negative or overflowing u64, all of which would start the
// program with a number the user never typed.
template <class Int>
std::optional<Int> parse_decimal(std::string_view text) {
    std::string_view digits = text;
    if constexpr (std::is_signed_v<Int>) {
        if (!digits.empty() && digits.front() == '-') {
            digits.remove_prefix(1);
        }
    }
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) {
        return std::nullopt;
    }
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    Int value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

CLI::Validator non_empty() {
    return CLI::Validator(
        [](std::string& text) -> std::string { return text.empty() ? "empty path" : ""; }, "");
}

template <class Int>
CLI::Validator decimal() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            return parse_decimal<Int>(text) ? std::string() : "not a decimal number in range";
        },
        "");
}

// Text of an option as the user gave it; numbers are converted after a successful parse.
struct RawArgs {
    std::optional<std::string> symbol;
    std::optional<std::string> host;
    std::optional<std::string> port;
    std::optional<std::string> client_id;
    std::optional<std::string> ibkr_rows;
    std::optional<std::string> depth;
    bool luld_enabled = false;
    bool chart = false;
    std::optional<std::string> remote;
    std::optional<std::string> api_key;
    bool direct = false;
    std::optional<std::string> quic_url;
    std::optional<std::string> protocol;
    std::optional<std::string> tunnel_quic_url;
    std::optional<std::string> tunnel_ibkr_host;
    std::optional<std::string> log_level;
    std::optional<std::string> log_file;
    std::optional<std::string> record;
};

std::string program_name(int argc, const char* const* argv) {
    if (argc > 0 && argv[0] != nullptr && *argv[0] != '\0') {
        auto name = std::filesystem::path(argv[0]).filename().string();
        if (!name.empty()) {
            return name;
        }
    }
    return std::string(kCommandName);
}

CLI::Option* text_option(CLI::App& app, const std::string& name, std::optional<std::string>& into,
                         const std::string& value_name, const std::string& help) {
    return app.add_option(name, into, help)->type_name(value_name);
}

void describe(CLI::App& app, RawArgs& raw) {
    const Args defaults;
    app.add_option("SYMBOL", raw.symbol,
                   "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted")
        ->type_name("");
    text_option(app, "--host", raw.host, "HOST",
                "IBKR host (only needed for direct/quic-tunnel modes)");
    text_option(app, "--port", raw.port, "PORT",
                "IBKR port (only needed for direct/quic-tunnel modes)")
        ->check(decimal<std::uint16_t>());
    text_option(app, "--client-id", raw.client_id, "CLIENT_ID", "IBKR client ID")
        ->check(decimal<std::int32_t>())
        ->default_str(std::to_string(defaults.client_id));
    text_option(app, "--ibkr-rows", raw.ibkr_rows, "IBKR_ROWS",
                "Number of depth rows to request from IBKR")
        ->check(decimal<std::int32_t>())
        ->default_str(std::to_string(defaults.ibkr_rows));
    text_option(app, "--depth", raw.depth, "DEPTH",
                "Initial display depth (runtime-adjustable with +/- keys)")
        ->check(decimal<std::uint64_t>())
        ->default_str(std::to_string(defaults.depth));
    app.add_flag("--luld-enabled", raw.luld_enabled, "Enable LULD price band display on startup");
    app.add_flag("--chart", raw.chart, "Enable price chart on startup");
    text_option(app, "--remote", raw.remote, "REMOTE", "Remote WebSocket URL for L2 relay")
        ->default_str(defaults.remote);
    text_option(app, "--api-key", raw.api_key, "API_KEY",
                "API key for vorlanth-api WebSocket endpoints (LULD and remote L2) Can also "
                "embed in the URL as ?api_key=<key>");
    app.add_flag("--direct", raw.direct,
                 "Connect directly to IBKR TWS/Gateway instead of via the vorlanth-api relay. "
                 "Use this when the relay is unavailable");
    text_option(app, "--quic-url", raw.quic_url, "QUIC_URL",
                "QUIC URL for L2 relay (quic://host:port)")
        ->default_str(defaults.quic_url);
    text_option(app, "--protocol", raw.protocol, "PROTOCOL", kProtocolHelp)
        ->default_str(defaults.protocol);
    text_option(app, "--tunnel-quic-url", raw.tunnel_quic_url, "TUNNEL_QUIC_URL",
                "QUIC URL for tunnel transport (quic://host:port) — used only with --protocol "
                "quic-tunnel")
        ->default_str(defaults.tunnel_quic_url);
    text_option(app, "--tunnel-ibkr-host", raw.tunnel_ibkr_host, "TUNNEL_IBKR_HOST",
                "IBKR host:port behind the tunnel (e.g. 127.0.0.1:4001) — required for "
                "--protocol quic-tunnel");
    text_option(app, "--log-level", raw.log_level, "LOG_LEVEL",
                "Log level (trace, debug, info, warn, error)")
        ->default_str(defaults.log_level);
    text_option(app, "--log-file", raw.log_file, "LOG_FILE", "Log file path")
        ->default_str(defaults.log_file);
    text_option(app, "--record", raw.record, "FILE",
                "Record every item the session receives to FILE (created, or emptied, with mode "
                "0600)")
        ->check(non_empty());
    // Declared last so that a malformed value wins over a version request, as it does over
    // a help request.
    app.set_version_flag("-V,--version", std::string(kCommandName) + " " + std::string(kVersion),
                         "Print version");
}

template <class Int>
Int number(const std::optional<std::string>& text, Int fallback) {
    // The validators have already accepted the text.
    return text ? *parse_decimal<Int>(*text) : fallback;
}

Args convert(RawArgs raw) {
    Args args;
    args.symbol = std::move(raw.symbol);
    args.host = std::move(raw.host);
    if (raw.port) {
        args.port = *parse_decimal<std::uint16_t>(*raw.port);
    }
    args.client_id = number(raw.client_id, args.client_id);
    args.ibkr_rows = number(raw.ibkr_rows, args.ibkr_rows);
    args.depth = number(raw.depth, args.depth);
    args.luld_enabled = raw.luld_enabled;
    args.chart = raw.chart;
    args.remote = raw.remote.value_or(args.remote);
    args.api_key = std::move(raw.api_key);
    args.direct = raw.direct;
    args.quic_url = raw.quic_url.value_or(args.quic_url);
    args.protocol = raw.protocol.value_or(args.protocol);
    args.tunnel_quic_url = raw.tunnel_quic_url.value_or(args.tunnel_quic_url);
    args.tunnel_ibkr_host = std::move(raw.tunnel_ibkr_host);
    args.log_level = raw.log_level.value_or(args.log_level);
    args.log_file = raw.log_file.value_or(args.log_file);
    args.record = std::move(raw.record);
    return args;
}

}  // namespace

std::string default_remote_url() {
    return "wss://" + std::string(kDefaultRelayHost) + "/api/ws/l2";
}

std::string default_quic_url() {
    return "quic://" + std::string(kDefaultRelayHost) + ":4433";
}

ParseOutcome parse_args(int argc, const char* const* argv) {
    return parse_args(argc, argv, {});
}

ParseOutcome parse_args(int argc, const char* const* argv,
                        const std::vector<FrontEndFlag>& extras) {
    CLI::App app(std::string(kDescription), program_name(argc, argv));
    RawArgs raw;
    describe(app, raw);
    std::vector<char> extra_values(extras.size(), 0);
    for (std::size_t i = 0; i < extras.size(); ++i) {
        app.add_flag_callback(
            extras[i].name, [&extra_values, i] { extra_values[i] = 1; }, extras[i].help);
    }
    try {
        // CLI11 takes the program name from argv[0] itself; skip it and keep the file name.
        std::vector<std::string> rest;
        for (int i = argc - 1; i >= 1; --i) {
            rest.emplace_back(argv[i]);
        }
        app.parse(rest);
    } catch (const CLI::CallForHelp& e) {
        std::ostringstream out, err;
        app.exit(e, out, err);
        return PrintAndExit{out.str()};
    } catch (const CLI::CallForVersion& e) {
        std::ostringstream out, err;
        app.exit(e, out, err);
        return PrintAndExit{out.str()};
    } catch (const CLI::ParseError&) {
        return Args{};
    }
    for (std::size_t i = 0; i < extras.size(); ++i) {
        *extras[i].value = extra_values[i] != 0;
    }
    return convert(std::move(raw));
}

}  // namespace ostrane::config
