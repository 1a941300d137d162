// The store's JSON state files: pretty JSON replaced atomically, read whole and parsed, with the
// shared wording of file errors. Documents that hold private keys are created owner-only.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json/json.h"
#include "core/json/schema.h"
#include "core/model/keychain.h"
#include "core_aliases.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "repo/store/repository.h"

namespace txq::repo {

// Documents that carry a private key: the signing identity and the plaintext keychain. They are
// created with owner-only permission bits from the first byte on, and their text is held in a
// buffer that wipes itself.
template <typename T>
inline constexpr bool kSecretDocument = false;
template <>
inline constexpr bool kSecretDocument<tessal_core::model::IdentityFile> = true;
template <>
inline constexpr bool kSecretDocument<tessal_core::model::Keychain> = true;
template <typename T>
using DocumentText =
    std::conditional_t<kSecretDocument<T>, tessal_core::crypto::SecretString, std::string>;

// Writes value as pretty JSON (two-space indent, no final newline) over the file at path through
// a flushed temporary sibling and a rename. A value that cannot be serialised fails before
// anything is written; file failures are those of platform::write_atomic.
template <typename T>
Status write_json(const fs::path& path, const T& value) {
  const DocumentText<T> bytes(TRY(tessal_core::json::to_pretty(value)));
  constexpr mode_t kMode = kSecretDocument<T> ? platform::kSecretFileMode : platform::kFileMode;
  return platform::write_atomic(path, bytes, platform::AtomicWriteOptions{kMode, true});
}

// Removes the temporary siblings of target (its file name, ".tmp-" and a 36-character UUID) that
// a writer killed before its rename left behind; one of them may hold keys. Only a holder of the
// store lock may do this: no other writer of a state file is at work then. Failures are ignored.
void remove_stale_temporaries(const StoreLock& lock, const fs::path& target);

// write_json for a state file written under the store lock: the target's stale temporaries go
// first.
template <typename T>
Status write_json(const StoreLock& lock, const fs::path& path, const T& value) {
  remove_stale_temporaries(lock, path);
  return write_json(path, value);
}

// A parse error of a document that holds keys, without the values the parser quotes: it names
// the string or variant it found where another type was expected, and in such a document that
// string may be a key. What was expected and where stays.
Error without_quoted_values(Error error);

// Reads the whole file at path and parses it as one T; only white space may follow the document.
// Errors: "failed to read {}" and "failed to parse {}" naming path, over the cause.
template <typename T>
Result<T> read_json(const fs::path& path) {
  const DocumentText<T> bytes(TRY(platform::read_file(path)));
  Result<T> parsed = tessal_core::json::from_str<T>(std::string_view(bytes));
  if (!parsed.ok()) {
    Error error = std::move(parsed).error();
    if constexpr (kSecretDocument<T>) error = without_quoted_values(std::move(error));
    return std::move(error).context(platform::file_error_text(platform::FileOp::kParse, path));
  }
  return parsed;
}

// The names of the entries of dir whose extension is exactly ".json" (realm manifests, view
// files), in enumeration order. Fails with the bare system error.
Result<std::vector<std::string>> manifest_file_names(const fs::path& dir);

// Every document of dir whose name has the extension ".json", read as T, sorted stably by the
// documents' `name` in byte order. The first that cannot be read or parsed fails the whole read.
template <typename T>
Result<std::vector<T>> read_named_documents(const fs::path& dir) {
  std::vector<std::string> names = TRY(manifest_file_names(dir));
  std::vector<T> documents;
  documents.reserve(names.size());
  for (const std::string& name : names) documents.push_back(TRY(read_json<T>(dir / name)));
  std::stable_sort(documents.begin(), documents.end(),
                   [](const T& a, const T& b) { return a.name < b.name; });
  return documents;
}

}  // namespace txq::repo
