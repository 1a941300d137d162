/*
 * Turns plaintexts into encrypted records and checks the signatures of signed ones. Changes and
 * reviews are encrypted, then signed, then given an id that covers the signature; contents are
 * encrypted and given an id but no signature; attestations and realm intros are signed only.
 * Contents and changes can also be written straight as a record's JSON line, so that a large
 * ciphertext need not be held whole. Since the id stands in the line but depends on the
 * ciphertext, those writers seal the same plaintext more than once under one nonce, which requires
 * the source to give the same bytes at each reading.
 */
#include "core/sealing/envelopes.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/crypto/base64.h"
#include "core/crypto/blake3.h"
#include "core/crypto/keys.h"
#include "core/crypto/random.h"
#include "core/crypto/seal.h"
#include "core/crypto/two_pass_signer.h"
#include "core/json/schema.h"
#include "core/json/text.h"
#include "core/sealing/payloads.h"

namespace tessal_core::sealing {

using crypto::ByteView;
using crypto::chacha20poly1305_seal_pieces;
using crypto::chacha20poly1305_seal_stream;
using crypto::encode;
using crypto::encode_append;
using crypto::encoded_length;
using crypto::encrypt;
using crypto::kBlake3Length;
using crypto::kNonceLength;
using crypto::kTagLength;
using crypto::PlaintextFill;
using crypto::random_bytes;
using crypto::SealedText;
using crypto::sign;
using crypto::SigningKey;
using crypto::verify;
using crypto::verifying_key_from_b64;
using crypto::VerifyingKey;

namespace {

// What sets changes and reviews apart: their associated data, signature payload and id.
struct SignedKind {
  // Takes the realm id and the key generation.
  std::string (*aad)(std::string_view, std::uint32_t);
  // Takes the realm id, nonce, ciphertext, verify key and generation. Here and in `id` the text
  // arguments share one type, so swapping two of them compiles and yields signatures or ids that
  // nothing else accepts.
  std::string (*payload)(std::string_view, std::string_view, std::string_view, std::string_view,
                         std::uint32_t);
  // Takes the payload's arguments with the signature added before the generation, so an id can be
  // made only after signing.
  std::string (*id)(std::string_view, std::string_view, std::string_view, std::string_view,
                    std::string_view, std::uint32_t);
};

// The three functions of a row belong together; mixing rows would sign one kind of record as the
// other.
constexpr SignedKind kChangeKind{change_aad, change_signature_payload, change_record_id};
constexpr SignedKind kReviewKind{review_aad, review_signature_payload, review_record_id};

// The steps depend on each other: the signature covers the nonce, ciphertext, verify key and
// generation, and the id covers those and the signature. created_at is in neither, so changing it
// alone invalidates nothing.
template <typename Envelope>
Envelope sign_sealed(const SignedKind& kind, SealedText sealed, const SealingKey& sealing,
                     const Signer& signer, std::int64_t created_at) {
  Envelope e;
  e.realm_id = std::string(sealing.realm_id);
  e.nonce = std::move(sealed.nonce);
  e.ciphertext = std::move(sealed.ciphertext);
  e.author = author_of(signer);
  // Reads the envelope's fields, because `sealed` has been moved from by now.
  e.signature = sign(signer.key, kind.payload(e.realm_id, e.nonce, e.ciphertext,
                                              e.author.verify_key, sealing.generation));
  e.created_at = created_at;
  e.key_generation = sealing.generation;
  e.id = kind.id(e.realm_id, e.nonce, e.ciphertext, e.author.verify_key, e.signature,
                 e.key_generation);
  return e;
}

template <typename Envelope>
Result<Envelope> seal_signed(const SignedKind& kind, ByteView plaintext, const SealingKey& sealing,
                             const Signer& signer, std::int64_t created_at) {
  // The associated data ties the ciphertext to its realm and generation: a record relabelled with
  // another realm or generation no longer decrypts, even under the same key.
  SealedText sealed =
      TRY(encrypt(sealing.key, kind.aad(sealing.realm_id, sealing.generation), plaintext));
  return sign_sealed<Envelope>(kind, std::move(sealed), sealing, signer, created_at);
}

// Rebuilds the payload from the envelope's own fields and checks it under the verify key the
// envelope names. The id is not compared here, and whether that key may write to the realm is for
// the caller to decide.
template <typename Envelope>
Status verify_signed(const SignedKind& kind, const Envelope& e) {
  VerifyingKey key = TRY(verifying_key_from_b64(e.author.verify_key));
  return verify(
      key, kind.payload(e.realm_id, e.nonce, e.ciphertext, e.author.verify_key, e.key_generation),
      e.signature);
}

// Includes the value's opening quote, so the offset just past these 14 characters is where the
// ciphertext text starts.
constexpr std::string_view kCiphertextField = "\"ciphertext\":\"";

// Returns the function itself, to be called with realm and generation. The kind is part of what is
// authenticated, so a content cannot be opened as a delta by changing its record type.
std::string (*content_aad_of(ContentKind kind))(std::string_view, std::uint32_t) {
  if (kind == ContentKind::ContentDeflate) return content_deflate_aad;
  if (kind == ContentKind::ContentDelta) return content_delta_aad;
  return content_aad;
}

// The compact line of a content record whose ciphertext is empty and whose id is a placeholder of
// the length of every record id, with the offsets where the id and the ciphertext text go.
struct ContentLineFrame {
  // The whole line without a newline, valid JSON as it stands.
  std::string text;
  // Offset of the placeholder's first character, past the opening quote.
  std::size_t id_at = 0;
  // Offset between the two quotes of the empty ciphertext value.
  std::size_t ciphertext_at = 0;
};

// Lets the writers work with plain offsets instead of building a record that holds the ciphertext.
// The line comes from the ordinary JSON writer, so field order and escaping agree with records
// serialized whole.
Result<ContentLineFrame> content_line_frame(ContentKind kind, std::string nonce,
                                            const SealingKey& sealing, std::int64_t created_at) {
  // As long as a real id, "txq-" and two hex digits for each digest byte: 4 + 64 = 68 characters
  // for 32 bytes. Putting the real id in its place therefore moves nothing after it, and
  // ciphertext_at stays right.
  const std::string placeholder = "txq-" + std::string(2 * kBlake3Length, '0');
  ContentRecord record;
  record.kind = kind;
  record.envelope.id = placeholder;
  record.envelope.realm_id = std::string(sealing.realm_id);
  record.envelope.nonce = std::move(nonce);
  record.envelope.created_at = created_at;
  record.envelope.key_generation = sealing.generation;
  ContentLineFrame frame;
  frame.text = TRY(json::to_compact(to_store_record(std::move(record))));
  // Field names are written bare and every quote inside a value is escaped, so the first
  // occurrence of a field's opening is the field itself.
  const std::size_t id_field = frame.text.find("\"id\":\"" + placeholder + "\"");
  // The added quote closes the value, so this matches only a ciphertext field that is empty.
  const std::size_t ciphertext_field = frame.text.find(std::string(kCiphertextField) + "\"");
  if (id_field == std::string::npos || ciphertext_field == std::string::npos) {
    return Error("content record line has an unexpected form");
  }
  // Skips the six characters of "id":" to reach the id itself.
  frame.id_at = id_field + 6;
  frame.ciphertext_at = ciphertext_field + kCiphertextField.size();
  return frame;
}

// What a new content line is sealed with: a fresh nonce, the line's frame and the associated data
// of its kind.
struct ContentLineSealing {
  // The raw bytes go to the cipher; nonce_text is the same nonce as the line and the id hold it.
  std::array<std::uint8_t, kNonceLength> nonce;
  std::string nonce_text;
  ContentLineFrame frame;
  std::string aad;
};

Result<ContentLineSealing> content_line_sealing(ContentKind kind, const SealingKey& sealing,
                                                std::int64_t created_at) {
  ContentLineSealing out;
  // Drawn anew for each line. Two different plaintexts under one key and nonce would expose how
  // they differ, so the result of this call must serve one content only.
  random_bytes(out.nonce);
  out.nonce_text = encode(out.nonce);
  out.frame = TRY(content_line_frame(kind, out.nonce_text, sealing, created_at));
  out.aad = content_aad_of(kind)(sealing.realm_id, sealing.generation);
  return out;
}

}  // namespace

model::Author author_of(const Signer& signer) {
  return model::Author{std::string(signer.name), std::string(signer.email),
                       encode(signer.key.verifying_key().bytes())};
}

namespace {

// The compact JSON of a change's plaintext up to its operations: its fields written with no
// operations, which end the text, cut before the end of the empty list.
Result<std::string> change_text_head(const model::ChangePlaintext& plaintext) {
  // The fields are given by position, with an empty list last. A field added to ChangePlaintext
  // has to be added here too, or the head would lack it.
  const model::ChangePlaintext fields{
      plaintext.message, plaintext.recorded_at, plaintext.parents, plaintext.origin, {}};
  std::string head = TRY(json::to_compact(fields));
  // Holds only while the operations are the last field written; were another to follow, this fails
  // rather than letting operations land in the wrong place.
  if (!head.ends_with("[]}")) return Error("change plaintext has an unexpected form");
  // Drops "]}" and leaves the list open: text ending in "[]}" now ends in "[", ready for
  // operations and a closing "]}".
  head.resize(head.size() - 2);
  return head;
}

// The plaintext's own operations, written as they are.
ChangeOpsWriter own_ops(const model::ChangePlaintext& plaintext) {
  // The writer refers to the plaintext and does not copy it, so the plaintext must outlive it.
  return ChangeOpsWriter{plaintext.ops.size(), [&plaintext](std::string& text, std::size_t i) {
                           return json::append_compact(text, plaintext.ops[i]);
                         }};
}

// The compact JSON of a change's plaintext made as it is read, a run of operations at a time: the
// plaintext's fields written with no operations, which end the text, and then the operations in
// their place. Each reading gives the same bytes.
class ChangeTextFill {
 public:
  // A factory, because writing the head can fail and a constructor could not return the error.
  static Result<ChangeTextFill> open(const model::ChangePlaintext& plaintext,
                                     const ChangeOpsWriter& ops) {
    return ChangeTextFill(ops, TRY(change_text_head(plaintext)));
  }

