// Saves one account of an account directory with a new name, then prints "saved"; or links a
// key to an account, moving it from the account that holds it, then prints "linked": a program
// the crash tests kill at every system call of the save or of the move.
//   accounts_save_helper DIR ACCOUNT_ID NAME
//   accounts_save_helper link DIR SIGNING_KEY ACCOUNT_ID   (SIGNING_KEY: the key's seed, base64)
#include <cstdio>
#include <string>

#include "core/crypto/keys.h"
#include "server/accounts/store.h"
#include "server/accounts/web_accounts.h"
#include "sync/payloads.h"

namespace {

using tessal_server::accounts::Account;
using tessal_server::accounts::AccountStore;

int fail(const std::string& message) {
  std::fprintf(stderr, "error: %s\n", message.c_str());
  return 1;
}

// The key's own proof for a challenge this layer minted, as `txq account prove` makes it.
int link(const char* dir, const char* seed, const char* account_id) {
  auto key = tessal_core::crypto::signing_key_from_b64(seed);
  if (!key.ok()) return fail(key.error().message());
  tessal_server::accounts::WebAccounts layer(AccountStore{std::filesystem::path(dir)},
                                             {true, "https://example.org"});
  auto loaded = layer.store().load(account_id);
  if (!loaded.ok() || !*loaded) return fail(std::string("no account ") + account_id);
  Account account = std::move(**loaded);
  const std::string challenge =
      layer.mint_challenge(tessal_server::accounts::pending::Link{account.id});
  auto linked =
      layer.link_key(account, tessal_sync::sign_web_link(*key, challenge, account.id), challenge);
  if (!linked.ok()) return fail(linked.error().message());
  std::printf("linked\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "link") return link(argv[2], argv[3], argv[4]);
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: accounts_save_helper DIR ACCOUNT_ID NAME\n"
                 "       accounts_save_helper link DIR SIGNING_KEY ACCOUNT_ID\n");
    return 2;
  }
  AccountStore store{std::filesystem::path(argv[1])};
  auto loaded = store.load(argv[2]);
  if (!loaded.ok() || !*loaded) return fail(std::string("no account ") + argv[2] + " to change");
  Account account = std::move(**loaded);
  account.name = argv[3];
  auto saved = store.save(account);
  if (!saved.ok()) return fail(saved.error().message());
  std::printf("saved\n");
  std::fflush(stdout);
  return 0;
}
