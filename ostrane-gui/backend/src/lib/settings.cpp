#include "settings.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>
#include <vector>

namespace ostrane::gui {
namespace {

using Json = nlohmann::json;

std::string os_error_text(int error) {
    return std::system_category().message(error);
}

// The whole file, or none on any error (missing, not permitted, a directory).
std::optional<std::string> read_whole(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Replaces the file in one step. The new text goes to a fresh file in the same folder, made
// owner-only at creation (O_EXCL, mode 0600) so that the key-bearing settings are never
// readable by others, flushed to disk, then renamed over the old file.
SaveError replace_file(const std::filesystem::path& path, std::string_view text) {
    const std::filesystem::path folder = path.parent_path();
    std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return os_error_text(errno);
    }
    // mkostemp already asks for 0600; a failure here would only mean the umask removed more.
    (void)::fchmod(fd, S_IRUSR | S_IWUSR);
    int error = 0;
    if (!write_all(fd, text) || ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
        return os_error_text(error);
    }
    // The rename itself survives a crash only once the folder is on disk too.
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}

struct Rejected {};

// The parser lets a later duplicate key win silently; a file with one is rejected instead.
Json parse_without_duplicates(std::string_view text) {
    std::vector<std::set<std::string>> open_objects;
    auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case Json::parse_event_t::key:
                if (!open_objects.back().insert(parsed.get<std::string>()).second) {
                    throw Rejected{};
                }
                break;
            case Json::parse_event_t::object_end:
                open_objects.pop_back();
                break;
            default:
                break;
        }
        return true;
    };
    return Json::parse(text.begin(), text.end(), callback);
}

void read_text(const Json& object, const char* key, std::optional<std::string>& into) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return;
    }
    if (!it->is_string()) {
        throw Rejected{};
    }
    into = it->get<std::string>();
}

void read_depth(const Json& object, std::optional<std::uint64_t>& into) {
    auto it = object.find("depth");
    if (it == object.end() || it->is_null()) {
        return;
    }
    // Non-negative integers only; a fraction, a negative number and anything beyond u64
    // (which the parser turns into a double) are rejected.
    if (it->is_number_unsigned()) {
        into = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() == 0) {
        into = 0;  // written as -0
    } else {
        throw Rejected{};
    }
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::optional<std::filesystem::path> SavedSettings::config_path() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !g_utf8_validate(home, -1, nullptr)) {
        return std::nullopt;
    }
    return std::filesystem::path(home) / ".config" / "vorlanth" / "ostrane-gui.json";
}

SavedSettings SavedSettings::parse(std::string_view text) {
    // The parser stops at a NUL and would ignore whatever follows it.
    if (text.find('\0') != std::string_view::npos) {
        return {};
    }
    try {
        const Json document = parse_without_duplicates(text);
        if (!document.is_object()) {
            return {};
        }
        SavedSettings saved;
        read_text(document, "remote", saved.remote);
        read_text(document, "api_key", saved.api_key);
        read_text(document, "protocol", saved.protocol);
        read_text(document, "quic_url", saved.quic_url);
        read_depth(document, saved.depth);
        read_text(document, "tunnel_quic_url", saved.tunnel_quic_url);
        read_text(document, "tunnel_ibkr_host", saved.tunnel_ibkr_host);
        return saved;
    } catch (const Rejected&) {
        return {};
    } catch (const Json::exception&) {
        return {};
    }
}

std::string SavedSettings::to_json() const {
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["remote"] = text_or_null(remote);
    document["api_key"] = text_or_null(api_key);
    document["protocol"] = text_or_null(protocol);
    document["quic_url"] = text_or_null(quic_url);
    document["depth"] = depth ? nlohmann::ordered_json(*depth) : nlohmann::ordered_json(nullptr);
    document["tunnel_quic_url"] = text_or_null(tunnel_quic_url);
    document["tunnel_ibkr_host"] = text_or_null(tunnel_ibkr_host);
    return document.dump(2);
}

SavedSettings SavedSettings::load() {
    auto path = config_path();
    if (!path) {
        return {};
    }
    auto text = read_whole(*path);
    return text ? parse(*text) : SavedSettings{};
}

SaveError SavedSettings::save() const {
    auto path = config_path();
    if (!path) {
        return std::nullopt;
    }
    std::string text;
    try {
        text = to_json();
    } catch (const nlohmann::ordered_json::exception& e) {
        return std::string(e.what());  // a text that is not UTF-8
    }
    if (path->has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(path->parent_path(), error);
        if (error) {
            return error.message();
        }
    }
    return replace_file(*path, text);
}

SettingsKeeper::SettingsKeeper(SecretStore store) : store_(store) {}

StartupSettings SettingsKeeper::load() {
    std::lock_guard lock(mutex_);
    StartupSettings startup;
    startup.file = SavedSettings::load();
    SecretRead stored = store_.read();
    if (stored.key) {
        startup.api_key = std::move(stored.key);
        keep_file_key_ = false;
    } else if (stored.error) {
        // Unreadable is treated as empty; a legacy key stays in the file until it moves.
        startup.secret_error = std::move(stored.error);
        startup.api_key = startup.file.api_key;
        keep_file_key_ = true;
    } else if (startup.file.api_key) {
        startup.api_key = startup.file.api_key;
        startup.secret_error = store_.store(*startup.file.api_key);
        keep_file_key_ = startup.secret_error.has_value();
    } else {
        keep_file_key_ = false;
    }
    return startup;
}

SaveError SettingsKeeper::save_depth(std::uint64_t depth) {
    std::lock_guard lock(mutex_);
    SavedSettings file = SavedSettings::load();
    file.depth = depth;
    return save_locked(std::move(file), keep_file_key_);
}

SaveError SettingsKeeper::save_connection(const ConnectionTexts& texts,
                                          const std::optional<std::string>& api_key) {
    std::lock_guard lock(mutex_);
    const std::optional<SecretError> refused =
        api_key && !api_key->empty() ? store_.store(*api_key) : store_.remove();
    if (!refused) {
        keep_file_key_ = false;
    }
    SavedSettings file = SavedSettings::load();
    file.remote = texts.remote;
    file.protocol = texts.protocol;
    file.quic_url = texts.quic_url;
    file.tunnel_quic_url = texts.tunnel_quic_url;
    file.tunnel_ibkr_host = texts.tunnel_ibkr_host;
    // Whatever key the file holds stays while the store refuses the new one.
    const SaveError written = save_locked(std::move(file), refused.has_value());
    if (refused && written) {
        return refused->text + "; " + *written;
    }
    if (refused) {
        return refused->text;
    }
    return written;
}

SaveError SettingsKeeper::save_locked(SavedSettings file, bool keep_file_key) {
    if (!keep_file_key) {
        file.api_key.reset();
    }
    return file.save();
}

}  // namespace ostrane::gui
