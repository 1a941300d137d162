// The lines of the sync protocol "txq-sync/2" in both directions, the realm introduction a push
// carries, the well-known key document of the web host and the account link proof.
//
// Every message is written as one compact JSON object with its keys in the order declared here;
// optional fields are left out when absent, never written as null. Readers accept the object form
// (keys in any order, unknown keys skipped, a repeated known key refused, an absent or null
// optional read as none) and the array form (field values in declared order; optional fields may
// be left off the end). The client, the server and the web host all read and write through these
// declarations, so the three agree on one wire form.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors.h"
#include "core/json/json.h"
#include "core/model/documents.h"
#include "core/model/revocation_statement.h"
#include "core/model/rotation.h"

namespace tessal_sync {

using tessal_core::Error;
using tessal_core::ErrorCode;
using tessal_core::Result;
using tessal_core::Status;
using tessal_core::model::RealmKind;

// Format tags that travel inside messages.
inline constexpr std::string_view kProtocol = "txq-sync/2";
inline constexpr std::string_view kPackFormat = "txq-pack/1";
inline constexpr std::string_view kPushCertFormat = "txq-push-cert/1";
// A certificate whose manifest digests are of the bucketed form.
inline constexpr std::string_view kPushCertFormatV2 = "txq-push-cert/2";
inline constexpr std::string_view kLogGenesis = "tessal-log-genesis-v1";

// ---------------------------------------------------------------------------------------------
// Client to server

// The first line of every session.
struct ClientHello {
  std::string proto;              // always "txq-sync/2"
  std::string repo;               // the repository id the session is about
  std::vector<std::string> caps;  // the client's capabilities
  std::string nonce;              // base64 of 32 fresh random bytes, signed back by the server

  friend bool operator==(const ClientHello&, const ClientHello&) = default;
};
TXQ_JSON_STRUCT(ClientHello, "ClientHello", TXQ_REQ(proto), TXQ_REQ(repo), TXQ_REQ(caps),
                TXQ_REQ(nonce));

// The body of the `auth` request: the client's identity key and its signature over the server's
// challenge.
struct ClientAuth {
  std::string verify_key;
  std::string signature;

  friend bool operator==(const ClientAuth&, const ClientAuth&) = default;
};
TXQ_JSON_STRUCT(ClientAuth, "ClientAuth", TXQ_REQ(verify_key), TXQ_REQ(signature));

// A realm's introduction: sent with a push and kept by the server as the realm's file. A public
// realm carries its name and key in the clear; a private one its sealed manifest.
struct RealmIntro {
  std::string realm_id;
  RealmKind kind = RealmKind::Public;
  std::optional<std::string> name;
  std::optional<std::string> realm_key;
  std::optional<std::string> sealed_manifest;
  std::int64_t created_at = 0;
  std::string created_by;  // the creator's verify key
  std::optional<std::string> creator_sig;
  // The newest key generation a record the server holds for the realm is sealed under. Kept by
  // the server in its stored introduction; whatever a pushed introduction says of it is ignored.
  std::optional<std::uint32_t> newest_generation;
  // The creator's rotation statements (docs/authority.md). A pushed introduction offers them; the
  // server keeps those that extend its chain, and nothing else makes a generation.
  std::vector<tessal_core::model::RealmRotation> rotations;
  // The creator's revocation statements, the latest of each recipient. A pushed introduction
  // offers those the server lacks (only to a server that announced `realm-revocations-v1`).
  std::vector<tessal_core::model::RealmRevocationStatement> revocations;

  // Whether the introduction is sound on its own for its kind: a public realm names itself and
  // carries no sealed manifest, a private one carries neither name nor key, a local one never
  // travels, and a creator signature that is present must verify.
  Status validate() const;

