/*
 * Exports views to bundle directories, inspects those bundles and imports them into other stores,
 * working on real files throughout. The fixture records one file in each of three realms, and the
 * tests then edit the manifest, the store files behind it, or the store that receives the import.
 * Inspection compares the manifest with the store beside it, so a test that wants to reach the
 * import checks has to bring the two back into agreement with reseal after its edit. Refusals are
 * judged by error code and message, and for imports also by what is still unchanged on disk.
 */
#include "repo/bundle/bundle.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/json/schema.h"
#include "core/model/bundle.h"
#include "core/model/custody.h"
#include "core/model/documents.h"
#include "core/model/keychain.h"
#include "core/model/records.h"
#include "core/sealing/envelopes.h"
#include "core/sealing/record_ids.h"
#include "core_aliases.h"
#include "crypto/age_recipients.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realms.h"
#include "repo/store/layout.h"
#include "repo/store/record_log.h"
#include "repo/store/state_files.h"
#include "repo/workspace/views.h"
#include "testing/review_test_util.h"

namespace txq::repo {
namespace {

using model::BundleManifest;
using testing::error_text;
using testing::put;
using testing::slurp;
using testing::value_of;

// A store with two public realms ("public" and "docs") holding one file each, and the view
// "both" over them.
class BundleStore : public testing::ReviewStore {
 protected:
  void SetUp() override {
    ReviewStore::SetUp();
    // Must come before the second record call, which needs the realm's manifest.
    docs_ = value_of(create_realm_with_kind(repo_, "docs", RealmKind::Public));
    record({put("a.txt", "alpha\n")});
    record({put("d.txt", "docs\n")}, &docs_);
    // No view used for a plaintext bundle names this realm; it is here so that a test can show its
    // records stay behind.
    record({put("s.txt", "secret\n")}, &private_);
    // The order matters: it becomes the realm order of the view and of the bundle manifest, so
    // realms[0] is public and realms[1] is docs wherever a test indexes them.
    const std::vector<std::string> both = {"public", "docs"};
    ASSERT_TRUE(create_view(repo_, "both", both).ok());
  }

  // A plaintext bundle of `view` at a new directory.
  fs::path export_plain(const std::string& view = "both", const std::string& name = "bundle") {
    // A test that exports more than once has to pass a different name each time, because export
    // refuses a target that is not empty.
    const fs::path target = dir_ / name;
    // An empty recipient list is what selects plaintext keys, and it works only for a view without
    // private realms.
    Result<BundleExportCounts> counts =
        export_view_bundle_for_recipients(repo_, view, target, {}, model::CustodyClass::Unknown);
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and this helper
    // returns a path. The streamed error text is evaluated only when the expectation fails.
    EXPECT_TRUE(counts.ok()) << error_text(counts.error());
    return target;
  }

  static fs::path store_of(const fs::path& bundle) { return bundle / kStoreDirName; }
  static fs::path log_of(const fs::path& bundle) {
    return store_of(bundle) / kSegmentsDirName / kSegmentFileName;
  }

  static BundleManifest manifest_of(const fs::path& bundle) {
    return value_of(read_json<BundleManifest>(store_of(bundle) / kBundleManifestFileName));
  }
  // A failed ASSERT here leaves only this helper; the calling test goes on with the old manifest.
  static void write_manifest(const fs::path& bundle, const BundleManifest& manifest) {
    ASSERT_TRUE(write_json(store_of(bundle) / kBundleManifestFileName, manifest).ok());
  }
  // Reads, changes and writes back the manifest but does not recompute bundle_id. An edit to a
  // field the id covers therefore leaves a mismatch, which some cases want and others remove with
  // reseal.
  static void edit_manifest(const fs::path& bundle, const std::function<void(BundleManifest&)>& f) {
    BundleManifest manifest = manifest_of(bundle);
    f(manifest);
    write_manifest(bundle, manifest);
  }
  // Makes the manifest agree with the bundle's log again and binds it under a fresh id: what a
  // forger who edits the store files would do.
  static void reseal(const fs::path& bundle) {
    edit_manifest(bundle, [&](BundleManifest& m) {
      // A bundle directory opens like any repository because it contains a store, so the record
      // entries can be rebuilt from its own log, in log order.
      Result<Repository> handle = Repository::open(bundle);
      ASSERT_TRUE(handle.ok());
      m.records.clear();
      for (const model::SegmentRecord& record : value_of(handle->log().segment_records())) {
        m.records.push_back(value_of(segment_record_entry(record)));
      }
      // Has to come last: the id covers the record entries rebuilt just above. The realms are
      // taken as the manifest has them, so a caller that changes a realm must edit the manifest
      // before resealing.
      m.bundle_id = value_of(
          bundle_id(m.format, m.source_repo, m.exported_view, m.key_mode, m.realms, m.records));
    });
  }

