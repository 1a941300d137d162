// txq-core-tool: the record library's command-line probe, for developers and tests.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fputs("usage: txq-core-tool json-check TYPE [--pretty]\n", stderr);
  return 2;
}