  friend bool operator==(const RealmIntro&, const RealmIntro&) = default;
};
TXQ_JSON_STRUCT(RealmIntro, "RealmIntro", TXQ_REQ(realm_id), TXQ_REQ(kind), TXQ_OMIT(name),
                TXQ_OMIT(realm_key), TXQ_OMIT(sealed_manifest), TXQ_REQ(created_at),
                TXQ_REQ(created_by), TXQ_OMIT(creator_sig), TXQ_OMIT(newest_generation),
                TXQ_OMIT(rotations), TXQ_OMIT(revocations));

// The pusher's signed certificate that concludes the push of one realm.
struct PushCert {
  std::string cert;  // "txq-push-cert/1", or "txq-push-cert/2" for bucketed digests
  std::string repo_id;
  std::string realm_id;
  std::string before_manifest_blake3;
  std::string after_manifest_blake3;
  std::uint64_t records_added = 0;
  std::int64_t pushed_at = 0;
  std::string pusher_verify_key;
  std::string signature;

  friend bool operator==(const PushCert&, const PushCert&) = default;
};
TXQ_JSON_STRUCT(PushCert, "PushCert", TXQ_REQ(cert), TXQ_REQ(repo_id), TXQ_REQ(realm_id),
                TXQ_REQ(before_manifest_blake3), TXQ_REQ(after_manifest_blake3),
                TXQ_REQ(records_added), TXQ_REQ(pushed_at), TXQ_REQ(pusher_verify_key),
                TXQ_REQ(signature));

// The ids of a realm above `after` (all of them when it is empty) and, when `upto` is given, at
// or below it, in byte order.
// A place in a realm's segment on the server: its first `len` bytes (the end of a whole line),
// recognised by the BLAKE3 of the 4 KiB before `len`. The segment only grows, so a mark the
// server still recognises names exactly the lines that were there when it was given.
struct LogMark {
  std::uint64_t len = 0;
  std::string tail_blake3;
  friend bool operator==(const LogMark&, const LogMark&) = default;
};
TXQ_JSON_STRUCT(LogMark, "LogMark", TXQ_REQ(len), TXQ_REQ(tail_blake3));

struct IdRange {
  std::string after;
  std::optional<std::string> upto;
  friend bool operator==(const IdRange&, const IdRange&) = default;
};
TXQ_JSON_STRUCT(IdRange, "IdRange", TXQ_REQ(after), TXQ_OMIT(upto));

// The variants of a request, each with its own fields after the tag `cmd`.
namespace request {

struct Auth {
  ClientAuth auth;
  friend bool operator==(const Auth&, const Auth&) = default;
};
TXQ_JSON_STRUCT_VARIANT(Auth, "Request::Auth", TXQ_REQ(auth));

struct Summaries {
  friend bool operator==(const Summaries&, const Summaries&) = default;
};
TXQ_JSON_STRUCT_VARIANT(Summaries, "Request::Summaries");

struct FetchRealm {
  std::string realm_id;
  std::vector<std::string> have;  // ids the client holds in the realm, ascending in byte order
  friend bool operator==(const FetchRealm&, const FetchRealm&) = default;
};
TXQ_JSON_STRUCT_VARIANT(FetchRealm, "Request::FetchRealm", TXQ_REQ(realm_id), TXQ_REQ(have));

struct PushRealm {
  std::string realm_id;
  std::optional<RealmIntro> intro;
  // True when the client learns what the realm holds by id_ranges requests, sent before its pack
  // and answered from the same state the pack is compared with: the reply's `ids` is then empty.
  // Only sent to a server that announces "idranges-v1".
  std::optional<bool> ranges;
  friend bool operator==(const PushRealm&, const PushRealm&) = default;
};
TXQ_JSON_STRUCT_VARIANT(PushRealm, "Request::PushRealm", TXQ_REQ(realm_id), TXQ_OMIT(intro),
                        TXQ_OMIT(ranges));

struct PushCert {
  tessal_sync::PushCert cert;
  friend bool operator==(const PushCert&, const PushCert&) = default;
};
TXQ_JSON_STRUCT_VARIANT(PushCert, "Request::PushCert", TXQ_REQ(cert));

struct LogRealm {
  std::string realm_id;
  friend bool operator==(const LogRealm&, const LogRealm&) = default;
};
TXQ_JSON_STRUCT_VARIANT(LogRealm, "Request::LogRealm", TXQ_REQ(realm_id));

struct Bye {
  friend bool operator==(const Bye&, const Bye&) = default;
};
TXQ_JSON_STRUCT_VARIANT(Bye, "Request::Bye");

// Asks, for each range of a realm's ascending ids, how many the server holds there and either
// those ids (a small range) or a digest of each of a few sub-ranges (see IdRangesResponse).
struct IdRanges {
  std::string realm_id;
  std::vector<IdRange> ranges;
  friend bool operator==(const IdRanges&, const IdRanges&) = default;
};
TXQ_JSON_STRUCT_VARIANT(IdRanges, "Request::IdRanges", TXQ_REQ(realm_id), TXQ_REQ(ranges));

// Asks for a pack of exactly these records of the realm (ascending, each once); ids the server
// does not hold are left out of it.
struct FetchIds {
  std::string realm_id;
  std::vector<std::string> ids;
  friend bool operator==(const FetchIds&, const FetchIds&) = default;
};
TXQ_JSON_STRUCT_VARIANT(FetchIds, "Request::FetchIds", TXQ_REQ(realm_id), TXQ_REQ(ids));

// Asks which ids the realm's segment gained after `since` (a mark an earlier ids_since answer
// gave), or, without `since`, only for the segment's mark as it stands. See IdsSinceResponse.
// With `pack` true, a session whose client announced "pack-stream-v1" is answered with the count
// of those records and then the records themselves as a streamed pack, instead of their ids: the
// ids would only travel twice. A server from before it skips the field and lists the ids.
struct IdsSince {
  std::string realm_id;
  std::optional<LogMark> since;
  std::optional<bool> pack;
  friend bool operator==(const IdsSince&, const IdsSince&) = default;
};
TXQ_JSON_STRUCT_VARIANT(IdsSince, "Request::IdsSince", TXQ_REQ(realm_id), TXQ_OMIT(since),
                        TXQ_OMIT(pack));

}  // namespace request

// Every line from the client after its hello, except the pack lines of a push; tagged by `cmd`.
struct Request
    : std::variant<request::Auth, request::Summaries, request::FetchRealm, request::PushRealm,
                   request::PushCert, request::LogRealm, request::Bye, request::IdRanges,
                   request::FetchIds, request::IdsSince> {
  using variant::variant;
  using Auth = request::Auth;
  using Summaries = request::Summaries;
  using FetchRealm = request::FetchRealm;
  using PushRealm = request::PushRealm;
  using PushCert = request::PushCert;
  using LogRealm = request::LogRealm;
  using Bye = request::Bye;
  using IdRanges = request::IdRanges;
  using FetchIds = request::FetchIds;
  using IdsSince = request::IdsSince;

  // The `cmd` text of the variant held.
  std::string_view cmd() const;
};
TXQ_JSON_UNION(Request, "Request", "cmd", "auth", "summaries", "fetch_realm", "push_realm",
               "push_cert", "log_realm", "bye", "id_ranges", "fetch_ids", "ids_since");

// ---------------------------------------------------------------------------------------------
// Pack lines: one header, `records` frames, one end line.

struct PackHeader {
  std::string pack;  // "txq-pack/1"
  std::uint64_t records = 0;

