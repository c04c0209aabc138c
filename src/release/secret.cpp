/*
 * Keeps secret bytes in one heap block that sodium_memzero zeroes before the block is released or
 * replaced. Moves pass the block on and leave the source empty, so each block has one owner that
 * wipes it.
 */
#include "release/secret.hpp"

#include <sodium.h>

#include <algorithm>
#include <utility>

namespace valdoria::release {

// The trailing () zero-fills the block, so a fresh secret of any size reads as zeros.
Secret::Secret(std::size_t size) : data_(new std::uint8_t[size]()), capacity_(size), size_(size) {}

Secret::Secret(std::string_view text) : Secret(text.size()) {
    std::copy(text.begin(), text.end(), data_.get());
}

Secret::Secret(Secret&& other) noexcept
    : data_(std::move(other.data_)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        wipe();
        data_ = std::move(other.data_);
        capacity_ = std::exchange(other.capacity_, 0);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

Secret::~Secret() {
    wipe();
}

void Secret::wipe() {
    if (data_) sodium_memzero(data_.get(), capacity_);
}

void Secret::shrink(std::size_t size) {
    if (size >= size_) return;
    // Zeroes from the new size to the end of the block. capacity_ is left unchanged, so the
    // destructor still wipes the whole block.
    sodium_memzero(data_.get() + size, capacity_ - size);
    size_ = size;
}

Secret join_secret(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (const std::string_view part : parts) size += part.size();
    Secret joined(size);
    auto* at = joined.data();
    for (const std::string_view part : parts) at = std::copy(part.begin(), part.end(), at);
    return joined;
}

}  // namespace valdoria::release
