/*
 * Reads and writes binary age v1 files: a text header that wraps one file key for its recipients,
 * then a payload sealed in chunks. Decryption parses the header, lets the identities unwrap the
 * file key, checks the header MAC with that key, and only then opens the payload. The parsed
 * header holds offsets into the file, so the later steps must be given the same bytes. Encryption
 * runs the other way, and both directions share the key derivation and the nonce layout, which
 * have to stay in step.
 */
#include "core/age/age.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/crypto/base64.h"
#include "core/crypto/primitives.h"
#include "core/crypto/random.h"

namespace tessal_core::age {

namespace core = tessal_core;
namespace cc = tessal_core::crypto;

namespace {

constexpr std::string_view kIntro = "age-encryption.org/v1";
constexpr std::size_t kColumns = 64;
// Size of a full chunk in the file, its tag included. With age's 64 KiB chunks and 16-byte tags
// that is 65552 bytes.
constexpr std::size_t kSealedChunk = kAgeChunkSize + cc::kTagLength;

core::Error header_error(std::string what) {
  return core::Error("invalid age header: " + std::move(what));
}

// A stanza argument: at least one character, all of them visible ASCII.
bool valid_arg(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= 33 && c <= 126; });
}

// Adjacent, leading or trailing spaces give empty parts, which valid_arg then refuses in a stanza
// line. An empty line gives one empty part, so parts[0] exists for every input.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t sp = line.find(' ', start);
    parts.push_back(line.substr(start, sp == std::string_view::npos ? sp : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return parts;
}

// The info label and the salt keep the keys apart: the header key uses "header" with no salt, the
// payload key "payload" with the file's nonce.
cc::SecretBytes derive(const AgeFileKey& key, cc::ByteView salt, std::string_view info) {
  // Cannot fail: a 16-byte key and a 32-byte output.
  return std::move(*cc::hkdf_sha256(key.span(), salt, info, 32));
}

// The covered bytes run from the start of the file through the three dashes of the MAC line,
// without the space after them. Reader and writer must cut at the same place.
std::array<std::uint8_t, 32> header_mac(const AgeFileKey& key, cc::ByteView covered) {
  cc::SecretBytes mac_key = derive(key, {}, "header");
  return cc::hmac_sha256(mac_key.view(), covered);
}

// The first 11 bytes are a big-endian chunk counter and the last byte flags the final chunk.
// Counter 258 on the final chunk sets byte 9 to 1, byte 10 to 2 and byte 11 to 1; the rest stay 0.
void stream_nonce(std::array<std::uint8_t, 12>& nonce, std::uint64_t counter, bool last) {
  nonce.fill(0);
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  nonce[11] = last ? 1 : 0;
}

}  // namespace

core::Result<AgeHeader> age_read_header(cc::ByteView file) {
  std::string_view text = file.text();
  std::size_t at = 0;
  // Gives the next line without its newline and moves past it. A line with no newline counts as
  // missing, so a header cut in mid-line is an error.
  auto next_line = [&](std::string_view& line) -> bool {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) return false;
    line = text.substr(at, nl - at);
    at = nl + 1;
    return true;
  };
  std::string_view line;
  if (text.starts_with("-----BEGIN AGE ENCRYPTED FILE-----")) {
    return header_error("the ASCII-armoured form is not accepted, only binary age files");
  }
  if (!next_line(line)) return header_error("the file does not start with an age header");
  if (line != kIntro) {
    if (line.starts_with("age-encryption.org/")) {
      return header_error("unsupported format version \"" + std::string(line) + "\"");
    }
    return header_error("the file does not start with an age header");
  }
  AgeHeader header;
  while (true) {
    std::size_t line_start = at;
    if (!next_line(line)) return header_error("the header ends before its MAC line");
    if (line.starts_with("---")) {
      auto parts = split_spaces(line);
      if (parts[0] != "---" || parts.size() != 2) return header_error("malformed MAC line");
      auto mac = cc::decode(parts[1]);
      if (!mac.ok() || mac->size() != 32) return header_error("malformed MAC");
      std::copy(mac->begin(), mac->end(), header.mac.begin());
      // Remembers where the MAC's coverage ends: for a MAC line starting at byte 200, the first
      // 203 bytes are covered.
      header.mac_input_size = line_start + 3;
      break;
    }
    if (!line.starts_with("->")) return header_error("unexpected line in the header");
    auto parts = split_spaces(line);
    if (parts[0] != "->" || parts.size() < 2) return header_error("malformed stanza line");
    AgeStanza stanza;
    // Starts at 1 so that the stanza type is checked by the same rule as its arguments.
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (!valid_arg(parts[i])) return header_error("malformed stanza argument");
    }
    stanza.type = std::string(parts[1]);
    for (std::size_t i = 2; i < parts.size(); ++i) stanza.args.emplace_back(parts[i]);
    // Body lines: full lines of 64 columns, ended by one shorter (possibly empty) line.
    while (true) {
      // A full line of 64 columns holds 48 bytes, a whole number of base64 groups, so each line
      // decodes on its own. A 48-byte body thus needs a second, empty line to end it.
      if (!next_line(line)) return header_error("a stanza body is not finished");
      if (line.size() > kColumns) return header_error("a stanza body line is too long");
      auto bytes = cc::decode(line);
      if (!bytes.ok()) return header_error("a stanza body is not canonical base64");
      stanza.body.insert(stanza.body.end(), bytes->begin(), bytes->end());
      if (line.size() < kColumns) break;
    }
    header.stanzas.push_back(std::move(stanza));
  }
  if (header.stanzas.empty()) return header_error("the header has no recipient stanza");
  // The position never passes the end of the file, so the subtraction cannot wrap.
  if (file.size() - at < header.nonce.size()) {
    return header_error("the payload nonce is missing or short");
  }
  std::copy(file.data() + at, file.data() + at + 16, header.nonce.begin());
  // The offset may equal the file size; age_read_payload then refuses the empty payload.
  header.payload_offset = at + 16;
  return header;
}