  friend bool operator==(const PackHeader&, const PackHeader&) = default;
};
TXQ_JSON_STRUCT(PackHeader, "PackHeader", TXQ_REQ(pack), TXQ_REQ(records));

// One record of a pack. Nothing in it is trusted by the receiver: see verify_pack_frame.
struct PackFrame {
  std::string id;
  std::string realm_id;
  std::string record_type;
  std::string blake3;  // lower-case hex BLAKE3-256 of the record line's bytes
  std::string bytes;   // base64 of the record line's bytes, without its newline

  friend bool operator==(const PackFrame&, const PackFrame&) = default;
};
TXQ_JSON_STRUCT(PackFrame, "PackFrame", TXQ_REQ(id), TXQ_REQ(realm_id), TXQ_REQ(record_type),
                TXQ_REQ(blake3), TXQ_REQ(bytes));

struct PackEnd {
  bool end = true;
  std::uint64_t sent = 0;

  friend bool operator==(const PackEnd&, const PackEnd&) = default;
};
TXQ_JSON_STRUCT(PackEnd, "PackEnd", TXQ_REQ(end), TXQ_REQ(sent));

// ---------------------------------------------------------------------------------------------
// Server to client

// A statement that the server's key moved from `old_key` to `new_key`, signed by `old_key`.
struct RotationStatement {
  std::string old_key;
  std::string new_key;
  std::string signature;

