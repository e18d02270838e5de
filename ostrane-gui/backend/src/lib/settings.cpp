#include "settings.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "logging.hpp"

namespace ostrane::gui {
namespace {

using Json = nlohmann::json;

std::string os_error_text(int error) {
    return std::system_category().message(error);
}

spdlog::logger& log() {
    static const auto logger = logging::get("ostrane_gui");
    return *logger;
}

// The whole file, or the error that kept it from being read (missing, not permitted, a
// folder).
struct FileText {
    std::optional<std::string> text;
    int error = 0;
};

FileText read_whole(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {std::nullopt, errno};
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return {std::nullopt, error};
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {std::move(text), 0};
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

// A file that cannot be used: what is wrong with it, and the byte where it was found.
struct Rejected {
    std::string what;
    std::size_t offset = 0;
};

std::string place(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column =
        offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Hands the text to the parser and counts how far it has read, so that a rejected key can be
// placed by line and column.
class CountingIterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* at, const char* begin, std::size_t* consumed)
        : at_(at), begin_(begin), consumed_(consumed) {}

    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        *consumed_ = static_cast<std::size_t>(at_ - begin_);
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

  private:
    const char* at_;
    const char* begin_;
    std::size_t* consumed_;
};

// The parsed document and where each top-level key stands. The parser lets a later duplicate
// key win silently; a file with one is rejected instead.
struct Parsed {
    Json document;
    std::map<std::string, std::size_t, std::less<>> key_offsets;
};

Parsed parse_without_duplicates(std::string_view text) {
    Parsed parsed;
    std::vector<std::set<std::string>> open_objects;
    std::size_t consumed = 0;
    auto callback = [&](int, Json::parse_event_t event, Json& value) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case Json::parse_event_t::key: {
                const auto key = value.get<std::string>();
                // Just past the key's closing quote: back to its opening one.
                const std::size_t offset =
                    consumed >= key.size() + 2 ? consumed - key.size() - 2 : 0;
                if (!open_objects.back().insert(key).second) {
                    throw Rejected{"the key \"" + key + "\" is given twice", offset};
                }
                if (open_objects.size() == 1) {
                    parsed.key_offsets.emplace(key, offset);
                }
                break;
            }
            case Json::parse_event_t::object_end:
                open_objects.pop_back();
                break;
            default:
                break;
        }
        return true;
    };
    const CountingIterator begin(text.data(), text.data(), &consumed);
    const CountingIterator end(text.data() + text.size(), text.data(), &consumed);
    parsed.document = Json::parse(begin, end, callback);
    return parsed;
}

std::size_t key_offset(const Parsed& parsed, std::string_view key) {
    auto it = parsed.key_offsets.find(key);
    return it == parsed.key_offsets.end() ? 0 : it->second;
}

void read_text(const Parsed& parsed, const char* key, std::optional<std::string>& into) {
    auto it = parsed.document.find(key);
    if (it == parsed.document.end() || it->is_null()) {
        return;
    }
    if (!it->is_string()) {
        throw Rejected{"\"" + std::string(key) + "\" is not a text", key_offset(parsed, key)};
    }
    into = it->get<std::string>();
}

void read_depth(const Parsed& parsed, std::optional<std::uint64_t>& into) {
    auto it = parsed.document.find("depth");
    if (it == parsed.document.end() || it->is_null()) {
        return;
    }
    // Non-negative integers only; a fraction, a negative number and anything beyond u64
    // (which the parser turns into a double) are rejected.
    if (it->is_number_unsigned()) {
        into = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() == 0) {
        into = 0;  // written as -0
    } else {
        throw Rejected{"\"depth\" is not a non-negative integer", key_offset(parsed, "depth")};
    }
}

// The parser's own description without its prefix, which names a position of its own, and
// without the bytes it last read, which may be anything the file holds.
std::string parse_error_text(const Json::parse_error& error) {
    std::string_view what = error.what();
    const auto column = what.find("column ");
    const auto colon = what.find(": ", column == std::string_view::npos ? 0 : column);
    std::string text(colon == std::string_view::npos ? what : what.substr(colon + 2));
    const auto last_read = text.find("; last read: ");
    if (last_read != std::string::npos) {
        const auto expected = text.rfind("; expected ");
        text = text.substr(0, last_read) + (expected != std::string::npos && expected > last_read
                                                ? text.substr(expected)
                                                : std::string());
    }
    return text;
}

// Each problem once per process, however often the file is read.
void report_once(const std::filesystem::path& path, const std::string& problem) {
    static std::mutex mutex;
    static std::set<std::string> reported;
    std::lock_guard lock(mutex);
    if (reported.insert(path.string() + '\n' + problem).second) {
        log().warn("Settings file {} ignored: {}", path.string(), problem);
    }
}

