// txq: the client program.
#include "cli/entry.h"

int main(int argc, char** argv) { return txq::cli::main_entry(argc, argv); }
