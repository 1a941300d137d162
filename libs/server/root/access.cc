/*
 * Answers from the files of a server root whether it may be served, who may push or read, and
 * whether a push fits the disk limits. Both policy files go through one guarded reader and are
 * read again for each question, so an edit counts from the next call. A push is judged by the
 * realm creator's attestation if a valid one is stored, otherwise by authz.json; a read depends on
 * the realm's kind and then on authz.json. The posture check turns a missing policy file into a
 * refusal, while the single checks take it as no restriction, so they rely on that check having
 * passed.
 */
#include "server/root/access.h"

#include <algorithm>
#include <limits>

#include "core/json/text.h"
#include "core/model/records.h"
#include "core/sealing/envelopes.h"
#include "platform/files.h"
#include "server/root/index_store.h"
#include "server/root/layout.h"
#include "server/root/realm_store.h"

namespace tessal_server {

namespace json = tessal_core::json;

namespace {

constexpr std::string_view kNoAuthz =
    "refusing to serve: no authz.json in the server root. Push and read authorization are "
    "undecided. Write authz.json gating who may push/read, or acknowledge an open remote "
    "deliberately with '{\"open\": true}'.";
constexpr std::string_view kAuthzGatesNothing =
    "refusing to serve: authz.json gates nothing. An empty policy means every authenticated "
    "pusher may push and anyone the transport admits may read. If that is intended, say so with "
    "'{\"open\": true}'; otherwise add push/read entries.";
constexpr std::string_view kNoQuota =
    "refusing to serve: no quota.json in the server root. Disk use is unbounded. Write quota.json "
    "with max_repo_bytes/max_realm_bytes, or acknowledge an unbounded remote deliberately with "
    "'{\"unlimited\": true}'.";
constexpr std::string_view kQuotaSetsNoLimit =
    "refusing to serve: quota.json sets no limit. Disk use is unbounded. If that is intended, say "
    "so with '{\"unlimited\": true}'; otherwise set max_repo_bytes/max_realm_bytes.";

// The realm's own entry and "*" add up; neither overrides the other. With {"*": ["k1"], "r":
// ["k2"]}, both k1 and k2 are listed for r, but only k1 for any other realm.
bool listed(const std::map<std::string, std::vector<std::string>>& map, std::string_view realm_id,
            std::string_view key) {
  auto has = [&](std::string_view name) {
    auto it = map.find(std::string(name));
    return it != map.end() &&
           std::find(it->second.begin(), it->second.end(), key) != it->second.end();
  };
  return has(realm_id) || has("*");
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing against max - b avoids the overflow that a + b could cause. In 8-bit terms, 250 + 10
  // gives 255 because 250 > 245; a wrapped sum of 4 would slip under a limit.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// An operator file of a few policy entries is far smaller than this; a larger one is a mistake.
constexpr std::uint64_t kMaxOperatorFileBytes = 1 << 20;

// An operator file's text, none when it does not exist. Only a regular file of a bounded size is
// read: a FIFO would block the reader for good, and a device such as /dev/zero never ends.
Result<std::optional<std::string>> read_operator_file(const RootView& root, std::string_view name) {
  const fs::path path = root.root_file(std::string(name));
  std::optional<FileInfo> info = TRY(root.files().stat(path));
  if (!info) return std::optional<std::string>();
  // The kind is tested before the size and before any read, since a FIFO or a device must never
  // reach the read below.
  if (info->kind != FileInfo::Kind::kRegular) {
    return Error(std::string(name) +
                 " in the server root is not a regular file (a FIFO, a device or " +
                 "a directory): write it as a plain JSON file");
  }
  // The bound is inclusive: a file of exactly 1048576 bytes is still read, one byte more is an
  // error.
  if (info->len > kMaxOperatorFileBytes) {
    return Error(std::string(name) + " in the server root is " + std::to_string(info->len) +
                 " bytes, more than the " + std::to_string(kMaxOperatorFileBytes) +
                 " an operator file may hold");
  }
  return read_if_exists(root.files(), path);
}

}  // namespace

// Absent and broken stay apart: a missing file gives an empty optional, while text that does not
// parse gives an error. Callers treat the first as "no policy" and must not do so with the second.
Result<std::optional<Authz>> read_authz(const RootView& root) {
  auto text = TRY(read_operator_file(root, kAuthzFileName));
  if (!text) return std::optional<Authz>();
  return std::optional<Authz>(TRY(json::from_str<Authz>(*text)));
}

Result<std::optional<Quota>> read_quota(const RootView& root) {
  auto text = TRY(read_operator_file(root, kQuotaFileName));
  if (!text) return std::optional<Quota>();
  // Limits are named, never positional: the array form of a struct is not accepted here.
  json::Cursor c(*text);
  // Whitespace is skipped first, so an array after blank lines is caught too.
  if (c.parse_whitespace() == '[') {
    c.eat();
    c.custom(json::msg_invalid_type(json::Unexpected::Kind::Seq, "struct Quota"));
    c.fix_position();
    return c.to_error();
  }
  // Parsing starts again from the whole text; the cursor above only served to look at the first
  // character.
  return std::optional<Quota>(TRY(json::from_str<Quota>(*text)));
}

std::vector<std::string> unknown_authz_members(const RootView& root) {
  auto text = read_operator_file(root, kAuthzFileName);
  // Two cases end here: the file could not be read, or it does not exist. This function has no way
  // to report an error; read_authz does that for the same file.
  if (!text.ok() || !*text) return {};
  auto value = json::parse(**text);
  if (!value.ok() || !value->is_object()) return {};
  std::vector<std::string> unknown;
  for (const auto& [name, member] : value->as_object()) {
    // These names must match the members of Authz: one added there but not here would be reported
    // as unknown.
    if (name != "push" && name != "read" && name != "open") unknown.push_back(name);
  }
  return unknown;
}

// The map counts, not the keys in it: {"read": {"r": []}} is active gating although it admits
// nobody, which agrees with authz_allows_read.
Result<bool> read_gating_active(const RootView& root) {
  auto a = TRY(read_authz(root));
  return a.has_value() && !a->read.empty();
}

// Only the first problem found is returned, authz.json before quota.json, so an operator who has
// written neither file meets the two refusals one after the other.
Status require_serving_posture(const RootView& root) {
  auto a = TRY(read_authz(root));
  if (!a) {
    // A mistyped path is the likely cause, not an operator who has yet to decide.
    auto dir = root.files().stat(root.root());
    if (dir.ok() && (!dir->has_value() || !(*dir)->is_dir())) {
      return Error("refusing to serve: the server root " + root.root().native() +
                   (dir->has_value() ? " is not a directory" : " does not exist") +
                   ". Check the directory the remote's URL names; a server root is a directory "
                   "the operator made, holding authz.json and quota.json.");
    }
    return Error(std::string(kNoAuthz));
  }
  // `open` matters only here. The push and read checks do not look at it, so entries in the lists
  // still gate when it is true.
  if (!a->open && a->push.empty() && a->read.empty()) return Error(std::string(kAuthzGatesNothing));
  auto q = TRY(read_quota(root));
  if (!q) return Error(std::string(kNoQuota));
  bool any_limit = q->max_repo_bytes.has_value() || q->max_realm_bytes.has_value();
  // One limit in one repository's entry is enough to pass, even if other repositories stay
  // unbounded.
  for (const auto& [repo, limits] : q->repos) {
    any_limit =
        any_limit || limits.max_repo_bytes.has_value() || limits.max_realm_bytes.has_value();
  }
  // `unlimited` only satisfies this check; quota_refusal still applies any limit set beside it.
  if (!q->unlimited && !any_limit) return Error(std::string(kQuotaSetsNoLimit));
  return {};
}

bool authz_allows_read(const Authz& authz, std::string_view realm_id,
                       std::optional<std::string_view> verify_key) {
  // Gating is per file, not per realm: once any realm has a read entry, a realm with no entry and
  // no "*" is closed to everyone. A reader without a key is then refused everywhere this function
  // is asked.
  if (authz.read.empty()) return true;
  return verify_key && listed(authz.read, realm_id, *verify_key);
}

Result<bool> read_allowed(const RootView& root, tessal_core::model::RealmKind kind,
                          std::string_view realm_id, std::optional<std::string_view> verify_key) {
  // Decided before authz.json is read, so an error in that file does not stop reads of public
  // realms.
  if (kind == tessal_core::model::RealmKind::Public) return true;
  auto a = TRY(read_authz(root));
  return !a || authz_allows_read(*a, realm_id, verify_key);
}

Result<std::optional<std::string>> quota_refusal(const RootView& root, std::string_view repo_id,
                                                 std::string_view realm_id, std::uint64_t adding) {
  auto q = TRY(read_quota(root));
  if (!q) return std::optional<std::string>();
  std::optional<std::uint64_t> repo_limit = q->max_repo_bytes;
  std::optional<std::uint64_t> realm_limit = q->max_realm_bytes;
  // Each field is overridden on its own. With defaults of 100 per repository and 40 per realm, an
  // entry that sets only 60 per realm yields 100 and 60. An absent field keeps the default, so an
  // entry cannot lift a default limit, only replace it with another number.
  if (auto it = q->repos.find(std::string(repo_id)); it != q->repos.end()) {
    if (it->second.max_repo_bytes) repo_limit = it->second.max_repo_bytes;
    if (it->second.max_realm_bytes) realm_limit = it->second.max_realm_bytes;
  }
  if (realm_limit) {
    std::uint64_t held = TRY(realm_stored_bytes(root, repo_id, realm_id));
    // Reaching the limit exactly is allowed: with 30 held and a limit of 40, adding 10 passes and
    // adding 11 is refused. The realm limit is tested first, so its text is the one returned when
    // both limits would be passed.
    if (saturating_add(held, adding) > *realm_limit) {
      return std::optional<std::string>(
          "quota exceeded: realm " + std::string(realm_id) + " holds " + std::to_string(held) +
          " bytes and the push adds " + std::to_string(adding) + ", over the per-realm limit of " +
          std::to_string(*realm_limit) + " bytes on this remote");
    }
  }
  if (repo_limit) {
    std::uint64_t total = 0;
    // Sums every realm of the repository, the target included, and `adding` is counted once
    // afterwards. The walk happens only when a repository limit applies.
    for (const auto& realm : TRY(realm_ids(root, repo_id))) {
      total = saturating_add(total, TRY(realm_stored_bytes(root, repo_id, realm)));
    }
    if (saturating_add(total, adding) > *repo_limit) {
      return std::optional<std::string>("quota exceeded: repository " + std::string(repo_id) +
                                        " holds " + std::to_string(total) +
                                        " bytes and the push adds " + std::to_string(adding) +
                                        ", over the per-repository limit of " +
                                        std::to_string(*repo_limit) + " bytes on this remote");
    }
  }
  return std::optional<std::string>();
}

// ---- Pushing ------------------------------------------------------------------------------------

namespace {

// Keeps the creator's latest valid attestation of the realm's push keys among the records fed
// to it.
class DecidingAttestation {
 public:
  // Both arguments are kept as views, so the strings behind them must outlive this object.
  DecidingAttestation(std::string_view realm_id, std::string_view creator)
      : realm_id_(realm_id), creator_(creator) {}