// What is wrong with the file that was read; none when it is usable or missing, or a folder.
std::optional<std::string> problem_of(const FileText& file) {
    if (file.text) {
        return SavedSettings::inspect(*file.text).problem;
    }
    if (file.error == ENOENT || file.error == EISDIR) {
        return std::nullopt;
    }
    return "cannot be read: " + os_error_text(file.error);
}

// Keeps an unusable file under a name of its own before the save replaces it. A hard link
// claims the name atomically without ever overwriting, and the file stays at its own name
// too until the new text is renamed over it.
SaveError keep_aside(const std::filesystem::path& path) {
    const FileText file = read_whole(path);
    const auto problem = problem_of(file);
    if (!problem) {
        return std::nullopt;
    }
    report_once(path, *problem);
    for (int n = 0; n < 1000; ++n) {
        std::filesystem::path kept = path;
        kept += n == 0 ? std::string(".bad") : ".bad." + std::to_string(n);
        if (::link(path.c_str(), kept.c_str()) == 0) {
            log().warn("Settings file {} kept as {} before saving", path.string(), kept.string());
            return std::nullopt;
        }
        if (errno != EEXIST) {
            return "Settings file " + path.string() +
                   " cannot be used and could not be kept aside, so it was not replaced: " +
                   os_error_text(errno);
        }
    }
    return "Settings file " + path.string() + " cannot be used and " + path.string() +
           ".bad.* are all taken, so it was not replaced";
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
    return inspect(text).saved;
}

LoadedSettings SavedSettings::inspect(std::string_view text) {
    try {
        // The parser stops at a NUL and would ignore whatever follows it.
        if (auto nul = text.find('\0'); nul != std::string_view::npos) {
            throw Rejected{"a NUL character", nul};
        }
        const Parsed parsed = parse_without_duplicates(text);
        if (!parsed.document.is_object()) {
            const auto first = text.find_first_not_of(" \t\r\n");
            throw Rejected{"not a JSON object", first == std::string_view::npos ? 0 : first};
        }
        SavedSettings saved;
        read_text(parsed, "remote", saved.remote);
        read_text(parsed, "api_key", saved.api_key);
        read_text(parsed, "protocol", saved.protocol);
        read_text(parsed, "quic_url", saved.quic_url);
        read_depth(parsed, saved.depth);
        read_text(parsed, "tunnel_quic_url", saved.tunnel_quic_url);
        read_text(parsed, "tunnel_ibkr_host", saved.tunnel_ibkr_host);
        return {std::move(saved), std::nullopt};
    } catch (const Rejected& rejected) {
        return {{}, rejected.what + " at " + place(text, rejected.offset)};
    } catch (const Json::parse_error& error) {
        // byte is 1-based: the character the parser stopped at.
        return {
            {},
            parse_error_text(error) + " at " + place(text, error.byte > 0 ? error.byte - 1 : 0)};
    } catch (const Json::exception& error) {
        return {{}, error.what()};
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
    const FileText file = read_whole(*path);
    if (!file.text) {
        if (auto problem = problem_of(file)) {
            report_once(*path, *problem);
        }
        return {};
    }
    LoadedSettings loaded = inspect(*file.text);
    if (loaded.problem) {
        report_once(*path, *loaded.problem);
    }
    return std::move(loaded.saved);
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
    if (auto error = keep_aside(*path)) {
        return error;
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

ConnectionSaved SettingsKeeper::save_connection(const ConnectionTexts& texts, KeyChange change,
                                                std::string_view key) {
    std::lock_guard lock(mutex_);
    std::optional<SecretError> refused;
    if (change == KeyChange::store) {
        refused = store_.store(key);
    } else if (change == KeyChange::remove) {
        refused = store_.remove();
    }
    if (change != KeyChange::keep && !refused) {
        keep_file_key_ = false;
    }
    SavedSettings file = SavedSettings::load();
    file.remote = texts.remote;
    file.protocol = texts.protocol;
    file.quic_url = texts.quic_url;
    file.tunnel_quic_url = texts.tunnel_quic_url;
    file.tunnel_ibkr_host = texts.tunnel_ibkr_host;
    // Whatever key the file holds stays while the store refuses the new one, and while a
    // key found there has not reached the store.
    const bool keep_file_key = refused.has_value() || (change == KeyChange::keep && keep_file_key_);
    return {save_locked(std::move(file), keep_file_key), std::move(refused)};
}

SaveError SettingsKeeper::save_locked(SavedSettings file, bool keep_file_key) {
    if (!keep_file_key) {
        file.api_key.reset();
    }
    return file.save();
}

}  // namespace ostrane::gui
