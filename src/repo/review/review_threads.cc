/*
 * Groups revealed review records into threads, one per proposal, and judges whether each
 * decision's author had the authority to make it. Building takes two passes: the first opens the
 * threads and indexes proposals, changes and record ids, the second attaches the other records by
 * following what they refer to. A record that leads to no single thread is kept in a separate
 * unthreaded list. Each thread then gets events derived from its records. The query function loads
 * reviews, realms and local policy, builds the full report and only then filters it.
 */
#include "repo/review/review_threads.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/authority.h"
#include "core/json/text.h"
#include "core_aliases.h"
#include "repo/realms/realms.h"
#include "repo/review/review_authority.h"
#include "repo/review/reviews.h"
#include "repo/review/signed_policies.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"

namespace txq::repo {

namespace {
using Source = ReviewAuthoritySource;
using Category = ReviewThreadEventCategory;

ReviewAuthorityAudit verdict(bool authorized, Source source, const char* reason) {
  return ReviewAuthorityAudit{authorized, source, reason};
}

// The subject of a comment or of one of the four decisions; null for other kinds.
const std::string* subject_of(const ReviewRecordKind& kind) {
  // The result points into the visited kind, so it is valid only as long as that kind is.
  // Promotions and amendments also refer to other records, but through fields of their own, which
  // thread_of handles.
  return std::visit(
      [](const auto& k) -> const std::string* {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ReviewRecordKind::Comment> ||
                      std::is_same_v<K, ReviewRecordKind::Approval> ||
                      std::is_same_v<K, ReviewRecordKind::Rejection> ||
                      std::is_same_v<K, ReviewRecordKind::Abandonment> ||
                      std::is_same_v<K, ReviewRecordKind::Supersession>) {
          return &k.subject_id;
        } else {
          return nullptr;
        }
      },
      kind);
}

// The status a kind gives the thread it targets; none for a comment and the kinds that never
// decide.
std::optional<ReviewThreadStatus> status_set_by(const ReviewRecordKind& kind) {
  using K = ReviewRecordKind;
  if (std::holds_alternative<K::Approval>(kind)) return ReviewThreadStatus::Approved;
  if (std::holds_alternative<K::Rejection>(kind)) return ReviewThreadStatus::Rejected;
  if (std::holds_alternative<K::Abandonment>(kind)) return ReviewThreadStatus::Abandoned;
  if (std::holds_alternative<K::Supersession>(kind)) return ReviewThreadStatus::Superseded;
  if (std::holds_alternative<K::Promotion>(kind)) return ReviewThreadStatus::Promoted;
  return std::nullopt;
}

// Promotions and the four decisions are judged for authority; nothing else needs it.
bool needs_authority(const ReviewRecordKind& kind) { return status_set_by(kind).has_value(); }

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Where each record and thread is, for finding the thread a record joins. Views point into the
// reviews, which outlive it.
class ThreadFinder {
 public:
  explicit ThreadFinder(std::span<const RevealedReview> reviews) : reviews_(reviews) {}

  void note_record(std::size_t position) {
    // For a repeated id the later position wins. The key is a view of the envelope's own id, so it
    // costs no copy.
    position_by_id_.insert_or_assign(reviews_[position].envelope.id, position);
  }
  // Both arguments have to refer to strings inside the reviews, since views of them are stored.
  // The strings copied into a ReviewThread would not do: the vector of threads moves its elements
  // as it grows.
  void note_proposal(std::string_view proposal_id, const std::vector<std::string>& change_ids,
                     std::size_t thread) {
    thread_by_proposal_.insert_or_assign(proposal_id, thread);
    for (const std::string& change_id : change_ids) {
      // Comparing with the last entry is enough to catch a repeat, because all changes of one
      // proposal are noted in a single call.
      std::vector<std::string_view>& proposals = proposals_by_change_[change_id];
      // A proposal that lists a change twice is still one proposal listing it.
      if (proposals.empty() || proposals.back() != proposal_id) proposals.push_back(proposal_id);
    }
  }

  // By the proposal id, else by a change id that exactly one proposal lists.
  std::optional<std::size_t> by_key(std::string_view key) const {
    // A proposal id takes precedence. Only a key that names no proposal is tried as a change id.
    if (auto thread = thread_by_proposal_.find(key); thread != thread_by_proposal_.end()) {
      return thread->second;
    }
    return by_change(key);
  }

