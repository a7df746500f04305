#pragma once
// Error values: operations that can fail return a Result<T> holding either
// the value or an Error with a human-readable message and the kind of failure.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zol {

// What kind of failure an error is, decided where the error is made, so that
// callers decide on the kind and never on the words of the message.
enum class ErrorKind {
    Other,          // not classified: a fault of this program or its host
    Transport,      // the network or the peer's connection failed; worth retrying
    Protocol,       // the peer answered, but with an error or an unusable reply
    Refused,        // the peer turned our login down with an error of its own
    Configuration,  // the user's settings cannot work; retrying cannot help
    Stopped,        // cut short because the user stopped the miner
};

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::Other;
};

template <class T>
class [[nodiscard]] Result {
  public:
    // An error without a message; lets asio hold results of awaited tasks,
    // which it default-constructs before assigning the outcome.
    Result() : data_(std::in_place_index<1>) {}
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(data_); }
    const T& value() const& { return std::get<0>(data_); }
    T&& value() && { return std::get<0>(std::move(data_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { return std::get<1>(data_); }
    Error&& take_error() { return std::get<1>(std::move(data_)); }

  private:
    std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }
    Error&& take_error() { return std::move(*error_); }

  private:
    std::optional<Error> error_;
};

inline Error make_error(std::string message, ErrorKind kind = ErrorKind::Other) {
    return Error{std::move(message), kind};
}

}  // namespace zol
