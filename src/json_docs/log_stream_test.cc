/*
 * Checks that the opening, the entries of each batch and the end join into exactly the text of the
 * whole log document. The loop plays the caller of the stream functions: it tracks its position
 * and whether an entry has been written yet, as the comma and the closing bracket depend on that.
 */
#include "json_docs/log_stream.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/json/json.h"
#include "core/json/schema.h"
#include "core/model/change.h"
#include "core_aliases.h"
#include "json_docs/builders.h"

namespace txq::cli {
namespace {

model::RevealedChange change_with_id(std::string id) {
  model::RevealedChange c;
  c.envelope.id = std::move(id);
  c.envelope.realm_id = "realm-1";
  c.envelope.author = {"Ann", "ann@example.org", "vk"};
  c.realm_name = "public";
  c.plaintext.message = "m";
  c.plaintext.ops = {model::DeleteFile{"old"}};
  return c;
}

// The document written a batch at a time is the one written whole, however the changes are cut
// into batches (empty ones included), with a message holding a line break and nested values.
TEST(LogDocument, WrittenInBatchesIsTheWholeDocument) {
  std::vector<model::RevealedChange> all;
  for (int i = 0; i < 4; ++i) all.push_back(change_with_id("txq-" + std::to_string(i)));
  // The line break must come out escaped; a raw one would gain indentation inside the string.
  all[1].plaintext.message = "two\nlines \"quoted\"";
  all[2].plaintext.parents = std::vector<std::string>{"txq-0", "txq-1"};
  // Leaves an empty array inside an entry, beside the filled ones of the others.
  all[3].plaintext.ops.clear();
  const repo::SupersessionMap supersessions{{"txq-0", "txq-3"}};
  const repo::PathThenMap path_then{{"txq-2", "older"}};
  const std::vector<std::vector<std::size_t>> cuts{{}, {0}, {4}, {1, 3}, {0, 2, 2, 4}, {1, 2, 3}};
  // With 0 changes the closing bracket must directly follow the opening one; 1 needs no comma, 4
  // need three.
  for (std::size_t n : {0u, 1u, 4u}) {
    const std::vector<model::RevealedChange> changes(all.begin(), all.begin() + n);
    const std::string whole = json::to_pretty(log_json(changes, supersessions, path_then)).value();
    for (const std::vector<std::size_t>& cut : cuts) {
      std::string streamed(kLogJsonOpening);
      std::size_t from = 0;
      bool any = false;
      std::vector<std::size_t> ends = cut;
      ends.push_back(n);
      for (std::size_t end : ends) {
        // Cuts past the end shrink to n, so {4} also works with one change.
        end = std::min(end, n);
        if (end < from) continue;
        std::vector<model::RevealedChange> batch(changes.begin() + from, changes.begin() + end);
        streamed += log_json_entries(batch, supersessions, path_then, !any).value();
        any = any || end > from;
        from = end;
      }
      streamed += log_json_end(any);
      // The streamed text ends in a line feed that to_pretty does not add.
      EXPECT_EQ(streamed, whole + "\n") << n << " changes, cut " << cut.size();
    }
  }
}

}  // namespace
}  // namespace txq::cli