  // Gives at most out.size() bytes and often fewer. Zero for a non-empty span means the end of the
  // text, since the buffer is refilled before copying whenever it is used up and the closing
  // brackets are not yet written.
  Result<std::size_t> operator()(std::span<std::uint8_t> out) {
    while (taken_ == pending_.size() && !ended_) TRY(refill());
    const std::size_t n = std::min(out.size(), pending_.size() - taken_);
    std::copy_n(pending_.data() + taken_, n, out.data());
    taken_ += n;
    return n;
  }

 private:
  // Operations are written this many bytes at a time.
  static constexpr std::size_t kRun = 1 << 16;

  // The head is the first buffer to be read, so it goes out before refill() writes an operation.
  ChangeTextFill(const ChangeOpsWriter& ops, std::string head)
      : ops_(ops), pending_(std::move(head)) {}

  // Call only when the buffer is used up, as it discards what is there. An error from an
  // operation's writer passes out through the reading.
  Status refill() {
    pending_.clear();
    taken_ = 0;
    // The limit is tested between operations, so a run may exceed 65536 bytes by part of its last
    // operation.
    while (pending_.size() < kRun && next_ < ops_.count) {
      // next_ counts across runs, so the first operation of a later run gets its comma as well.
      if (next_ > 0) pending_ += ',';
      TRY(ops_.append(pending_, next_++));
    }
    // If the last operation fills the run, the brackets wait for the next refill, which then
    // writes just "]}". With no operations the first refill writes them at once, and the text ends
    // in "[]}".
    if (next_ == ops_.count && pending_.size() < kRun) {
      pending_ += "]}";
      ended_ = true;
    }
    return {};
  }

