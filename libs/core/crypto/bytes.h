// Byte buffers shared by the crypto module: an owned buffer, a read-only view that accepts both
// text and binary buffers, and secret buffers that wipe themselves.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tessal_core::crypto {

using Bytes = std::vector<std::uint8_t>;

// A read-only view of bytes. Converts implicitly from text (std::string, std::string_view, string
// literals) and from any contiguous buffer of one-byte elements, so that payloads held as text and
// file contents held as byte vectors pass alike.
class ByteView {
 public:
  constexpr ByteView() = default;
  constexpr ByteView(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  ByteView(const char* text)  // NOLINT: implicit on purpose
      : ByteView(std::string_view(text)) {}
  template <typename R>
  requires(!std::is_array_v<R>) &&
      std::ranges::contiguous_range<const R&>&& std::ranges::sized_range<const R&> &&
      (sizeof(std::ranges::range_value_t<const R&>) == 1) &&
      std::is_trivial_v<std::ranges::range_value_t<const R&>> ByteView(
          const R& range)  // NOLINT: implicit on purpose
      : data_(reinterpret_cast<const std::uint8_t*>(std::ranges::data(range))),
  size_(std::ranges::size(range)) {}

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Overwrites memory with zeros in a way the compiler may not remove.
void secure_wipe(void* data, std::size_t size);

// Compares two buffers in time that depends only on their lengths.
bool constant_time_equal(ByteView a, ByteView b);

// A fixed-size secret (a key or seed) that is wiped when it is destroyed or overwritten.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  SecretArray(const SecretArray& other) = default;
  SecretArray& operator=(const SecretArray& other) {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
  }
  ~SecretArray() { secure_wipe(bytes_.data(), N); }

  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(bytes_); }
  std::span<const std::uint8_t, N> span() const { return std::span<const std::uint8_t, N>(bytes_); }
  // Lets a secret pass wherever a fixed-size key span is taken.
  operator std::span<const std::uint8_t, N>() const { return span(); }  // NOLINT
  const std::uint8_t* begin() const { return bytes_.data(); }
  const std::uint8_t* end() const { return bytes_.data() + N; }

  friend bool operator==(const SecretArray& a, const SecretArray& b) {
    return constant_time_equal(ByteView(a.data(), N), ByteView(b.data(), N));
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// A secret of variable length (derived key material, a decrypted secret document) that is wiped
// when it is destroyed.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
  explicit SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes& other) = default;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
  }
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      wipe();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  const std::uint8_t* begin() const { return bytes_.data(); }
  const std::uint8_t* end() const { return bytes_.data() + bytes_.size(); }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  ByteView view() const { return ByteView(bytes_.data(), bytes_.size()); }

 private:
  void wipe() {
    if (!bytes_.empty()) secure_wipe(bytes_.data(), bytes_.size());
  }
  Bytes bytes_;
};

}  // namespace tessal_core::crypto
