// The `review` commands: listing review records and threads, recording proposals, comments and
// decisions, and the review authority of each realm, kept locally or signed by its creator.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cli/arms.h"
#include "cli/emit.h"
#include "cli/output.h"
#include "cli/prompts.h"
#include "cli/render.h"
#include "cli/render_repo.h"
#include "core/model/records.h"
#include "core/model/review.h"
#include "core/model/review_reports.h"
#include "core_aliases.h"
#include "json_docs/builders.h"
#include "json_docs/json_docs.h"
#include "repo/history/review_records.h"
#include "repo/review/review_authority.h"
#include "repo/review/review_threads.h"
#include "repo/review/reviews.h"
#include "repo/store/repository.h"

namespace txq::cli {

namespace {

// Runs the `review` command group: listing, threads, the record-creating subcommands and the
// nested authority group. run_review visits the outer variant and run_review_authority visits the
// inner one. Each branch calls the repo layer inside TRY and hands the result to emit with a text
// renderer, so a failed call returns before any result is printed. Subcommands that create a
// review record share review_created_note, which differs only in the kind it is given.
Status run_review_list(const Context& ctx, const repo::Repository& repo, const review::List& list) {
  if (!list.reveal) {
    return emit(ctx, ReviewEnvelopeListJson{TRY(repo::list_review_envelopes(repo))},
                [](const ReviewEnvelopeListJson& list) {
                  std::string out;
                  for (const model::ReviewEnvelope& e : list.reviews) {
                    out += e.id + "\t" + e.realm_id + "\n";
                  }
                  return out;
                });
  }
  // Two callables go to emit here: the first builds the JSON document, the second the text. The
  // first takes the reviews as an rvalue and moves each one into its entry, so the vector holds
  // moved-from values afterwards; the second only reads.
  return emit(
      ctx, TRY(repo::reveal_reviews(repo)),
      [](std::vector<model::RevealedReview>&& reviews) {
        ReviewListJson doc;
        doc.reviews.reserve(reviews.size());
        for (model::RevealedReview& r : reviews) {
          doc.reviews.push_back(ReviewListEntryJson::from_revealed(std::move(r)));
        }
        return doc;
      },
      [](const std::vector<model::RevealedReview>& reviews) {
        std::string out;
        for (const model::RevealedReview& r : reviews) out += render_review(r);
        return out;
      });
}

// Builds a query from the options, runs it, and warns about skipped realms before emitting the
// report. The status is the one filter parsed here, so an unknown word fails before any thread is
// read; the other three are handed over as given.
Status run_review_threads(const Context& ctx, const repo::Repository& repo,
                          const review::Threads& threads) {
  model::ReviewThreadQuery query;
  if (threads.status) query.status = TRY(parse_review_thread_status(*threads.status));
  query.realm = threads.realm;
  query.author = threads.author;
  query.change = threads.change;
  std::vector<std::string> skipped;
  // The call fills skipped through the pointer, so the warning has to come after it. Skipped
  // realms do not fail the command: the report is still emitted.
  const model::ReviewThreadReport report =
      TRY(repo::review_threads_filtered(repo, query, &skipped));
  warn_skipped_realms(skipped);
  return emit(ctx, report, render_review_threads);
}

// Chooses between two stores of authority by the sign flag. A signed grant or revocation creates a
// review record and prints the shared note; without the flag the local authority is changed and a
// summary line is printed.
Status run_review_authority(const Context& ctx, const repo::Repository& repo,
                            const review::Authority& group) {
  return std::visit(
      [&](const auto& sub) -> Status {
        using T = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, review_authority::List>) {
          std::optional<std::string_view> realm;
          // The view points into the string owned by the command, which outlives the call below.
          // An empty optional means no realm was named.
          if (sub.realm) realm = *sub.realm;
          const model::ReviewAuthorityReport report = TRY(repo::review_authority(repo, realm));
          return emit(ctx, report, [](const model::ReviewAuthorityReport& report) {
            // The text shows just the realms, while emit receives the whole report.
            return render_review_authority(report.realms);
          });
        } else if constexpr (std::is_same_v<T, review_authority::Grant>) {
          if (sub.sign) {
            return emit(ctx,
                        TRY(repo::grant_review_authority_signed(repo, sub.realm, sub.reviewer,
                                                                sub.name, sub.email, sub.reason)),
                        review_created_note("authority_grant"));
          }
          // A local grant keeps no reason: the local authority file has no place for one.
          const model::ReviewAuthorityUpdateSummary summary =
              TRY(repo::grant_review_authority(repo, sub.realm, sub.reviewer, sub.name, sub.email));
          return emit(ctx, summary, [](const model::ReviewAuthorityUpdateSummary& summary) {
            return "trusted reviewer\t" + summary.realm_name + "\t" + summary.verify_key + "\n";
          });
        } else {
          // Both ways of revoking pass the reason on, unlike a grant, where only the signed one
          // does.
          if (sub.sign) {
            return emit(ctx,
                        TRY(repo::revoke_review_authority_signed(repo, sub.realm, sub.reviewer,
                                                                 sub.reason)),
                        review_created_note("authority_revocation"));
          }
          const model::ReviewAuthorityRevokeSummary summary =
              TRY(repo::revoke_review_authority(repo, sub.realm, sub.reviewer, sub.reason));
          // The summary's revoked flag is printed as true or false and does not affect the exit: a
          // false still counts as success.
          return emit(ctx, summary, [](const model::ReviewAuthorityRevokeSummary& summary) {
            return "revoked reviewer\t" + summary.realm_name + "\t" + summary.verify_key + "\t" +
                   (summary.revoked ? "true" : "false") + "\nnote\t" + summary.note + "\n";
          });
        }
      },
      group.command);
}

}  // namespace

