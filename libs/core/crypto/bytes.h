// Byte buffers shared by the crypto module: an owned buffer, a read-only view that accepts both
// text and binary buffers, and the owning types every secret lives in, which wipe themselves.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// Overwrites memory with zeros in a way the compiler may not remove. The one wipe of the code
// base: secrets are held in the owning types below, which call it, rather than wiped by hand.
void secure_wipe(void* data, std::size_t size);

// Compares two buffers in time that depends only on their lengths.
bool constant_time_equal(ByteView a, ByteView b);

// An allocator that wipes every block before handing it back, so a container that grows or
// shrinks under it leaves no stale copy of a secret in freed memory.
// `Base` is the allocator that owns the memory.
template <typename T, typename Base = std::allocator<T>>
struct WipingAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other =
        WipingAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
  };

  WipingAllocator() = default;
  explicit WipingAllocator(const Base& base) : base(base) {}
  template <typename U, typename B>
  WipingAllocator(const WipingAllocator<U, B>& other)  // NOLINT: rebinding is implicit
      : base(other.base) {}

  T* allocate(std::size_t n) { return std::allocator_traits<Base>::allocate(base, n); }
  void deallocate(T* p, std::size_t n) {
    secure_wipe(p, n * sizeof(T));
    std::allocator_traits<Base>::deallocate(base, p, n);
  }
  friend bool operator==(const WipingAllocator& a, const WipingAllocator& b) {
    return a.base == b.base;
  }

  Base base;
};

// A secret held in a plain structure (a hash, MAC or cipher state), wiped when destroyed. It has
// one owner: neither copied nor moved.
template <typename T>
requires std::is_trivially_copyable_v<T>
class SecretValue {
 public:
  SecretValue() : value_{} {}
  SecretValue(const SecretValue&) = delete;
  SecretValue& operator=(const SecretValue&) = delete;
  ~SecretValue() { secure_wipe(&value_, sizeof value_); }

  T* get() { return &value_; }
  T& operator*() { return value_; }
  T* operator->() { return &value_; }

 private:
  T value_;
};

// A fixed-size secret (a key or seed) that is wiped when it is destroyed, overwritten or moved
// from. A copy is a second owner that wipes itself in turn.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  SecretArray(const SecretArray& other) = default;
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) {
    secure_wipe(other.bytes_.data(), N);
  }
  SecretArray& operator=(const SecretArray& other) {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
  }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      secure_wipe(other.bytes_.data(), N);
    }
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

// A secret of variable length (derived key material, a decrypted secret document, a PRF output).
// Its storage is wiped when it is freed, whether by destruction, overwriting or growth; a move
// hands the storage over and leaves the source empty.
class SecretBytes {
 public:
  using Storage = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
  explicit SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  // Takes over a secret that an outside API handed back in a plain buffer, and wipes that buffer.
  explicit SecretBytes(Bytes&& bytes) : bytes_(bytes.begin(), bytes.end()) {
    secure_wipe(bytes.data(), bytes.capacity());
    bytes.clear();
  }
  SecretBytes(const SecretBytes& other) = default;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
  }
  SecretBytes& operator=(const SecretBytes& other) = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() = default;

  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  void resize(std::size_t size) { bytes_.resize(size); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* begin() { return bytes_.data(); }
  std::uint8_t* end() { return bytes_.data() + bytes_.size(); }
  const std::uint8_t* begin() const { return bytes_.data(); }
  const std::uint8_t* end() const { return bytes_.data() + bytes_.size(); }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  ByteView view() const { return ByteView(bytes_.data(), bytes_.size()); }
  std::string_view text() const { return view().text(); }

 private:
  Storage bytes_;
};

// A secret held as text (a passphrase, a base64 key or seed, a decrypted secret document). It
// converts to a string view wherever text is read, and wipes its whole buffer when destroyed,
// overwritten or moved from. It takes over a plain std::string without copying it (the short-
// string buffer of the source is wiped), so text an outside API returns is moved in at once.
class SecretString {
 public:
  SecretString() = default;
  SecretString(std::string&& text) : text_(std::move(text)) { wipe_string(text); }  // NOLINT
  SecretString(const std::string& text) : text_(text) {}                            // NOLINT
  SecretString(std::string_view text) : text_(text) {}                              // NOLINT
  SecretString(const char* text) : text_(text) {}                                   // NOLINT
  SecretString(const SecretString& other) : text_(other.text_) {}
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) {
    wipe_string(other.text_);
  }
  SecretString& operator=(const SecretString& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe_string(text_);
      text_ = std::move(other.text_);
      wipe_string(other.text_);
    }
    return *this;
  }
  ~SecretString() { wipe_string(text_); }

  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  const char* data() const { return text_.data(); }
  char* data() { return text_.data(); }
  const char* c_str() const { return text_.c_str(); }
  const char* begin() const { return text_.data(); }
  const char* end() const { return text_.data() + text_.size(); }
  char operator[](std::size_t i) const { return text_[i]; }
  std::string_view view() const { return text_; }
  operator std::string_view() const { return text_; }  // NOLINT: reads pass as text
  ByteView bytes() const { return ByteView(text_); }

  // Replaces the text; the old buffer is wiped first.
  void assign(std::string_view text) {
    wipe_string(text_);
    grow_to(text.size());
    text_.assign(text);
  }
  // Appends, moving to a larger buffer through this type so that no unwiped copy is left behind.
  void append(std::string_view text) {
    grow_to(text_.size() + text.size());
    text_.append(text);
  }
  void push_back(char c) { append(std::string_view(&c, 1)); }
  // Drops the last character, wiping it.
  void pop_back() {
    text_.back() = '\0';
    text_.pop_back();
  }
  void reserve(std::size_t capacity) { grow_to(capacity); }
  void clear() { wipe_string(text_); }

  // The plain string underneath, for a reader that fills a std::string (a JSON string, a
  // descriptor read to its end). Reserve enough first: a growth through it is not wiped.
  std::string& filled_in_place() { return text_; }

  friend bool operator==(const SecretString& a, const SecretString& b) {
    return constant_time_equal(a.bytes(), b.bytes());
  }

 private:
  // Wipes every byte the string owns, including its short-string buffer, and empties it.
  static void wipe_string(std::string& text) {
    text.resize(text.capacity());
    secure_wipe(text.data(), text.size());
    text.clear();
  }
  void grow_to(std::size_t capacity) {
    if (capacity <= text_.capacity()) return;
    std::string larger;
    larger.reserve(capacity);
    larger.assign(text_);
    wipe_string(text_);
    text_.swap(larger);
  }

  std::string text_;
};

}  // namespace tessal_core::crypto
