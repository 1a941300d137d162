// The record model's type names without their definitions, for headers that only name them (a
// reference, a pointer, a declared parameter). Whoever builds, reads or copies one includes the
// header that defines it.
#pragma once

#include <cstdint>

namespace tessal_core::model {

// core/model/records.h
struct Author;
struct ChangeEnvelope;
struct ReviewEnvelope;
struct SegmentRecord;
struct StoreRecord;

// core/model/change.h
struct ChangeOp;
struct ChangePlaintext;
struct DeleteFile;
struct PutFile;

// core/model/documents.h
enum class RealmKind : std::uint8_t;
struct PathPolicy;
struct RealmManifest;
struct RepoConfig;
struct ReviewAuthorityGrant;
struct ReviewAuthorityPolicy;
struct ReviewAuthorityRealm;
struct ReviewAuthorityRevocation;
struct ViewManifest;

// core/model/keychain.h
class RealmKeys;
struct EncryptedKeychain;
struct IdentityFile;
struct Keychain;
struct KeychainMembership;
struct KeychainRecipient;
struct RealmGrant;
struct RealmKeyEntry;
struct RealmKeyGeneration;

// core/model/keychain_reports.h
struct KeychainGrantView;
struct KeychainRecipientsReport;

// core/model/history_reports.h
enum class StatusEntryState : std::uint8_t;
struct MergeCleanPath;
struct MergeConflictView;
struct StatusEntry;
struct StatusRename;
struct StatusReport;

// core/model/review.h
struct ConflictSideState;
struct PromotionPath;
struct RevealedReview;
struct ReviewPlaintext;
struct ReviewRecordKind;

// core/model/review_reports.h
enum class ReviewAuthoritySource : std::uint8_t;
enum class ReviewThreadEventCategory : std::uint8_t;
enum class ReviewThreadStatus : std::uint8_t;
struct ReviewAuthorityAudit;
struct ReviewThread;
struct ReviewThreadEvent;
struct ReviewThreadQuery;
struct ReviewThreadRecord;
struct ReviewThreadReport;

}  // namespace tessal_core::model
