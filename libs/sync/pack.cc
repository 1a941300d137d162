/*
 * Turns stored record lines into frames for sending, checks arriving frames or bare lines, and
 * works out which ids a side lacks. Both receiving paths share two helpers: one takes a line
 * through UTF-8, line feed and parse checks, the other derives the record's id again and checks
 * signatures by kind. The frame path adds base64, digest and id agreement in front of the kind
 * check. Checks run in a fixed order and the first failure is returned, so later steps can rely on
 * earlier ones. No state is kept between calls.
 */
#include "sync/pack.h"

#include "core/crypto/base64.h"
#include "core/crypto/blake3.h"
#include "core/json/text.h"
#include "core/sealing/envelopes.h"
#include "core/sealing/record_ids.h"

namespace tessal_sync {

namespace crypto = tessal_core::crypto;

namespace sealing = tessal_core::sealing;
namespace model = tessal_core::model;

namespace {

// The first ill-formed sequence of a text that is not UTF-8, described by where it starts and how
// long it is, or that the text ends inside a sequence.
std::string utf8_fault(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    std::uint32_t cp = tessal_core::json::next_code_point(s, i);
    // U+FFFD can also be a properly encoded character in the text, so the consumed bytes are
    // validated on their own before they count as a fault.
    if (cp != 0xFFFD || tessal_core::json::is_valid_utf8(s.substr(at, i - at))) continue;
    // A fault counts as truncation only when it reaches the end of the text, starts with a byte of
    // at least 0xC2 and spans under four bytes, since a four-byte sequence would already be
    // complete.
    if (i == s.size() && static_cast<unsigned char>(s[at]) >= 0xC2 && i - at < 4) {
      return "incomplete utf-8 byte sequence from index " + std::to_string(at);
    }
    return "invalid utf-8 sequence of " + std::to_string(i - at) + " bytes from index " +
           std::to_string(at);
  }
  // Fallback for a text in which the loop finds no fault; the caller comes here only after
  // validation has failed.
  return "invalid utf-8";
}

// Ties the record's id to its contents: the id is computed again from the envelope's fields and
// compared with the one it states. Changes and reviews then have their signature verified as well.
Status check_kind(const model::SegmentRecord& record) {
  using Kind = model::SegmentRecord::Kind;
  std::string_view id = record.id();
  auto derived_id_error = [&](const char* noun) {
    return Error(std::string(noun) + " " + std::string(id) + " has an invalid derived id");
  };
  switch (record.index()) {
    case Kind::kContent:
    case Kind::kContentDeflate:
    case Kind::kContentDelta: {
      // The literal positions 0, 1 and 2 must stay in step with the Kind values tested beside
      // them; std::get throws on a position that is not the active one.
      const auto& base = static_cast<const model::SegmentRecord::variant&>(record);
      const model::ContentEnvelope& e = record.index() == Kind::kContent ? std::get<0>(base)
                                        : record.index() == Kind::kContentDeflate
                                            ? std::get<1>(base)
                                            : std::get<2>(base);
      // All three content kinds feed the same four fields to a derivation of their own, so the
      // kind has to select the function too.
      std::string derived =
          record.index() == Kind::kContent
              ? sealing::content_record_id(e.realm_id, e.nonce, e.ciphertext, e.key_generation)
          : record.index() == Kind::kContentDeflate
              ? sealing::content_deflate_record_id(e.realm_id, e.nonce, e.ciphertext,
                                                   e.key_generation)
              : sealing::content_delta_record_id(e.realm_id, e.nonce, e.ciphertext,
                                                 e.key_generation);
      if (derived != e.id) return derived_id_error("content");
      return {};
    }
    case Kind::kChange: {
      const auto& e = std::get<Kind::kChange>(record);
      // The author's key and the signature go into this id along with the sealed fields, so
      // changing either one calls for a different id.
      if (sealing::change_record_id(e.realm_id, e.nonce, e.ciphertext, e.author.verify_key,
                                    e.signature, e.key_generation) != e.id) {
        return derived_id_error("change");
      }
      Status sig = sealing::verify_change_envelope(e);
      if (!sig.ok()) {
        return std::move(sig).error().context("change " + e.id + " failed signature verification");
      }
      return {};
    }
    case Kind::kReview: {
      const auto& e = std::get<Kind::kReview>(record);
      if (sealing::review_record_id(e.realm_id, e.nonce, e.ciphertext, e.author.verify_key,
                                    e.signature, e.key_generation) != e.id) {
        return derived_id_error("review");
      }
      Status sig = sealing::verify_review_envelope(e);
      if (!sig.ok()) {
        return std::move(sig).error().context("review " + e.id + " failed signature verification");
      }
      return {};
    }
    case Kind::kAttestation: {
      // The whole envelope goes to one sealing call, and its status alone decides the outcome for
      // this kind.
      Status checked = sealing::verify_attestation_envelope(std::get<Kind::kAttestation>(record));
      if (!checked.ok()) {
        return std::move(checked).error().context("attestation " + std::string(id) +
                                                  " failed verification");
      }
      return {};
    }
    default:
      return {};  // a kind this build does not know: nothing more to derive
  }
}

// The line's UTF-8, line feeds and parse, the record named `name` in the messages.
Result<model::SegmentRecord> parse_record_line(std::string_view line, std::string_view name) {
  const std::string named = "record " + std::string(name);
  if (!tessal_core::json::is_valid_utf8(line)) {
    return Error(utf8_fault(line)).context(named + " is not valid UTF-8");
  }
  // JSON allows a line feed between tokens and a record's id covers its fields, not its bytes: a
  // validly signed record could hold one, and would be stored as two lines that no reader can
  // parse again.
  if (line.find('\n') != std::string::npos) return Error(named + " contains a line break");
  auto parsed = model::parse_segment_line(line);
  if (!parsed.ok()) return std::move(parsed).error().context(named + " does not parse");
  return std::move(parsed).value();
}

}  // namespace