  std::optional<std::size_t> by_change(std::string_view key) const {
    auto proposals = proposals_by_change_.find(key);
    // With change c listed by proposals p1 and p2, a reference to c alone cannot tell which thread
    // is meant, so it yields none instead of picking the first.
    if (proposals == proposals_by_change_.end() || proposals->second.size() != 1) {
      return std::nullopt;
    }
    // The lookup cannot miss: note_proposal enters a proposal in the thread map before listing it
    // under any change.
    return thread_by_proposal_.at(proposals->second.front());
  }

  // By the key, else along the chain of subjects: a decision on a comment of a thread joins that
  // thread. Cycles and records that are not reviews end the walk without a thread.
  std::optional<std::size_t> by_subject(std::string_view key) const {
    if (auto thread = by_key(key)) return thread;
    std::unordered_set<std::string_view> visited;
    // Example: an approval names comment c2, c2 names c1, and c1 names proposal p. Neither c2 nor
    // c1 is a thread key, so the walk steps from c2 to c1, finds the key p there and returns its
    // thread.
    std::string_view current = key;
    // Inserting an id a second time fails, which ends the loop. Two comments naming each other
    // stop after both have been visited once.
    while (visited.insert(current).second) {
      auto position = position_by_id_.find(current);
      if (position == position_by_id_.end()) return std::nullopt;
      const ReviewRecordKind& kind = reviews_[position->second].plaintext.kind;
      if (std::holds_alternative<ReviewRecordKind::Proposal>(kind)) return by_key(current);
      const std::string* subject = subject_of(kind);
      // The chain goes on only through comments and the four decisions. Any other kind has no
      // subject to step to.
      if (subject == nullptr) return std::nullopt;
      if (auto thread = by_key(*subject)) return thread;
      current = *subject;
    }
    return std::nullopt;
  }

  // The thread a record that is not a proposal joins, if any.
  std::optional<std::size_t> thread_of(const ReviewRecordKind& kind) const {
    if (const std::string* subject = subject_of(kind)) return by_subject(*subject);
    if (const auto* promotion = std::get_if<ReviewRecordKind::Promotion>(&kind)) {
      // A review id settles the matter: if it leads to no thread the promotion stays unthreaded,
      // and the promoted change is not tried instead.
      if (promotion->review_id) return by_subject(*promotion->review_id);
      return by_change(promotion->promoted_change_id);
    }
    if (const auto* amendment = std::get_if<ReviewRecordKind::Amendment>(&kind)) {
      // Looked up by the change that was replaced, since that is the one a proposal can already
      // have listed.
      return by_change(amendment->superseded_change_id);
    }
    return std::nullopt;
  }

