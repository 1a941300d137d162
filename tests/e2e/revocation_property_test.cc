// Revocation as a property: for the private realm R and every key generation g of R made by a
// rotation that followed the revocation of person P, nothing P controls opens g (their SSH key,
// a browser device granted with it, an age key they granted themselves, a device they enrolled,
// a bundle sealed to them, a backup they exported), and the server holds no record sealed under
// an older generation after a newer one. Random sequences of grants, enrolments, bundles,
// backups, revocations, rotations, records (by the command line and by a daemon that runs the
// whole sequence) and pushes by an owner and three people (one of whom writes from a clone of
// their own that hears of rotations late) are checked after every step by an oracle outside the
// code: Debian `age` on the envelope, every grant, every bundle and every backup, and the
// independent record peer on every record of every store and of the server (read as each grows,
// by one process kept running): every record opens, every change acknowledged to its author is on
// the server, every member who stays holds the key of every generation there, and nobody revoked
// holds one made after. At the end every member who stays reads, records, pushes and fetches.
//
// TXQ_REVOCATION_SEEDS=N runs N sequences (default 1), TXQ_REVOCATION_STEPS=N steps each (default
// 12), TXQ_REVOCATION_SEED=S one sequence from seed S; a failure prints its seed and steps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "live_peer.h"
#include "revocation_e2e.h"

namespace txq::e2e {
namespace {

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr || *text == '\0' ? fallback : std::strtoull(text, nullptr, 10);
}

class RevocationProperty : public RevocationE2e {
 protected:
  // The owner's secret store as a step on a throwaway copy of her store found it, put back when
  // the step ends. The copy's commands run as her, and what they keep there (her copy of the
  // revocations she makes, which follows her into every clone of the realm) goes with the copy:
  // left behind, a revocation the copy's rotation made would stand against the store the model
  // goes on with, which never made it.
  class KeptSecretStore {
   public:
    explicit KeptSecretStore(fs::path file) : file_(std::move(file)), held_(fs::exists(file_)) {
      if (held_) text_ = read_file(file_);
    }
    ~KeptSecretStore() {
      if (held_) {
        write_file(file_, text_);
      } else {
        fs::remove(file_);
      }
    }
    KeptSecretStore(const KeptSecretStore&) = delete;
    KeptSecretStore& operator=(const KeptSecretStore&) = delete;

   private:
    fs::path file_;
    bool held_;
    std::string text_;
  };
  fs::path owners_secret_store() const {
    return dir_ / (owner_.filename().string() + "-keyring.json");
  }

  struct Person {
    std::string name;
    fs::path ssh;
    fs::path browser;  // age identity of a browser device granted with their key
    std::string browser_pub;
    fs::path own;  // age identity of a key they grant themselves from their grant
    std::string own_pub;
    fs::path hop;  // age identity of a key they grant onward through `own` alone
    std::string hop_pub;
    fs::path device;                   // age identity of a device they enrol in the owner's store
    bool holds = false;                // a grant, a bundle or the envelope, not revoked
    bool in_envelope = false;          // a recipient of the owner's keychain envelope
    bool present = false;              // the keychain knows them (granted or revoked)
    std::optional<int> excluded_from;  // revoked: the first generation they must not open
    // `own` holds a grant of theirs made since their last revocation (while they held the realm:
    // `own_stands`; one made while revoked but still in the envelope is theirs and goes with them).
    bool own_granted = false;
    bool own_stands = false;
    // `own` stands revoked: its grant went with them (at their revocation, or at the rotation
    // after a grant they made while revoked). Only a member who opens the whole keychain lifts it.
    bool own_revoked = false;
    // The owner's latest signed statement on them is a revocation, and the one the writer's clone
    // took at its last hand-over from her. A grant lifts it in her store at once, but the
    // writer's clone holds the revocation, and refuses a bundle to them, until it takes the lift.
    bool revoked_by_statement = false;
    bool writer_holds_revocation = false;
  };

  // What the changes' authors were told: recorded and then pushed with exit 0 (acknowledged), or
  // recorded and not pushed yet, and the changes whose push this step refused.
  struct Acks {
    std::vector<std::string> acknowledged;
    std::vector<std::string> owner_pending;
    std::vector<std::string> writer_pending;
    std::vector<std::string> refused;
    void owner_pushed() { take(owner_pending); }
    void writer_pushed() { take(writer_pending); }

   private:
    void take(std::vector<std::string>& pending) {
      acknowledged.insert(acknowledged.end(), pending.begin(), pending.end());
      pending.clear();
    }
  };

  // The stores and server files the oracle reads.
  struct Watched {
    const std::string& repo;
    const std::string& writer_repo;
    const fs::path& writer;
    const std::string& rogue_repo;
    const fs::path& rogue;
    std::vector<fs::path> server;  // the realms' segments on the server
    const std::string& public_id;
    const fs::path& realm_json;
    // Records pushed sealed under a key of their pusher's making (see foreign_key_push): signed,
    // and opened by no key of the realm.
    const std::vector<std::string>& foreign;
  };

  enum Op {
    kGrant,
    kGrantBrowser,
    kSelfGrant,
    kBundle,
    kRevoke,
    kRotate,
    kRecord,
    kWriterSync,
    kWriterPush,
    kLock,
    kEnroll,
    kBackup,
    kDaemonRecord,
    kOpCount
  };
  static constexpr const char* kOpNames[kOpCount] = {
      "grant",       "grant-browser", "self-grant", "bundle", "revoke", "rotate",       "record",
      "writer-sync", "writer-push",   "lock",       "enrol",  "backup", "daemon-record"};

