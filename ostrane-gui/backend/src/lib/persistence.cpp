/*
 * Merges the command line with the saved settings into the start-up configuration, and wraps the
 * settings keeper in the callbacks that save later changes. Both callbacks hold a share of the
 * keeper, so it lives as long as either of them does.
 */
#include "persistence.hpp"

namespace ostrane::gui {

StartupConfig startup_config(const config::Args& args, const StartupSettings& saved) {
    const auto& file = saved.file;
    StartupConfig out;
    out.settings.remote = file.remote.value_or(args.remote);
    // Stays absent when neither source has a key, where value_or would need a text to fall back
    // on.
    out.settings.api_key = saved.api_key ? saved.api_key : args.api_key;
    // Follows the secret store's error alone, even when the command line supplied a key.
    out.settings.api_key_locked = saved.secret_error.has_value();
    out.settings.protocol = file.protocol.value_or(args.protocol);
    out.settings.quic_url = file.quic_url.value_or(args.quic_url);
    out.settings.tunnel_quic_url = file.tunnel_quic_url.value_or(args.tunnel_quic_url);
    // The command line's tunnel host never reaches the settings.
    out.settings.tunnel_ibkr_host = file.tunnel_ibkr_host.value_or("");
    out.depth = file.depth.value_or(args.depth);
    out.symbol = args.symbol;
    out.ibkr_rows = args.ibkr_rows;
    out.luld_enabled = args.luld_enabled;
    out.record = args.record;
    out.chart = args.chart;
    // Without the flag direct_broker stays empty.
    if (args.direct) {
        out.direct_broker = args;
    }
    return out;
}

Persistence make_persistence(std::shared_ptr<SettingsKeeper> keeper) {
    Persistence out;
    out.save_depth = [keeper](std::uint64_t depth) { (void)keeper->save_depth(depth); };
    out.save_settings = [keeper](const AppSettings& s, KeyChange change) {
        ConnectionSaved saved = keeper->save_connection(
            {s.remote, s.protocol, s.quic_url, s.tunnel_quic_url, s.tunnel_ibkr_host}, change,
            s.api_key.value_or(""));
        // The file and the secret fail independently, so the result may carry either error, both
        // or neither.
        SettingsSaved out;
        out.file_error = std::move(saved.file);
        if (saved.secret) {
            out.secret_error = std::move(saved.secret->text);
        }
        return out;
    };
    return out;
}

}  // namespace ostrane::gui
