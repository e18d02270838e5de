#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

// What a call that can fail returns: its value, or the text saying why there is none. Calls
// that only succeed or fail return Result<void>. A failure is made with fail("why"). Code
// that already unwinds (coroutine bodies, transports) throws instead.
namespace ostrane {

struct Error {
    std::string message;
};

inline Error fail(std::string message) {
    return Error{std::move(message)};
}

template <class T>
class [[nodiscard]] Result {
  public:
    // Ok with a default value: asio needs one to report a coroutine that threw.
    Result() requires std::is_default_constructible_v<T>
    = default;
    Result(T value) : value_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : value_(std::in_place_index<1>, std::move(error.message)) {}

    bool ok() const noexcept { return value_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // Only when ok().
    T& value() & { return std::get<0>(value_); }
    const T& value() const& { return std::get<0>(value_); }
    T&& value() && { return std::get<0>(std::move(value_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Only when not ok().
    const std::string& error() const { return std::get<1>(value_); }

  private:
    std::variant<T, std::string> value_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error.message)) {}

    bool ok() const noexcept { return !error_; }
    explicit operator bool() const noexcept { return ok(); }

    // Only when not ok().
    const std::string& error() const { return *error_; }

  private:
    std::optional<std::string> error_;
};

}  // namespace ostrane
