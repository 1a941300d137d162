/*
 * Turns the operator's switch file and the per-account JSON files into structs and back. A load by
 * id checks the id's form first and then opens that one file. Lookups by credential or linked key
 * and the attribution map list the whole directory through all(), so its sort order decides which
 * account wins when several match. Saving writes the complete account, so a change means loading
 * it, editing it and saving it whole.
 */
#include "server/accounts/store.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "platform/files.h"
#include "platform/os_error.h"
#include "server/root/layout.h"

namespace tessal_server::accounts {

namespace json = tessal_core::json;
namespace platform = txq::platform;
using tessal_core::Error;

std::optional<AccountsConfig> AccountsConfig::read(const fs::path& server_root) {
  Result<std::string> text = platform::read_file(server_root / fs::path(kAccountsFileName));
  if (!text.ok()) return std::nullopt;
  Result<AccountsConfig> config = json::from_str<AccountsConfig>(*text);
  if (!config.ok()) return std::nullopt;
  return std::move(*config);
}

std::optional<std::string> AccountsConfig::rp_id() const {
  if (!origin) return std::nullopt;
  std::string_view rest = *origin;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  rest = rest.substr(0, rest.find('/'));
  rest = rest.substr(0, rest.find(':'));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::string error_chain(const Error& error) {
  std::string out = error.message();
  for (const std::string& cause : error.causes()) out += ": " + cause;
  return out;
}

bool valid_account_id(std::string_view id) {
  constexpr std::string_view kPrefix = "account-";
  if (id.size() <= kPrefix.size() || !id.starts_with(kPrefix)) return false;
  // Explicit ranges keep the answer independent of the locale and reject bytes above 127; with "."
  // and "/" excluded, an id stays a single file name.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

fs::path AccountStore::path_of(std::string_view id) const {
  return dir_ / (std::string(id) + ".json");
}

namespace {

// An account file's text as an account; a failure names the file.
Result<Account> parse_account(const fs::path& path, std::string_view text) {
  Result<Account> account = json::from_str<Account>(text);
  if (!account.ok()) {
    // The file's name becomes the message and the parser's own reason moves into the causes, where
    // error_chain picks it up.
    return std::move(account).error().context(
        platform::file_error_text(platform::FileOp::kParse, path));
  }
  return account;
}

}  // namespace

Result<std::vector<Account>> AccountStore::all() const {
  std::vector<Account> accounts;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    if (ec.value() == ENOENT) return accounts;
    return platform::file_error(platform::FileOp::kRead, dir_, ec.value());
  }
  // A failed increment sets ec and makes the iterator equal to end, so the loop just stops; the
  // check after it keeps a partial listing from passing as complete.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    // An unreadable file fails the whole listing, unlike one that reads but does not parse.
    std::string text = TRY(platform::read_file(path));
    Result<Account> account = json::from_str<Account>(text);
    if (account.ok()) accounts.push_back(std::move(*account));
  }
  if (ec) return platform::file_error(platform::FileOp::kRead, dir_, ec.value());
  // Directory order is unspecified; sorting makes the lookups and attribution repeatable.
  std::stable_sort(accounts.begin(), accounts.end(),
                   [](const Account& a, const Account& b) { return a.id < b.id; });
  return accounts;
}

Result<std::optional<Account>> AccountStore::load(std::string_view id) const {
  if (!valid_account_id(id)) return std::optional<Account>();
  fs::path path = path_of(id);
  Result<std::string> text = platform::read_file(path);
  if (!text.ok()) {
    if (text.error().os_errno() == ENOENT) return std::optional<Account>();
    return std::move(text).error();
  }
  return std::optional<Account>(TRY(parse_account(path, *text)));
}

Status AccountStore::save(const Account& account) const {
  TRY(platform::create_dir_all(dir_));
  // Creating a directory that exists leaves its mode alone, and chmod ignores the umask.
  if (::chmod(dir_.c_str(), platform::kPrivateDirMode) != 0) {
    return platform::file_error(platform::FileOp::kSetPermissions, dir_, errno);
  }
  // Serialising before the write means a failure here leaves the old file untouched.
  std::string bytes = TRY(json::to_pretty(account));
  fs::path path = path_of(account.id);
  TRY(platform::write_atomic(path, bytes, {platform::kSecretFileMode, true}));
  // The umask may have narrowed the new file further; the mode is exactly 0600.
  if (::chmod(path.c_str(), platform::kSecretFileMode) != 0) {
    return platform::file_error(platform::FileOp::kSetPermissions, path, errno);
  }
  return {};
}

Result<std::optional<Account>> AccountStore::find_by_credential(
    std::string_view credential_id) const {
  for (Account& account : TRY(all())) {
    for (const PasskeyCredential& c : account.credentials) {
      // The list is a temporary about to be discarded, so the match can be moved out.
      if (c.credential_id == credential_id) return std::optional<Account>(std::move(account));
    }
  }
  return std::optional<Account>();
}

Result<std::optional<Account>> AccountStore::find_by_linked_key(std::string_view verify_key) const {
  for (Account& account : TRY(all())) {
    for (const LinkedKey& k : account.linked_keys) {
      if (k.verify_key == verify_key) return std::optional<Account>(std::move(account));
    }
  }
  return std::optional<Account>();
}

Result<std::map<std::string, std::string>> AccountStore::attribution() const {
  std::map<std::string, std::string> names;
  for (const Account& account : TRY(all())) {
    // Assignment overwrites, so the last account wins here, while find_by_linked_key returns the
    // first.
    for (const LinkedKey& k : account.linked_keys) names[k.verify_key] = account.name;
  }
  return names;
}

}  // namespace tessal_server::accounts