  friend bool operator==(const RotationStatement&, const RotationStatement&) = default;
};
TXQ_JSON_STRUCT(RotationStatement, "RotationStatement", TXQ_REQ(old_key), TXQ_REQ(new_key),
                TXQ_REQ(signature));

struct ServerHello {
  std::string proto;
  std::vector<std::string> caps;
  std::string remote_key;                    // the server's verify key, base64
  std::vector<RotationStatement> rotations;  // left out when empty
  std::string challenge;                     // base64 of 32 fresh random bytes
  bool repo_exists = false;
  std::string server_auth;  // the server's signature over the client's nonce

  friend bool operator==(const ServerHello&, const ServerHello&) = default;
};
TXQ_JSON_STRUCT(ServerHello, "ServerHello", TXQ_REQ(proto), TXQ_REQ(caps), TXQ_REQ(remote_key),
                TXQ_OMIT(rotations), TXQ_REQ(challenge), TXQ_REQ(repo_exists),
                TXQ_REQ(server_auth));

// The reply to a successful `auth`: {"ok":true}. A client accepts any value that is not an error
// frame in its place.
struct AuthOk {
  bool ok = true;

  friend bool operator==(const AuthOk&, const AuthOk&) = default;
};
TXQ_JSON_STRUCT(AuthOk, "AuthOk", TXQ_REQ(ok));

// Announced by a client that reads `newest_generation` and `rotations` in summaries: a server
// leaves both out of the summaries of any other session.
inline constexpr std::string_view kRealmGenerationsCap = "realm-generations-v1";
// Announced by a server that keeps the creator's revocation statements a pushed introduction
// offers, and by a client that reads `revocations` in summaries: a client offers none to a
// server without it, and a server leaves them out of the summaries of any other session.
inline constexpr std::string_view kRealmRevocationsCap = "realm-revocations-v1";

// One realm as the server holds it; the optional fields come from the realm's introduction.
struct RealmSummary {
  std::string realm_id;
  RealmKind kind = RealmKind::Public;
  std::uint64_t count = 0;
  std::string manifest_blake3;
  std::optional<std::string> name;
  std::optional<std::string> realm_key;
  std::optional<std::string> sealed_manifest;
  std::optional<std::int64_t> created_at;
  std::optional<std::string> created_by;
  std::optional<std::string> creator_sig;
  // The newest key generation among the realm's records on the server (none: not known), so that
  // a client can tell before it sends that its records are sealed under a retired generation.
  std::optional<std::uint32_t> newest_generation;
  // The creator's rotation statements the server holds, generation 1 first.
  std::vector<tessal_core::model::RealmRotation> rotations;
  // The creator's revocation statements the server holds, the latest of each recipient.
  std::vector<tessal_core::model::RealmRevocationStatement> revocations;

  // The creator's verify key when `creator_sig` is a valid signature by `created_by` over the
  // realm's introduction; none when a field is missing or the check fails for any reason.
  std::optional<std::string> verified_creator() const;

