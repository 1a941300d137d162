// Revocation as a property: for the private realm R and every key generation g of R made by a
// rotation that followed the revocation of person P, nothing P controls opens g (their SSH key,
// a browser device granted with it, an age key they granted themselves, a bundle sealed to them),
// and the server holds no record sealed under an older generation after a newer one. Random
// sequences of grants, bundles, revocations, rotations, records and pushes by an owner and three
// people (one of whom writes from a clone of their own that hears of rotations late) are checked
// after every step by an oracle outside the code: Debian `age` on the envelope, every grant and
// every bundle, and the independent record peer on the server's log.
//
// TXQ_REVOCATION_SEEDS=N runs N sequences (default 1), TXQ_REVOCATION_STEPS=N steps each (default
// 12), TXQ_REVOCATION_SEED=S one sequence from seed S; a failure prints its seed and steps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "revocation_e2e.h"

namespace txq::e2e {
namespace {

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr || *text == '\0' ? fallback : std::strtoull(text, nullptr, 10);
}

class RevocationProperty : public RevocationE2e {
 protected:
  struct Person {
    std::string name;
    fs::path ssh;
    fs::path browser;  // age identity of a browser device granted with their key
    std::string browser_pub;
    fs::path own;  // age identity of a key they grant themselves from their grant
    std::string own_pub;
    bool holds = false;                // a grant, a bundle or the envelope, not revoked
    bool in_envelope = false;          // a recipient of the owner's keychain envelope
    bool present = false;              // the keychain knows them (granted or revoked)
    std::optional<int> excluded_from;  // revoked: the first generation they must not open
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
    kOpCount
  };

  // One sequence from `seed`, checked after every step.
  void run_sequence(std::uint64_t seed, std::uint64_t steps) {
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

    std::vector<Person> people;
    for (const char* name : {"ann", "bob", "cid"}) {
      Person p;
      p.name = name + std::to_string(seed);
      p.ssh = ssh_key("id_" + p.name, p.name + "@desk");
      std::tie(p.browser, p.browser_pub) = age_key(p.name + "-browser");
      std::tie(p.own, p.own_pub) = age_key(p.name + "-own");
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
    int bundles = 0;
    std::vector<fs::path> bundle_files;
    std::string log = "seed " + std::to_string(seed) + ":";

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
      log += " " + std::to_string(op) + "/" + p.name.substr(0, 3);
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
          break;
        }
        case kSelfGrant: {
          Result r =
              in(repo, {"keychain", "grant", "--realm", "team", "--device-pubkey", p.own_pub},
                 as(p.ssh));
          // Only a holder opens the realm here (a bundle holder is recorded as a grant); a
          // revoked recipient of the envelope opens it until the rotation, and what they grant
          // then is theirs and goes with them.
          EXPECT_EQ(r.status == 0, p.holds || p.in_envelope) << r.out << r.err;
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
          Result r = in(repo, {"keychain", "revoke", "--realm", "team", "--recipient", pub(p.ssh)},
                        as(owner_));
          if (!p.present) {
            EXPECT_EQ(r.status, 3) << r.out << r.err;
          } else {
            EXPECT_EQ(r.status, 0) << r.err;
            if (p.holds || !p.excluded_from) p.excluded_from = generation + 1;
            p.holds = false;
          }
          break;
        }
        case kRotate:
          ok(repo, {"keychain", "rotate", "--realm", "team"}, as(owner_));
          ++generation;
          // The rotation encrypts the envelope without the recipients revoked since.
          for (Person& other : people) other.in_envelope = other.in_envelope && other.holds;
          break;
        case kRecord:
          write_file(at(repo) / "secret.txt", "token=" + std::to_string(step) + "\n");
          ok(repo,
             {"record", "-m", "Step " + std::to_string(step), "--realm", "team", "secret.txt"},
             as(owner_));
          ok(repo, {"push"}, as(owner_));
          server_newest = std::max(server_newest, generation);
          break;
        case kWriterSync: {
          // A fresh bundle and the server's records: the writer is up to date.
          Result r = export_bundle(writer);
          EXPECT_EQ(r.status, 0) << r.err;
          ok(writer_repo, {"fetch"}, as(writer));
          ok(writer_repo, {"bundle", "import", "../" + last_bundle}, as(writer));
          writer_generation = generation;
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
          Result pushed = in(writer_repo, {"push"}, as(writer));
          const bool stale = writer_stuck || writer_generation < server_newest;
          if (stale) {
            EXPECT_EQ(pushed.status, 5) << pushed.out << pushed.err;
            writer_stuck = true;
          } else {
            EXPECT_EQ(pushed.status, 0) << pushed.err;
            server_newest = std::max(server_newest, writer_generation);
          }
          break;
        }
        case kLock: {
          // The owner locks the keychain again, to her key, every person of the envelope who is
          // not revoked, and this person: they hold every realm then. A revoked person is refused.
          std::vector<std::string> args = {"keychain", "lock", "--recipient", pub(owner_)};
          for (Person& other : people) {
            if (&other == &p || !other.in_envelope) continue;
            if (other.holds) {
              args.insert(args.end(), {"--recipient", pub(other.ssh)});
            } else {
              other.in_envelope = false;  // revoked: this lock leaves them out
            }
          }
          args.insert(args.end(), {"--recipient", pub(p.ssh)});
          Result r = in(repo, args, as(owner_));
          if (p.present && !p.holds) {
            EXPECT_EQ(r.status, 5) << "a revoked key is no recipient: " << r.out << r.err;
          } else {
            EXPECT_EQ(r.status, 0) << r.err;
            p.holds = p.present = p.in_envelope = true;
          }
          break;
        }
        case kOpCount:
          break;
      }
      check(repo, people, bundle_files, /*with_peer=*/step + 1 == steps);
    }
    if (HasFailure()) ADD_FAILURE() << "reproduce with TXQ_REVOCATION_SEED=" << seed;
  }

  void check(const std::string& repo, const std::vector<Person>& people,
             const std::vector<fs::path>& bundles, bool with_peer) {
    std::vector<std::string> argv = {
        "python3",    TXQ_SOURCE_DIR "/tests/peers/revocation_oracle.py",
        "--realm",    team_,
        "--keychain", (at(repo) / ".txq/keychain.json").string(),
        "--segment",  segment_.string()};
    for (const fs::path& b : bundles) argv.insert(argv.end(), {"--bundle", b.string()});
    for (const Person& p : people) {
      if (!p.excluded_from) continue;
      argv.insert(argv.end(),
                  {"--revoked", std::to_string(*p.excluded_from) + "=" + p.ssh.string() + "," +
                                    p.browser.string() + "," + p.own.string()});
    }
    if (with_peer) argv.insert(argv.end(), {"--owner", owner_.string()});
    Result r = run(dir_.path(), argv);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }

  std::string team_;
  fs::path segment_;
};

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

}  // namespace
}  // namespace txq::e2e
