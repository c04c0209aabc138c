#pragma once

#include <expected>
#include <string>

namespace valdoria {

// Every fallible operation returns its English message as text: the messages cross
// the page bridge and are matched by the page, so they are part of the interface.
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error{std::move(message)});
}

}  // namespace valdoria