  friend bool operator==(const RealmSummary&, const RealmSummary&) = default;
};
TXQ_JSON_STRUCT(RealmSummary, "RealmSummary", TXQ_REQ(realm_id), TXQ_REQ(kind), TXQ_REQ(count),
                TXQ_REQ(manifest_blake3), TXQ_OMIT(name), TXQ_OMIT(realm_key),
                TXQ_OMIT(sealed_manifest), TXQ_OMIT(created_at), TXQ_OMIT(created_by),
                TXQ_OMIT(creator_sig), TXQ_OMIT(newest_generation), TXQ_OMIT(rotations),
                TXQ_OMIT(revocations));

struct SummariesResponse {
  std::vector<RealmSummary> summaries;

  friend bool operator==(const SummariesResponse&, const SummariesResponse&) = default;
};
TXQ_JSON_STRUCT(SummariesResponse, "SummariesResponse", TXQ_REQ(summaries));

// The reply to `push_realm`: every id the server holds for the realm, ascending in byte order.
struct IdListResponse {
  std::string realm_id;
  std::vector<std::string> ids;

  friend bool operator==(const IdListResponse&, const IdListResponse&) = default;
};
TXQ_JSON_STRUCT(IdListResponse, "IdListResponse", TXQ_REQ(realm_id), TXQ_REQ(ids));

// The reply to push_realm read as it arrives, a piece at a time, in the form a server writes it
// (compact, `realm_id` then `ids`, no escape in any string): each id is handed out as soon as it
// is whole and nothing of the list is kept, so a client compares a list of millions of ids with
// its own without holding it.
class HeldIdStream {
 public:
  enum class State { kOpening, kFirst, kNext, kAfter, kClose, kDone, kOther };
  // Reads what it can of `text` (the reply from where the last call stopped, its line end not
  // included), handing each whole id to f; returns how many bytes it read, and what it did not
  // read begins the text of the next call. In state kOther the text from there on is not of that
  // form: restart() followed by it is the reply for the general reader.
  std::size_t feed(std::string_view text, const std::function<void(std::string_view)>& f);
  State state() const { return state_; }
  // The text that, followed by the rest of the reply from where the stream stopped, reads as
  // the reply with the ids handed out so far left out (an empty id in their place).
  std::string restart() const;

 private:
  State state_ = State::kOpening;
  State stopped_ = State::kOpening;  // the state it was in when the form ended
  std::string realm_id_;
};

// One sub-range of an IdRange the server split: its ids are those above the previous part's
// `upto` (the first part: above the range's `after`) up to its own `upto`, which every part but
// the last names; the last part ends where the range ends.
struct RangePart {
  std::uint64_t count = 0;
  std::string digest;  // manifest_blake3 of the part's ids
  std::optional<std::string> upto;

  friend bool operator==(const RangePart&, const RangePart&) = default;
};
TXQ_JSON_STRUCT(RangePart, "RangePart", TXQ_REQ(count), TXQ_REQ(digest), TXQ_OMIT(upto));

// The answer for one IdRange: how many ids the server holds in it, and either those ids (when
// there are few) or the parts it splits them into.
struct RangeAnswer {
  std::uint64_t count = 0;
  std::optional<std::vector<std::string>> ids;
  std::optional<std::vector<RangePart>> parts;

  friend bool operator==(const RangeAnswer&, const RangeAnswer&) = default;
};
TXQ_JSON_STRUCT(RangeAnswer, "RangeAnswer", TXQ_REQ(count), TXQ_OMIT(ids), TXQ_OMIT(parts));

// The reply to id_ranges: one answer per range asked, in the order asked.
struct IdRangesResponse {
  std::string realm_id;
  std::vector<RangeAnswer> answers;

