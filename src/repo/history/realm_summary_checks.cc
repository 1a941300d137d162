// Reading a summary's file: its header and chunk sums, the body's blocks checked as lookups
// read them, and the appended blocks each checked against its hash and the state it continues.
#include <cstring>
#include <limits>

#include "core/binary_fields.h"
#include "core/table/format.h"
#include "repo/history/realm_summary.h"
#include "repo/history/realm_summary_format.h"

namespace txq::repo {

using namespace summary_format;

std::size_t RealmSummary::section(int which) const {
  std::size_t at = kHeaderSize;
  const std::size_t sizes[] = {
      body_changes_ * kChangeSize,   body_changes_ * kRankSize, body_changes_ * kRankSize,
      body_changes_ * kRankSize,     body_heads_ * kIdLen,      body_dangling_ * kIdLen,
      body_contents_ * kContentSize, body_paths_ * kPathSize,   body_history_ * kRankSize};
  for (int i = 0; i < which; ++i) at += sizes[i];
  return at;
}

const char* RealmSummary::body_at(std::size_t at, std::size_t n) const {
  if (at < kHeaderSize || !check_->blocks.range_ok(at - kHeaderSize, n)) {
    mark_damaged();
    return nullptr;
  }
  return body_.data() + at;
}

bool RealmSummary::damaged() const {
  return check_ != nullptr && check_->damaged.load(std::memory_order_acquire);
}

void RealmSummary::mark_damaged() const {
  // The file is removed, so that the next process builds it afresh instead of meeting the same
  // damage; this one answers around it.
  if (!check_->damaged.exchange(true) && !check_->file.empty()) {
    (void)::unlink(check_->file.c_str());
  }
}

// Reads the header, checks the chunk sums, and reads the heads; the other sections are checked
// a block at a time as lookups read them (all at once when the body is small).
bool RealmSummary::read_body(std::string_view body, bool written_here) {
  body_ = body;
  const std::optional<Header> header = read_header(body_);
  if (!header || header->body_len != body_.size()) return false;
  flags_ = header->flags;
  segment_len_ = header->segment_len;
  tail_blake3_ = header->tail_blake3;
  body_changes_ = header->counts[0];
  body_heads_ = header->counts[1];
  body_dangling_ = header->counts[2];
  body_contents_ = header->counts[3];
  body_paths_ = header->counts[4];
  body_history_ = header->counts[5];
  body_blob_ = header->counts[6];
  sections_len_ = static_cast<std::size_t>(header->sections_len);
  const std::string_view table = body_.substr(kHeaderSize + sections_len_);
  if (tessal_core::binary::load_le32(body_.data() + kSumAt) !=
      tessal_core::table::header_sum(body_.substr(0, kHeaderSize), kSumAt,
                                     tessal_core::table::chunk_sums(table.data(), sections_len_))) {
    return false;
  }
  check_ = std::make_shared<BodyCheck>();
  check_->blocks.reset(body_.substr(kHeaderSize, sections_len_), table.data(), written_here);
  if (sections_len_ < kCheckWholeBelow && body_at(kHeaderSize, sections_len_) == nullptr) {
    return false;
  }
  heads_.clear();
  dangling_.clear();
  const char* heads = body_at(section(kHeadsSection), (body_heads_ + body_dangling_) * kIdLen);
  if (heads == nullptr) return false;
  for (std::size_t i = 0; i < body_heads_; ++i) heads_.emplace_back(field(heads + i * kIdLen));
  for (std::size_t i = 0; i < body_dangling_; ++i) {
    dangling_.emplace_back(field(heads + (body_heads_ + i) * kIdLen));
  }
  return true;
}

// A block applies where it continues exactly the state before it, reaches further into the log,
// and its changes lie in order within the stretch of log it covers.
bool RealmSummary::apply_block(std::string_view payload) {
  const std::optional<Block> block = decode_block(payload);
  if (!block || block->from_len != segment_len_ || block->from_tail != tail_blake3_ ||
      block->to_len <= block->from_len || (block->flags & ~(kHeadsKnown | kContentsKnown)) != 0 ||
      (block->flags & ~flags_) != 0) {
    return false;
  }
  std::vector<TailChange> changes;
  std::uint64_t last = size() == 0 ? 0 : change(size() - 1).position;
  for (const BlockChange& c : block->changes) {
    const std::size_t index = size() + changes.size();
    if (c.position < block->from_len || c.position >= block->to_len ||
        (index > 0 && c.position <= last) || (c.continues && index == 0) ||
        index >= std::numeric_limits<std::uint32_t>::max()) {
      return false;
    }
    last = c.position;
    const std::size_t start = !c.continues      ? index
                              : changes.empty() ? run_start(index - 1)
                                                : changes.back().run_start;
    changes.push_back(TailChange{c.id, c.position, c.recorded_at, start});
  }

  flags_ = block->flags;
  segment_len_ = block->to_len;
  tail_blake3_ = std::string(block->to_tail);
  const auto first = static_cast<std::uint32_t>(size());
  tail_changes_.insert(tail_changes_.end(), changes.begin(), changes.end());
  // What it adds by id, content and path is taken into maps when first looked up.
  tail_maps_.add_block();
  if (flags_ & kContentsKnown) {
    for (const auto& [hash, content] : block->puts) tail_maps_.add_put(hash, content);
  } else {
    tail_maps_.forget_puts();
  }
  for (const BlockPathOp& op : block->path_ops) {
    tail_maps_.add_path_op(op.path, op.content, first + op.change);
  }
  heads_.assign(block->heads.begin(), block->heads.end());
  dangling_.assign(block->dangling.begin(), block->dangling.end());
  return true;
}

RealmSummaryPtr RealmSummary::parse(std::string bytes) {
  auto owner = std::make_shared<const std::string>(std::move(bytes));
  const std::string_view view = *owner;
  return parse(std::move(owner), view);
}

RealmSummaryPtr RealmSummary::parse(std::shared_ptr<const void> owner, std::string_view bytes) {
  std::shared_ptr<RealmSummary> out(new RealmSummary());
  // The body's length comes from its header; the blocks follow it.
  const std::optional<Header> header = read_header(bytes);
  if (!header) return nullptr;
  out->body_owner_ = std::move(owner);
  if (!out->read_body(bytes.substr(0, header->body_len), /*written_here=*/false)) return nullptr;
  // The good blocks stay where they lie, in the bytes the owner keeps, and so do the texts they
  // add.
  const std::string_view blocks = bytes.substr(header->body_len);
  std::string_view rest = blocks;
  while (const std::optional<std::string_view> block =
             tessal_core::table::next_frame(kBlockMagic, rest)) {
    if (!out->apply_block(tessal_core::table::frame_payload(*block))) break;
    out->last_block_ = *block;
    ++out->block_count_;
    rest.remove_prefix(block->size());
  }
  out->tail_size_ = blocks.size() - rest.size();
  if (out->tail_size_ > 0) out->tail_.push_back(blocks.substr(0, out->tail_size_));
  return out;
}

std::vector<std::string_view> RealmSummary::byte_pieces() const {
  std::vector<std::string_view> out{body_};
  out.insert(out.end(), tail_.begin(), tail_.end());
  return out;
}

std::string RealmSummary::bytes() const {
  std::string out;
  out.reserve(file_size());
  for (const std::string_view piece : byte_pieces()) out += piece;
  return out;
}

void RealmSummary::unlink_when_damaged(std::string path) const { check_->file = std::move(path); }

}  // namespace txq::repo
