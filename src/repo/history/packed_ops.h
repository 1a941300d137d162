// A change's file operations as their readers walk them: one operation viewed where its texts are
// held, the operations of a recording packed into one text, and a list of either kind. A first
// recording of a large tree makes a put for every file, which the realm's summary, the view's
// cache, the working tree's base and the stat cache read after the change is sealed: held as
// ChangeOp values, with three or four strings apiece, they weighed several times their texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/model/change.h"

namespace txq::repo {

// One file operation, viewing its texts where they are held. A packed operation holds a content id
// and a hash of the usual form as their 32 bytes; they are spelled out in hex when asked for, into
// the view itself, so that a text they give lasts only as long as the view it came from.
class OpView {
 public:
  bool put = false;  // else a deletion, which has only its path
  std::string_view path;
  std::uint64_t byte_len = 0;
  bool executable = false;
  std::optional<std::string_view> renamed_from;

  OpView() = default;
  OpView(bool is_put, std::string_view file_path, std::string_view id, std::string_view blake3,
         std::uint64_t length, bool is_executable, std::optional<std::string_view> from)
      : put(is_put),
        path(file_path),
        byte_len(length),
        executable(is_executable),
        renamed_from(from),
        content_id_(id),
        blake3_(blake3) {}
  // A view as above whose hash is given as its 32 bytes, which must outlive it.
  static OpView with_blake3_bytes(bool is_put, std::string_view file_path, std::string_view id,
                                  const std::uint8_t* blake3, std::uint64_t length,
                                  bool is_executable, std::optional<std::string_view> from) {
    OpView out(is_put, file_path, id, {}, length, is_executable, from);
    out.blake3_bytes_ = blake3;
    return out;
  }

  static OpView of(const tessal_core::model::ChangeOp& op) {
    if (const auto* removal = std::get_if<tessal_core::model::DeleteFile>(&op)) {
      return OpView(false, removal->path, {}, {}, 0, false, std::nullopt);
    }
    const auto& file = std::get<tessal_core::model::PutFile>(op);
    return OpView(
        true, file.path, file.content_id, file.plaintext_blake3, file.byte_len, file.executable,
        file.renamed_from ? std::optional<std::string_view>(*file.renamed_from) : std::nullopt);
  }

  std::string_view content_id() const {
    if (id_bytes_ == nullptr) return content_id_;
    std::memcpy(id_hex_, kIdPrefix.data(), kIdPrefix.size());
    spell_hex(id_bytes_, id_hex_ + kIdPrefix.size());
    return std::string_view(id_hex_, sizeof id_hex_);
  }
  std::string_view plaintext_blake3() const {
    if (blake3_bytes_ == nullptr) return blake3_;
    spell_hex(blake3_bytes_, blake3_hex_);
    return std::string_view(blake3_hex_, sizeof blake3_hex_);
  }
  // The hash's 32 bytes where the view holds them so, else null.
  const std::uint8_t* blake3_bytes() const { return blake3_bytes_; }

  tessal_core::model::ChangeOp to_op() const {
    if (!put) return tessal_core::model::DeleteFile{std::string(path)};
    std::optional<std::string> from;
    if (renamed_from) from.emplace(*renamed_from);
    return tessal_core::model::PutFile{std::string(path),
                                       std::string(content_id()),
                                       std::string(plaintext_blake3()),
                                       byte_len,
                                       executable,
                                       std::move(from)};
  }

  // Writes this operation into `op`, reusing the room its strings hold: the text of a change of a
  // large tree is written an operation at a time through one value.
  void assign_to(tessal_core::model::ChangeOp& op) const {
    if (!put) {
      if (!std::holds_alternative<tessal_core::model::DeleteFile>(op)) {
        op = tessal_core::model::DeleteFile{};
      }
      std::get<tessal_core::model::DeleteFile>(op).path.assign(path);
      return;
    }
    if (!std::holds_alternative<tessal_core::model::PutFile>(op))
      op = tessal_core::model::PutFile{};
    auto& file = std::get<tessal_core::model::PutFile>(op);
    file.path.assign(path);
    file.content_id.assign(content_id());
    file.plaintext_blake3.assign(plaintext_blake3());
    file.byte_len = byte_len;
    file.executable = executable;
    if (renamed_from) {
      file.renamed_from.emplace(*renamed_from);
    } else {
      file.renamed_from.reset();
    }
  }

  // A record id's prefix; the usual content id is it and 64 lower-case hex digits.
  static constexpr std::string_view kIdPrefix = "txq-";
  static constexpr std::size_t kDigestLength = 32;

 private:
  friend class PackedOps;