Result<VerifiedRecord> verify_record_line(std::string line, std::string_view realm_id,
                                          std::string_view name) {
  model::SegmentRecord record = TRY(parse_record_line(line, name));
  // Tested before the kind's checks, so a record of another realm is reported as such even when
  // its id or signature is bad too.
  if (record.realm_id() != realm_id) {
    return Error("record " + std::string(record.id()) + " belongs to realm " +
                 std::string(record.realm_id()) + ", not the realm being transferred");
  }
  TRY(check_kind(record));
  return VerifiedRecord{std::move(record), std::move(line)};
}

// The digest and base64 are taken from the line as given, not from the parsed record written out
// again, so the receiver gets the stored bytes exactly. Parsing only supplies the id, realm and
// type.
Result<PackFrame> make_pack_frame(std::string_view line) {
  model::SegmentRecord record = TRY(model::parse_segment_line(line));
  return PackFrame{std::string(record.id()), std::string(record.realm_id()),
                   std::string(record.record_type()), crypto::blake3_hex(line),
                   crypto::encode(line)};
}

std::uint64_t pack_frame_size(std::string_view id, std::string_view realm_id,
                              std::string_view record_type, std::uint64_t line_size) {
  // The frame with empty bytes and a digest of the digest's length, then the base64 of the line:
  // its alphabet needs no escape.
  std::uint64_t fixed = 0;
  // Quoting each text for real counts its quotes and any escapes, which is why the key template
  // below has no quotes for these three values.
  for (std::string_view text : {id, realm_id, record_type}) {
    std::string quoted;
    tessal_core::json::append_quoted(quoted, text);
    fixed += quoted.size();
  }
  // The template is 57 characters and the hex digest 64. With 20 characters of quoted texts and a
  // 5-byte line, the base64 takes (4 * 5 + 2) / 3 = 7, giving 20 + 57 + 64 + 7 = 148.
  constexpr std::string_view kKeys = R"({"id":,"realm_id":,"record_type":,"blake3":"","bytes":""})";
  // Base64 without padding: four characters per three bytes, and two or three for a last one or
  // two.
  return fixed + kKeys.size() + 64 + (4 * line_size + 2) / 3;
}

Result<VerifiedRecord> verify_pack_frame(PackFrame frame, std::string_view realm_id) {
  const std::string& fid = frame.id;
  auto decoded = crypto::decode(frame.bytes);
  if (!decoded.ok()) {
    return std::move(decoded).error().context("record " + fid + " carries invalid base64");
  }
  std::string line(decoded->begin(), decoded->end());
  decoded->clear();

  // Hashing comes before parsing, so bytes altered on the way are reported as a digest mismatch
  // and not as a parse error. The digests are compared as text, letter case included.
  if (crypto::blake3_hex(line) != frame.blake3) {
    return Error("record " + fid + " bytes do not match the frame's blake3");
  }
  model::SegmentRecord record = TRY(parse_record_line(line, fid));
  // This shows only that frame and bytes agree on an id; check_kind below shows that the id
  // follows from the contents.
  if (record.id() != fid) {
    return Error("record id mismatch: frame says " + fid + ", bytes say " +
                 std::string(record.id()));
  }
  if (record.realm_id() != frame.realm_id || record.realm_id() != realm_id) {
    return Error("record " + fid + " belongs to realm " + std::string(record.realm_id()) +
                 ", not the realm being transferred");
  }
  TRY(check_kind(record));
  return VerifiedRecord{std::move(record), std::move(line)};
}

namespace {

// A merge walk: `h` only moves forward, so the cost is the two lengths added. For held a, c, e and
// wanted b, c, c, f the result is b, f. An unsorted list would make ids that are held come out as
// missing.
template <typename Held, typename Id>
std::vector<std::string> missing_of(std::span<const Held> held, std::span<const Id> wanted) {
  std::vector<std::string> out;
  std::size_t h = 0;
  for (const Id& id : wanted) {
    int order = 1;  // how the held element at h sorts against id; 1 once the list runs out
    while (h < held.size() && (order = std::string_view(held[h]).compare(id)) < 0) ++h;
    // `h` stays on a match, so a repeated wanted id matches again; a repeated id that is missing
    // is listed each time.
    if (h == held.size() || order != 0) out.emplace_back(id);
  }
  return out;
}

}  // namespace

std::vector<std::string> missing_ids(std::span<const std::string> held,
                                     std::span<const std::string> wanted) {
  return missing_of(held, wanted);
}

std::vector<std::string> missing_ids(std::span<const std::string> held,
                                     std::span<const std::string_view> wanted) {
  return missing_of(held, wanted);
}

// The returned ids are copies, so they outlive the storage behind the views of either list.
std::vector<std::string> missing_ids(std::span<const std::string_view> held,
                                     std::span<const std::string_view> wanted) {
  return missing_of(held, wanted);
}

}  // namespace tessal_sync
