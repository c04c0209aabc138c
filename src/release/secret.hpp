#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

namespace valdoria::release {

// The bytes of a secret: a password, a secret key, or a text or line that holds one. They live
// in one block, allocated once and wiped before it is freed, and are never copied implicitly;
// a std::string or std::vector would leave copies behind whenever it grows or is copied.
class Secret {
public:
    Secret() = default;
    // `size` zero bytes.
    explicit Secret(std::size_t size);
    // A copy of `text`, for a secret that arrives as a view (the environment's password).
    explicit Secret(std::string_view text);
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret();

    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }
    [[nodiscard]] std::uint8_t* data() { return data_.get(); }
    [[nodiscard]] const std::uint8_t* data() const { return data_.get(); }
    [[nodiscard]] std::span<std::uint8_t> bytes() { return {data_.get(), size_}; }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
    [[nodiscard]] std::span<char> chars() { return {reinterpret_cast<char*>(data_.get()), size_}; }
    [[nodiscard]] std::string_view view() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }

    // Keeps the first `size` bytes and wipes the rest, in the same block.
    void shrink(std::size_t size);

private:
    void wipe();

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

// The texts one after another, in a secret.
[[nodiscard]] Secret join_secret(std::initializer_list<std::string_view> parts);

}  // namespace valdoria::release
