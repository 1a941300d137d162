// The record library's names as the client uses them: its namespaces by their short names, and the
// types and functions used throughout the engine and the command line by their own names. Names
// only: the types are declared, not defined, so a file that builds, reads or copies one includes
// the header that defines it, and a change to the record model rebuilds only the files that use it.
#pragma once

#include "core/crypto/blake3.h"
#include "core/errors.h"
#include "core/json/text.h"
#include "core/model/format_gate.h"
#include "core/model/model_fwd.h"
#include "core/read/read_fwd.h"

namespace txq {

namespace json = tessal_core::json;
namespace model = tessal_core::model;

using tessal_core::CodedError;
using tessal_core::Error;
using tessal_core::ErrorCode;
using tessal_core::Result;
using tessal_core::Status;
using tessal_core::crypto::blake3_hex;
using tessal_core::errors::error_code;
using tessal_core::errors::error_code_index;
using tessal_core::errors::error_code_text;
using tessal_core::json::debug_quote;
using tessal_core::json::escape_controls;
using tessal_core::json::is_valid_utf8;
using tessal_core::json::lossy_utf8;
using tessal_core::model::Author;
using tessal_core::model::ChangeEnvelope;
using tessal_core::model::ChangeOp;
using tessal_core::model::ChangePlaintext;
using tessal_core::model::check_format_range;
using tessal_core::model::ConflictSideState;
using tessal_core::model::DeleteFile;
using tessal_core::model::EncryptedKeychain;
using tessal_core::model::IdentityFile;
using tessal_core::model::Keychain;
using tessal_core::model::KeychainGrantView;
using tessal_core::model::KeychainMembership;
using tessal_core::model::KeychainRecipient;
using tessal_core::model::KeychainRecipientsReport;
using tessal_core::model::MergeCleanPath;
using tessal_core::model::MergeConflictView;
using tessal_core::model::PathPolicy;
using tessal_core::model::PromotionPath;
using tessal_core::model::PutFile;
using tessal_core::model::RealmGrant;
using tessal_core::model::RealmKeyEntry;
using tessal_core::model::RealmKeyGeneration;
using tessal_core::model::RealmKeys;
using tessal_core::model::RealmKind;
using tessal_core::model::RealmManifest;
using tessal_core::model::RepoConfig;
using tessal_core::model::RevealedReview;
using tessal_core::model::ReviewAuthorityAudit;
using tessal_core::model::ReviewAuthorityGrant;
using tessal_core::model::ReviewAuthorityPolicy;
using tessal_core::model::ReviewAuthorityRealm;
using tessal_core::model::ReviewAuthorityRevocation;
using tessal_core::model::ReviewAuthoritySource;
using tessal_core::model::ReviewEnvelope;
using tessal_core::model::ReviewPlaintext;
using tessal_core::model::ReviewRecordKind;
using tessal_core::model::ReviewThread;
using tessal_core::model::ReviewThreadEvent;
using tessal_core::model::ReviewThreadEventCategory;
using tessal_core::model::ReviewThreadQuery;
using tessal_core::model::ReviewThreadRecord;
using tessal_core::model::ReviewThreadReport;
using tessal_core::model::ReviewThreadStatus;
using tessal_core::model::SegmentRecord;
using tessal_core::model::StatusEntry;
using tessal_core::model::StatusEntryState;
using tessal_core::model::StatusRename;
using tessal_core::model::StatusReport;
using tessal_core::model::StoreRecord;
using tessal_core::model::ViewManifest;
using tessal_core::read::FoldedFile;
using tessal_core::read::RealmGraph;

}  // namespace txq

// The engine and the command line reach the record library's crypto primitives as `crypto::` and
// its record sealing as `sealing::`; the client's own age engine lives in txq::crypto and is named
// in full.
namespace tessal_core::sealing {}
namespace txq::repo {
namespace crypto = tessal_core::crypto;
namespace sealing = tessal_core::sealing;
}  // namespace txq::repo
namespace txq::cli {
namespace crypto = tessal_core::crypto;
namespace sealing = tessal_core::sealing;
}  // namespace txq::cli