core::Result<AgeFileKey> age_unwrap(const AgeHeader& header, cc::ByteView file,
                                    const std::vector<AgeIdentity*>& identities, AgeFault* fault) {
  auto fail = [&](AgeFault f, core::Error e) {
    if (fault != nullptr) *fault = f;
    return e;
  };
  // Checked over all stanzas before any identity is tried, so two scrypt stanzas are refused as
  // well.
  for (const auto& stanza : header.stanzas) {
    if (stanza.type == "scrypt" && header.stanzas.size() != 1) {
      return fail(AgeFault::kHeader,
                  header_error("a passphrase (scrypt) stanza must be the file's only stanza"));
    }
  }
  // Identities are tried in the caller's order, each against all stanzas in file order. An error
  // from unwrap ends the search, while an empty result only moves on to the next stanza.
  for (AgeIdentity* identity : identities) {
    for (const auto& stanza : header.stanzas) {
      auto key = identity->unwrap(stanza);
      if (!key.ok()) return fail(AgeFault::kHeader, std::move(key).error());
      if (!key->has_value()) continue;
      AgeFileKey file_key = **key;
      auto mac = header_mac(file_key, cc::ByteView(file.data(), header.mac_input_size));
      // The first key found decides: on a mismatch no other stanza or identity is tried. The
      // comparison takes constant time so that it does not reveal how many bytes agree.
      if (!cc::constant_time_equal(mac, header.mac)) {
        return fail(AgeFault::kHmac,
                    core::Error("the age header's MAC does not match (the header was altered)"));
      }
      return file_key;
    }
  }
  return fail(AgeFault::kNoMatch, core::Error("no identity matched any of the file's recipients"));
}

core::Result<cc::SecretBytes> age_read_payload(const AgeHeader& header, const AgeFileKey& file_key,
                                               cc::ByteView file, cc::SecretBytes* released) {
  cc::ByteView payload(file.data() + header.payload_offset, file.size() - header.payload_offset);
  cc::SecretBytes key_bytes = derive(file_key, header.nonce, "payload");
  auto key = std::span<const std::uint8_t, 32>(key_bytes.data(), 32);
  // Rounds up, so a partial last chunk counts. With 65552-byte sealed chunks, a payload of 65652
  // bytes has 2 chunks, and the buffer below gets 65536 + 84 = 65620 bytes.
  const std::size_t chunks =
      payload.empty() ? 0 : (payload.size() + kSealedChunk - 1) / kSealedChunk;
  // The plaintext is decrypted in place into one buffer of its final size: a tag less than each
  // sealed chunk (a last chunk too short for its tag releases nothing).
  const std::size_t rest = payload.size() % kSealedChunk;
  cc::SecretBytes out(payload.size() / kSealedChunk * kAgeChunkSize +
                      (rest > cc::kTagLength ? rest - cc::kTagLength : 0));
  std::size_t plain_size = 0;
  auto fail = [&](std::string what) -> core::Error {
    // Hands over only the plaintext of chunks that authenticated, since plain_size grows only
    // after a chunk has opened. On success released is left untouched.
    if (released != nullptr) *released = cc::SecretBytes(cc::ByteView(out.data(), plain_size));
    return core::Error("the age payload " + what);
  };
  if (chunks == 0) return fail("has no chunks");
  std::array<std::uint8_t, 12> nonce;
  for (std::size_t i = 0; i < chunks; ++i) {
    std::size_t start = i * kSealedChunk;
    std::size_t size = std::min(kSealedChunk, payload.size() - start);
    cc::ByteView sealed(payload.data() + start, size);
    bool last = i + 1 == chunks;
    if (size < cc::kTagLength) return fail("ends in a truncated chunk");
    std::uint8_t* dest = out.data() + plain_size;
    // With the index and the last flag in the nonce, a chunk that was moved, dropped or followed
    // by others no longer opens as expected.
    stream_nonce(nonce, i, last);
    auto opened = cc::chacha20poly1305_open_to(key, nonce, {}, sealed, dest);
    if (!opened.ok() && size == kSealedChunk) {
      // A full chunk sealed with the other flag: a stream reader releases it and then finds
      // data after the last chunk, or the end of the file before it.
      stream_nonce(nonce, i, !last);
      // The retry only tells the two causes apart and ends in an error either way. The chunk
      // itself is genuine, so it is counted into what is released.
      if (cc::chacha20poly1305_open_to(key, nonce, {}, sealed, dest).ok()) {
        plain_size += kAgeChunkSize;
        return fail(last ? "ends without its last chunk (the file is truncated)"
                         : "has data after its last chunk");
      }
    }
    if (!opened.ok()) {
      return fail("is damaged: chunk " + std::to_string(i) + " does not authenticate");
    }
    // An empty final chunk is valid only as the sole chunk, which is how an empty plaintext is
    // stored.
    if (last && size == cc::kTagLength && i > 0) return fail("ends in an empty chunk");
    plain_size += size - cc::kTagLength;
  }
  return out;
}

