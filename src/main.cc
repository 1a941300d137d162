// txq: the client program.
#include "cli/entry.h"
#include "platform/process.h"
#include "repo/history/history_query.h"

int main(int argc, char** argv) {
  txq::platform::keep_freed_memory_small();
  // Every repository handle is closed before the program returns, so a long history's cache
  // files may be written while the command goes on.
  txq::repo::write_history_caches_beside(true);
  return txq::cli::main_entry(argc, argv);
}