 private:
  // Not owned. The string views in the maps below point into the same reviews.
  std::span<const RevealedReview> reviews_;
  std::unordered_map<std::string_view, std::size_t> position_by_id_;
  std::unordered_map<std::string_view, std::size_t> thread_by_proposal_;
  // Holds every proposal listing a change, not just one, so that by_change can tell a unique match
  // from an ambiguous one.
  std::unordered_map<std::string_view, std::vector<std::string_view>> proposals_by_change_;
};

void add_event(ReviewThread& thread, const ReviewThreadRecord& record, Category category,
               std::string summary) {
  // The flag is fixed to true because these events describe what a record does. Whether its author
  // was entitled to do it is told by the authority event.
  thread.events.push_back(ReviewThreadEvent{record.id, category, true, std::move(summary)});
}

void add_authority_event(ReviewThread& thread, const ReviewThreadRecord& record) {
  thread.events.push_back(ReviewThreadEvent{record.id, Category::Authority,
                                            record.authority.authorized, record.authority.reason});
}

// The events of one record of a thread.
void add_events(ReviewThread& thread, const ReviewThreadRecord& record) {
  using K = ReviewRecordKind;
  const K& kind = record.kind;
  if (const auto* proposal = std::get_if<K::Proposal>(&kind)) {
    add_event(thread, record, Category::Structure, "opened proposal " + proposal->title);
  } else if (std::holds_alternative<K::Comment>(kind)) {
    add_event(thread, record, Category::Structure, "added comment");
  } else if (std::holds_alternative<K::Approval>(kind)) {
    // The lifecycle event is added whatever the verdict, and the authority event right after it
    // carries the verdict and its reason. Each kind that needs_authority accepts gets this pair,
    // so a new deciding kind has to be added in both places.
    add_event(thread, record, Category::Lifecycle, "approved proposal thread");
    add_authority_event(thread, record);
  } else if (std::holds_alternative<K::Rejection>(kind)) {
    add_event(thread, record, Category::Lifecycle, "rejected proposal thread");
    add_authority_event(thread, record);
  } else if (std::holds_alternative<K::Abandonment>(kind)) {
    add_event(thread, record, Category::Lifecycle, "abandoned proposal thread");
    add_authority_event(thread, record);
  } else if (const auto* supersession = std::get_if<K::Supersession>(&kind)) {
    add_event(thread, record, Category::Lifecycle, "superseded by " + supersession->replacement_id);
    add_authority_event(thread, record);
  } else if (const auto* amendment = std::get_if<K::Amendment>(&kind)) {
    // The action changes the wording only: "amended change A as B" against "unrecorded change A
    // with B".
    const bool amend = amendment->action == tessal_core::model::AmendmentAction::Amend;
    add_event(thread, record, Category::Structure,
              (amend ? "amended change " : "unrecorded change ") + amendment->superseded_change_id +
                  (amend ? " as " : " with ") + amendment->replacement_change_id);
  } else if (const auto* promotion = std::get_if<K::Promotion>(&kind)) {
    add_event(thread, record, Category::Promotion, "promoted as " + promotion->promoted_change_id);
    add_authority_event(thread, record);
  }
}

}  // namespace

// Copies the record's fields and attaches the verdict on its author. The checks run in a fixed
// order and the first that applies decides: kind, realm, creator, local revocation, local grant,
// signed policy. When none applies the verdict is a refusal.
ReviewThreadRecord review_thread_record(const RevealedReview& review, const RealmsById& realms,
                                        const AuthorityByRealm& local_authority,
                                        const AuthorityByRealm& signed_authority,
                                        const std::optional<std::string>& own_key) {
  ReviewThreadRecord record;
  record.id = review.envelope.id;
  record.realm_id = review.envelope.realm_id;
  record.realm_name = review.realm_name;
  record.author = review.envelope.author;
  record.recorded_at = review.plaintext.recorded_at;
  record.kind = review.plaintext.kind;

  // A lambda called on the spot, so that each case can return its verdict and no path leaves the
  // field unset.
  record.authority = [&]() -> ReviewAuthorityAudit {
    if (!needs_authority(record.kind)) {
      return verdict(true, Source::NotRequired, "review kind does not require authority");
    }
    auto realm = realms.find(record.realm_id);
    if (realm == realms.end())
      return verdict(false, Source::UnknownRealm, "review realm is unknown");
    const std::string& key = record.author.verify_key;
    // Comes before either policy, so a local revocation entry naming the creator cannot take
    // effect.
    if (key == realm->second.created_by) {
      return verdict(true, Source::RealmCreator, "record author created the realm");
    }
    // Authority is judged by the envelope's creation time, while the thread's times come from
    // recorded_at in the plaintext.
    const std::int64_t decided_at = review.envelope.created_at;
    if (auto local = local_authority.find(record.realm_id); local != local_authority.end()) {
      const ReviewAuthorityRealm& entry = local->second;
      if (auto revoked = entry.revoked.find(key); revoked != entry.revoked.end()) {
        // The bound is inclusive. With a revocation at 100, decisions made at 100 or 150 are
        // refused, and one made at 99 goes on to the next check.
        if (revoked->second.revoked_at <= decided_at) {
          return verdict(false, Source::Revoked,
                         "record author was revoked before this review decision");
        }
        // The decision is older than the revocation, so it stands if the key had been granted. A
        // key revoked without a grant has no grant time and falls through to the remaining checks.
        if (revoked->second.granted_at) {
          return verdict(true, Source::ExplicitReviewer,
                         "record author was trusted for this realm before a later revocation");
        }
      }
      // A current local grant counts whatever the time of the decision; its own grant time is not
      // compared.
      if (entry.reviewers.contains(key)) {
        return verdict(true, Source::ExplicitReviewer,
                       "record author was explicitly trusted for this realm");
      }
    }
    if (auto signed_entry = signed_authority.find(record.realm_id);
        signed_entry != signed_authority.end()) {
      // An empty result means the signed policy settles nothing for this key, and the fallbacks
      // below apply.
      if (auto audit = tessal_core::authority::signed_authority_audit(key, decided_at,
                                                                      signed_entry->second)) {
        return *std::move(audit);
      }
    }
    // Both fallbacks refuse. They differ in the source and reason given: the clone's own key is
    // simply not a reviewer, while another author's decision cannot be proven from what this clone
    // has.
    if (own_key && *own_key == key) {
      return verdict(false, Source::NotReviewer,
                     "record author is not trusted for review decisions in this realm");
    }
    return verdict(false, Source::Unproven,
                   "local authority policy cannot prove this imported review decision");
  }();
  return record;
}

