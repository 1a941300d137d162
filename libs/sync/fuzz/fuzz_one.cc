/*
 * Drives the sync message readers and verifiers with arbitrary bytes and traps as soon as a round
 * trip changes a value. Message targets go through read_message_both_ways, and some hand the value
 * they read to a chain, key or certificate check whose result is dropped, so there only a crash or
 * a trap counts. The last two targets test pack framing from opposite ends, a received frame and a
 * raw line. A refused input is a normal outcome.
 */
#include "sync/fuzz/fuzz_one.h"

#include <string>
#include <string_view>
#include <vector>

#include "sync/log_chain.h"
#include "sync/messages.h"
#include "sync/pack.h"
#include "sync/payloads.h"

namespace tessal_sync::fuzz {

namespace {

namespace json = tessal_core::json;

// Unlike assert, this still fires when NDEBUG is defined.
void require(bool property) {
  if (!property) __builtin_trap();
}

// Reads the text as T from text and from a parsed value. What is read must write back, and read
// again to the same value; both paths must agree on a value they both accept.
template <typename T>
void read_message_both_ways(std::string_view text, T* out = nullptr) {
  auto from_text = read_message<T>(text);
  if (from_text.ok()) {
    auto line = write_message(*from_text);
    require(line.ok());
    auto again = read_message<T>(*line);
    // Values are compared, not text, so input spaced differently from what write_message produces
    // still passes.
    require(again.ok() && *again == *from_text);
    // A refused text leaves *out as the caller constructed it, and callers go on to use it either
    // way.
    if (out) *out = *from_text;
  }
  auto value = json::parse(text);
  if (!value.ok()) return;
  auto from_value = read_message_value<T>(std::move(*value));
  if (from_value.ok() && from_text.ok()) require(*from_value == *from_text);
}

void frame_check(std::string_view text) {
  PackFrame frame;
  read_message_both_ways<PackFrame>(text, &frame);
  auto verified = verify_pack_frame(frame, "realm-a");
  if (!verified.ok()) return;
  // Whatever passes is a single line that frames back to itself.
  require(verified->line.find('\n') == std::string::npos);
  // The frame is rebuilt from the line alone, so the id, hash and size the input claimed must
  // equal the derived ones.
  auto again = make_pack_frame(verified->line);
  require(again.ok() && again->id == frame.id && again->blake3 == frame.blake3 &&
          again->bytes == frame.bytes);
}

void line_round_trip(std::string_view line) {
  auto frame = make_pack_frame(line);
  if (!frame.ok()) return;
  auto verified = verify_pack_frame(*frame, frame->realm_id);
  // Verification may refuse a frame just made; only an altered line is a failure.
  if (verified.ok()) require(verified->line == line);
}

}  // namespace

void fuzz_one(const std::uint8_t* data, std::size_t size) {
  // With no selector byte, data[0] would read out of bounds and size - 1 would wrap.
  if (size == 0) return;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Saved inputs depend on this numbering: byte 47 gives 47 % 20 = 7, PushReceipt. Renumbering
  // cases or changing kTargets sends them to other readers.
  switch (data[0] % kTargets) {
    case 0:
      read_message_both_ways<ClientHello>(text);
      break;
    case 1:
      read_message_both_ways<Request>(text);
      break;
    case 2:
      read_message_both_ways<PackHeader>(text);
      break;
    case 3:
      read_message_both_ways<PackEnd>(text);
      break;
    case 4:
      read_message_both_ways<ServerHello>(text);
      break;
    case 5:
      read_message_both_ways<SummariesResponse>(text);
      break;
    case 6:
      read_message_both_ways<IdListResponse>(text);
      break;
    case 7:
      read_message_both_ways<PushReceipt>(text);
      break;
    case 8:
      read_message_both_ways<SignedLogHead>(text);
      break;
    case 9: {
      LogResponse log;
      read_message_both_ways<LogResponse>(text, &log);
      (void)verify_log_chain(log.entries);
      break;
    }
    case 10: {
      LogEntry entry;
      read_message_both_ways<LogEntry>(text, &entry);
      (void)verify_log_chain(std::vector<LogEntry>{entry});
      break;
    }
    case 11: {
      // The list passed below holds the same statement twice, so duplicates are exercised too.
      RotationStatement s;
      read_message_both_ways<RotationStatement>(text, &s);
      (void)pin_accepts_key(s.old_key, s.new_key, std::vector<RotationStatement>{s, s});
      break;
    }
    case 12:
      read_message_both_ways<ErrorFrame>(text);
      break;
    case 13:
      read_message_both_ways<RealmIntro>(text);
      break;
    case 14:
      read_message_both_ways<WellKnownKey>(text);
      break;
    case 15:
      read_message_both_ways<WebLinkProof>(text);
      break;
    case 16: {
      RealmSummary s;
      read_message_both_ways<RealmSummary>(text, &s);
      (void)s.verified_creator();
      break;
    }
    case 17: {
      PushCert cert;
      read_message_both_ways<PushCert>(text, &cert);
      (void)verify_push_cert(cert);
      break;
    }
    case 18:
      frame_check(text);
      break;
    case 19:
      line_round_trip(text);
      break;
  }
}

}  // namespace tessal_sync::fuzz