Status run_review(const Context& ctx, const repo::Repository& repo, const Review& group) {
  return std::visit(
      [&](const auto& sub) -> Status {
        using T = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, review::List>) {
          return run_review_list(ctx, repo, sub);
        } else if constexpr (std::is_same_v<T, review::Threads>) {
          return run_review_threads(ctx, repo, sub);
        } else if constexpr (std::is_same_v<T, review::Propose>) {
          // The call takes title and description before changes, while the struct declares changes
          // first. The realm and title are both plain strings, so swapping them would still
          // compile.
          return emit(
              ctx,
              TRY(repo::propose_review(repo, sub.realm, sub.title, sub.description, sub.changes)),
              review_created_note("proposal"));
        } else if constexpr (std::is_same_v<T, review::Comment>) {
          return emit(ctx, TRY(repo::comment_review(repo, sub.realm, sub.subject, sub.body)),
                      review_created_note("comment"));
        } else if constexpr (std::is_same_v<T, review::Approve>) {
          return emit(ctx, TRY(repo::approve_review(repo, sub.realm, sub.subject, sub.message)),
                      review_created_note("approval"));
        } else if constexpr (std::is_same_v<T, review::Reject>) {
          return emit(ctx, TRY(repo::reject_review(repo, sub.realm, sub.subject, sub.reason)),
                      review_created_note("rejection"));
        } else if constexpr (std::is_same_v<T, review::Abandon>) {
          return emit(ctx, TRY(repo::abandon_review(repo, sub.realm, sub.subject, sub.reason)),
                      review_created_note("abandonment"));
        } else if constexpr (std::is_same_v<T, review::Supersede>) {
          // Realm, subject and replacement are three adjacent strings: the compiler would not
          // notice a changed order.
          return emit(ctx,
                      TRY(repo::supersede_review(repo, sub.realm, sub.subject, sub.replacement,
                                                 sub.reason)),
                      review_created_note("supersession"));
        } else {
          // Only review::Authority fits this call, so an alternative added without a branch fails
          // to compile.
          return run_review_authority(ctx, repo, sub);
        }
      },
      group.command);
}

}  // namespace txq::cli