// Tells whether a record decides the thread itself and not merely something within it. An approval
// of a comment joins the thread through the chain of subjects but returns false here, so it leaves
// the status alone.
bool review_targets_thread_subject(const ReviewRecordKind& kind, const ReviewThread& thread) {
  if (const std::string* subject = subject_of(kind)) {
    return *subject == thread.proposal_id || contains(thread.change_ids, *subject);
  }
  if (const auto* promotion = std::get_if<ReviewRecordKind::Promotion>(&kind)) {
    if (promotion->review_id) {
      // A promotion may also name a record already in the thread, such as the approval it rests
      // on. The answer therefore depends on which records have been appended by the time of the
      // call.
      const std::string& review_id = *promotion->review_id;
      if (review_id == thread.proposal_id ||
          std::any_of(thread.records.begin(), thread.records.end(),
                      [&](const ReviewThreadRecord& r) { return r.id == review_id; })) {
        return true;
      }
    }
    // Reached as well when a review id is given but matches nothing in the thread. A comment or
    // amendment never gets this far with true.
    return contains(thread.change_ids, promotion->promoted_change_id);
  }
  return false;
}

ReviewThreadReport build_review_thread_report(std::span<const RevealedReview> reviews,
                                              const RealmsById& realms,
                                              const AuthorityByRealm& local_authority,
                                              const std::optional<std::string>& own_key) {
  // Derived from all reviews before any is judged, so a signed grant or revocation counts wherever
  // it stands in the list.
  const AuthorityByRealm signed_authority = derive_signed_policies(reviews, realms).authority;
  ReviewThreadReport report;
  ThreadFinder finder(reviews);

  // Proposals go first, in a pass of their own, so that a record listed ahead of its proposal
  // still finds the thread.
  for (std::size_t i = 0; i < reviews.size(); ++i) {
    finder.note_record(i);
    const RevealedReview& review = reviews[i];
    const auto* proposal = std::get_if<ReviewRecordKind::Proposal>(&review.plaintext.kind);
    if (proposal == nullptr) continue;
    // The size before the append is the index the new thread gets: 0 for the first proposal, 1 for
    // the second. Indices stay valid as the vector grows, which pointers to threads would not.
    finder.note_proposal(review.envelope.id, proposal->change_ids, report.threads.size());
    // This reference holds only until the next emplace_back, so it must not be kept beyond the
    // iteration.
    ReviewThread& thread = report.threads.emplace_back();
    thread.proposal_id = review.envelope.id;
    thread.realm_id = review.envelope.realm_id;
    thread.realm_name = review.realm_name;
    thread.title = proposal->title;
    thread.description = proposal->description;
    thread.change_ids = proposal->change_ids;
    thread.opened_at = thread.updated_at = review.plaintext.recorded_at;
    thread.records.push_back(
        review_thread_record(review, realms, local_authority, signed_authority, own_key));
  }

  // Goes through the reviews in their given order, which decides both the order of records in a
  // thread and which status comes last.
  for (const RevealedReview& review : reviews) {
    if (std::holds_alternative<ReviewRecordKind::Proposal>(review.plaintext.kind)) continue;
    ReviewThreadRecord record =
        review_thread_record(review, realms, local_authority, signed_authority, own_key);
    const std::optional<std::size_t> found = finder.thread_of(record.kind);
    if (!found) {
      report.unthreaded.push_back(std::move(record));
      continue;
    }
    ReviewThread& thread = report.threads[*found];
    // Has to run before the record is appended, since the check looks through the thread's earlier
    // records. A later deciding record overwrites the status of an earlier one; the authority
    // verdict stays on the record and plays no part here.
    if (review_targets_thread_subject(record.kind, thread)) {
      if (std::optional<ReviewThreadStatus> status = status_set_by(record.kind)) {
        thread.status = *status;
      }
    }
    // Taking the maximum keeps the time from going backwards when a record carries an earlier time
    // than one already in the thread.
    thread.updated_at = std::max(thread.updated_at, record.recorded_at);
    thread.records.push_back(std::move(record));
  }

  for (ReviewThread& thread : report.threads) {
    // The events follow the order of the records, so the opening of the proposal comes first.
    for (const ReviewThreadRecord& record : thread.records) add_events(thread, record);
  }
  return report;
}