  // Held by reference: the writer must outlive this object.
  const ChangeOpsWriter& ops_;
  std::string pending_;
  // How much of pending_ has been read.
  std::size_t taken_ = 0;
  std::size_t next_ = 0;
  // Set once the closing brackets are in pending_; there may still be bytes left to read.
  bool ended_ = false;
};

}  // namespace

Result<model::ChangeEnvelope> seal_change(const model::ChangePlaintext& plaintext,
                                          const SealingKey& sealing, const Signer& signer,
                                          std::int64_t created_at) {
  SealedText sealed;
  {
    // The text is let go once sealed: the signature's payload copies the ciphertext, and a change
    // of a large tree would otherwise hold its text three times over while it is signed.
    const std::string json = TRY(json::to_compact(plaintext));
    sealed = TRY(encrypt(sealing.key, kChangeKind.aad(sealing.realm_id, sealing.generation), json));
  }
  return sign_sealed<model::ChangeEnvelope>(kChangeKind, std::move(sealed), sealing, signer,
                                            created_at);
}

// The operations come from `ops` alone; those in plaintext.ops are ignored, since the head is
// written without them. The text equals what the overload above would seal for the same
// operations, provided `ops` writes them as compact JSON.
Result<model::ChangeEnvelope> seal_change(const model::ChangePlaintext& plaintext,
                                          const ChangeOpsWriter& ops, const SealingKey& sealing,
                                          const Signer& signer, std::int64_t created_at) {
  SealedText sealed;
  {
    // Let go once sealed, as above.
    std::string text = TRY(change_text_head(plaintext));
    for (std::size_t i = 0; i < ops.count; ++i) {
      if (i > 0) text += ',';
      TRY(ops.append(text, i));
    }
    text += "]}";
    sealed = TRY(encrypt(sealing.key, kChangeKind.aad(sealing.realm_id, sealing.generation), text));
  }
  return sign_sealed<model::ChangeEnvelope>(kChangeKind, std::move(sealed), sealing, signer,
                                            created_at);
}

Result<model::ReviewEnvelope> seal_review(const model::ReviewPlaintext& plaintext,
                                          const SealingKey& sealing, const Signer& signer,
                                          std::int64_t created_at) {
  const std::string json = TRY(json::to_compact(plaintext));
  return seal_review_bytes(json, sealing, signer, created_at);
}

// The bytes are sealed as given, without being parsed, so the caller answers for their being a
// review's JSON.
Result<model::ReviewEnvelope> seal_review_bytes(ByteView plaintext, const SealingKey& sealing,
                                                const Signer& signer, std::int64_t created_at) {
  return seal_signed<model::ReviewEnvelope>(kReviewKind, plaintext, sealing, signer, created_at);
}

// `stored` must already be in the form its kind names, compressed or a delta: the kind picks the
// associated data and the id, and nothing is converted here. There is no signer, as contents carry
// no signature.
Result<ContentRecord> seal_content(ContentKind kind, ByteView stored, const SealingKey& sealing,
                                   std::int64_t created_at) {
  SealedText sealed =
      TRY(encrypt(sealing.key, content_aad_of(kind)(sealing.realm_id, sealing.generation), stored));
  ContentRecord record;
  record.kind = kind;
  model::ContentEnvelope& e = record.envelope;
  e.realm_id = std::string(sealing.realm_id);
  e.nonce = std::move(sealed.nonce);
  e.ciphertext = std::move(sealed.ciphertext);
  e.created_at = created_at;
  e.key_generation = sealing.generation;
  // Comes last, because the id is derived from the fields set above.
  e.id = expected_content_record_id(record);
  return record;
}

// Exact without sealing anything, because lengths do not depend on the nonce's or the id's value;
// kind and created_at are needed since their text varies in length. Stored bytes of length 20
// become 36 with the 16-byte tag, which is 48 characters of base64 on top of the frame.
Result<std::size_t> sealed_content_line_length(ContentKind kind, std::size_t stored_len,
                                               const SealingKey& sealing, std::int64_t created_at) {
  const ContentLineFrame frame = TRY(content_line_frame(
      kind, std::string(encoded_length(kNonceLength), 'A'), sealing, created_at));
  return frame.text.size() + encoded_length(stored_len + kTagLength);
}

// Seals once, straight into the caller's line, and returns the id. What the line held before is
// kept, so offsets from the frame are counted from `start`, and on a failed sealing the line is
// cut back to it. No newline is added.
Result<std::string> append_sealed_content_line(std::string& line, ContentKind kind, ByteView stored,
                                               const SealingKey& sealing, std::int64_t created_at) {
  const ContentLineSealing seal = TRY(content_line_sealing(kind, sealing, created_at));
  const ContentLineFrame& frame = seal.frame;
  const std::size_t start = line.size();
  const std::size_t ciphertext_len = encoded_length(stored.size() + kTagLength);
  // Room for the finished line, so that a large ciphertext is not copied again as the string
  // grows.
  line.reserve(start + frame.text.size() + ciphertext_len);
  line.append(frame.text, 0, frame.ciphertext_at);
  // Pieces are encoded one by one. Base64 turns three bytes into four characters, so the joined
  // text equals the encoding of the whole only if each piece but the last is a multiple of three
  // bytes long.
  Status sealed = chacha20poly1305_seal_pieces(sealing.key, seal.nonce, seal.aad, stored,
                                               [&line](ByteView piece) {
                                                 encode_append(line, piece);
                                                 return Status();
                                               });
  if (!sealed.ok()) {
    line.resize(start);
    return std::move(sealed).error();
  }
  // The id covers the ciphertext text where it lies in the line.
  const std::string_view ciphertext(line.data() + start + frame.ciphertext_at, ciphertext_len);
  std::string id = content_id_hasher(kind, sealing.realm_id, seal.nonce_text)
                       .part(ciphertext)
                       .generation(sealing.generation)
                       .finish();
  line.append(frame.text, frame.ciphertext_at, std::string::npos);
  // The id is as long as the placeholder it replaces, so the text after it stays where it is.
  line.replace(start + frame.id_at, id.size(), id);
  return id;
}

namespace {

// One sealing of a content's stored bytes, its ciphertext handed to the sink in pieces.
using SealPass = std::function<Status(const std::function<Status(ByteView)>&)>;

// The line of a content sealed by `seal_pass`, run twice under the same nonce: the id comes
// before the ciphertext in the line but covers its text, so a first sealing hashes the text and
// a second (the same ciphertext again, so nothing is revealed that the line does not show)
// writes it.
Result<std::string> write_content_line_in_two_passes(
    ContentKind kind, const SealingKey& sealing, std::int64_t created_at,
    const std::function<SealPass(const ContentLineSealing&)>& pass_of,
    const std::function<Status(std::string_view)>& sink) {
  // Made once and shared by both passes. A nonce drawn for each pass would give a second
  // ciphertext that the id does not cover.
  ContentLineSealing seal = TRY(content_line_sealing(kind, sealing, created_at));
  ContentLineFrame& frame = seal.frame;
  // The pass may refer to `seal`, so `seal` must stay in place until the last pass is done. The id
  // is later written into its frame, which neither the nonce nor the associated data depends on.
  const SealPass seal_pass = pass_of(seal);
  std::string text;  // one piece of the ciphertext text at a time
  RecordIdHasher id_hasher = content_id_hasher(kind, sealing.realm_id, seal.nonce_text);
  // Opens the ciphertext's part with nothing in it, and `extend` then adds the text piece by
  // piece. The id is the same as when the whole text is given as one part.
  id_hasher.part({});
  TRY(seal_pass([&](ByteView piece) {
    text.clear();
    encode_append(text, piece);
    id_hasher.extend(text);
    return Status();
  }));
  std::string id = id_hasher.generation(sealing.generation).finish();
  // Must precede the first write, because the sink cannot go back to fill in the id.
  frame.text.replace(frame.id_at, id.size(), id);

  // From here on an error leaves part of a line in the sink, which the caller has to drop.
  TRY(sink(std::string_view(frame.text).substr(0, frame.ciphertext_at)));
  // The source must give the bytes of the first pass again, as the id already written covers that
  // pass's text. The sink gets a view of a buffer reused for the next piece, so it has to consume
  // or copy the text before returning.
  TRY(seal_pass([&](ByteView piece) {
    text.clear();
    encode_append(text, piece);
    return sink(text);
  }));
  TRY(sink(std::string_view(frame.text).substr(frame.ciphertext_at)));
  return id;
}

}  // namespace

Result<std::string> write_sealed_content_line(ContentKind kind, ByteView stored,
                                              const SealingKey& sealing, std::int64_t created_at,
                                              const std::function<Status(std::string_view)>& sink) {
  // The lambdas capture by reference, which holds because both passes run before this call
  // returns.
  return write_content_line_in_two_passes(
      kind, sealing, created_at,
      [&](const ContentLineSealing& seal) -> SealPass {
        return [&](const std::function<Status(ByteView)>& piece_sink) {
          return chacha20poly1305_seal_pieces(sealing.key, seal.nonce, seal.aad, stored,
                                              piece_sink);
        };
      },
      sink);
}

Result<std::string> write_streamed_content_line(
    ContentKind kind, const StoredPass& stored, const SealingKey& sealing, std::int64_t created_at,
    const std::function<Status(std::string_view)>& sink) {
  return write_content_line_in_two_passes(
      kind, sealing, created_at,
      [&](const ContentLineSealing& seal) -> SealPass {
        return [&](const std::function<Status(ByteView)>& piece_sink) -> Status {
          // Asked for anew in each pass: a fill is used up by reading, so `stored` must start
          // again from the first byte at each call.
          const PlaintextFill fill = TRY(stored());
          return chacha20poly1305_seal_stream(sealing.key, seal.nonce, seal.aad, fill, piece_sink);
        };
      },
      sink);
}

namespace {

// The signature payload of a change split around its ciphertext, which goes between the two.
std::pair<std::string, std::string> change_payload_around_ciphertext(std::string_view realm_id,
                                                                     std::string_view nonce,
                                                                     std::string_view verify_key,
                                                                     std::uint32_t generation) {
  // Finds the ciphertext's place by comparison, so the payload's layout is defined in one function
  // only. Were the payloads "r|n||k|2" and "r|n|A|k|2", they would first differ at offset 4,
  // giving "r|n|" and "|k|2". This needs the payload to hold the ciphertext as it is, and the text
  // after it not to begin with "A".
  std::string without = change_signature_payload(realm_id, nonce, "", verify_key, generation);
  const std::string with = change_signature_payload(realm_id, nonce, "A", verify_key, generation);
  // The three-iterator form needs the second range to be at least as long as the first; it is one
  // character longer.
  const std::size_t at = static_cast<std::size_t>(
      std::mismatch(without.begin(), without.end(), with.begin()).first - without.begin());
  std::string after = without.substr(at);
  without.resize(at);
  return {std::move(without), std::move(after)};
}

}  // namespace

Result<model::ChangeEnvelope> write_streamed_change_line(
    const model::ChangePlaintext& plaintext, const SealingKey& sealing, const Signer& signer,
    std::int64_t created_at, const std::function<Status(std::string_view)>& sink) {
  // The temporary writer lives until the call returns, which covers the three passes.
  return write_streamed_change_line(plaintext, own_ops(plaintext), sealing, signer, created_at,
                                    sink);
}

// Seals the text three times under one nonce: for the signature's nonce, for its challenge
// together with the id, and for the output. Signature and id are thus known before the line's
// first byte is written, and memory holds a run of operations instead of the whole text. `ops`
// must write each operation identically each time it is asked, and plaintext.ops is not read.
Result<model::ChangeEnvelope> write_streamed_change_line(
    const model::ChangePlaintext& plaintext, const ChangeOpsWriter& ops, const SealingKey& sealing,
    const Signer& signer, std::int64_t created_at,
    const std::function<Status(std::string_view)>& sink) {
  std::array<std::uint8_t, kNonceLength> nonce;
  random_bytes(nonce);
  model::ChangeEnvelope e;
  e.realm_id = std::string(sealing.realm_id);
  e.nonce = encode(nonce);
  e.author = author_of(signer);
  e.created_at = created_at;
  e.key_generation = sealing.generation;
  const std::string aad = change_aad(sealing.realm_id, sealing.generation);
  // One sealing of the text, each piece of its ciphertext text handed on.
  std::string text;
  // Each pass opens a new fill, since a fill can be read only once. `take` gets a view that the
  // next piece overwrites.
  const auto seal_pass = [&](const std::function<Status(std::string_view)>& take) -> Status {
    ChangeTextFill fill = TRY(ChangeTextFill::open(plaintext, ops));
    return chacha20poly1305_seal_stream(
        sealing.key, nonce, aad, [&fill](std::span<std::uint8_t> out) { return fill(out); },
        [&](ByteView piece) {
          text.clear();
          encode_append(text, piece);
          return take(text);
        });
  };
  const auto bytes = [](std::string_view t) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
  };