  friend bool operator==(const IdRangesResponse&, const IdRangesResponse&) = default;
};
TXQ_JSON_STRUCT(IdRangesResponse, "IdRangesResponse", TXQ_REQ(realm_id), TXQ_REQ(answers));

// The reply to ids_since: the segment's mark as the server read it and, when `since` was asked
// and is recognised, the distinct ids of the lines between `since` and `mark`, in file order.
// Without `ids` the mark given was not recognised (the segment was replaced, or cut back, or more
// was added since than one answer lists): the asker learns the difference another way, and the
// mark is where the segment stood before that.
struct IdsSinceResponse {
  std::string realm_id;
  LogMark mark;
  std::optional<std::vector<std::string>> ids;
  // In place of `ids`, for a request with `pack`: how many records the pack after this line
  // holds.
  std::optional<std::uint64_t> records;

  friend bool operator==(const IdsSinceResponse&, const IdsSinceResponse&) = default;
};
TXQ_JSON_STRUCT(IdsSinceResponse, "IdsSinceResponse", TXQ_REQ(realm_id), TXQ_REQ(mark),
                TXQ_OMIT(ids), TXQ_OMIT(records));

// The reply to a client's pack.
struct PushReceipt {
  std::string realm_id;
  std::uint64_t records_added = 0;
  std::string before_manifest_blake3;
  std::string after_manifest_blake3;

  friend bool operator==(const PushReceipt&, const PushReceipt&) = default;
};
TXQ_JSON_STRUCT(PushReceipt, "PushReceipt", TXQ_REQ(realm_id), TXQ_REQ(records_added),
                TXQ_REQ(before_manifest_blake3), TXQ_REQ(after_manifest_blake3));

// The server's signature over the newest entry of a realm's push log.
struct SignedLogHead {
  std::string repo_id;
  std::string realm_id;
  std::uint64_t index = 0;
  std::string entry_blake3;
  std::string signature;

  friend bool operator==(const SignedLogHead&, const SignedLogHead&) = default;
};
TXQ_JSON_STRUCT(SignedLogHead, "SignedLogHead", TXQ_REQ(repo_id), TXQ_REQ(realm_id), TXQ_REQ(index),
                TXQ_REQ(entry_blake3), TXQ_REQ(signature));

// One entry of a realm's push log (also one line of the server's push-log file).
struct LogEntry {
  std::uint64_t index = 0;
  std::string prev_blake3;  // the previous entry's hash, or the genesis tag for index 0
  PushCert cert;
  std::string entry_blake3;

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};
TXQ_JSON_STRUCT(LogEntry, "LogEntry", TXQ_REQ(index), TXQ_REQ(prev_blake3), TXQ_REQ(cert),
                TXQ_REQ(entry_blake3));

// The reply to `log_realm`: the whole push log, oldest first, and its signed head (absent for an
// empty log).
struct LogResponse {
  std::string realm_id;
  std::vector<LogEntry> entries;
  std::optional<SignedLogHead> head;

  friend bool operator==(const LogResponse&, const LogResponse&) = default;
};
TXQ_JSON_STRUCT(LogResponse, "LogResponse", TXQ_REQ(realm_id), TXQ_REQ(entries), TXQ_OMIT(head));

struct ErrorBody {
  std::string code;  // the name of an error code: "usage", "not_found", ...
  std::string message;

  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};
TXQ_JSON_STRUCT(ErrorBody, "ErrorBody", TXQ_REQ(code), TXQ_REQ(message));

// The server's answer in place of any reply when a request fails.
struct ErrorFrame {
  ErrorBody error;

  // A frame holding copies of the code name and the message.
  static ErrorFrame make(std::string_view code, std::string_view message);

  friend bool operator==(const ErrorFrame&, const ErrorFrame&) = default;
};
TXQ_JSON_STRUCT(ErrorFrame, "ErrorFrame", TXQ_REQ(error));

// ---------------------------------------------------------------------------------------------
// Documents outside the session

// The web host's document at "/.well-known/tessal-remote-key".
struct WellKnownKey {
  std::string remote_key;