  // Splits on newlines and drops them. The text has to be empty or end with a newline, since the
  // next start is taken from the newline found: "a\nb\n" gives "a" and "b", with at moving 0, 2, 4
  // and stopping at the size. An empty file gives no lines.
  static std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    const std::string text = slurp(file);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }
  // Ends every line with a newline, the last one too, which is the form lines_of needs to read the
  // file again. No lines give an empty file.
  static void write_lines(const fs::path& file, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    ASSERT_TRUE(platform::write_atomic(file, text).ok());
  }

  // A fresh store to import into.
  Repository fresh_store(const std::string& name = "target") {
    return testing::init_store(dir_ / name);
  }

  // Set in SetUp. Its id names the realm's file inside a bundle, and tests use it to find that
  // file and the records that belong to the realm.
  model::RealmManifest docs_;
};

TEST_F(BundleStore, ExportWritesAStoreThatInspectionAccepts) {
  const fs::path bundle = export_plain();
  const BundleManifest manifest = value_of(inspect_bundle(bundle));
  EXPECT_EQ(manifest.format, 4u);
  EXPECT_EQ(manifest.exported_view, "both");
  // Fatal, because the next two lines index the list.
  ASSERT_EQ(manifest.realms.size(), 2u);
  EXPECT_EQ(manifest.realms[0], (model::BundleRealmEntry{public_.id, "public", RealmKind::Public}));
  EXPECT_EQ(manifest.realms[1], (model::BundleRealmEntry{docs_.id, "docs", RealmKind::Public}));
  // Only the view's realms travel: two contents and two changes, in log order.
  ASSERT_EQ(manifest.records.size(), 4u);
  // The fixture recorded three files, so the four entries alone do not show which realms they came
  // from; this rules out the private one.
  for (const model::BundleRecordEntry& entry : manifest.records) {
    EXPECT_NE(entry.realm_id, private_.id);
  }
  EXPECT_TRUE(std::holds_alternative<model::BundleKeyMode::Plaintext>(manifest.key_mode));
  EXPECT_FALSE(fs::exists(store_of(bundle) / kSealedNamesFileName));
  // The bundle keeps the id of the repository it came from, which clone_bundle later gives to the
  // repository it makes.
  EXPECT_EQ(manifest.repo_id, value_of(repo_.ensure_config()).repo_id);
  // Nothing but the bundle's own files.
  for (const char* absent : {"cache", "lock", "worktrees.json", "policies"}) {
    EXPECT_FALSE(fs::exists(store_of(bundle) / absent)) << absent;
  }
  const IdentityFile reader =
      value_of(read_json<IdentityFile>(store_of(bundle) / kIdentityFileName));
  EXPECT_EQ(reader.name, "Bundle Reader");
  // The bundle's store has an identity of its own; the exporter's must not travel with it.
  EXPECT_NE(reader.verify_key, value_of(repo_.identity()).verify_key);
}

// A store that never recorded anything has no log; a view without realms carries nothing.
TEST_F(BundleStore, EmptyStoresAndViewsMakeEmptyBundles) {
  const Repository empty = fresh_store("empty");
  ASSERT_TRUE(create_view(empty, "none", std::vector<std::string>{}).ok());
  // Makes sure the log file is really absent; remove does not complain if it was not there to
  // begin with.
  fs::remove(empty.log().segment_path());
  for (const std::string view : {"public", "none"}) {
    SCOPED_TRACE(view);
    const fs::path target = dir_ / ("empty-" + view);
    const BundleExportCounts counts = value_of(
        export_view_bundle_for_recipients(empty, view, target, {}, model::CustodyClass::Unknown));
    // The first count is the one that differs: a view over one realm still carries that realm
    // though it has no records, while the view without realms carries none.
    EXPECT_EQ(counts, (BundleExportCounts{view == "none" ? 0u : 1u, 0, 0}));
    const BundleManifest manifest = value_of(inspect_bundle(target));
    EXPECT_TRUE(manifest.records.empty());
    EXPECT_EQ(slurp(log_of(target)), "");
  }
  // Exporting only reads the source, so it must not create the missing log there.
  EXPECT_FALSE(fs::exists(empty.log().segment_path()));
}

// Two exports of an unchanged store must share an id although they are written separately to
// different directories. The id does depend on order, so the same two realms swapped must give
// another one.
TEST_F(BundleStore, TheBundleIdCoversRecordsAndRealmsButNotWhenOrByWhom) {
  const BundleManifest one = manifest_of(export_plain("both", "one"));
  const BundleManifest two = manifest_of(export_plain("both", "two"));
  EXPECT_EQ(one.bundle_id, two.bundle_id);
  BundleManifest changed = one;
  std::swap(changed.realms[0], changed.realms[1]);
  EXPECT_NE(value_of(bundle_id(changed.format, changed.source_repo, changed.exported_view,
                               changed.key_mode, changed.realms, changed.records)),
            one.bundle_id);
}

TEST_F(BundleStore, ExportRefusesWhatItCannotCarry) {
  ASSERT_TRUE(create_view(repo_, "mine", std::vector<std::string>{"secret"}).ok());
  ASSERT_TRUE(create_view(repo_, "here", std::vector<std::string>{"local"}).ok());
  // One target holds an ordinary file, the other only an empty store directory. The second is not
  // empty either, yet its expected message is about the existing store, so that check has to win.
  fs::create_directories(dir_ / "full");
  std::ofstream(dir_ / "full" / "x") << "x";
  fs::create_directories(dir_ / "store" / ".txq");
  struct Case {
    std::string view;
    fs::path target;
    std::string message;
    ErrorCode code;
  };
  // Each case has its own target, so a directory left by one refusal cannot change the result of
  // the next.
  const std::vector<Case> cases = {
      {"mine", dir_ / "p",
       "view mine includes private realms; export with at least one --recipient", ErrorCode::Error},
      {"here", dir_ / "l",
       "view here includes local realm " + local_.id + "; local realms cannot be exported",
       ErrorCode::Policy},
      {"nowhere", dir_ / "n", "unknown view nowhere", ErrorCode::NotFound},
      {"both", dir_ / "full", "export target " + (dir_ / "full").string() + " must be empty",
       ErrorCode::Error},
      {"both", dir_ / "store", (dir_ / "store").string() + " already contains an Tessal store",
       ErrorCode::Error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view + " -> " + c.target.string());
    Result<BundleExportCounts> r = export_view_bundle_for_recipients(repo_, c.view, c.target, {},
                                                                     model::CustodyClass::Unknown);
    testing::expect_error(r, c.message, c.code);
  }
  // Refusals before the target is prepared leave no directory behind.
  EXPECT_FALSE(fs::exists(dir_ / "p"));
  EXPECT_FALSE(fs::exists(dir_ / "l"));
}

// The config is carried only in part. The diff program names something on the exporter's machine
// and must be dropped, the repository name is kept, and the default view becomes the exported one,
// which inspection later compares with the manifest.
TEST_F(BundleStore, ExportLeavesTheExternalDiffProgramBehind) {
  RepoConfig config = value_of(repo_.ensure_config());
  config.external_diff = "/tmp/evil-diff";
  ASSERT_TRUE(write_json(repo_.store() / kConfigFileName, config).ok());
  const fs::path bundle = export_plain("both", "nodiff");
  const RepoConfig carried = value_of(Repository::ensure_config(store_of(bundle)));
  EXPECT_EQ(carried.external_diff, std::nullopt);
  EXPECT_EQ(carried.default_view, "both");
  EXPECT_EQ(carried.name, config.name);
}

// Every refusal of the manifest check, each on a fresh bundle with one thing changed.
TEST_F(BundleStore, InspectionRefusesEveryDisagreement) {
  using Edit = std::function<void(const fs::path&)>;
  // Turns a change to the manifest into a change to a bundle path, so that all cases have one
  // type. The function is captured by value because the returned Edit outlives this call.
  auto manifest_edit = [](std::function<void(BundleManifest&)> f) -> Edit {
    return [f](const fs::path& b) { edit_manifest(b, f); };
  };
  // Declared before the table because one case captures it by reference and runs later, inside the
  // loop.
  const tessal_core::model::KeychainRecipient recipient{
      "ssh-0000000000000000", "ssh", "ssh-ed25519 AAAA", 5, model::CustodyClass::Unknown};
  struct Case {
    std::string name;
    Edit edit;
    std::string message;  // a trailing "*" matches any rest
    ErrorCode code;
  };
  // The expected messages also fix the order of the checks. Dropping a realm, for instance, would
  // break the bundle id as well, but the case expects the realm set message, so the specific
  // comparisons must run before the id is compared. The last two cases change only what the id
  // catches.
  const std::vector<Case> cases = {
      {"no manifest", [](const fs::path& b) { fs::remove(store_of(b) / kBundleManifestFileName); },
       "bundle manifest is missing or invalid", ErrorCode::Corrupt},
      {"format 3", manifest_edit([](BundleManifest& m) { m.format = 3; }), "*",
       ErrorCode::Unsupported},
      {"format 5", manifest_edit([](BundleManifest& m) { m.format = 5; }), "*",
       ErrorCode::Unsupported},
      {"view is not the default", manifest_edit([](BundleManifest& m) { m.exported_view = "x"; }),
       "bundle manifest exported view x does not match default view both", ErrorCode::Corrupt},
      {"unknown view",
       [](const fs::path& b) { fs::remove(store_of(b) / kViewsDirName / "both.json"); },
       "unknown view both", ErrorCode::NotFound},
      {"realm set", manifest_edit([](BundleManifest& m) { m.realms.pop_back(); }),
       "bundle manifest realm set does not match exported view", ErrorCode::Corrupt},
      {"local realm", manifest_edit([](BundleManifest& m) { m.realms[1].kind = RealmKind::Local; }),
       "bundle manifest includes local realm(s): docs", ErrorCode::Corrupt},
      {"missing realm file",
       [this](const fs::path& b) {
         // The view and the manifest still name this realm, so only the lookup of its file can
         // fail.
         fs::remove(store_of(b) / kRealmsDirName / (docs_.id + ".json"));
       },
       "bundle manifest names missing realm " + docs_.id, ErrorCode::Error},
      {"entry name is the id",
       manifest_edit([this](BundleManifest& m) { m.realms[1].name = docs_.id; }),
       "bundle manifest realm " + docs_.id + " does not match realm file", ErrorCode::Corrupt},
      {"plaintext mode, encrypted keychain",
       [](const fs::path& b) {
         // Builds a real envelope for a freshly generated recipient key, so the keychain file
         // parses as an encrypted one while the manifest still declares plaintext.
         const auto identity = txq::crypto::X25519Identity::generate();
         std::map<std::string, KeychainRecipient> to;
         to["x"] = KeychainRecipient{"x", "ssh", identity.recipient().text(), 1,
                                     model::CustodyClass::Unknown};
         const EncryptedKeychain envelope =
             value_of(encrypt_keychain_for_recipients_with_membership(Keychain{}, to, {}));
         ASSERT_TRUE(write_json(store_of(b) / kKeychainFileName, envelope).ok());
       },
       "bundle manifest says plaintext keys but keychain is encrypted", ErrorCode::Corrupt},
      {"encrypted mode without recipients",
       manifest_edit([](BundleManifest& m) { m.key_mode = model::BundleKeyMode::AgeSsh{}; }),
       "bundle manifest has encrypted key mode without recipients", ErrorCode::Corrupt},
      {"encrypted mode, plaintext keychain", manifest_edit([&](BundleManifest& m) {
         // The reverse of the case with the encrypted keychain: a recipient is present, so the
         // check for missing recipients passes and the comparison with the keychain file is
         // reached.
         m.key_mode = model::BundleKeyMode::AgeSsh{{recipient}};
       }),
       "bundle manifest says encrypted keys but keychain is plaintext", ErrorCode::Corrupt},
      {"edited blake3", manifest_edit([](BundleManifest& m) { m.records[0].blake3[0] ^= 1; }),
       "bundle manifest record list does not match segment contents", ErrorCode::Corrupt},
      {"edited log line",
       [](const fs::path& b) {
         std::vector<std::string> lines = lines_of(log_of(b));
         // The text searched for is nine characters long, so adding 9 lands on the first character
         // of the nonce value.
         const std::size_t at = lines[0].find("\"nonce\":\"") + 9;
         // Picks whichever of two letters is not there already, so the line is sure to change
         // while keeping its length and staying valid JSON.
         lines[0][at] = lines[0][at] == 'A' ? 'B' : 'A';
         write_lines(log_of(b), lines);
       },
       "bundle manifest record list does not match segment contents", ErrorCode::Corrupt},
      {"reordered log",
       [](const fs::path& b) {
         std::vector<std::string> lines = lines_of(log_of(b));
         // The set of records stays the same and only their order differs, so the manifest list
         // has to be compared in log order.
         std::swap(lines[0], lines[1]);
         write_lines(log_of(b), lines);
       },
       "bundle manifest record list does not match segment contents", ErrorCode::Corrupt},
      {"source name", manifest_edit([](BundleManifest& m) { m.source_repo += "x"; }),
       "bundle id mismatch; expected *", ErrorCode::Corrupt},
      {"reordered realms",
       manifest_edit([](BundleManifest& m) { std::swap(m.realms[0], m.realms[1]); }),
       "bundle id mismatch; expected *", ErrorCode::Corrupt},
  };
  // Gives each case a bundle directory of its own, so no edit carries over to the next case.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bundle = export_plain("both", "case-" + std::to_string(n++));
    c.edit(bundle);
    Result<BundleManifest> r = inspect_bundle(bundle);
    // Fatal, since the lines after it read the error of r.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(tessal_core::errors::error_code(r.error()), c.code) << error_text(r.error());
    // Compares only the part before the star. "bundle id mismatch; expected *" leaves the prefix
    // up to the id, which differs from run to run; a lone "*" leaves an empty prefix, which every
    // message starts with, so those cases are decided by the error code.
    if (c.message.ends_with("*")) {
      EXPECT_TRUE(r.error().message().starts_with(c.message.substr(0, c.message.size() - 1)))
          << error_text(r.error());
    } else {
      EXPECT_EQ(r.error().message(), c.message) << error_text(r.error());
    }
  }
  // The missing manifest names the file it could not read.
  const fs::path bare = export_plain("both", "bare");
  fs::remove(store_of(bare) / kBundleManifestFileName);
  Result<BundleManifest> r = inspect_bundle(bare);
  ASSERT_FALSE(r.ok());
  // The message itself is the general one checked in the table; the detail about the file is in
  // the list of causes, which must not be empty before it is indexed.
  ASSERT_FALSE(r.error().causes().empty());
  EXPECT_TRUE(r.error().causes()[0].starts_with("failed to read ")) << error_text(r.error());
}

