#pragma once

#include <expected>
#include <string>
#include <utility>

namespace valdoria {

// Every fallible operation returns its English message as text: the messages cross
// the page bridge and are matched by the page, so they are part of the interface.
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};

// A value or the message of why there is none. Unlike std::expected in this standard library,
// a result that is dropped unread is a compile-time warning.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;

    // The error, to be returned as is from a function of another result type:
    // `if (!written) return written.propagate();`
    std::unexpected<Error> propagate() const& { return std::unexpected(this->error()); }
    std::unexpected<Error> propagate() && { return std::unexpected(std::move(this->error())); }

};

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error{std::move(message)});
}

}  // namespace valdoria
