// The owning secret types leave no copy of a secret behind: the storage they held is inspected
// after destruction, after a move and after growth, through a placement buffer or an arena that
// never gives memory back.
#include "core/crypto/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace tessal_core::crypto {
namespace {

constexpr std::uint8_t kMark = 0xA5;

// Whether a run of three marked bytes is anywhere in the buffer.
bool holds_mark(const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i + 3 <= size; ++i) {
    if (data[i] == kMark && data[i + 1] == kMark && data[i + 2] == kMark) return true;
  }
  return false;
}

// Raw storage for one object, so that its bytes can be read after its lifetime ended.
template <typename T>
struct Slot {
  alignas(T) std::uint8_t bytes[sizeof(T)];
  template <typename... Args>
  T* make(Args&&... args) {
    std::memset(bytes, 0, sizeof bytes);
    return new (bytes) T(std::forward<Args>(args)...);
  }
  bool marked() const { return holds_mark(bytes, sizeof bytes); }
};

// A short text stays inside the string object, where only an explicit wipe reaches it.
const std::string kShortSecret(7, static_cast<char>(kMark));

TEST(SecretTypes, DestructionWipesTheObjectsOwnStorage) {
  Slot<SecretArray<32>> array;
  SecretArray<32>* key = array.make();
  std::fill(key->data(), key->data() + 32, kMark);
  ASSERT_TRUE(array.marked());
  key->~SecretArray();
  EXPECT_FALSE(array.marked());

  Slot<SecretValue<std::array<std::uint8_t, 64>>> value;
  auto* state = value.make();
  (*state)->fill(kMark);
  ASSERT_TRUE(value.marked());
  state->~SecretValue();
  EXPECT_FALSE(value.marked());

  Slot<SecretString> text;
  SecretString* passphrase = text.make(kShortSecret);
  ASSERT_TRUE(text.marked());
  passphrase->~SecretString();
  EXPECT_FALSE(text.marked());
}

TEST(SecretTypes, AMoveLeavesNothingInItsSource) {
  Slot<SecretArray<32>> array;
  SecretArray<32>* from = array.make();
  std::fill(from->data(), from->data() + 32, kMark);
  SecretArray<32> to(std::move(*from));
  EXPECT_FALSE(array.marked()) << "move construction";
  EXPECT_EQ(to.data()[31], kMark);
  std::fill(from->data(), from->data() + 32, kMark);
  to = std::move(*from);
  EXPECT_FALSE(array.marked()) << "move assignment";
  from->~SecretArray();

  Slot<SecretString> text;
  SecretString* source = text.make(kShortSecret);
  SecretString moved(std::move(*source));
  EXPECT_FALSE(text.marked()) << "move construction";
  EXPECT_EQ(moved.view(), kShortSecret);
  *source = SecretString(kShortSecret);
  moved = std::move(*source);
  EXPECT_FALSE(text.marked()) << "move assignment";
  source->~SecretString();

  // A plain string taken over: its buffer goes to the secret, its own inline bytes are wiped.
  Slot<std::string> plain;
  std::string* taken = plain.make(kShortSecret);
  SecretString adopted(std::move(*taken));
  EXPECT_FALSE(plain.marked());
  EXPECT_EQ(adopted.view(), kShortSecret);
  taken->~basic_string();

  // Bytes change hands without a copy.
  SecretBytes bytes(std::size_t{64});
  const std::uint8_t* storage = bytes.data();
  SecretBytes owner(std::move(bytes));
  EXPECT_EQ(owner.data(), storage);
  EXPECT_TRUE(bytes.empty());
}

// Hands out slices of one buffer and never takes them back, so freed blocks stay readable.
struct Arena {
  using value_type = std::uint8_t;
  template <typename U>
  struct rebind {
    using other = Arena;
  };
  std::vector<std::uint8_t>* memory;
  std::size_t* used;
  std::uint8_t* allocate(std::size_t n) {
    std::uint8_t* at = memory->data() + *used;
    *used += n;
    return at;
  }
  void deallocate(std::uint8_t*, std::size_t) {}
  friend bool operator==(const Arena& a, const Arena& b) { return a.memory == b.memory; }
};

TEST(SecretTypes, GrowthAndDestructionLeaveNoStaleCopy) {
  std::vector<std::uint8_t> memory(1 << 16, 0);
  std::size_t used = 0;
  {
    std::vector<std::uint8_t, WipingAllocator<std::uint8_t, Arena>> secret(
        WipingAllocator<std::uint8_t, Arena>(Arena{&memory, &used}));
    for (int i = 0; i < 1000; ++i) secret.push_back(kMark);
    ASSERT_GT(used, 1000u) << "the vector moved to larger blocks as it grew";
    // Only the live block still holds the secret.
    const std::size_t live = static_cast<std::size_t>(secret.data() - memory.data());
    EXPECT_FALSE(holds_mark(memory.data(), live));
  }
  EXPECT_FALSE(holds_mark(memory.data(), used));
}

TEST(SecretTypes, AppendingMovesThroughWipedBuffers) {
  SecretString text;
  for (int i = 0; i < 200; ++i) text.push_back(static_cast<char>(kMark));
  text.pop_back();
  EXPECT_EQ(text.size(), 199u);
  EXPECT_EQ(text.view(), std::string(199, static_cast<char>(kMark)));
  EXPECT_TRUE(text == SecretString(std::string(199, static_cast<char>(kMark))));
  EXPECT_FALSE(text == SecretString("other"));
}

}  // namespace
}  // namespace tessal_core::crypto
