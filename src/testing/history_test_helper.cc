// A program the end-to-end tests run to build histories before `txq record` exists:
//   txq_history_test_helper record ROOT [--realm NAME] [--at SECONDS] [-m MESSAGE] OP...
//       records one change in the realm (default "public") and prints its id. Each OP is
//         put:PATH      the working-tree file ROOT/PATH as it is now
//         mv:OLD:NEW    the working-tree file ROOT/NEW, renamed from OLD, and OLD deleted
//         del:PATH      PATH deleted
//       With --at the change's recorded time is SECONDS instead of now.
//   txq_history_test_helper identity ROOT NAME EMAIL
//       gives the store a new signing identity, so that later changes have another author
//   txq_history_test_helper realm ROOT NAME KIND        creates a realm (public, private, local)
//   txq_history_test_helper drop-key ROOT REALM         removes a realm's key from the keychain,
//                                                       as in a clone that may not read it
//   txq_history_test_helper amend ROOT SUPERSEDED REPLACEMENT
//       appends an amendment record (in the superseded change's realm) saying that one change
//       replaced the other
// On failure the error is printed as "error[code]: message" and "caused by: ..." lines on stderr,
// exit status 1; a usage error exits 2.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/base64.h"
#include "core/crypto/clock.h"
#include "core/crypto/envelopes.h"
#include "core/crypto/keys.h"
#include "core/json/json.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "repo/repository.h"

