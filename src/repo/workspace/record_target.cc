#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/crypto/blake3.h"
#include "core_aliases.h"
#include "repo/history/content_presence.h"
#include "repo/history/history_query.h"
#include "repo/history/record_change.h"
#include "repo/realms/realms.h"
#include "repo/store/repository.h"
#include "repo/workspace/record.h"

// Which realm a recording goes to, and the checks that keep it from letting more people read a
// file than the realm that holds it now.
namespace txq::repo {

namespace {

// Narrowest first.
int narrowness(RealmKind kind) {
  switch (kind) {
    case RealmKind::Local:
      return 0;
    case RealmKind::Private:
      return 1;
    case RealmKind::Public:
      break;
  }
  return 2;
}

std::string join_names(const std::vector<const RealmManifest*>& realms) {
  std::string out;
  for (const RealmManifest* realm : realms) {
    if (!out.empty()) out += ", ";
    out += realm->name;
  }
  return out;
}

// An empty file shares its hash with every other empty file, so it says nothing about where a
// file came from: never paired as a rename.
bool pairable_hash(std::string_view blake3) {
  static const std::string empty = tessal_core::crypto::blake3_hex({});
  return blake3 != empty;
}

// The refusal of a recording that would let more people read a file: `what` says where the file
// lives now, `target` is where it was to be recorded.
Error widening_refusal(const std::string& what, const RealmManifest& target) {
  return Error(ErrorCode::Policy,
               what + "; recording it into " + target.name +
                   " would widen who can read it \u2014 record it explicitly with --realm " +
                   target.name +
                   " --force to move it deliberately, or use txq promote for a reviewed move");
}

}  // namespace

const RealmManifest* narrowest_live_realm(std::span<const RealmManifest> realms) {
  const RealmManifest* best = nullptr;
  for (const RealmManifest& realm : realms) {
    if (best == nullptr || narrowness(realm.kind) < narrowness(best->kind)) best = &realm;
  }
  return best;
}

bool realm_retarget_widens(const RealmManifest& from, const RealmManifest& to) {
  return from.id != to.id && from.kind != RealmKind::Public && to.kind != RealmKind::Local;
}

Result<WideningRealms> widening_realms(const Repository& repo, const RealmManifest& target,
                                       const std::map<std::string, RealmManifest>& realms) {
  const std::set<std::string> reach = TRY(reach_realms(repo));
  WideningRealms out;
  out.readable.push_back(target.id);
  for (const auto& [id, realm] : realms) {
    if (!reach.contains(id)) continue;
    if (realm_retarget_widens(realm, target)) out.narrower.push_back(&realm);
    if (realm.kind == RealmKind::Public && id != target.id) out.readable.push_back(id);
  }
  std::stable_sort(out.narrower.begin(), out.narrower.end(), [](const auto* a, const auto* b) {
    return narrowness(a->kind) < narrowness(b->kind);
  });
  return out;
}

std::optional<std::string> large_file_warning(std::string_view path, std::uint64_t len) {
  if (len < kLargeFileWarningBytes) return std::nullopt;
  return "warning: " + std::string(path) + " is " + std::to_string(len / (1u << 20)) +
         "MiB; tessal seals whole files, so every change re-encrypts all of it (chunking is a "
         "stated non-goal for now \u2014 see docs/file-semantics.html)\n";
}

void annotate_recorded_renames(std::span<PendingOp> ops, const Snapshot& files,
                               std::string_view realm_id) {
  // Deleted paths of this realm by their hash, first: without any, nothing new is hashed.
  std::map<std::string_view, std::vector<std::string_view>> deleted;
  for (const PendingOp& op : ops) {
    if (const auto* removal = std::get_if<PendingDelete>(&op)) {
      auto it = files.find(removal->path);
      if (it != files.end() && it->second.realm_id == realm_id &&
          pairable_hash(it->second.plaintext_blake3)) {
        deleted[it->second.plaintext_blake3].push_back(removal->path);
      }
    }
  }
  if (deleted.empty()) return;
  std::unordered_map<std::string, std::vector<PendingFile*>> added;
  for (PendingOp& op : ops) {
    auto* file = std::get_if<PendingFile>(&op);
    if (file == nullptr || pending_file_length(*file) == 0 || files.contains(file->path)) continue;
    added[pending_file_blake3(*file)].push_back(file);
  }
  for (const auto& [hash, paths] : deleted) {
    if (paths.size() != 1) continue;
    auto it = added.find(std::string(hash));
    if (it == added.end() || it->second.size() != 1) continue;
    it->second.front()->renamed_from = std::string(paths.front());
  }
}

Status ensure_contents_stay_narrow(const Repository& repo, const RealmManifest& target,
                                   std::span<const PendingOp> ops,
                                   const std::map<std::string, RealmManifest>& realms,
                                   const std::function<const Snapshot*()>& files) {
  if (target.kind == RealmKind::Local) return {};
  auto [narrower, readable] = TRY(widening_realms(repo, target, realms));
  // A realm with no change holds no content: a first recording into a new clone (whose local
  // realm is still empty) hashes nothing for it.
  std::vector<const RealmManifest*> holding;
  for (const RealmManifest* realm : narrower) {
    if (!TRY(HistoryQuery(repo).heads(realm->id)).empty()) holding.push_back(realm);
  }
  narrower = std::move(holding);
  if (narrower.empty()) return {};
  // Each put's hash, in the order the paths were given.
  std::vector<std::pair<std::string, const std::string*>> puts;
  std::vector<std::string> wanted;
  for (const PendingOp& op : ops) {
    const auto* file = std::get_if<PendingFile>(&op);
    if (file == nullptr) continue;
    std::string hash = pending_file_blake3(*file);
    if (!pairable_hash(hash)) continue;
    wanted.push_back(hash);
    puts.emplace_back(std::move(hash), &file->path);
  }
  if (puts.empty()) return {};
  for (const std::string& id : readable) {
    const std::set<std::string> held = TRY(realm_contents_among(repo, id, wanted));
    std::erase_if(wanted, [&](const std::string& hash) { return held.contains(hash); });
    if (wanted.empty()) return {};
  }
  for (const RealmManifest* realm : narrower) {
    const std::set<std::string> held = TRY(realm_contents_among(repo, realm->id, wanted));
    if (held.empty()) continue;
    for (const auto& [hash, path] : puts) {
      if (!held.contains(hash)) continue;
      // Name the tracked file it came from when the view shows one.
      if (const Snapshot* shown = files()) {
        for (const auto& [source, file] : *shown) {
          if (file.realm_id == realm->id && file.plaintext_blake3 == hash && source != *path) {
            return widening_refusal(*path + " has the content of " + source +
                                        ", which is tracked in realm " + realm->name,
                                    target);
          }
        }
      }
      return widening_refusal(*path + " has content recorded in realm " + realm->name, target);
    }
  }
  return {};
}

Result<TargetRealm> choose_target_realm(const std::string& path,
                                        const std::set<std::string>& live_ids,
                                        const RealmManifest* argument, bool force,
                                        const std::map<std::string, RealmManifest>& realms,
                                        const RealmManifest* public_realm) {
  if (live_ids.empty()) return TargetRealm{argument ? argument : public_realm, std::nullopt};
  std::vector<RealmManifest> live;
  for (const std::string& id : live_ids) {
    auto it = realms.find(id);
    if (it == realms.end()) return Error(path + " is tracked in unknown realm " + id);
    live.push_back(it->second);
  }
  if (argument) {
    if (live_ids.contains(argument->id) || force) return TargetRealm{argument, std::nullopt};
    const RealmManifest* narrowest = narrowest_live_realm(live);
    if (realm_retarget_widens(*narrowest, *argument)) {
      return widening_refusal(path + " is tracked in realm " + narrowest->name, *argument);
    }
    return TargetRealm{argument, std::nullopt};
  }
  if (live.size() == 1) return TargetRealm{&realms.at(live.front().id), std::nullopt};
  const RealmKind kind = narrowest_live_realm(live)->kind;
  std::vector<const RealmManifest*> candidates;
  std::vector<const RealmManifest*> others;
  for (const RealmManifest& r : live) {
    (r.kind == kind ? candidates : others).push_back(&realms.at(r.id));
  }
  if (candidates.size() > 1) {
    return Error(ErrorCode::Policy,
                 path + " is live in realms " + join_names(candidates) +
                     " \u2014 the narrowest candidates are the same kind, so no default is "
                     "safe; pass --realm to choose");
  }
  const RealmManifest* target = candidates.front();
  return TargetRealm{target, "warning: " + path + " is live in more than one realm; recording to " +
                                 target->name + " (the narrowest) \u2014 the copy in " +
                                 join_names(others) +
                                 " is unchanged; use txq promote to update it, or --realm to "
                                 "choose\n"};
}

}  // namespace txq::repo