TEST_F(BundleStore, InspectionIgnoresWhatTheIdLeavesOut) {
  const fs::path bundle = export_plain();
  // None of these four fields is an argument of bundle_id, so the stored id still fits without
  // resealing and no other check may object to them.
  edit_manifest(bundle, [](BundleManifest& m) {
    m.exported_at += 100;
    m.exported_by.name = "someone else";
    m.repo_id = "repo-other";
    m.source_default_view = "elsewhere";
  });
  EXPECT_TRUE(inspect_bundle(bundle).ok());
}

TEST_F(BundleStore, ImportIntoAFreshStoreThenAgainAddsNothing) {
  const fs::path bundle = export_plain();
  const Repository target = fresh_store();
  const BundleImportCounts first = value_of(import_bundle(target, bundle, false));
  EXPECT_EQ(first, (BundleImportCounts{2, 0, 1, 0, 4, 2}));
  // Having the realm is not enough to read it, so its key must have arrived unchanged as well.
  EXPECT_EQ(value_of(keychain(target)).realms.at(docs_.id).key,
            value_of(keychain(repo_)).realms.at(docs_.id).key);
  EXPECT_EQ(value_of(load_view(target, "both")).realms,
            (std::vector<std::string>{public_.id, docs_.id}));

  // Taken between the two imports, so that the second one is measured against the exact bytes the
  // first one left.
  const std::string log = slurp(target.log().segment_path());
  const std::string keychain = slurp(target.store() / kKeychainFileName);
  const BundleImportCounts second = value_of(import_bundle(target, bundle, false));
  // A default summary has nothing to report: realms, views and records that are already present
  // must not be counted again.
  EXPECT_EQ(second, (BundleImportCounts{}));
  EXPECT_EQ(slurp(target.log().segment_path()), log);
  EXPECT_EQ(slurp(target.store() / kKeychainFileName), keychain);
}