  static void spell_hex(const std::uint8_t* bytes, char* out) {
    constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < kDigestLength; ++i) {
      out[2 * i] = kDigits[bytes[i] >> 4];
      out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
  }

  std::string_view content_id_;  // where the id is held as text
  std::string_view blake3_;
  const std::uint8_t* id_bytes_ = nullptr;  // else the 32 bytes the id's digits spell
  const std::uint8_t* blake3_bytes_ = nullptr;
  mutable char id_hex_[4 + 2 * kDigestLength] = {};
  mutable char blake3_hex_[2 * kDigestLength] = {};
};

// Operations one after another: the texts of each (path, content id, hash, the path renamed from)
// in one text, and beside them an entry of fixed size apiece. A content id of the usual form and a
// hash of 64 lower-case hex digits are held as the 32 bytes they spell, half their text: the
// recording of a large tree holds one of each for every file until its caches are written.
class PackedOps {
 public:
  // Content ids and hashes longer than this are not packed (a hash is 64 characters, an id 68).
  static constexpr std::size_t kMaxIdLength = 0xffff;
  // Nor paths longer than this (a stored path is far shorter).
  static constexpr std::size_t kMaxPathLength = (std::size_t{1} << 27) - 1;
  // The room a put's content id and hash of the usual forms take.
  static constexpr std::size_t kPutTextSize = 2 * OpView::kDigestLength;

  void reserve(std::size_t count, std::size_t text_size) {
    entries_.reserve(count);
    text_.reserve(text_size);
  }

  // Copies op's texts in; false (nothing added) for an id or hash longer than kMaxIdLength or a
  // path longer than kMaxPathLength.
  bool add(const OpView& op) {
    const std::string_view id = op.content_id();
    const std::string_view blake3 =
        op.blake3_bytes_ != nullptr ? std::string_view() : op.plaintext_blake3();
    if (id.size() > kMaxIdLength || blake3.size() > kMaxIdLength ||
        op.path.size() > kMaxPathLength) {
      return false;
    }
    const bool id_bytes = id.starts_with(OpView::kIdPrefix) && spells_digest(id.substr(4));
    const bool blake3_bytes = op.blake3_bytes_ != nullptr || spells_digest(blake3);
    Entry entry;
    entry.begin = text_.size();
    entry.byte_len = op.byte_len;
    entry.path_and_flags = static_cast<std::uint32_t>(op.path.size()) | (op.put ? kPut : 0) |
                           (op.executable ? kExecutable : 0) | (op.renamed_from ? kRenamed : 0) |
                           (id_bytes ? kIdBytes : 0) | (blake3_bytes ? kBlake3Bytes : 0);
    entry.id_len = static_cast<std::uint16_t>(id_bytes ? OpView::kDigestLength : id.size());
    entry.hash_len =
        static_cast<std::uint16_t>(blake3_bytes ? OpView::kDigestLength : blake3.size());
    text_.append(op.path);
    if (id_bytes) {
      append_digest(id.substr(OpView::kIdPrefix.size()));
    } else {
      text_.append(id);
    }
    if (op.blake3_bytes_ != nullptr) {
      text_.append(reinterpret_cast<const char*>(op.blake3_bytes_), OpView::kDigestLength);
    } else if (blake3_bytes) {
      append_digest(blake3);
    } else {
      text_.append(blake3);
    }
    if (op.renamed_from) text_.append(*op.renamed_from);
    entries_.push_back(entry);
    return true;
  }

  // Puts the i-th operation's content id in place of one of the same form (a placeholder the
  // sealing fills in); false, nothing changed, where the forms or the lengths differ.
  bool set_content_id(std::size_t i, std::string_view id) {
    const Entry& entry = entries_[i];
    const std::size_t at = entry.begin + entry.path_len();
    if ((entry.path_and_flags & kIdBytes) != 0) {
      if (!id.starts_with(OpView::kIdPrefix) || !spells_digest(id.substr(4))) return false;
      for (std::size_t k = 0; k < OpView::kDigestLength; ++k) {
        text_[at + k] = static_cast<char>(digit(id[4 + 2 * k]) << 4 | digit(id[5 + 2 * k]));
      }
      return true;
    }
    if (id.size() != entry.id_len) return false;
    text_.replace(at, id.size(), id);
    return true;
  }