  // One sequence from `seed`, checked after every step. The members' acts (grants onward through
  // a key of their own, re-grants, a member's bundles, the revoked acting in his own clone) are
  // left out of the sequences kept by name for what they caught before those acts existed, so
  // that they take the road they were kept for.
  void run_sequence(std::uint64_t seed, std::uint64_t steps, bool member_acts = true) {
    std::mt19937_64 rng(seed);
    const std::string repo = "owner" + std::to_string(seed);
    const std::string writer_repo = "writer" + std::to_string(seed);
    make_origin(repo);
    team_ = realm_id(repo, "team");
    ok(repo, {"view", "create", "both", "--realm", "team", "--realm", "public"}, as(owner_));
    ok(repo, {"keychain", "lock", "--recipient", pub(owner_)}, as(owner_));
    ok(repo, {"remote", "add", "origin", local_url()}, as(owner_));
    ok(repo, {"push"}, as(owner_));
    const std::string id = repo_id(repo);
    segment_ = realm_dir(id, team_) / "segment.txqs";
    // The owner's daemon: unlocked once, it runs while other processes revoke and rotate.
    LivePeer daemon(at(repo), {"daemon", "--poll-ms", "60000"}, env(as(owner_)));

    std::vector<Person> people;
    for (const char* name : {"ann", "bob", "cid"}) {
      Person p;
      p.name = name + std::to_string(seed);
      p.ssh = ssh_key("id_" + p.name, p.name + "@desk");
      std::tie(p.browser, p.browser_pub) = age_key(p.name + "-browser");
      std::tie(p.own, p.own_pub) = age_key(p.name + "-own");
      std::tie(p.hop, p.hop_pub) = age_key(p.name + "-hop");
      p.device = age_key(p.name + "-device").first;
      people.push_back(std::move(p));
    }
    // The writer: a member with a clone of their own, never revoked, who hears of a rotation
    // only when they sync.
    const fs::path writer = ssh_key("id_writer" + std::to_string(seed), "writer@desk");
    EXPECT_EQ(txq(dir_.path(), {"clone", local_url(id), writer_repo}, env(as(writer))).status, 0);
    int generation = 0;
    int writer_generation = -1;  // none held yet
    bool writer_stuck = false;   // holds records under a generation the server has passed
    int server_newest = 0;
    Acks acks;
    int bundles = 0;
    std::vector<fs::path> bundle_files;
    std::string log = "seed " + std::to_string(seed) + ":";

    // The hostile: a former member with a clone of his own and the key from one bundle, revoked
    // at once, who forges generations and rotates there; and a co-user of the owner's store who
    // puts an older keychain.json back (from before a rotation, or before a revocation). Their
    // steps are drawn from a generator of their own, so that the sequences kept by seed take the
    // same steps as before.
    const std::string rogue_repo = "rogue" + std::to_string(seed);
    const fs::path rogue = ssh_key("id_rogue" + std::to_string(seed), "rogue@desk");
    EXPECT_EQ(txq(dir_.path(), {"clone", local_url(id), rogue_repo}, env(as(rogue))).status, 0);
    ok(repo, {"bundle", "export", "both", "../" + rogue_repo + "-keys", "--recipient", pub(rogue)},
       as(owner_));
    ok(rogue_repo, {"bundle", "import", "../" + rogue_repo + "-keys"}, as(rogue));
    ok(repo, {"keychain", "revoke", "--realm", "team", "--recipient", pub(rogue)}, as(owner_));
    std::mt19937_64 hostile_rng(seed ^ 0x9e3779b97f4a7c15ULL);
    // The co-user who edits the membership draws from a generator of its own as well.
    std::mt19937_64 couser_rng(seed ^ 0x5851f42d4c957f2dULL);
    // So does the owner's handing the writer a change she has not pushed yet.
    std::mt19937_64 handover_rng(seed ^ 0xda942042e4dd58b5ULL);
    // And the members' acts of their own.
    std::mt19937_64 members_rng(seed ^ 0x94d049bb133111ebULL);
    const fs::path stranger = ssh_key("id_stranger" + std::to_string(seed), "stranger@desk");
    std::vector<std::pair<int, std::string>> keychain_copies = {
        {0, read_file(at(repo) / ".txq/keychain.json")}};
    // The keychain as it stood before each revocation, with the person revoked then; the co-user
    // who puts one back draws from a generator of its own too.
    std::vector<std::pair<std::size_t, std::string>> before_revocations;
    std::mt19937_64 rollback_rng(seed ^ 0x2545f4914f6cdd1dULL);
    int putbacks = 0;
    const fs::path realm_json = realm_dir(id, team_) / "realm.json";
    const std::string public_id = realm_id(repo, "public");
    // The oracle after every step, kept running: it reads only what each log gained since.
    LivePeer watch(dir_.path(), {TXQ_SOURCE_DIR "/tests/peers/store_watch.py"}, {}, "python3");
    std::vector<std::string> foreign;
    // The rogue's pushes under a key of his own making draw from a generator of their own too.
    std::mt19937_64 foreign_rng(seed ^ 0xbf58476d1ce4e5b9ULL);
    const Watched watched{
        repo,       writer_repo, writer,
        rogue_repo, rogue,       {segment_, realm_dir(id, public_id) / "segment.txqs"},
        public_id,  realm_json,  foreign};

    std::string last_bundle;
    auto export_bundle = [&](const fs::path& key) {
      last_bundle = "bundle" + std::to_string(seed) + "-" + std::to_string(bundles++);
      Result r =
          in(repo, {"bundle", "export", "both", "../" + last_bundle, "--recipient", pub(key)},
             as(owner_));
      if (r.status == 0) bundle_files.push_back(at(last_bundle) / ".txq/keychain.json");
      return r;
    };

    for (std::uint64_t step = 0; step < steps && !HasFailure(); ++step) {
      const Op op = static_cast<Op>(rng() % kOpCount);
      Person& p = people[rng() % people.size()];
      log += std::string(" ") + kOpNames[op] + "/" + p.name.substr(0, 3);
      SCOPED_TRACE(log);
      switch (op) {
        case kGrant:
        case kGrantBrowser: {
          std::vector<std::string> args = {"keychain", "grant",       "--realm",
                                           "team",     "--recipient", pub(p.ssh)};
          if (op == kGrantBrowser) {
            args.insert(args.end(),
                        {"--device-pubkey", p.browser_pub, "--custody", "browser-device"});
          }
          ok(repo, args, as(owner_));
          p.holds = p.present = true;
          p.excluded_from.reset();
          p.revoked_by_statement = false;
          break;
        }
        case kSelfGrant: {
          Result r =
              in(repo, {"keychain", "grant", "--realm", "team", "--device-pubkey", p.own_pub},
                 as(p.ssh));
          // Only a holder opens the realm here (a bundle holder is recorded as a grant); a
          // revoked recipient of the envelope opens it until the rotation, and what they grant
          // then is theirs and goes with them. A holder through a grant alone cannot lift the
          // revocation of their own key.
          EXPECT_EQ(r.status == 0, p.in_envelope || (p.holds && !p.own_revoked)) << r.out << r.err;
          if (r.status == 0) {
            p.own_granted = true;
            p.own_stands = p.own_stands || p.holds;
            p.own_revoked = false;
          }
          break;
        }
        case kBundle: {
          Result r = export_bundle(p.ssh);
          if (p.present && !p.holds) {
            EXPECT_EQ(r.status, 5) << "a revoked key gets no bundle: " << r.out << r.err;
          } else {
            EXPECT_EQ(r.status, 0) << r.err;
            p.holds = p.present = true;
          }
          break;
        }
        case kRevoke: {
          const std::string saved = read_file(at(repo) / ".txq/keychain.json");
          Result r = in(repo, {"keychain", "revoke", "--realm", "team", "--recipient", pub(p.ssh)},
                        as(owner_));
          if (!p.present) {
            EXPECT_EQ(r.status, 3) << r.out << r.err;
          } else {
            EXPECT_EQ(r.status, 0) << r.err;
            // Only a file from before the person's revocation lacks it: revoked again, the
            // file saved already names them revoked, and putting it back loses nothing.
            if (p.holds) {
              before_revocations.emplace_back(static_cast<std::size_t>(&p - people.data()), saved);
            }
            if (p.holds || !p.excluded_from) p.excluded_from = generation + 1;
            p.revoked_by_statement = true;
            p.holds = false;
            p.own_revoked = p.own_revoked || p.own_granted;
            p.own_granted = p.own_stands = false;  // tied to them, it goes with them
          }
          break;
        }
        case kRotate:
          ok(repo, {"keychain", "rotate", "--realm", "team"}, as(owner_));
          ++generation;
          // The rotation encrypts the envelope without the recipients revoked since, and moves
          // to the revocations a grant made by someone who is still revoked.
          for (Person& other : people) {
            other.in_envelope = other.in_envelope && other.holds;
            if (other.own_granted && !other.own_stands && !other.holds) {
              other.own_revoked = true;
              other.own_granted = false;
            }
          }
          break;
        case kRecord:
          write_file(at(repo) / "secret.txt", "token=" + std::to_string(step) + "\n");
          ok(repo,
             {"record", "-m", "Step " + std::to_string(step), "--realm", "team", "secret.txt"},
             as(owner_));
          acks.owner_pending.push_back("Step " + std::to_string(step));
          ok(repo, {"push"}, as(owner_));
          acks.owner_pushed();
          server_newest = std::max(server_newest, generation);
          break;
        case kWriterSync: {
          // A fresh bundle and the server's records: the writer is up to date.
          Result r = export_bundle(writer);
          EXPECT_EQ(r.status, 0) << r.err;
          ok(writer_repo, {"fetch"}, as(writer));
          ok(writer_repo, {"bundle", "import", "../" + last_bundle}, as(writer));
          writer_generation = generation;
          for (Person& other : people) other.writer_holds_revocation = other.revoked_by_statement;
          // The next push seals what the writer could not push again under the new key.
          writer_stuck = false;
          break;
        }
        case kWriterPush: {
          if (writer_generation < 0) break;
          // A file of the writer's own: the owner's records it fetched never conflict with it.
          write_file(at(writer_repo) / "writer.txt", "writer " + std::to_string(step) + "\n");
          Result recorded = in(
              writer_repo,
              {"record", "-m", "Writer " + std::to_string(step), "--realm", "team", "writer.txt"},
              as(writer));
          EXPECT_EQ(recorded.status, 0) << recorded.err;
          if (recorded.status == 0) acks.writer_pending.push_back("Writer " + std::to_string(step));
          Result pushed = in(writer_repo, {"push"}, as(writer));
          const bool stale = writer_stuck || writer_generation < server_newest;
          if (stale) {
            EXPECT_EQ(pushed.status, 5) << pushed.out << pushed.err;
            writer_stuck = true;
          } else {
            EXPECT_EQ(pushed.status, 0) << pushed.err;
            server_newest = std::max(server_newest, writer_generation);
          }
          // A push that holds back records of another author (and the writer's tied to them)
          // names them and the way out; what it held stays unacknowledged until a later push.
          if (pushed.status == 0 && !held_back(pushed)) {
            acks.writer_pushed();
          } else if (pushed.status != 0) {
            acks.refused = acks.writer_pending;
          }
          break;
        }
        case kLock: {
          // The owner locks the keychain again, to her key, every person of the envelope who is
          // not revoked, and this person: they hold every realm then. A revoked person is refused.
          std::vector<std::string> args = {"keychain", "lock", "--recipient", pub(owner_)};
          std::vector<Person*> left_out;  // revoked: a lock that goes through leaves them out
          for (Person& other : people) {
            if (&other == &p || !other.in_envelope) continue;
            if (other.holds) {
              args.insert(args.end(), {"--recipient", pub(other.ssh)});
            } else {
              left_out.push_back(&other);
            }
          }
          args.insert(args.end(), {"--recipient", pub(p.ssh)});
          Result r = in(repo, args, as(owner_));
          if (p.present && !p.holds) {
            // Refused, the envelope stays as it was: whoever it held still opens it.
            EXPECT_EQ(r.status, 5) << "a revoked key is no recipient: " << r.out << r.err;
          } else {
            EXPECT_EQ(r.status, 0) << r.err;
            p.holds = p.present = p.in_envelope = true;
            for (Person* other : left_out) other->in_envelope = false;
          }
          break;
        }
        case kEnroll: {
          // A person enrols a device of theirs in the owner's store: as a recipient of the
          // envelope when they are one, else as a holder of the grants they hold; it is tied to
          // them either way.
          Result r = in(repo, {"device", "enroll"},
                        as(p.ssh, {{"TXQ_DEVICE_IDENTITY_FILE", p.device.string()}}));
          // A person revoked from the team realm may hold others (a bundle of the view grants the
          // public realm too): the oracle, not the exit status, says whether anything leaks.
          if (p.holds) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
          } else if (!p.present) {
            EXPECT_NE(r.status, 0) << "enrolled without opening anything: " << r.out;
          } else if (r.status != 0) {
            EXPECT_TRUE(r.status == 5 || r.status == 6) << "refused as policy or locked: " << r.err;
          }
          break;
        }
        case kBackup: {
          // A person exports a backup of what they open in the owner's store.
          const fs::path file = dir_ / ("backup" + std::to_string(seed) + "-" +
                                        std::to_string(step) + "-" + p.name.substr(0, 3));
          Result r = in(repo, {"keychain", "backup", "export", file.string()},
                        as(p.ssh, {{"TXQ_BACKUP_PASSPHRASE", kBackupWords}}));
          if (p.holds) {
            EXPECT_EQ(r.status, 0) << r.err;
          } else if (!p.present) {
            EXPECT_NE(r.status, 0) << "a backup without opening anything: " << r.out;
          }
          // Only a backup made while revoked can hold what the revocation withholds: Debian age
          // opens it with the passphrase and reads the realm's generation.
          if (r.status == 0 && p.excluded_from) {
            Result checked =
                run(dir_.path(), {"python3", TXQ_SOURCE_DIR "/tests/peers/revocation_oracle.py",
                                  "--realm", team_, "--passphrase", kBackupWords, "--backup",
                                  std::to_string(*p.excluded_from) + "=" + file.string()});
            EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
          }
          break;
        }
        case kDaemonRecord: {
          // The daemon records under the newest generation whatever other processes did since
          // it unlocked; the record peer reads which one.
          const std::string rpc_id = "d" + std::to_string(step);
          write_file(at(repo) / "daemon.txt", "daemon " + std::to_string(step) + "\n");
          daemon.send(R"({"jsonrpc":"2.0","id":")" + rpc_id +
                      R"(","method":"record","params":{"paths":["daemon.txt"],"realm":"team",)"
                      R"("message":"Daemon )" +
                      std::to_string(step) + R"("}})");
          const tessal_core::json::Value reply = daemon.answer(rpc_id);
          EXPECT_EQ(reply.find("error"), nullptr) << tessal_core::json::to_compact(reply).value();
          if (reply.find("error") == nullptr)
            acks.owner_pending.push_back("Daemon " + std::to_string(step));
          EXPECT_EQ(last_sealed(repo), generation) << "the daemon sealed under a retired key";
          ok(repo, {"push"}, as(owner_));
          acks.owner_pushed();
          server_newest = std::max(server_newest, generation);
          break;
        }
        case kOpCount:
          break;
      }
      check(watch, watched, people, bundle_files, acks, generation, writer_generation);
      if (op == kRotate) {
        keychain_copies.emplace_back(generation, read_file(at(repo) / ".txq/keychain.json"));
      }
      if (!HasFailure() && hostile_rng() % 3 == 0) {
        hostile_step(hostile_rng, repo, rogue_repo, rogue, realm_json, generation, keychain_copies,
                     acks, log);
      }
      if (!HasFailure() && couser_rng() % 4 == 0) {
        couser_edits_membership(couser_rng, repo, rogue, stranger, generation, log);
      }
      if (!HasFailure() && !before_revocations.empty() && rollback_rng() % 4 == 0) {
        const auto& [revoked, text] =
            before_revocations[rollback_rng() % before_revocations.size()];
        // Every other time the co-user puts back the clone's record of revocations as well (its
        // state before any: no file), which only the owner's own copy outside the store answers.
        couser_puts_back(repo, people, people[revoked], text, rogue, generation,
                         putbacks++ % 2 == 1, log);
      }
      if (!HasFailure() && handover_rng() % 5 == 0) {
        // A member-to-member bundle: the writer's next record joins a change of the owner's that
        // no remote holds, and whatever rotation comes before the owner pushes it, the writer's
        // pushes go on (what only the owner can seal again waits in the writer's clone for her
        // copy).
        log += " handover";
        write_file(at(repo) / "handed.txt", "handed " + std::to_string(step) + "\n");
        ok(repo,
           {"record", "-m", "Handed " + std::to_string(step), "--realm", "team", "handed.txt"},
           as(owner_));
        acks.owner_pending.push_back("Handed " + std::to_string(step));
        Result r = export_bundle(writer);
        EXPECT_EQ(r.status, 0) << r.err;
        ok(writer_repo, {"bundle", "import", "../" + last_bundle}, as(writer));
        writer_generation = generation;
        for (Person& other : people) other.writer_holds_revocation = other.revoked_by_statement;
        writer_stuck = false;
      }
      if (member_acts && !HasFailure() && members_rng() % 4 == 0) {
        MemberScene scene{repo,       writer_repo, writer,   writer_generation,
                          rogue_repo, rogue,       stranger, realm_json,
                          seed,       step};
        member_step(members_rng, scene, people, bundle_files, log);
      }
      if (member_acts && !HasFailure() && foreign_rng() % 6 == 0) {
        foreign_key_push(repo, rogue_repo, rogue, realm_json, people, acks, step, foreign, log);
      }
    }
    if (!HasFailure()) {
      log += " end";
      SCOPED_TRACE(log);
      members_still_work(watch, watched, people, bundle_files, acks, generation, seed);
    }
    if (HasFailure()) ADD_FAILURE() << "reproduce with TXQ_REVOCATION_SEED=" << seed;
    // The steps taken (operation/person), in the log of a run that passed too.
    std::printf("%s\n", log.c_str());
    std::fflush(stdout);
  }

  // One act of the hostile, in a copy of the rogue's clone so that each starts from the same
  // clone: nothing it does changes what the server holds, and the owner's store seals nothing
  // under a keychain put back.
  void hostile_step(std::mt19937_64& rng, const std::string& repo, const std::string& rogue_repo,
                    const fs::path& rogue, const fs::path& realm_json, int generation,
                    const std::vector<std::pair<int, std::string>>& copies, Acks& acks,
                    std::string& log) {
    const int act = static_cast<int>(rng() % 3);
    const std::string held = read_file(realm_json);
    if (act == 2) {
      // The co-user puts back the copy from before the last rotation, when there is one.
      if (copies.size() < 2) return;
      const auto& [old_generation, text] = copies[rng() % (copies.size() - 1)];
      log += " rollback/" + std::to_string(old_generation);
      SCOPED_TRACE(log);
      const fs::path file = at(repo) / ".txq/keychain.json";
      const std::string current = read_file(file);
      const std::string segment = read_file(at(repo) / ".txq/segments/000000.txqs");
      write_file(file, text);
      write_file(at(repo) / "secret.txt", "rolled back\n");
      Result r =
          in(repo, {"record", "-m", "Rolled back", "--realm", "team", "secret.txt"}, as(owner_));
      EXPECT_EQ(r.status, old_generation < generation ? 6 : 0) << r.out << r.err;
      if (r.status == 0) acks.owner_pending.emplace_back("Rolled back");
      if (old_generation < generation) {
        EXPECT_EQ(read_file(at(repo) / ".txq/segments/000000.txqs"), segment);
      }
      write_file(file, current);
      return;
    }
    const std::string copy = rogue_repo + "-try";
    fs::remove_all(at(copy));
    EXPECT_EQ(run(dir_.path(), {"cp", "-a", at(rogue_repo).string(), at(copy).string()}).status, 0);
    const std::vector<std::string> claims = {std::to_string(generation + 1), "99", "4294967295"};
    // A rotation of his own makes the generation after the owner's newest: the server holds no
    // statement for it. (One that reuses a generation the server has a statement for cannot be
    // told apart by the server, which never holds the key; see docs/authority.md.)
    const std::string claimed =
        act == 0 ? claims[rng() % claims.size()] : std::to_string(generation + 1);
    log += (act == 0 ? " forge/" : " rogue-rotate/") + claimed;
    SCOPED_TRACE(log);
    if (act == 1) {
      Result rotated = in(copy, {"keychain", "rotate", "--realm", "team"}, as(rogue));
      EXPECT_EQ(rotated.status, 5) << "only the creator rotates: " << rotated.out << rotated.err;
    }
    // What an older build or a hand-edited keychain makes: the claimed generation, with the
    // rogue's key or one of his own making.
    const fs::path keys = at(copy) / ".txq/keychain.json";
    Result edited = run(
        dir_.path(),
        {"python3", "-c",
         "import json,sys,os,base64\nd=json.load(open(sys.argv[1]))\ne=d['realms'][sys.argv[2]]\n"
         "e.setdefault('previous',[]).append({'generation':e.get('generation',0),'key':e['key'],"
         "'added_at':e['added_at']})\n"
         "if sys.argv[4]=='1': e['key']=base64.b64encode(os.urandom(32)).decode().rstrip('=')\n"
         "e['generation']=int(sys.argv[3])\njson.dump(d,open(sys.argv[1],'w'))\n",
         keys.string(), team_, claimed, act == 1 ? "1" : "0"});
    EXPECT_EQ(edited.status, 0) << edited.err;
    write_file(at(copy) / "rogue.txt", "rogue " + claimed + "\n");
    Result recorded =
        in(copy, {"record", "-m", "Rogue", "--realm", "team", "rogue.txt"}, as(rogue));
    if (recorded.status == 0) {
      Result pushed = in(copy, {"push"}, as(rogue));
      EXPECT_NE(pushed.status, 0) << "the server took a generation nobody signed: " << pushed.out;
    }
    EXPECT_EQ(read_file(realm_json), held) << "the server's realm changed";
    fs::remove_all(at(copy));
  }

  // The rogue, revoked but still allowed to push, seals a change and a review of it under a key
  // of his own making and claims the server's newest generation, whose rotation statement the
  // server holds: it cannot tell his key from the owner's (it holds none), and the push lands.
  // His records join `foreign`, which the oracle expects to verify and to open under no key of
  // the realm. In a copy of the owner's store that fetches them, the owner and every person who
  // holds the realm still read every acknowledged change, told which records were left out and
  // how to stop their signer, and the owner still records; the sequence's end fetches, records
  // and pushes in the stores themselves.
  void foreign_key_push(const std::string& repo, const std::string& rogue_repo,
                        const fs::path& rogue, const fs::path& realm_json,
                        const std::vector<Person>& people, const Acks& acks, std::uint64_t step,
                        std::vector<std::string>& foreign, std::string& log) {
    const std::string newest = py(read_file(realm_json), "d.get('newest_generation',0)");
    log += " foreign-key/" + newest;
    SCOPED_TRACE(log);
    const std::string copy = rogue_repo + "-foreign";
    fs::remove_all(at(copy));
    EXPECT_EQ(run(dir_.path(), {"cp", "-a", at(rogue_repo).string(), at(copy).string()}).status, 0);
    Result edited = run(
        dir_.path(),
        {"python3", "-c",
         "import json,sys,os,base64\nd=json.load(open(sys.argv[1]))\ne=d['realms'][sys.argv[2]]\n"
         "g=int(sys.argv[3])\n"
         "if e.get('generation',0)!=g:\n"
         "  e.setdefault('previous',[]).append({'generation':e.get('generation',0),"
         "'key':e['key'],'added_at':e['added_at']})\n"
         "  e['generation']=g\n"
         "e['key']=base64.b64encode(os.urandom(32)).decode().rstrip('=')\n"
         "json.dump(d,open(sys.argv[1],'w'))\n",
         (at(copy) / ".txq/keychain.json").string(), team_, newest});
    EXPECT_EQ(edited.status, 0) << edited.err;
    const std::string message = "Foreign " + std::to_string(step);
    write_file(at(copy) / "foreign.txt", message + "\n");
    ok(copy, {"record", "-m", message, "--realm", "team", "foreign.txt"}, as(rogue));
    const std::string change =
        py(ok(copy, {"--json", "log", "--realm", "team"}, as(rogue)),
           "[c['id'] for c in d['changes'] if c['message']=='" + message + "'][0]");
    ok(copy, {"review", "propose", "--realm", "team", "--title", message, "--change", change},
       as(rogue));
    const std::string before = read_file(segment_);
    Result pushed = in(copy, {"push"}, as(rogue));
    EXPECT_EQ(pushed.status, 0) << "the server cannot tell the key: " << pushed.out << pushed.err;
    const std::string after = read_file(segment_);
    EXPECT_TRUE(after.starts_with(before)) << "the push rewrote the server's realm log";
    std::size_t added = 0;
    for (std::size_t at = before.size(); at < after.size();) {
      std::size_t end = after.find('\n', at);
      if (end == std::string::npos) end = after.size();
      auto record = tessal_core::json::parse(std::string_view(after).substr(at, end - at));
      EXPECT_TRUE(record.ok()) << "a server line that does not parse";
      if (record.ok() && record->find("id") != nullptr) {
        foreign.push_back(record->find("id")->as_string());
        ++added;
      }
      at = end + 1;
    }
    if (pushed.status == 0) {
      EXPECT_GE(added, 3u) << "a change, its content and a review: " << pushed.out;
    }
    fs::remove_all(at(copy));

    const KeptSecretStore kept(owners_secret_store());
    const std::string reader = repo + "-foreign";
    fs::remove_all(at(reader));
    EXPECT_EQ(run(dir_.path(), {"cp", "-a", at(repo).string(), at(reader).string()}).status, 0);
    ok(reader, {"fetch"}, as(owner_));
    std::vector<std::pair<std::string, Env>> readers = {{"the owner", as(owner_)}};
    for (const Person& p : people) {
      if (p.holds) readers.emplace_back(p.name, as(p.ssh));
    }
    for (const auto& [name, who] : readers) {
      Result listed = in(reader, {"log"}, who);
      EXPECT_EQ(listed.status, 0) << name << ": " << listed.out << listed.err;
      for (const std::string& m : acks.acknowledged) {
        EXPECT_THAT(listed.out, ::testing::HasSubstr(m)) << name << " does not read it";
      }
      EXPECT_THAT(listed.out, ::testing::Not(::testing::HasSubstr(message))) << name;
      if (pushed.status == 0) {
        EXPECT_THAT(listed.err, ::testing::HasSubstr("but do not open under its key")) << name;
        EXPECT_THAT(listed.err, ::testing::HasSubstr("txq attest push --realm team")) << name;
      }
    }
    write_file(at(reader) / "secret.txt", "after the foreign push\n");
    Result recorded = in(
        reader, {"record", "-m", "After " + message, "--realm", "team", "secret.txt"}, as(owner_));
    EXPECT_EQ(recorded.status, 0) << "the owner cannot record: " << recorded.out << recorded.err;
    fs::remove_all(at(reader));
  }

  // A co-user of the owner's store writes the membership by hand: a grant for a stranger's key
  // under a made-up id, the rogue's revocation moved back to a grant, or a signed grant pointed at
  // the stranger's key; and each time the rogue's key into the envelope's own recipients. In a
  // copy of the store, so that the model's store goes on as it was: the owner's listing names the
  // entries, verify fails, and the owner's next rotation wraps the new generation, or encrypts the
  // envelope holding it, for neither the stranger nor the rogue (checked with Debian age).
  void couser_edits_membership(std::mt19937_64& rng, const std::string& repo, const fs::path& rogue,
                               const fs::path& stranger, int generation, std::string& log) {
    const int act = static_cast<int>(rng() % 3);
    const char* kActs[] = {"forged-grant", "revoked-moved-back", "grant-pointed-elsewhere"};
    const KeptSecretStore kept(owners_secret_store());
    const std::string copy = repo + "-couser";
    fs::remove_all(at(copy));
    EXPECT_EQ(run(dir_.path(), {"cp", "-a", at(repo).string(), at(copy).string()}).status, 0);
    const fs::path file = at(copy) / ".txq/keychain.json";
    const auto key_line = [&](const fs::path& key) {
      const std::string text = read_file(pub(key));
      return text.substr(0, text.find('\n'));
    };
    Result edited =
        run(dir_.path(),
            {"python3", "-c",
             "import json,sys,base64,os\nd=json.load(open(sys.argv[1]))\n"
             "t=d['membership']['realms'].setdefault(sys.argv[2],{'granted':{},'revoked':{}})\n"
             "k=sys.argv[3]; rk=sys.argv[4].split(' ')[1]; a=sys.argv[5]\n"
             "junk=base64.b64encode(os.urandom(64)).decode()\n"
             "if a=='0':\n"
             "  t['granted']['ssh-00000000feedface']={'recipient':{'id':'ssh-00000000feedface',"
             "'kind':'ssh','public_key':k,'added_at':1},'encrypted_key':junk,'granted_at':1}\n"
             "elif a=='1':\n"
             "  for i,r in list(t['revoked'].items()):\n"
             "    if rk in r['recipient']['public_key']:\n"
             "      t['revoked'].pop(i); t['granted'][i]={'recipient':r['recipient'],"
             "'encrypted_key':junk,'granted_at':r['revoked_at']}\n"
             "else:\n"
             "  for g in t['granted'].values():\n"
             "    if g['recipient']['kind']=='ssh': g['recipient']['public_key']=k; break\n"
             "  else: sys.exit(3)\n"
             "d['recipients']['ssh-00000000c0ffee00']={'id':'ssh-00000000c0ffee00',"
             "'kind':'ssh','public_key':sys.argv[4],'added_at':1}\n"
             "json.dump(d,open(sys.argv[1],'w'))\n",
             file.string(), team_, key_line(stranger), key_line(rogue), std::to_string(act)});
    if (edited.status == 3) {  // no grant to point elsewhere yet
      fs::remove_all(at(copy));
      return;
    }
    log += std::string(" couser/") + kActs[act];
    SCOPED_TRACE(log);
    EXPECT_EQ(edited.status, 0) << edited.err;
    const std::string listed = ok(copy, {"keychain", "recipients"}, as(owner_));
    EXPECT_THAT(listed, ::testing::HasSubstr("unverified\tgrant\t" + team_)) << listed;
    EXPECT_THAT(listed, ::testing::HasSubstr("unverified\trecipient\tssh-00000000c0ffee00"))
        << listed;
    EXPECT_NE(in(copy, {"verify"}, as(owner_)).status, 0);
    if (act == 1) {
      // The revocation moved out is one this clone recorded: the rotation is refused until the
      // rogue is revoked again, as the refusal says.
      Result refused = in(copy, {"keychain", "rotate", "--realm", "team"}, as(owner_));
      EXPECT_EQ(refused.status, 9) << refused.out << refused.err;
      ok(copy, {"keychain", "revoke", "--realm", "team", "--recipient", pub(rogue)}, as(owner_));
    }
    ok(copy, {"keychain", "rotate", "--realm", "team"}, as(owner_));
    const std::string marker = "\"generation\":" + std::to_string(generation + 1);
    for (const std::string& blob : age_files(copy)) {
      for (const fs::path& key : {stranger, rogue}) {
        const std::optional<std::string> plain = age_open(blob, key);
        EXPECT_FALSE(plain && plain->find(marker) != std::string::npos)
            << key << " opens the generation the rotation made after the edit";
      }
    }
    fs::remove_all(at(copy));
  }

  // A co-user of the owner's store puts back keychain.json as it stood before a revocation (and
  // perhaps the clone's record of revocations too), ahead of the rotation: in a copy of the store,
  // the owner's rotation either refuses, naming the lost revocation or the generation the copy
  // lacks (always while the person revoked then is still revoked), or wraps the new generation for
  // nobody revoked (Debian age with every key of every revoked person).
  void couser_puts_back(const std::string& repo, const std::vector<Person>& people,
                        const Person& revoked, const std::string& text, const fs::path& rogue,
                        int generation, bool with_record, std::string& log) {
    log += " couser/put-back-before-revoking-" + revoked.name.substr(0, 3) +
           (with_record ? "-with-record" : "");
    SCOPED_TRACE(log);
    const KeptSecretStore kept(owners_secret_store());
    const std::string copy = repo + "-putback";
    fs::remove_all(at(copy));
    EXPECT_EQ(run(dir_.path(), {"cp", "-a", at(repo).string(), at(copy).string()}).status, 0);
    const fs::path file = at(copy) / ".txq/keychain.json";
    write_file(file, text);
    if (with_record) fs::remove_all(at(copy) / ".txq/revocations");
    // A copy from before a rotation as well is refused for the generation it lacks (code 6).
    Result rotated = in(copy, {"keychain", "rotate", "--realm", "team"}, as(owner_));
    const bool refused = rotated.status == 9 || rotated.status == 6;
    if (revoked.excluded_from && !revoked.holds) {
      EXPECT_TRUE(refused) << rotated.out << rotated.err;
    }
    if (refused) {
      if (rotated.status == 9) {
        EXPECT_THAT(rotated.err, ::testing::HasSubstr("no longer holds the revocation of"));
        EXPECT_NE(in(copy, {"verify"}, as(owner_)).status, 0);
      }
      EXPECT_EQ(read_file(file), text);
    } else {
      EXPECT_EQ(rotated.status, 0) << rotated.out << rotated.err;
      const std::string marker = "\"generation\":" + std::to_string(generation + 1);
      std::vector<fs::path> keys = {rogue};
      for (const Person& p : people) {
        if (p.excluded_from && !p.holds)
          keys.insert(keys.end(), {p.ssh, p.browser, p.own, p.device, p.hop});
      }
      for (const std::string& blob : age_files(copy)) {
        for (const fs::path& key : keys) {
          const std::optional<std::string> plain = age_open(blob, key);
          EXPECT_FALSE(plain && plain->find(marker) != std::string::npos)
              << key << " opens the generation rotated after the keychain was put back";
        }
      }
    }
    fs::remove_all(at(copy));
  }

  static tessal_core::json::Array texts(const std::vector<std::string>& from) {
    return tessal_core::json::Array(from.begin(), from.end());
  }
  static tessal_core::json::Array paths(const std::vector<fs::path>& from) {
    tessal_core::json::Array out;
    for (const fs::path& p : from) out.emplace_back(p.string());
    return out;
  }
  // Every key file of the person's, each of which the oracle tries.
  static std::vector<fs::path> keys_of(const Person& p) {
    return {p.ssh, p.browser, p.own, p.device, p.hop};
  }

  std::vector<fs::path> store_logs(const std::string& repo) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(at(repo) / ".txq/segments", ec)) {
      if (e.path().extension() == ".txqs") out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static bool held_back(const Result& pushed) {
    return pushed.out.find("held back\t") != std::string::npos;
  }

  // The oracle after a step: every record of the owner's, the writer's and the rogue's stores and
  // of the server's realms opens with the owner's keys of every generation; every acknowledged
  // change is on the server and no refused one; every person who holds the realm, and the writer
  // up to the generation he was given, holds the key of every generation on the server; nothing
  // a revoked person (or the rogue) controls holds a generation made after their revocation; the
  // server announces no generation the owner never made; no record there is sealed under an
  // older generation after a newer one.
  void check(LivePeer& watch, const Watched& w, const std::vector<Person>& people,
             const std::vector<fs::path>& bundles, Acks& acks, int generation,
             int writer_generation) {
    namespace json = tessal_core::json;
    std::vector<fs::path> logs = store_logs(w.repo);
    for (const std::string& other : {w.writer_repo, w.rogue_repo}) {
      const std::vector<fs::path> more = store_logs(other);
      logs.insert(logs.end(), more.begin(), more.end());
    }
    json::Array holders;
    json::Array revoked = {json::Object{{"from", 1}, {"identities", paths({w.rogue})}}};
    for (const Person& p : people) {
      if (p.holds) {
        holders.emplace_back(json::Object{{"name", p.name}, {"identities", paths(keys_of(p))}});
      } else if (p.excluded_from) {
        revoked.emplace_back(
            json::Object{{"from", *p.excluded_from}, {"identities", paths(keys_of(p))}});
      }
    }
    if (writer_generation >= 0) {
      holders.emplace_back(
          json::Object{{"name", "the writer"},
                       {"identities", paths({w.writer})},
                       {"keychain", (at(w.writer_repo) / ".txq/keychain.json").string()},
                       {"up_to", writer_generation}});
    }
    const std::string keychain = (at(w.repo) / ".txq/keychain.json").string();
    const json::Value request = json::Object{
        {"realms", json::Array{team_, w.public_id}},
        {"realm", team_},
        {"reference", json::Object{{"keychain", keychain}, {"identity", owner_.string()}}},
        {"logs", paths(logs)},
        {"server", paths(w.server)},
        {"expect", texts(acks.acknowledged)},
        {"absent", texts(acks.refused)},
        {"keychain", keychain},
        {"bundles", paths(bundles)},
        {"holders", std::move(holders)},
        {"revoked", std::move(revoked)},
        {"newest", json::Object{{w.realm_json.string(), generation}}},
        {"foreign", texts(w.foreign)}};
    acks.refused.clear();
    watch.send(json::to_compact(request).value());
    const json::Value answer = watch.value(std::chrono::seconds(120));
    const json::Value* violations = answer.find("violations");
    ASSERT_TRUE(violations != nullptr && violations->is_array())
        << json::to_compact(answer).value();
    std::string said;
    for (const json::Value& v : violations->as_array()) said += v.as_string() + "\n";
    EXPECT_TRUE(said.empty()) << said;
  }

  // The end of a sequence: the writer is given the newest key and fetches; every person who holds
  // the realm and the writer read every acknowledged change with `log`; the writer records and
  // pushes, the owner records, pushes and fetches (nothing anyone did left the realm unwritable
  // for its creator), and the oracle reads it all once more.
  void members_still_work(LivePeer& watch, const Watched& w, const std::vector<Person>& people,
                          std::vector<fs::path>& bundles, Acks& acks, int generation,
                          std::uint64_t seed) {
    const std::string last = "bundle" + std::to_string(seed) + "-end";
    ok(w.repo, {"bundle", "export", "both", "../" + last, "--recipient", pub(w.writer)},
       as(owner_));
    bundles.push_back(at(last) / ".txq/keychain.json");
    ok(w.writer_repo, {"fetch"}, as(w.writer));
    ok(w.writer_repo, {"bundle", "import", "../" + last}, as(w.writer));
    write_file(at(w.writer_repo) / "writer.txt", "writer at the end\n");
    ok(w.writer_repo, {"record", "-m", "Writer at the end", "--realm", "team", "writer.txt"},
       as(w.writer));
    acks.writer_pending.emplace_back("Writer at the end");
    // The owner pushes what she handed the writer, sealed again under the newest generation; then
    // the writer's push, after a fetch, holds nothing back: the way out a held-back push names.
    write_file(at(w.repo) / "secret.txt", "token=end\n");
    ok(w.repo, {"record", "-m", "Owner at the end", "--realm", "team", "secret.txt"}, as(owner_));
    acks.owner_pending.emplace_back("Owner at the end");
    ok(w.repo, {"push"}, as(owner_));
    acks.owner_pushed();
    ok(w.writer_repo, {"fetch"}, as(w.writer));
    const Result pushed = in(w.writer_repo, {"push"}, as(w.writer));
    EXPECT_EQ(pushed.status, 0) << pushed.out << pushed.err;
    EXPECT_FALSE(held_back(pushed)) << "the way out left the writer's work behind: " << pushed.out;
    if (pushed.status == 0 && !held_back(pushed)) acks.writer_pushed();
    ok(w.repo, {"fetch"}, as(owner_));
    const auto reads_everything = [&](const std::string& repo, const Env& who,
                                      const std::string& name) {
      const std::string listed = ok(repo, {"log"}, who);
      for (const std::string& m : acks.acknowledged) {
        EXPECT_THAT(listed, ::testing::HasSubstr(m)) << name << " does not read it";
      }
    };
    reads_everything(w.repo, as(owner_), "the owner");
    reads_everything(w.writer_repo, as(w.writer), "the writer");
    for (const Person& p : people) {
      if (p.holds) reads_everything(w.repo, as(p.ssh), p.name);
    }
    check(watch, w, people, bundles, acks, generation, generation);
  }

  // The key generation of the last record of the team realm in the store's log, read from the
  // record lines outside the code under test.
  int last_sealed(const std::string& repo) {
    Result r =
        run(dir_.path(),
            {"python3", "-c",
             "import json,sys\n"
             "g=[r.get('key_generation',0) for r in (json.loads(l) for l in open(sys.argv[1]) "
             "if l.strip()) "
             "if r.get('realm_id')==sys.argv[2] and r.get('record_type')!='attestation']\n"
             "print(g[-1] if g else -1)",
             (at(repo) / ".txq/segments/000000.txqs").string(), team_});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? std::stoi(r.out) : -1;
  }

  // What a member's act needs of the sequence around it.
  struct MemberScene {
    const std::string& repo;
    const std::string& writer_repo;
    const fs::path& writer;
    int writer_generation;
    const std::string& rogue_repo;
    const fs::path& rogue;
    const fs::path& stranger;
    const fs::path& realm_json;
    std::uint64_t seed;
    std::uint64_t step;
  };

  // One act of a member, drawn from a generator of its own:
  // - onward: a person opens the owner's store through the age key they granted themselves alone
  //   and grants their next key onward from it, two hops from them: it is tied to them, and the
  //   oracle counts it among their keys;
  // - re-grant: a grant-only member grants someone the owner revoked (refused, nothing changes),
  //   or someone who holds the realm by a grant (nothing is granted: their tie stays as it was,
  //   which the later steps rely on);
  // - writer-bundle: the writer, a member with a clone of his own, hands a person a bundle of the
  //   view: refused to a person revoked before the generation he holds, and tried by the oracle
  //   with every key of every revoked person from then on;
  // - rogue-clone: the revoked rogue, in a copy of his own clone, fetches, grants the stranger,
  //   exports a bundle to him, locks to them both and pushes: the server's realm does not change,
  //   and neither of them opens a generation made after the rogue's revocation;
  // - crafted: the rogue records in a copy of his clone and pushes through a relay that puts
  //   crafted rotation statements into the push, as a client that skips its own checks would
  //   (one signed by a key of his making, one replaying the signature of another generation, one
  //   naming another key for a generation), or a crafted revocation statement (his own revoking a
  //   key, or a lift in the creator's name whose signature does not verify): refused, and the
  //   server holds what it held.
  void member_step(std::mt19937_64& rng, const MemberScene& s, std::vector<Person>& people,
                   std::vector<fs::path>& bundles, std::string& log) {
    const int act = static_cast<int>(rng() % 5);
    Person& p = people[rng() % people.size()];
    const Person& q = people[rng() % people.size()];
    const std::string tag = std::to_string(s.seed) + "-" + std::to_string(s.step);
    if (act == 0) {
      if (!p.own_granted) return;
      log += " onward/" + p.name.substr(0, 3);
      SCOPED_TRACE(log);
      Result r = in(s.repo, {"keychain", "grant", "--realm", "team", "--device-pubkey", p.hop_pub},
                    as(dir_ / "none", {{"TXQ_DEVICE_IDENTITY_FILE", p.own.string()}}));
      if (p.holds && p.own_stands) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
      }
    } else if (act == 1) {
      if (&p == &q || !p.holds || p.in_envelope || !q.present || q.in_envelope) return;
      log += " regrant/" + p.name.substr(0, 3) + ">" + q.name.substr(0, 3);
      SCOPED_TRACE(log);
      const std::string before = keychain_file(s.repo);
      Result r = in(s.repo, {"keychain", "grant", "--realm", "team", "--recipient", pub(q.ssh)},
                    as(p.ssh));
      if (q.holds) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_THAT(r.out, ::testing::HasSubstr("granted\t0 grant(s)"));
      } else {
        EXPECT_EQ(r.status, 5) << "a grant-only member lifted a revocation: " << r.out << r.err;
        EXPECT_TRUE(keychain_file(s.repo) == before) << "the refused grant rewrote keychain.json";
      }
    } else if (act == 2) {
      if (s.writer_generation < 0) return;
      log += " writer-bundle/" + p.name.substr(0, 3);
      SCOPED_TRACE(log);
      const std::string out = "writer-bundle" + tag;
      Result r =
          in(s.writer_repo, {"bundle", "export", "both", "../" + out, "--recipient", pub(p.ssh)},
             as(s.writer));
      if (p.excluded_from && !p.holds && s.writer_generation >= *p.excluded_from) {
        EXPECT_EQ(r.status, 5) << "a member's bundle to a revoked key: " << r.out << r.err;
      } else {
        // The owner's revocation statement, fetched before any rotation, refuses (verification)
        // a bundle to someone she revoked, and only to them: also to one she granted again since,
        // while the writer's clone has not taken her lifting statement.
        EXPECT_TRUE(r.status == 0 || r.status == 5 ||
                    (r.status == 9 && (p.excluded_from || p.writer_holds_revocation)))
            << r.out << r.err;
      }
      if (r.status == 0) bundles.push_back(at(out) / ".txq/keychain.json");
    } else if (act == 3) {
      rogue_in_his_clone(s, tag, log);
    } else {
      const char* kCrafts[] = {"stmt_forged", "stmt_replayed", "stmt_swapped", "rev_forged",
                               "rev_lifted"};
      crafted_push(s, kCrafts[rng() % 5], log);
    }
  }

  void crafted_push(const MemberScene& s, const std::string& how, std::string& log) {
    log += " crafted/" + (how.starts_with("stmt_") ? how.substr(5) : how);
    SCOPED_TRACE(log);
    const fs::path relay = dir_ / "tamper-serve";
    if (!fs::exists(relay)) {
      write_file(relay, "#!/bin/sh\nexec python3 " + std::string(TXQ_SOURCE_DIR) +
                            "/tests/peers/tamper_serve.py \"$@\"\n");
      fs::permissions(relay, fs::perms::owner_all);
    }
    const std::string held = read_file(s.realm_json);
    const std::string segment = read_file(segment_);
    const std::string copy = s.rogue_repo + "-crafted";
    fs::remove_all(at(copy));
    EXPECT_EQ(run(dir_.path(), {"cp", "-a", at(s.rogue_repo).string(), at(copy).string()}).status,
              0);
    write_file(at(copy) / "crafted.txt", how + "\n");
    ok(copy, {"record", "-m", "Crafted", "--realm", "team", "crafted.txt"}, as(s.rogue));
    Result pushed = in(copy, {"push"},
                       as(s.rogue, {{"TXQ_SERVE_BIN", relay.string()},
                                    {"TXQ_REAL_SERVE", TXQ_SERVE},
                                    {"TXQ_TAMPER", how}}));
    EXPECT_NE(pushed.status, 0) << "the server took a crafted statement: " << pushed.out;
    EXPECT_EQ(read_file(s.realm_json), held) << "the server's realm changed";
    EXPECT_TRUE(read_file(segment_) == segment) << "the server's realm log changed";
    fs::remove_all(at(copy));
  }

  void rogue_in_his_clone(const MemberScene& s, const std::string& tag, std::string& log) {
    log += " rogue-clone";
    SCOPED_TRACE(log);
    const std::string held = read_file(s.realm_json);
    const std::string copy = s.rogue_repo + "-own";
    const std::string out = "rogue-bundle" + tag;
    fs::remove_all(at(copy));
    EXPECT_EQ(run(dir_.path(), {"cp", "-a", at(s.rogue_repo).string(), at(copy).string()}).status,
              0);
    const Env rogue = as(s.rogue);
    // What each act answers is not the point: whatever goes through gives nobody anything new.
    (void)in(copy, {"fetch"}, rogue);
    (void)in(copy, {"keychain", "grant", "--realm", "team", "--recipient", pub(s.stranger)}, rogue);
    Result exported =
        in(copy, {"bundle", "export", "both", "../" + out, "--recipient", pub(s.stranger)}, rogue);
    (void)in(copy,
             {"keychain", "lock", "--recipient", pub(s.rogue), "--recipient", pub(s.stranger)},
             rogue);
    (void)in(copy, {"push"}, rogue);
    EXPECT_EQ(read_file(s.realm_json), held) << "the server's realm changed";
    std::vector<std::string> argv = {
        "python3",    TXQ_SOURCE_DIR "/tests/peers/revocation_oracle.py",
        "--realm",    team_,
        "--keychain", (at(copy) / ".txq/keychain.json").string(),
        "--revoked",  "1=" + s.rogue.string() + "," + s.stranger.string()};
    if (exported.status == 0) {
      argv.insert(argv.end(), {"--bundle", (at(out) / ".txq/keychain.json").string()});
    }
    Result checked = run(dir_.path(), argv);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    fs::remove_all(at(copy));
    fs::remove_all(at(out));
  }

  static constexpr const char* kBackupWords = "correct horse battery staple";
  std::string team_;
  fs::path segment_;
};