  Status feed(std::string_view line) {
    auto record = TRY(tessal_core::model::parse_segment_line(line));
    auto* att = std::get_if<tessal_core::model::StoreRecord::kAttestation>(&record);
    // Other record types, other realms and other authors are skipped without error. These cheap
    // comparisons come before the envelope is verified.
    if (att == nullptr || att->realm_id != realm_id_ || att->author.verify_key != creator_) {
      return {};
    }
    // An envelope that fails verification is passed over, so a high sequence number alone cannot
    // displace a valid attestation.
    if (!tessal_core::sealing::verify_attestation_envelope(*att).ok()) return {};
    // The highest sequence decides; between equal sequences, the greater id.
    if (!best_ || att->sequence > best_->sequence ||
        (att->sequence == best_->sequence && att->id > best_->id)) {
      // The result does not depend on feeding order: sequence 4 then 3, or 3 then 4, both keep 4.
      // The move is fine because `att` points into the local record.
      best_ = std::move(*att);
    }
    return {};
  }
  const std::optional<tessal_core::model::AttestationEnvelope>& best() { return best_; }

 private:
  std::string_view realm_id_;
  std::string_view creator_;
  std::optional<tessal_core::model::AttestationEnvelope> best_;
};

}  // namespace

Result<std::optional<std::string>> push_refusal(const RootView& root, std::string_view repo_id,
                                                std::string_view realm_id,
                                                std::string_view verify_key) {
  const std::string who =
      "key " + std::string(verify_key) + " may not push to realm " + std::string(realm_id);
  auto dir = root.files().stat(root.realm_dir(repo_id, realm_id));
  // A realm with no directory has no creator or attestation to consult, so authz.json decides
  // below.
  if (dir.ok() && dir->has_value() && (*dir)->is_dir()) {
    tessal_sync::RealmIntro intro = TRY(read_realm_intro(root, repo_id, realm_id));
    DecidingAttestation deciding(realm_id, intro.created_by);
    // The index lists the attestation lines: the rest of the segment is not read.
    std::vector<LineSpan> spans = TRY(with_realm_index(
        root, repo_id, realm_id, [](const RealmIndex& index) { return index.attestations(); }));
    // A listed line that does not parse ends the whole check with an error instead of falling back
    // to authz.json.
    for (const std::string& line : TRY(segment_lines_at(root, repo_id, realm_id, spans))) {
      TRY(deciding.feed(line));
    }
    if (const auto& att = deciding.best()) {
      // The creator may push without being in the list, so an empty list leaves the creator as the
      // only pusher.
      if (verify_key == intro.created_by || std::find(att->push_keys.begin(), att->push_keys.end(),
                                                      verify_key) != att->push_keys.end()) {
        return std::optional<std::string>();
      }
      // The creator's attestation decides alone: authz.json cannot widen it.
      return std::optional<std::string>(
          who + ": the realm creator's signed push list (attestation seq " +
          std::to_string(att->sequence) +
          ") does not hold it, and that list alone decides; the creator signs a new list that "
          "holds it: txq attest push --realm " +
          std::string(realm_id) + " --push-key " + std::string(verify_key) +
          " (with every key that keeps pushing)");
    }
  }
  auto a = TRY(read_authz(root));
  // As with reads, an empty push map admits every key, while a single entry for any realm closes
  // the realms that are not listed.
  if (!a || a->push.empty() || listed(a->push, realm_id, verify_key)) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(
      who +
      ": authz.json in the server root does not list it under \"push\" for this realm or "
      "for \"*\"; the operator adds it there, as {\"push\": {\"" +
      std::string(realm_id) + "\": [\"" + std::string(verify_key) + "\"]}}");
}

Result<bool> push_allowed(const RootView& root, std::string_view repo_id, std::string_view realm_id,
                          std::string_view verify_key) {
  // Only the text is dropped: a failed check stays an error and never becomes true or false.
  return !TRY(push_refusal(root, repo_id, realm_id, verify_key)).has_value();
}

Result<bool> readable_realm(const RootView& root, std::string_view repo_id,
                            std::string_view realm_id, std::optional<std::string_view> verify_key) {
  auto dir = root.files().stat(root.realm_dir(repo_id, realm_id));
  // A realm that is not stored and one the reader may not see both give false, so the result does
  // not tell them apart.
  if (!dir.ok() || !dir->has_value() || !(*dir)->is_dir()) return false;
  tessal_sync::RealmIntro intro = TRY(read_realm_intro(root, repo_id, realm_id));
  // The kind comes from the stored intro, not from the caller, so a request cannot claim that a
  // realm is public.
  return read_allowed(root, intro.kind, realm_id, verify_key);
}

}  // namespace tessal_server