// Resolves the query's names first, so an unknown realm or change is reported as an error and not
// as an empty report. skipped_realms may be null, in which case the realms left out are not
// reported.
Result<ReviewThreadReport> review_threads_filtered(const Repository& repo,
                                                   const ReviewThreadQuery& query,
                                                   std::vector<std::string>* skipped_realms) {
  std::optional<std::string> realm_id;
  if (query.realm) realm_id = TRY(resolve_realm(repo, *query.realm)).id;
  std::optional<std::string> change_id;
  if (query.change) change_id = TRY(resolve_store_record_ref(repo, *query.change));
  // A realm this clone holds no key for is left out and named, as the change log does.
  std::vector<std::string> keyless;
  const std::vector<RevealedReview> reviews = TRY(reveal_reviews_readable(repo, keyless));
  // Set before the realms and the local policy are loaded, so the caller has the names even if one
  // of those steps fails.
  if (skipped_realms != nullptr) *skipped_realms = std::move(keyless);
  const RealmsById realms = TRY(realms_by_id(repo));
  const tessal_core::model::ReviewAuthorityPolicy local =
      TRY(read_review_authority_policy(repo.store()));
  // Without a readable identity, decisions are judged without an own key.
  std::optional<std::string> own_key;
  // The own key only selects which refusal a decision gets, so a failed identity read changes the
  // wording of a verdict and never turns a refusal into an approval.
  if (auto identity = repo.identity(); identity.ok()) own_key = std::move(identity->verify_key);

  // Built from all readable reviews, before any filter. Filtering the records first could change a
  // thread's status, or cut a chain of subjects and leave a decision unthreaded.
  ReviewThreadReport report = build_review_thread_report(reviews, realms, local.realms, own_key);

  // For the unthreaded records, where a single record has to meet both the author and the change
  // condition.
  auto record_passes = [&](const ReviewThreadRecord& record) {
    return (!query.author || review_author_matches(record.author, *query.author)) &&
           (!change_id || review_record_matches_change(record, *change_id));
  };
  // For a thread the conditions may be met by different records: one by the author asked for and
  // another touching the change are enough together.
  auto thread_passes = [&](const ReviewThread& thread) {
    if (realm_id && thread.realm_id != *realm_id) return false;
    if (query.status && thread.status != *query.status) return false;
    const auto& records = thread.records;
    if (query.author &&
        std::none_of(records.begin(), records.end(), [&](const ReviewThreadRecord& r) {
          return review_author_matches(r.author, *query.author);
        })) {
      return false;
    }
    // The proposal's own list of changes also counts, so a thread matches even if none of its
    // records refers to the change.
    if (change_id && !contains(thread.change_ids, *change_id) &&
        std::none_of(records.begin(), records.end(), [&](const ReviewThreadRecord& r) {
          return review_record_matches_change(r, *change_id);
        })) {
      return false;
    }
    return true;
  };
  // Threads are kept or dropped whole. One that passes keeps its records by other authors too, so
  // its history stays complete.
  std::erase_if(report.threads, [&](const ReviewThread& t) { return !thread_passes(t); });
  std::erase_if(report.unthreaded, [&](const ReviewThreadRecord& record) {
    // A status belongs to a thread, so no unthreaded record can match a query for one.
    if (query.status) return true;
    if (realm_id && record.realm_id != *realm_id) return true;
    return !record_passes(record);
  });
  return report;
}

}  // namespace txq::repo