TEST_F(BundleStore, ImportRefusesClashingRealmsAndViews) {
  const fs::path bundle = export_plain();
  {
    const Repository target = fresh_store("renamed");
    // Same id as the bundle's realm but another real name. As the name is not the id, this is no
    // placeholder whose name may be refreshed, and the import has to stop.
    model::RealmManifest clash = docs_;
    clash.name = "other";
    ASSERT_TRUE(value_of(write_realm_manifest_if_absent(target, clash)));
    testing::expect_error(import_bundle(target, bundle, false),
                          "realm id " + docs_.id + " conflicts with local realm",
                          ErrorCode::Conflict);
  }
  {
    const Repository target = fresh_store("views");
    // Lists the same two realms in the opposite order, which already counts as a different view.
    ASSERT_TRUE(write_json(target.store() / kViewsDirName / "both.json",
                           model::ViewManifest{"both", {docs_.id, public_.id}, 1})
                    .ok());
    testing::expect_error(import_bundle(target, bundle, false),
                          "view both already exists with different realms; use --replace-views",
                          ErrorCode::Conflict);
    // Runs on the same target after the refusal, so the only change is the flag that allows
    // replacement. The realm order read back must then be the bundle's.
    const BundleImportCounts counts = value_of(import_bundle(target, bundle, true));
    EXPECT_EQ(counts.replaced_views, 1u);
    EXPECT_EQ(value_of(load_view(target, "both")).realms,
              (std::vector<std::string>{public_.id, docs_.id}));
  }
}

