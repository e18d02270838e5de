#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "secret_store.hpp"

namespace ostrane::gui {

// An error text from the operating system or the secret store, or nothing on success.
using SaveError = std::optional<std::string>;

struct SavedSettings;

// A reading of the settings file, and, when an existing file could not be used, what was
// wrong with it and where ("... at line 3, column 1").
struct LoadedSettings;

// The settings file ~/.config/vorlanth/ostrane-gui.json. A field is saved when its key is
// present and not null; a saved empty text is still a saved value.
struct SavedSettings {
    std::optional<std::string> remote;
    std::optional<std::string> api_key;  // where older versions kept the key
    std::optional<std::string> protocol;
    std::optional<std::string> quic_url;
    std::optional<std::uint64_t> depth;
    std::optional<std::string> tunnel_quic_url;
    std::optional<std::string> tunnel_ibkr_host;

    bool operator==(const SavedSettings&) const = default;

    // From HOME alone; none when it is unset or not UTF-8.
    static std::optional<std::filesystem::path> config_path();

    // Never fails: a missing, unreadable or malformed file means nothing saved. What was
    // wrong with a file that exists is logged once, at warn.
    static SavedSettings load();

    // Writes a complete new file beside the old one, readable by the owner only, and renames
    // it over the old, so that a reader or a crash never meets a partial file. Without a
    // path this succeeds without writing. An existing file that cannot be read or parsed is
    // never lost: it is first kept, byte for byte, under the first free name of
    // ostrane-gui.json.bad, .bad.1, .bad.2, ...; when that fails, nothing is written.
    SaveError save() const;

    // The file's text and its reading, exposed for tests of the exact format.
    static SavedSettings parse(std::string_view text);
    static LoadedSettings inspect(std::string_view text);
    std::string to_json() const;
};

struct LoadedSettings {
    SavedSettings saved;
    std::optional<std::string> problem;
};

// The connection texts of the settings dialog.
struct ConnectionTexts {
    std::string remote;
    std::string protocol;
    std::string quic_url;
    std::string tunnel_quic_url;
    std::string tunnel_ibkr_host;
};

// What a save of the settings dialog does to the key in the secret store.
enum class KeyChange {
    keep,    // leave the item alone: the key could not be read, and no new one was given
    store,   // create the item or replace its secret
    remove,  // delete the item
};

struct ConnectionSaved {
    SaveError file;                     // the settings file could not be written
    std::optional<SecretError> secret;  // the secret store refused the change or was unreachable

    bool operator==(const ConnectionSaved&) const = default;
};

struct StartupSettings {
    SavedSettings file;
    // The saved key: the secret store's item, else the file's legacy api_key; none when
    // neither exists (the command line's key applies then).
    std::optional<std::string> api_key;
    // Why the secret store could not be read, when it could not; the legacy key still counts.
    std::optional<SecretError> secret_error;
};

// The settings file and the secret store as start-up and the commands use them. It keeps one
// fact across saves: whether a key found in the file could not be placed in the secret
// store, in which case the file goes on holding it so that no key is lost; otherwise every
// save writes api_key as null. Blocking; safe to call from several threads.
class SettingsKeeper {
  public:
    explicit SettingsKeeper(SecretStore store = SecretStore());

    // Loads the file and reads the key; a key found only in the file is moved into the store.
    StartupSettings load();

    // Load, set depth, save.
    SaveError save_depth(std::uint64_t depth);

    // Applies the key change to the secret store, then loads the file, sets the five texts,
    // keeps its depth and saves. The file is written even when the store refused.
    ConnectionSaved save_connection(const ConnectionTexts& texts, KeyChange change,
                                    std::string_view key = {});

  private:
    SaveError save_locked(SavedSettings file, bool keep_file_key);

    SecretStore store_;
    std::mutex mutex_;
    // Until start-up has shown where the key lives, a key in the file stays there.
    bool keep_file_key_ = true;
};

}  // namespace ostrane::gui