namespace {

namespace crypto = tessal_core::crypto;
namespace model = tessal_core::model;
using tessal_core::Error;
using tessal_core::Result;
using tessal_core::Status;
using txq::repo::PendingDelete;
using txq::repo::PendingFile;
using txq::repo::PendingOp;
using txq::repo::Repository;

int report(const Error& e) {
  std::string text =
      "error[" +
      std::string(tessal_core::errors::error_code_text(tessal_core::errors::error_code(e))) +
      "]: " + e.message() + "\n";
  for (const auto& cause : e.causes()) text += "caused by: " + cause + "\n";
  (void)txq::platform::write_all(STDERR_FILENO, text);
  return 1;
}

void say(const std::string& text) { (void)txq::platform::write_all(STDOUT_FILENO, text + "\n"); }

Result<PendingOp> put_op(const Repository& repo, const model::RealmManifest& realm,
                         const std::string& path, std::optional<std::string> renamed_from) {
  PendingFile file;
  file.path = path;
  std::string bytes = TRY(txq::platform::read_file(repo.root() / path));
  file.bytes.assign(bytes.begin(), bytes.end());
  file.delta_base = repo.delta_base_for(realm.id, path);
  file.renamed_from = std::move(renamed_from);
  return PendingOp(std::move(file));
}

Result<std::string> record(const Repository& repo, const std::vector<std::string>& args) {
  std::string realm_ref = "public";
  std::string message = "change";
  std::optional<std::int64_t> at;
  std::size_t i = 0;
  for (; i + 1 < args.size(); i += 2) {
    if (args[i] == "--realm") {
      realm_ref = args[i + 1];
    } else if (args[i] == "--at") {
      char* end = nullptr;
      at = std::strtoll(args[i + 1].c_str(), &end, 10);
      if (end == nullptr || *end != '\0') return Error("bad time " + args[i + 1]);
    } else if (args[i] == "-m") {
      message = args[i + 1];
    } else {
      break;
    }
  }
  const model::RealmManifest realm = TRY(repo.resolve_realm(realm_ref));
  std::vector<PendingOp> ops;
  for (; i < args.size(); ++i) {
    const std::string& op = args[i];
    if (op.starts_with("put:")) {
      ops.push_back(TRY(put_op(repo, realm, op.substr(4), std::nullopt)));
    } else if (op.starts_with("del:")) {
      ops.push_back(PendingDelete{op.substr(4)});
    } else if (op.starts_with("mv:") && op.find(':', 3) != std::string::npos) {
      const std::size_t colon = op.find(':', 3);
      const std::string from = op.substr(3, colon - 3);
      ops.push_back(TRY(put_op(repo, realm, op.substr(colon + 1), from)));
      ops.push_back(PendingDelete{from});
    } else {
      return Error("unknown operation " + op);
    }
  }
  auto lock = TRY(repo.lock_store());
  if (!at) return TRY(repo.record_pending_ops(ops, realm, message)).id;
  // A chosen time: the same parents and content reuse as record_pending_ops.
  const txq::repo::MergeAnalysis analysis = TRY(repo.merge_analysis(realm.id));
  const txq::repo::RealmOpsList changes = TRY(repo.realm_ops(realm.id));
  txq::repo::ContentMap content = txq::repo::content_map_from_ops(*changes);
  txq::repo::ChangeRequest request;
  request.parents = analysis.heads;
  request.realm = realm;
  request.message = message;
  request.recorded_at = *at;
  return TRY(repo.record_change_raw(ops, request, content)).id;
}

Status new_identity(const Repository& repo, const std::string& name, const std::string& email) {
  model::IdentityFile identity;
  identity.name = name;
  identity.email = email;
  const crypto::SigningKey key = crypto::new_signing_key();
  identity.signing_key = crypto::encode(key.seed().span());
  identity.verify_key = crypto::encode(key.verifying_key().bytes());
  Status written = txq::repo::write_json(repo.store() / txq::repo::kIdentityFileName, identity);
  txq::platform::wipe(identity.signing_key);
  return written;
}

Status drop_key(const Repository& repo, const std::string& realm_ref) {
  auto lock = TRY(repo.lock_store());
  const model::RealmManifest realm = TRY(repo.resolve_realm(realm_ref));
  model::Keychain keychain = TRY(repo.keychain());
  keychain.realms.erase(realm.id);
  Status written = repo.write_keychain(keychain);
  txq::repo::wipe_keys(keychain);
  return written;
}

Status amend(const Repository& repo, const std::string& superseded,
             const std::string& replacement) {
  auto lock = TRY(repo.lock_store());
  const model::RevealedChange old = TRY(repo.change_details(superseded));
  const model::RealmKeys keys = TRY(repo.realm_keys(old.envelope.realm_id));
  const model::RealmKeys::Sealing sealing = keys.sealing();
  model::IdentityFile identity = TRY(repo.identity());
  Result<crypto::SigningKey> signing = crypto::signing_key_from_b64(identity.signing_key);
  txq::platform::wipe(identity.signing_key);
  if (!signing.ok()) return std::move(signing).error();
  model::ReviewPlaintext plaintext;
  plaintext.recorded_at = crypto::now_unix();
  plaintext.kind = model::review_kind::Amendment{model::AmendmentAction::Amend, old.envelope.id,
                                                 replacement, std::nullopt};
  const model::ReviewEnvelope review =
      TRY(crypto::seal_review(plaintext, {old.envelope.realm_id, sealing.generation, sealing.key},
                              {*signing, identity.name, identity.email}, plaintext.recorded_at));
  return Repository::append_record(repo.store(), model::StoreRecord(std::in_place_index<model::StoreRecord::kReview>, review));
}

int run(const std::vector<std::string>& args) {
  if (args.size() < 2) return 2;
  const std::string& cmd = args[0];
  const std::filesystem::path root = args[1];
  Repository repo = Repository::with_paths(root, root / txq::repo::kStoreDirName, std::nullopt,
                                           std::nullopt);
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  Status done;
  if (cmd == "record") {
    Result<std::string> id = record(repo, rest);
    if (!id.ok()) return report(id.error());
    say(*id);
    return 0;
  }
  if (cmd == "identity" && rest.size() == 2) {
    done = new_identity(repo, rest[0], rest[1]);
  } else if (cmd == "realm" && rest.size() == 2) {
    Result<model::RealmKind> kind = tessal_core::json::from_str<model::RealmKind>(
        "\"" + rest[1] + "\"");
    if (!kind.ok()) return report(kind.error());
    auto lock = repo.lock_store();
    if (!lock.ok()) return report(lock.error());
    auto made = repo.create_realm_with_kind(rest[0], *kind);
    if (!made.ok()) return report(made.error());
  } else if (cmd == "drop-key" && rest.size() == 1) {
    done = drop_key(repo, rest[0]);
  } else if (cmd == "amend" && rest.size() == 2) {
    done = amend(repo, rest[0], rest[1]);
  } else {
    return 2;
  }
  return done.ok() ? 0 : report(done.error());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = run(args);
  if (status == 2) std::fprintf(stderr, "usage: see the comment at the top of the source\n");
  return status;
}
