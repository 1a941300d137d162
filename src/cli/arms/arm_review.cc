// The `review` commands: listing review records and threads, recording proposals, comments and
// decisions, and the review authority of each realm, kept locally or signed by its creator.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cli/arms.h"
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

Status run_review_list(const Context& ctx, const repo::Repository& repo, const review::List& list) {
  if (!list.reveal) {
    std::vector<model::ReviewEnvelope> envelopes = TRY(repo::list_review_envelopes(repo));
    if (ctx.json) return print_json(ReviewEnvelopeListJson{std::move(envelopes)});
    std::string out;
    for (const model::ReviewEnvelope& e : envelopes) out += e.id + "\t" + e.realm_id + "\n";
    return write_stdout(out);
  }
  std::vector<model::RevealedReview> reviews = TRY(repo::reveal_reviews(repo));
  if (ctx.json) {
    ReviewListJson doc;
    doc.reviews.reserve(reviews.size());
    for (model::RevealedReview& r : reviews) {
      doc.reviews.push_back(ReviewListEntryJson::from_revealed(std::move(r)));
    }
    return print_json(doc);
  }
  std::string out;
  for (const model::RevealedReview& r : reviews) out += render_review(r);
  return write_stdout(out);
}

Status run_review_threads(const Context& ctx, const repo::Repository& repo,
                          const review::Threads& threads) {
  model::ReviewThreadQuery query;
  if (threads.status) query.status = TRY(parse_review_thread_status(*threads.status));
  query.realm = threads.realm;
  query.author = threads.author;
  query.change = threads.change;
  std::vector<std::string> skipped;
  const model::ReviewThreadReport report =
      TRY(repo::review_threads_filtered(repo, query, &skipped));
  warn_skipped_realms(skipped);
  if (ctx.json) return print_json(report);
  return write_stdout(render_review_threads(report));
}

Status run_review_authority(const Context& ctx, const repo::Repository& repo,
                            const review::Authority& group) {
  return std::visit(
      [&](const auto& sub) -> Status {
        using T = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, review_authority::List>) {
          std::optional<std::string_view> realm;
          if (sub.realm) realm = *sub.realm;
          const model::ReviewAuthorityReport report = TRY(repo::review_authority(repo, realm));
          if (ctx.json) return print_json(report);
          return write_stdout(render_review_authority(report.realms));
        } else if constexpr (std::is_same_v<T, review_authority::Grant>) {
          if (sub.sign) {
            return print_review_created(
                ctx.json,
                TRY(repo::grant_review_authority_signed(repo, sub.realm, sub.reviewer, sub.name,
                                                        sub.email, sub.reason)),
                "authority_grant");
          }
          // A local grant keeps no reason: the local authority file has no place for one.
          const model::ReviewAuthorityUpdateSummary summary =
              TRY(repo::grant_review_authority(repo, sub.realm, sub.reviewer, sub.name, sub.email));
          if (ctx.json) return print_json(summary);
          return write_stdout("trusted reviewer\t" + summary.realm_name + "\t" +
                              summary.verify_key + "\n");
        } else {
          if (sub.sign) {
            return print_review_created(ctx.json,
                                        TRY(repo::revoke_review_authority_signed(
                                            repo, sub.realm, sub.reviewer, sub.reason)),
                                        "authority_revocation");
          }
          const model::ReviewAuthorityRevokeSummary summary =
              TRY(repo::revoke_review_authority(repo, sub.realm, sub.reviewer, sub.reason));
          if (ctx.json) return print_json(summary);
          return write_stdout("revoked reviewer\t" + summary.realm_name + "\t" +
                              summary.verify_key + "\t" + (summary.revoked ? "true" : "false") +
                              "\nnote\t" + summary.note + "\n");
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
          return print_review_created(
              ctx.json,
              TRY(repo::propose_review(repo, sub.realm, sub.title, sub.description, sub.changes)),
              "proposal");
        } else if constexpr (std::is_same_v<T, review::Comment>) {
          return print_review_created(
              ctx.json, TRY(repo::comment_review(repo, sub.realm, sub.subject, sub.body)),
              "comment");
        } else if constexpr (std::is_same_v<T, review::Approve>) {
          return print_review_created(
              ctx.json, TRY(repo::approve_review(repo, sub.realm, sub.subject, sub.message)),
              "approval");
        } else if constexpr (std::is_same_v<T, review::Reject>) {
          return print_review_created(
              ctx.json, TRY(repo::reject_review(repo, sub.realm, sub.subject, sub.reason)),
              "rejection");
        } else if constexpr (std::is_same_v<T, review::Abandon>) {
          return print_review_created(
              ctx.json, TRY(repo::abandon_review(repo, sub.realm, sub.subject, sub.reason)),
              "abandonment");
        } else if constexpr (std::is_same_v<T, review::Supersede>) {
          return print_review_created(ctx.json,
                                      TRY(repo::supersede_review(repo, sub.realm, sub.subject,
                                                                 sub.replacement, sub.reason)),
                                      "supersession");
        } else {
          return run_review_authority(ctx, repo, sub);
        }
      },
      group.command);
}

}  // namespace txq::cli