  // Where the i-th operation holds its hash as its 32 bytes, the room they take, to be written in
  // place (a hash made after its operation was added); else null.
  std::uint8_t* blake3_bytes_at(std::size_t i) {
    const Entry& entry = entries_[i];
    if ((entry.path_and_flags & kBlake3Bytes) == 0) return nullptr;
    return reinterpret_cast<std::uint8_t*>(text_.data() + entry.begin + entry.path_len() +
                                           entry.id_len);
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  OpView operator[](std::size_t i) const {
    const Entry& entry = entries_[i];
    const std::string_view text(text_);
    OpView out;
    out.put = (entry.path_and_flags & kPut) != 0;
    out.path = text.substr(entry.begin, entry.path_len());
    std::size_t at = entry.begin + entry.path_len();
    if ((entry.path_and_flags & kIdBytes) != 0) {
      out.id_bytes_ = reinterpret_cast<const std::uint8_t*>(text.data() + at);
    } else {
      out.content_id_ = text.substr(at, entry.id_len);
    }
    at += entry.id_len;
    if ((entry.path_and_flags & kBlake3Bytes) != 0) {
      out.blake3_bytes_ = reinterpret_cast<const std::uint8_t*>(text.data() + at);
    } else {
      out.blake3_ = text.substr(at, entry.hash_len);
    }
    at += entry.hash_len;
    // The path renamed from takes the rest of the operation's text, up to the next one's.
    if ((entry.path_and_flags & kRenamed) != 0) {
      const std::size_t end = i + 1 < entries_.size() ? entries_[i + 1].begin : text.size();
      out.renamed_from = text.substr(at, end - at);
    }
    out.byte_len = entry.byte_len;
    out.executable = (entry.path_and_flags & kExecutable) != 0;
    return out;
  }

  std::vector<tessal_core::model::ChangeOp> to_ops() const {
    std::vector<tessal_core::model::ChangeOp> out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) out.push_back((*this)[i].to_op());
    return out;
  }

  // Lets the room go (assigning an empty value would keep it).
  void clear() {
    std::vector<Entry>().swap(entries_);
    std::string().swap(text_);
  }

 private:
  // An operation's kind and flags, in the bits of its path's length above kMaxPathLength.
  static constexpr std::uint32_t kPut = 1u << 31;
  static constexpr std::uint32_t kExecutable = 1u << 30;
  static constexpr std::uint32_t kRenamed = 1u << 29;
  static constexpr std::uint32_t kIdBytes = 1u << 28;      // the id held as its 32 bytes
  static constexpr std::uint32_t kBlake3Bytes = 1u << 27;  // the hash held so

  // 24 bytes: where the texts start, the length of the file's bytes, and the lengths of the path
  // (with the flags), the id and the hash as held.
  struct Entry {
    std::uint64_t begin = 0;
    std::uint64_t byte_len = 0;
    std::uint32_t path_and_flags = 0;
    std::uint16_t id_len = 0;
    std::uint16_t hash_len = 0;

    std::size_t path_len() const { return path_and_flags & kMaxPathLength; }
  };
  static_assert(sizeof(Entry) == 24);

  static int digit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }
  // Whether text is 64 lower-case hex digits, which spell the bytes they are read back from.
  static bool spells_digest(std::string_view text) {
    if (text.size() != 2 * OpView::kDigestLength) return false;
    for (char c : text) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  }
  void append_digest(std::string_view digits) {
    for (std::size_t k = 0; k < OpView::kDigestLength; ++k) {
      text_.push_back(static_cast<char>(digit(digits[2 * k]) << 4 | digit(digits[2 * k + 1])));
    }
  }

  std::vector<Entry> entries_;
  std::string text_;
};

// A change's operations as a list of ChangeOp values or packed ones, walked as views.
class OpsView {
 public:
  OpsView() = default;
  OpsView(std::span<const tessal_core::model::ChangeOp> ops)  // NOLINT: a list is a view
      : ops_(ops) {}
  OpsView(const std::vector<tessal_core::model::ChangeOp>& ops)  // NOLINT: a list is a view
      : ops_(std::span<const tessal_core::model::ChangeOp>(ops)) {}
  OpsView(const PackedOps& ops) : packed_(&ops) {}  // NOLINT: a list is a view

  std::size_t size() const { return packed_ != nullptr ? packed_->size() : ops_.size(); }
  bool empty() const { return size() == 0; }
  OpView operator[](std::size_t i) const {
    return packed_ != nullptr ? (*packed_)[i] : OpView::of(ops_[i]);
  }

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = OpView;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = OpView;

    iterator(const OpsView* ops, std::size_t i) : ops_(ops), i_(i) {}
    OpView operator*() const { return (*ops_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& other) const { return i_ == other.i_; }

   private:
    const OpsView* ops_;
    std::size_t i_;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

 private:
  std::span<const tessal_core::model::ChangeOp> ops_;
  const PackedOps* packed_ = nullptr;
};

}  // namespace txq::repo