// Sequences kept by name for what they once caught.

// A person revoked from the team realm after a rotation still exports a backup, of the public
// realm a bundle of the view granted them: it must hold nothing of the team realm.
TEST_F(RevocationProperty, ARevokedPersonsBackupOfAnotherRealm) {
  run_sequence(3474266379, 19, false);
}

// The writer fetched the owner's record after the mark of its own last push, then heard of two
// rotations: its next push took the fetched record for unpushed and refused to seal it again.
// (The owner's hand-overs, when first drawn with this seed, found that a bundle could bring the
// writer the owner's copy of a change it held sealed under the retired generation, and that its
// next record found the change and its copy in conflict. The hand-overs have since taken a
// generator of their own and this seed no longer takes that road, so the road is kept as a case
// of its own: CopyRoad.ABundleThatBringsTheAuthorsCopyOrItsKeyPutsItInTheChangesPlace.)
TEST_F(RevocationProperty, AFetchAfterThePushMarkAndTwoRotations) {
  run_sequence(246618839, 24, false);
}

// A person revoked with the device they enrolled, then granted again, enrols the same device
// again: it was refused as revoked, although a grant to its key would have lifted that.
TEST_F(RevocationProperty, ADeviceEnrolledAgainAfterItsPersonIsGrantedAgain) {
  run_sequence(3099425925, 22, false);
}

