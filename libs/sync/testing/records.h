// Real record lines of every kind, made by the record library, for the pack tests, the benchmarks
// and the fuzz corpus.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/keys.h"
#include "core/json/schema.h"
#include "core/model/change.h"
#include "core/model/records.h"
#include "core/sealing/envelopes.h"
#include "core/sealing/record_ids.h"

namespace tessal_sync::testing {

// One realm with a key, and an author who signs its records.
class RecordMaker {
 public:
  // The realm key and the author's key are drawn anew for each maker, so two makers with the same
  // realm id and generation still seal and sign with different keys, and the lines differ from run
  // to run.
  explicit RecordMaker(std::string realm_id, std::uint32_t generation = 0)
      : realm_id_(std::move(realm_id)),
        generation_(generation),
        realm_key_(tessal_core::crypto::random_key()),
        author_(tessal_core::crypto::new_signing_key()) {}

  const std::string& realm_id() const { return realm_id_; }

  // The kind and the bytes are passed on as they come: nothing here deflates or builds a delta, so
  // a caller that needs a body that inflates must supply one.
  tessal_core::model::StoreRecord content(tessal_core::sealing::ContentKind kind,
                                          std::string_view bytes) const {
    auto record = tessal_core::sealing::seal_content(kind, bytes, sealing(), 1700000000);
    return tessal_core::sealing::to_store_record(std::move(record).value());
  }
  tessal_core::model::StoreRecord change(std::string message) const {
    tessal_core::model::ChangePlaintext plaintext;
    plaintext.message = std::move(message);
    plaintext.recorded_at = 1700000000;
    auto envelope = tessal_core::sealing::seal_change(plaintext, sealing(), signer(), 1700000000);
    // The alternative is picked by its position in StoreRecord, here and in the two methods below,
    // so these indexes must follow any reordering of that variant.
    return tessal_core::model::StoreRecord(std::in_place_index<3>, std::move(envelope).value());
  }
  tessal_core::model::StoreRecord review(std::string_view bytes) const {
    auto envelope = tessal_core::sealing::seal_review_bytes(bytes, sealing(), signer(), 1700000000);
    return tessal_core::model::StoreRecord(std::in_place_index<4>, std::move(envelope).value());
  }
  // Signed but not sealed: it takes the realm id directly, and neither the realm key nor the
  // generation goes in.
  tessal_core::model::StoreRecord attestation(std::vector<std::string> push_keys) const {
    auto envelope = tessal_core::sealing::sign_attestation(realm_id_, 1, std::move(push_keys),
                                                           1700000000, signer());
    return tessal_core::model::StoreRecord(std::in_place_index<5>, std::move(envelope).value());
  }
  // A line of a kind this build does not know.
  std::string unknown_line(std::string_view id) const {
    // Both ids are spliced in without JSON escaping, so they must hold no quote, backslash or
    // control character. The id "x1" gives {"record_type":"hologram","id":"x1",...}.
    return R"({"record_type":"hologram","id":")" + std::string(id) + R"(","realm_id":")" +
           realm_id_ + R"(","beam":[1,2]})";
  }

  // One line of each of the six kinds.
  std::vector<std::string> one_of_each() const {
    using tessal_core::sealing::ContentKind;
    return {line(content(ContentKind::Content, "hello\n")),
            line(content(ContentKind::ContentDeflate, "deflated bytes")),
            line(content(ContentKind::ContentDelta, "delta bytes")),
            line(change("a change")),
            line(review("{\"kind\":\"comment\"}")),
            line(attestation({"a2V5LTE", "a2V5LTI"}))};
  }

  // Adds no line end; a caller that joins lines into a stream puts in its own.
  static std::string line(const tessal_core::model::StoreRecord& record) {
    return tessal_core::json::to_compact(record).value();
  }

 private:
  tessal_core::sealing::SealingKey sealing() const { return {realm_id_, generation_, realm_key_}; }
  tessal_core::sealing::Signer signer() const { return {author_, "Ada", "ada@example.org"}; }

  std::string realm_id_;
  // Reaches records only through sealing(), so attestations do not depend on it.
  std::uint32_t generation_;
  tessal_core::crypto::SymmetricKey realm_key_;
  tessal_core::crypto::SigningKey author_;
};

}  // namespace tessal_sync::testing