// A placeholder gets the bundle's name, but keeps its own creator: an unverified bundle must not
// decide whose signed policies count.
TEST_F(BundleStore, AFreshNameRefreshesOnlyTheNameOfAPlaceholder) {
  const fs::path bundle = export_plain();
  const Repository target = fresh_store();
  model::RealmManifest placeholder = docs_;
  // A name equal to the realm's id is what marks a placeholder.
  placeholder.name = docs_.id;
  placeholder.created_by = "someone-elses-key";
  placeholder.created_at = 11;
  placeholder.creator_sig = "c2ln";
  ASSERT_TRUE(value_of(write_realm_manifest_if_absent(target, placeholder)));
  const BundleImportCounts counts = value_of(import_bundle(target, bundle, false));
  // Only the bundle's public realm is new here; docs was already present and is counted as a
  // refreshed name instead.
  EXPECT_EQ(counts.realms, 1u);
  EXPECT_EQ(counts.names_refreshed, 1u);
  model::RealmManifest after = value_of(realms_by_id(target)).at(docs_.id);
  // Changes the expected value in one field and compares the whole manifest, so creator, creation
  // time and signature must all be the ones set above.
  placeholder.name = "docs";
  EXPECT_EQ(after, placeholder);
}

// File names and records that only the bundle vouches for are checked before anything is written.
TEST_F(BundleStore, ImportRefusesForgedContentBeforeWriting) {
  using Edit = std::function<void(const fs::path&)>;
  // Rewrites the first record line of the given type through `f`, which gets the parsed record.
  auto edit_record = [](std::string type, std::function<void(model::StoreRecord&)> f) -> Edit {
    // Copies the type and the function into the returned Edit, because it runs only later, in the
    // loop over the cases.
    return [type, f](const fs::path& b) {
      std::vector<std::string> lines = lines_of(log_of(b));
      for (std::string& line : lines) {
        // Matches on the text of the line, so only the chosen record is parsed and written anew;
        // the others keep their exact bytes.
        if (line.find("\"record_type\":\"" + type + "\"") == std::string::npos) continue;
        model::StoreRecord record = value_of(json::from_str<model::StoreRecord>(line));
        f(record);
        line = value_of(json::to_compact(record));
        break;
      }
      write_lines(log_of(b), lines);
      // Without this, inspection would already refuse the bundle for its record list and the
      // import checks would not be reached.
      reseal(b);
    };
  };
  // The id appears in the realm file, the view, the manifest and the records, and all four have to
  // be treated alike for inspection to accept the bundle.
  auto rename_realm = [this](std::string id) -> Edit {
    return [this, id](const fs::path& b) {
      model::RealmManifest realm = value_of(
          read_json<model::RealmManifest>(store_of(b) / kRealmsDirName / (docs_.id + ".json")));
      fs::remove(store_of(b) / kRealmsDirName / (docs_.id + ".json"));
      realm.id = id;
      // Stored under a plain file name because the new id contains path separators; the id that
      // counts is the one inside the file.
      ASSERT_TRUE(write_json(store_of(b) / kRealmsDirName / "docs.json", realm).ok());
      model::ViewManifest view =
          value_of(read_json<model::ViewManifest>(store_of(b) / kViewsDirName / "both.json"));
      // Index 1 is docs, from the order in which the fixture made the view.
      view.realms[1] = id;
      ASSERT_TRUE(write_json(store_of(b) / kViewsDirName / "both.json", view).ok());
      // Must precede the reseal at the end, which computes the bundle id from the realms in the
      // manifest.
      edit_manifest(b, [&](BundleManifest& m) { m.realms[1].id = id; });
      // Its records now belong to no carried realm; keep only the other realm's.
      std::vector<std::string> lines = lines_of(log_of(b));
      std::erase_if(lines,
                    [&](const std::string& l) { return l.find(docs_.id) != std::string::npos; });
      write_lines(log_of(b), lines);
      reseal(b);
    };
  };
  struct Case {
    std::string name;
    Edit edit;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"realm id naming another directory", rename_realm("realm-../../../escape"),
       "bundle realm id \"realm-../../../escape\" is not a realm id"},
      {"view name naming another directory",
       [](const fs::path& b) {
         model::ViewManifest view =
             value_of(read_json<model::ViewManifest>(store_of(b) / kViewsDirName / "both.json"));
         // Goes into an additional file, so the exported view stays intact and inspection passes.
         // The name to be refused is the one inside the file, not the file's own name.
         view.name = "../../escape";
         ASSERT_TRUE(write_json(store_of(b) / kViewsDirName / "other.json", view).ok());
       },
       "bundle view name \"../../escape\" is not a valid view name"},
      {"content under a genuine id",
       edit_record("content",
                   [](model::StoreRecord& r) {
                     // The record keeps its old id, which no longer fits the changed ciphertext.
                     std::get<model::StoreRecord::kContent>(r).ciphertext = "Zm9yZ2Vk";
                   }),
       "bundle record "},
      {"change whose id matches but whose signature does not",
       edit_record("change",
                   [](model::StoreRecord& r) {
                     auto& change = std::get<model::StoreRecord::kChange>(r);
                     change.ciphertext = "Zm9yZ2Vk";
                     // Computed after the ciphertext is replaced, so the id fits again and only
                     // the signature is left to give the change away.
                     change.id = tessal_core::sealing::expected_record_id(r);
                   }),
       "bundle record "},
      {"record of a realm the bundle does not carry",
       edit_record("content",
                   [this](model::StoreRecord& r) {
                     auto& content = std::get<model::StoreRecord::kContent>(r);
                     // The private realm exists in the source but is not in the manifest. Renewing
                     // the id afterwards leaves the realm as the reason for refusal.
                     content.realm_id = private_.id;
                     content.id = tessal_core::sealing::expected_record_id(r);
                   }),
       "bundle record "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bundle = export_plain("both", "forged-" + std::to_string(n));
    c.edit(bundle);
    // Shows that the refusal below comes from the import's own checks and not from the manifest
    // check.
    ASSERT_TRUE(inspect_bundle(bundle).ok()) << "the forgery must pass the manifest check";
    const Repository target = fresh_store("t" + std::to_string(n++));
    // The log and the number of realms are noted before the import, because a refused bundle must
    // leave both as they were, even if some of its parts were acceptable.
    const std::string log = slurp(target.log().segment_path());
    const auto realms_before = value_of(list_realms(target)).size();
    Result<BundleImportCounts> r = import_bundle(target, bundle, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(tessal_core::errors::error_code(r.error()), ErrorCode::Corrupt)
        << error_text(r.error());
    // A prefix is enough, as the messages about records go on with details of the record at hand.
    // The three record cases share it, so each edit has to leave just one thing wrong.
    EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << error_text(r.error());
    EXPECT_EQ(slurp(target.log().segment_path()), log);
    EXPECT_EQ(value_of(list_realms(target)).size(), realms_before);
    EXPECT_FALSE(fs::exists(dir_ / "escape.json"));
    EXPECT_FALSE(fs::exists(dir_ / "escape"));
  }
}

}  // namespace
}  // namespace txq::repo