// A lock the owner was refused (it named a revoked person) left the envelope as it was, but the
// model dropped from it a revoked recipient who, still in it, granted a key of their own.
TEST_F(RevocationProperty, ARefusedLockLeavesTheEnvelopeAsItWas) {
  run_sequence(1667006432, 20, false);
}

TEST_F(RevocationProperty, NobodyRevokedOpensWhatIsSealedAfterTheRotation) {
  const std::uint64_t steps = env_number("TXQ_REVOCATION_STEPS", 12);
  if (const char* one = std::getenv("TXQ_REVOCATION_SEED"); one != nullptr && *one != '\0') {
    run_sequence(std::strtoull(one, nullptr, 10), steps);
    return;
  }
  const std::uint64_t seeds = env_number("TXQ_REVOCATION_SEEDS", 1);
  const std::uint64_t base = std::random_device{}();
  for (std::uint64_t i = 0; i < seeds && !HasFailure(); ++i) run_sequence(base + i, steps);
}

// A person revoked with a device they had granted themselves, granted again by the owner, grants
// that device again: the owner's own copy of the revocation, which that person's process cannot
// reach, took the lifted revocation for a keychain put back, and the owner's rotation was refused.
// A person revoked while still in the envelope grants a key of her own, which is tied to her; the
// co-user's edit, tried on a copy of the store, ends in a rotation there that drops it. That
// rotation's revocation stayed in the owner's secret store after the copy was thrown away, and
// the store the model went on with refused her next bundle as if its keychain had been put back.
// (A fault of the model, not of the code: the copy shared the owner's secret store.)
TEST_F(RevocationProperty, ACopysRotationLeavesTheOwnersSecretStoreAsItWas) {
  run_sequence(10, 27);
}