  const auto [before, after] =
      change_payload_around_ciphertext(e.realm_id, e.nonce, e.author.verify_key, e.key_generation);
  crypto::TwoPassSigner signer_passes(signer.key);
  // The parts must add up to what change_signature_payload gives for the whole ciphertext:
  // `before`, the ciphertext text, `after`. The challenge takes the same sequence, and starts only
  // once the nonce has had all of it.
  signer_passes.nonce_part(bytes(before));
  TRY(seal_pass([&](std::string_view piece) {
    signer_passes.nonce_part(bytes(piece));
    return Status();
  }));
  signer_passes.nonce_part(bytes(after));
  signer_passes.challenge_part(bytes(before));
  // This tag and the order of parts (realm, nonce, ciphertext, verify key, signature, generation)
  // have to agree with change_record_id; otherwise the stored id would not match the one that
  // readers derive.
  RecordIdHasher id_hasher("tessal-change-id-v1");
  id_hasher.part(e.realm_id).part(e.nonce).part({});
  crypto::Blake3Hasher text_hash;
  // One pass feeds the challenge, the id and a plain hash of the text, the last kept for
  // comparison with what is finally written.
  TRY(seal_pass([&](std::string_view piece) {
    signer_passes.challenge_part(bytes(piece));
    id_hasher.extend(piece);
    text_hash.update(bytes(piece));
    return Status();
  }));
  signer_passes.challenge_part(bytes(after));
  // Before the id, which covers the signature.
  e.signature = encode(signer_passes.finish());
  e.id =
      id_hasher.part(e.author.verify_key).part(e.signature).generation(e.key_generation).finish();