  friend bool operator==(const WellKnownKey&, const WellKnownKey&) = default;
};
TXQ_JSON_STRUCT(WellKnownKey, "WellKnownKey", TXQ_REQ(remote_key));

// The proof `txq account prove` prints for the web host.
struct WebLinkProof {
  std::string verify_key;
  std::string signature;

  friend bool operator==(const WebLinkProof&, const WebLinkProof&) = default;
};
TXQ_JSON_STRUCT(WebLinkProof, "WebLinkProof", TXQ_REQ(verify_key), TXQ_REQ(signature));

// ---------------------------------------------------------------------------------------------
// Reading and writing

namespace detail {
// A declared struct given as an array longer than its field list.
Error too_many_elements(std::size_t count);
}  // namespace detail

// Reads one message from one line of JSON text (without its newline).
template <typename T>
Result<T> read_message(std::string_view text) {
  return tessal_core::json::from_str<T>(text);
}

// Reads one message from a reply already parsed as a generic value (the client parses each reply
// first to recognise an error frame).
template <typename T>
Result<T> read_message_value(tessal_core::json::Value value) {
  if constexpr (tessal_core::json::DeclaredStruct<T>) {
    constexpr std::size_t kFields = tessal_core::json::StructTraits<T>::N;
    if (value.is_array() && value.as_array().size() > kFields) {
      return detail::too_many_elements(value.as_array().size());
    }
  }
  return tessal_core::json::from_value<T>(std::move(value));
}

// The compact line of a message, without the newline. Fails only on text that is not UTF-8.
template <typename T>
Result<std::string> write_message(const T& message) {
  return tessal_core::json::to_compact(message);
}

// The compact line of a fetch_realm request, written straight from views of the held ids: a large
// realm's list runs to megabytes and is not copied into a request first. The same text as
// write_message gives; fails only on text that is not UTF-8.
Result<std::string> write_fetch_realm(std::string_view realm_id,
                                      std::span<const std::string_view> have);
// The same text handed to `sink` a piece at a time (about a megabyte each, without a line feed),
// so that a large request is never held whole; nothing is handed over when an id is not UTF-8.
Status write_fetch_realm_to(std::string_view realm_id, std::span<const std::string_view> have,
                            const std::function<Status(std::string_view)>& sink);

// The message as a generic value, for embedding in a larger reply.
template <typename T>
Result<tessal_core::json::Value> message_value(const T& message) {
  return tessal_core::json::to_value(message);
}

// Whether a reply is an error frame: an object with a top-level key `error`.
bool is_error_frame(const tessal_core::json::Value& reply);

// ---------------------------------------------------------------------------------------------
// A fetch_realm request read where it arrived

// A line this long is a large realm's id list: the memory for it is worth preparing.
inline constexpr std::size_t kLongLine = std::size_t{1} << 20;

// Room for n bytes in `line`, its contents kept. Room for a long line is asked for huge pages
// and mapped in one call before anything is copied into it: filling megabytes a page fault at a
// time costs more than the bytes cost to copy.
void reserve_long_line(std::string& line, std::size_t n);

// A fetch_realm request whose `have` ids are views into the request line. A large realm's list
// runs to megabytes and hundreds of thousands of ids; reading it into a string per id costs the
// server more than the whole walk that follows.
class HeldFetchRealm {
 public:
  // The request as write_fetch_realm writes it (compact, `cmd`, `realm_id` then `have`, no escape
  // in any string), its ids views into `line`, which must outlive what is returned; none for any
  // other form, which the general reader then reads.
  static std::optional<HeldFetchRealm> in_place(std::string_view line);
  // A request the general reader read.
  static HeldFetchRealm of(request::FetchRealm request);

  std::string_view realm_id() const { return realm_id_; }
  std::span<const std::string_view> have() const { return have_; }

 private:
  HeldFetchRealm() = default;
  // The views of `of` point into these strings' own bytes, which stay where they are when the
  // vector is moved.
  std::vector<std::string> owned_;
  std::string realm_id_;
  std::vector<std::string_view> have_;
};

}  // namespace tessal_sync
