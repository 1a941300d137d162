// The policy commands: path rules that route paths to realms (`path-policy`), the custody classes a
// private realm's key may not be handed to (`custody-policy`), and the keys a sync server may
// accept pushes from (`attest`).
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "cli/arms.h"
#include "cli/emit.h"
#include "cli/output.h"
#include "cli/policy_output.h"
#include "cli/render.h"
#include "core/model/custody.h"
#include "core/model/documents.h"
#include "core/model/records.h"
#include "core/model/review_reports.h"
#include "core_aliases.h"
#include "repo/review/attestations.h"
#include "repo/review/custody_policy.h"
#include "repo/review/path_policy.h"
#include "repo/store/repository.h"

namespace txq::cli {

namespace {

// A local rule has no realm to name when it is removed (every rule with the pattern goes), while a
// signed removal is a record in one realm; refuse the combination that would silently mean
// something else.
Status check_remove_options(const path_policy::Remove& remove) {
  // Of the four combinations two pass: both options given, or neither. Stopping `--sign` alone
  // here is also what lets the signed branch of the remove command dereference the realm without
  // testing it.
  if (remove.sign && !remove.realm) {
    return Error(ErrorCode::Usage, "path-policy remove --sign needs --realm");
  }
  // The local removal call takes only a pattern, so a realm given without `--sign` would otherwise
  // be dropped without a word.
  if (!remove.sign && remove.realm) {
    return Error(ErrorCode::Usage,
                 "--realm is only used with --sign; local rules are removed by pattern alone");
  }
  return {};
}

// One generic lambda serves all the subcommands, and `T` is the bare type of the one held. The
// branches must be `if constexpr`: the untaken ones are then discarded for each type, so
// `sub.pattern` or `sub.path` need exist only where it is used.
Status run_path_policy_sub(const Context& ctx, const repo::Repository& repo,
                           const PathPolicyCommands& command) {
  return std::visit(
      [&](const auto& sub) -> Status {
        using T = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, path_policy::List>) {
          return emit(ctx, TRY(repo::path_policy(repo)), render_path_policy);
        } else if constexpr (std::is_same_v<T, path_policy::Add>) {
          // A signed rule becomes a review record and is reported as one, with its reason; an
          // unsigned one goes through a separate call and has its own text.
          if (sub.sign) {
            return emit(ctx,
                        TRY(repo::add_path_rule_signed(repo, sub.pattern, sub.realm, sub.reason)),
                        review_created_note("path_rule"));
          }
          // A local rule keeps no reason.
          return emit(ctx, TRY(repo::add_path_policy_rule(repo, sub.pattern, sub.realm)),
                      render_path_rule_added);
        } else if constexpr (std::is_same_v<T, path_policy::Remove>) {
          // This has to come before either removal: the signed one reads `*sub.realm`, which is
          // undefined behaviour when the option is empty.
          TRY(check_remove_options(sub));
          if (sub.sign) {
            return emit(
                ctx, TRY(repo::remove_path_rule_signed(repo, sub.pattern, *sub.realm, sub.reason)),
                review_created_note("path_rule_removal"));
          }
          return emit(ctx, TRY(repo::remove_path_policy_rule(repo, sub.pattern)),
                      render_path_rule_removed);
        } else {
          // The last branch takes every type not named above, so a new subcommand needs its own
          // branch before this one or it will be treated as a path check.
          return emit(ctx, TRY(repo::check_path_policy(repo, sub.path)), render_path_policy_check);
        }
      },
      command);
}

// The document of a custody rule change: the classes as typed, repeats kept.
CustodyRuleJson custody_rule_json(const std::string& realm,
                                  const std::vector<model::CustodyClass>& denied,
                                  const model::ReviewEnvelope& record) {
  // The class list starts empty and is filled in the loop. With no classes, as when a rule is
  // cleared, the document keeps an empty list beside the realm and the record's id.
  CustodyRuleJson doc{realm, {}, record.id};
  for (model::CustodyClass c : denied) doc.denied.emplace_back(c.text());
  return doc;
}

Status run_custody_policy_sub(const Context& ctx, const repo::Repository& repo,
                              const CustodyPolicyCommands& command) {
  return std::visit(
      [&](const auto& sub) -> Status {
        using T = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, custody_policy::List>) {
          // The rules are wrapped in a report so that `emit` has a whole document to work with;
          // the text renderer unwraps them again.
          const model::CustodyPolicyReport report{TRY(repo::custody_policy(repo))};
          return emit(ctx, report, [](const model::CustodyPolicyReport& report) {
            return render_custody_policy(report.rules);
          });
        } else if constexpr (std::is_same_v<T, custody_policy::Set>) {
          const model::ReviewEnvelope record =
              TRY(repo::set_custody_rule(repo, sub.realm, sub.denied, sub.reason));
          // The text is rendered from the command's own realm and classes, so the lambda ignores
          // the document it is handed.
          return emit(ctx, custody_rule_json(sub.realm, sub.denied, record),
                      [&](const CustodyRuleJson&) {
                        return render_custody_rule_set(sub.realm, sub.denied);
                      });
        } else {
          // Clearing is the same call as setting, with an empty list of denied classes. It
          // therefore also yields a review record, carries a reason, and reports the new record's
          // id.
          const model::ReviewEnvelope record =
              TRY(repo::set_custody_rule(repo, sub.realm, {}, sub.reason));
          return emit(ctx, custody_rule_json(sub.realm, {}, record), [&](const CustodyRuleJson&) {
            return render_custody_rule_cleared(sub.realm);
          });
        }
      },
      command);
}

Status run_attest_sub(const Context& ctx, const repo::Repository& repo,
                      const AttestCommands& command) {
  return std::visit(
      [&](const auto& sub) -> Status {
        using T = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, attest::List>) {
          // Left empty when no realm was named. Otherwise it borrows the text held in the command,
          // which outlives the report call, so no copy is needed.
          std::optional<std::string_view> realm;
          if (sub.realm) realm = *sub.realm;
          return emit(ctx, TRY(repo::attestation_report(repo, realm)), render_attestations);
        } else {
          // An empty key list means "only the creator may push": never the result of a forgotten
          // option.
          if (sub.push_keys.empty() && !sub.only_creator) {
            // Returned before the repository call, so no attestation is made. With
            // `--only-creator` the empty list passes this test and goes on unchanged to
            // `attest_push_keys`.
            return Error(ErrorCode::Usage,
                         "no --push-key given; pass --only-creator to deliberately attest a "
                         "creator-only key set");
          }
          const model::AttestationEnvelope attestation =
              TRY(repo::attest_push_keys(repo, sub.realm, sub.push_keys));
          // The realm is captured from the command because the renderer takes it as a separate
          // argument beside the attestation.
          return emit(ctx, attestation, [&](const model::AttestationEnvelope& attestation) {
            return render_attestation_pushed(sub.realm, attestation);
          });
        }
      },
      command);
}

}  // namespace

// The three public functions only unwrap the group's variant; the dispatch and the option checks
// are in the helpers above.
Status run_path_policy(const Context& ctx, const repo::Repository& repo, const PathPolicy& group) {
  return run_path_policy_sub(ctx, repo, group.command);
}

Status run_custody_policy(const Context& ctx, const repo::Repository& repo,
                          const CustodyPolicy& group) {
  return run_custody_policy_sub(ctx, repo, group.command);
}

Status run_attest(const Context& ctx, const repo::Repository& repo, const Attest& group) {
  return run_attest_sub(ctx, repo, group.command);
}

}  // namespace txq::cli