core::Result<cc::SecretBytes> age_decrypt(cc::ByteView file,
                                          const std::vector<AgeIdentity*>& identities,
                                          AgeFault* fault, cc::SecretBytes* released) {
  auto header = age_read_header(file);
  if (!header.ok()) {
    if (fault != nullptr) *fault = AgeFault::kHeader;
    return std::move(header).error();
  }
  // On failure this returns at once, with the fault already set by age_unwrap.
  AgeFileKey key = TRY(age_unwrap(*header, file, identities, fault));
  auto plain = age_read_payload(*header, key, file, released);
  if (!plain.ok() && fault != nullptr) *fault = AgeFault::kPayload;
  return plain;
}

core::Result<cc::Bytes> age_encrypt(const std::vector<const AgeRecipient*>& recipients,
                                    cc::ByteView plaintext) {
  if (recipients.empty()) return core::Error("at least one recipient is required");
  for (const AgeRecipient* r : recipients) {
    if (r->must_be_alone() && recipients.size() != 1) {
      return core::Error("a passphrase recipient cannot be combined with other recipients");
    }
  }
  AgeFileKey file_key;
  cc::random_bytes(file_key.span());
  std::string head(kIntro);
  head.push_back('\n');
  for (const AgeRecipient* r : recipients) {
    std::vector<AgeStanza> stanzas = TRY(r->wrap(file_key));
    for (const auto& s : stanzas) {
      head += "-> " + s.type;
      for (const auto& a : s.args) head += " " + a;
      head.push_back('\n');
      std::string body = cc::encode(s.body);
      // The <= yields the closing short line: a 64-character body gives one full line and one
      // empty line, and an empty body gives one empty line.
      for (std::size_t i = 0; i <= body.size(); i += kColumns) {
        head += body.substr(i, kColumns);  // ends with a short line, empty when it must be
        head.push_back('\n');
      }
    }
  }
  head += "---";
  // The MAC is computed before the append changes head, so it covers the header up to the dashes,
  // as mac_input_size does when reading.
  head += " " + cc::encode(header_mac(file_key, head)) + "\n";

  // A new salt and a new file key give each file its own payload key, so the chunk counter can
  // start from 0 every time without repeating a nonce under one key.
  std::array<std::uint8_t, 16> stream_salt;
  cc::random_bytes(stream_salt);
  cc::SecretBytes key_bytes = derive(file_key, stream_salt, "payload");
  auto key = std::span<const std::uint8_t, 32>(key_bytes.data(), 32);
  // An empty plaintext still gets one chunk holding just a tag, because the reader refuses a
  // payload without chunks. An exact multiple of the chunk size gets no empty chunk at its end.
  const std::size_t chunks =
      plaintext.empty() ? 1 : (plaintext.size() + kAgeChunkSize - 1) / kAgeChunkSize;
  cc::Bytes out;
  out.reserve(head.size() + stream_salt.size() + plaintext.size() + chunks * cc::kTagLength);
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), stream_salt.begin(), stream_salt.end());
  const std::size_t body_at = out.size();
  out.resize(body_at + plaintext.size() + chunks * cc::kTagLength);
  std::array<std::uint8_t, 12> nonce;
  for (std::size_t i = 0; i < chunks; ++i) {
    std::size_t start = i * kAgeChunkSize;
    std::size_t size = std::min(kAgeChunkSize, plaintext.size() - start);
    stream_nonce(nonce, i, i + 1 == chunks);
    // Each earlier chunk has added one tag, so chunk 2 starts 131072 + 32 = 131104 bytes into the
    // payload when chunks are 64 KiB.
    TRY(cc::chacha20poly1305_seal_to(key, nonce, {}, cc::ByteView(plaintext.data() + start, size),
                                     out.data() + body_at + start + i * cc::kTagLength));
  }
  return out;
}

}  // namespace tessal_core::age