  // The line's frame: every field but the ciphertext, which is written between its two halves.
  std::string frame = TRY(
      json::to_compact(model::StoreRecord(std::in_place_index<model::StoreRecord::kChange>, e)));
  // The envelope's ciphertext was never filled in, so its field is written empty and can be found
  // and split here.
  const std::size_t field = frame.find(std::string(kCiphertextField) + "\"");
  if (field == std::string::npos) return Error("change record line has an unexpected form");
  const std::size_t ciphertext_at = field + kCiphertextField.size();
  TRY(sink(std::string_view(frame).substr(0, ciphertext_at)));
  // The text written is hashed again: a sealing that did not give the signed bytes fails, and the
  // caller drops what went to the sink.
  crypto::Blake3Hasher written_hash;
  TRY(seal_pass([&](std::string_view piece) {
    written_hash.update(bytes(piece));
    return sink(piece);
  }));
  if (written_hash.finalize() != text_hash.finalize()) {
    return Error("change ciphertext differed between its sealings; nothing was recorded");
  }
  // Written only after the hashes agree, so a mismatch also leaves the line without its end.
  TRY(sink(std::string_view(frame).substr(ciphertext_at)));
  // Its ciphertext is empty, as the text went to the sink alone. The signature and id are those of
  // the full record and do not verify against this envelope as it stands.
  return e;
}

