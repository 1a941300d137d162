// Saves one account of an account directory with a new name, then prints "saved": a program the
// crash tests kill at every system call of the save.
//   accounts_save_helper DIR ACCOUNT_ID NAME
#include <cstdio>
#include <string>

#include "server/accounts/store.h"

int main(int argc, char** argv) {
  using tessal_server::accounts::Account;
  using tessal_server::accounts::AccountStore;
  if (argc != 4) {
    std::fprintf(stderr, "usage: accounts_save_helper DIR ACCOUNT_ID NAME\n");
    return 2;
  }
  AccountStore store{std::filesystem::path(argv[1])};
  auto loaded = store.load(argv[2]);
  if (!loaded.ok() || !*loaded) {
    std::fprintf(stderr, "error: no account %s to change\n", argv[2]);
    return 1;
  }
  Account account = std::move(**loaded);
  account.name = argv[3];
  auto saved = store.save(account);
  if (!saved.ok()) {
    std::fprintf(stderr, "error: %s\n", saved.error().message().c_str());
    return 1;
  }
  std::printf("saved\n");
  std::fflush(stdout);
  return 0;
}
