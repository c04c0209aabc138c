/*
 * Tests that a Secret's bytes are zeroed before its memory is released, whether through
 * destruction, shrinking or move-assignment, and also check join_secret and SecretKey's
 * destructor. The program swaps the global operator new and delete for malloc and free wrappers.
 * watch() records one block's address and size, and release() copies that block's bytes into
 * g_seen just before freeing it. Each test watches a block, makes the Secret give it up, then
 * inspects g_seen.
 */
#include "release/keys.hpp"
#include "release/secret.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

using valdoria::release::join_secret;
using valdoria::release::Secret;
using valdoria::release::SecretKey;

namespace {

// The block whose bytes are looked at when it is given back, and what they were then.
const void* g_watched = nullptr;
std::size_t g_watched_size = 0;
// Stays empty until the watched block is freed, so an empty value means the block was never
// released.
std::optional<std::vector<unsigned char>> g_seen;

void release(void* block) noexcept {
    // The bytes are copied before std::free, since they cannot be read afterwards. Clearing
    // g_watched means only the first release of the block is captured.
    if (block && block == g_watched) {
        const auto* bytes = static_cast<const unsigned char*>(block);
        g_seen.emplace(bytes, bytes + g_watched_size);
        g_watched = nullptr;
    }
    std::free(block);
}

void* acquire(std::size_t size) {
    // A zero-byte request is rounded up to 1, because malloc(0) may return null and that would
    // wrongly throw bad_alloc.
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}

void watch(const Secret& secret, std::size_t capacity) {
    // Resetting here keeps a capture left over from an earlier test from passing this one.
    g_seen.reset();
    g_watched = secret.data();
    g_watched_size = capacity;
}

bool all_zero(const std::vector<unsigned char>& bytes) {
    for (const unsigned char b : bytes)
        if (b != 0) return false;
    return true;
}

}  // namespace

// This test program's own allocation functions, so that a block can be looked at as it is freed.
void* operator new(std::size_t size) { return acquire(size); }
void* operator new[](std::size_t size) { return acquire(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }

namespace {

static_assert(!std::is_copy_constructible_v<Secret> && !std::is_copy_assignable_v<Secret>);
static_assert(!std::is_copy_constructible_v<SecretKey> && !std::is_copy_assignable_v<SecretKey>);

TEST(SecretTest, BytesAreWipedBeforeTheirBlockIsFreed) {
    {
        const Secret password(std::string_view("correct horse battery staple"));
        EXPECT_EQ(password.view(), "correct horse battery staple");
        // 28 is the length of the passphrase.
        watch(password, password.size());
    }
    ASSERT_TRUE(g_seen) << "the block was not freed";
    EXPECT_EQ(g_seen->size(), 28u);
    EXPECT_TRUE(all_zero(*g_seen));
}

TEST(SecretTest, AShrunkSecretWipesWhatItDropsAndLaterAllItHad) {
    // Holding the 1024-byte secret in an optional lets reset() destroy it at a chosen point.
    std::optional<Secret> line(std::in_place, 1024);
    std::memcpy(line->data(), "hunter2\nrest of the buffer", 26);
    line->shrink(7);
    EXPECT_EQ(line->view(), "hunter2");
    // The block is still the secret's own: the dropped bytes are zero in place.
    for (std::size_t i = 7; i < 1024; ++i) ASSERT_EQ(line->data()[i], 0) << i;
    // Watching all 1024 bytes rather than size(), which is 7, checks that the whole original block
    // was wiped.
    watch(*line, 1024);
    line.reset();
    ASSERT_TRUE(g_seen);
    EXPECT_TRUE(all_zero(*g_seen));
}

TEST(SecretTest, AMoveHandsOverTheBlockAndAnAssignmentWipesTheOldOne) {
    Secret first(std::string_view("first"));
    const std::uint8_t* block = first.data();
    Secret second(std::move(first));
    EXPECT_EQ(second.data(), block);
    EXPECT_EQ(second.view(), "first");
    EXPECT_TRUE(first.empty());  // the moved-from state is what is checked

    Secret third(std::string_view("third"));
    watch(third, 5);
    // The assignment must free third's old 5-byte block, so g_seen is filled without destroying
    // third.
    third = std::move(second);
    ASSERT_TRUE(g_seen);
    EXPECT_TRUE(all_zero(*g_seen));
    EXPECT_EQ(third.view(), "first");
}

TEST(SecretTest, JoinedTextsLandInOneSecret) {
    // The empty piece adds nothing, giving 19 + 1 + 1 + 0 + 5 = 26 characters.
    const Secret joined = join_secret({"untrusted comment: ", "x", "\n", "", "RWQ=\n"});
    EXPECT_EQ(joined.view(), "untrusted comment: x\nRWQ=\n");
    EXPECT_TRUE(join_secret({}).empty());
}

TEST(SecretTest, ASecretKeyIsWipedWhenDestroyed) {
    // Placement new into local storage lets the bytes be read after the destructor runs, without
    // the memory being freed.
    alignas(SecretKey) unsigned char storage[sizeof(SecretKey)];
    auto* key = new (storage) SecretKey();
    key->key_id.fill(0x5a);
    key->key.fill(0xa5);
    key->~SecretKey();
    EXPECT_TRUE(all_zero(std::vector<unsigned char>(storage, storage + sizeof storage)));
}

}  // namespace