// Push keys are joined with commas before being signed and hashed, so different lists must not
// join to the same text: {"a,b"} would read like {"a", "b"}, and {""} like an empty list. An empty
// list itself is accepted.
Status check_attestation_push_keys(std::span<const std::string> push_keys) {
  for (const std::string& key : push_keys) {
    if (key.empty()) {
      return Error(
          "attestation push keys include an empty key, which an attestation's id and signature "
          "cannot tell apart from no key; leave it out");
    }
    if (key.find(',') != std::string::npos) {
      return Error("attestation push key " + json::debug_quote(key) +
                   " contains \",\", which separates push keys in an attestation's id and "
                   "signature; list each verify key as a push key of its own");
    }
  }
  return {};
}

Result<model::AttestationEnvelope> sign_attestation(std::string_view realm_id,
                                                    std::uint64_t sequence,
                                                    std::vector<std::string> push_keys,
                                                    std::int64_t created_at, const Signer& signer) {
  // Checked before signing, so no signature is ever made over a list that could be read in two
  // ways.
  TRY(check_attestation_push_keys(push_keys));
  model::AttestationEnvelope e;
  e.realm_id = std::string(realm_id);
  e.sequence = sequence;
  e.push_keys = std::move(push_keys);
  e.created_at = created_at;
  e.author = author_of(signer);
  // Unlike those of changes and reviews, this signature covers created_at, and so does the id;
  // neither the time nor the sequence can be altered afterwards.
  e.signature = sign(signer.key, attestation_signature_payload(e.realm_id, e.sequence, e.push_keys,
                                                               e.created_at, e.author.verify_key));
  e.id = attestation_record_id(e.realm_id, e.sequence, e.push_keys, e.created_at,
                               e.author.verify_key, e.signature);
  return e;
}

