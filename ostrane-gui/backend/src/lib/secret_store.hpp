#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The API key as one item of the Secret Service's default collection. Every operation is a
// blocking D-Bus conversation bounded by its own timeout: run it on a thread that may block,
// never on an async worker.
namespace ostrane::gui {

enum class SecretFailure {
    unavailable,  // no bus, no provider, no answer in time, or the provider refused
    locked,       // the default collection is locked; an item in it can be neither seen nor changed
};

struct SecretError {
    SecretFailure kind;
    std::string text;  // for the user, unchanged

    bool operator==(const SecretError&) const = default;
};

struct SecretRead {
    std::optional<std::string> key;  // none when there is no item, or on error
    std::optional<SecretError> error;
};

class SecretStore {
  public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

    // A provider that never answers would otherwise hold the caller for about 50 s.
    explicit SecretStore(std::chrono::milliseconds timeout = kDefaultTimeout);

    SecretRead read() const;

    // Creates the item or replaces its secret.
    std::optional<SecretError> store(std::string_view key) const;

    // Succeeds also when there is no item.
    std::optional<SecretError> remove() const;

  private:
    std::chrono::milliseconds timeout_;
};

}  // namespace ostrane::gui