// A change handed to the writer before a rotation, sealed again by the owner's next push: the
// writer fetched the copy before the fresh bundle brought its key, and kept the original beside
// it, so his record after the next hand-over refused (two conflicting heads).
TEST_F(RevocationProperty, ACopyFetchedBeforeTheBundleThatBringsItsKey) { run_sequence(30025, 11); }

// A person revoked with the key they had granted themselves, granted again by the owner, grants
// that key again through their grant alone: refused, as a grant-only member lifts no revocation,
// while the model took it for a grant of a holder's own.
TEST_F(RevocationProperty, AGrantOnlyHolderGrantsAgainTheirOwnRevokedKey) {
  run_sequence(100025, 20);
}

// The owner revokes a person and later grants her again; a bundle the writer exports to her
// before his clone takes the lifting statement is refused as to a revoked key, which the model
// took for a refusal of someone never revoked.
TEST_F(RevocationProperty, AWritersCloneRefusesABundleUntilItTakesTheLift) {
  run_sequence(300101, 20);
}

// The rogue pushed a change sealed under a key of his own making, claiming generation 0, whose
// content was made in the same second as a content of the owner's that her push after a rotation
// sealed again. The writer's fetch, looking for the copy of each record under an older
// generation, failed on the rogue's content (it opens under no key of the realm) and gave up its
// copies silently: he kept the owner's change beside her copy, two heads in conflict, and his last
// record was refused.
TEST_F(RevocationProperty, ACopyIsTakenPastARecordSealedUnderThePushersKey) {
  run_sequence(1028, 20);
}

TEST_F(RevocationProperty, ADeviceGrantedAgainByItsPersonAfterTheOwnersRevocation) {
  run_sequence(1303997600, 30, false);
}

// A person the owner revoked and granted again enrols her revoked device again; the owner's
// revocation statement on the device, still in force, made its grant read as one a put-back
// keychain.json brought back, and a grant-only member's grant to someone who holds the realm was
// refused.
TEST_F(RevocationProperty, ADeviceEnrolledAgainIsNoPutBackToAGrantOnlyMember) {
  run_sequence(320065, 20);
}

}  // namespace
}  // namespace txq::e2e