std::string sign_realm_intro(const SigningKey& creator, std::string_view realm_id,
                             std::string_view realm_kind, std::int64_t created_at) {
  // The creator's key is signed in its encoded form, so whoever verifies must pass created_by as
  // exactly this text.
  const std::string created_by = encode(creator.verifying_key().bytes());
  return sign(creator, realm_intro_signature_payload(realm_id, realm_kind, created_by, created_at));
}

// The same created_by serves as the key to verify with and as a part of the signed payload.
// Success shows that the holder of that key made the intro, not that the key is the one the caller
// expected.
Status verify_realm_intro_sig(std::string_view created_by, std::string_view realm_id,
                              std::string_view realm_kind, std::int64_t created_at,
                              std::string_view signature) {
  VerifyingKey key = TRY(verifying_key_from_b64(created_by));
  return verify(key, realm_intro_signature_payload(realm_id, realm_kind, created_by, created_at),
                signature);
}

// Checks the signature alone; a caller that relies on the id has to compare it with the derived
// one itself.
Status verify_change_envelope(const model::ChangeEnvelope& envelope) {
  return verify_signed(kChangeKind, envelope);
}

Status verify_review_envelope(const model::ReviewEnvelope& envelope) {
  return verify_signed(kReviewKind, envelope);
}

// The push keys come first, because the id and the payload are unambiguous only for a list that
// passes that check. The id is compared before the signature is verified, so an altered field is
// reported as an id mismatch naming both ids.
Status verify_attestation_envelope(const model::AttestationEnvelope& e) {
  TRY(check_attestation_push_keys(e.push_keys));
  const std::string derived = attestation_record_id(e.realm_id, e.sequence, e.push_keys,
                                                    e.created_at, e.author.verify_key, e.signature);
  if (derived != e.id) {
    return Error("attestation id " + e.id + " does not match its derived id " + derived);
  }
  VerifyingKey key = TRY(verifying_key_from_b64(e.author.verify_key));
  return verify(key,
                attestation_signature_payload(e.realm_id, e.sequence, e.push_keys, e.created_at,
                                              e.author.verify_key),
                e.signature);
}

}  // namespace tessal_core::sealing
