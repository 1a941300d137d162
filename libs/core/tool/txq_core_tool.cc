// txq-core-tool: the record library's command-line probe, for developers and tests.
//   txq-core-tool json-check TYPE [--pretty]   read one TYPE document from stdin, print it again
//   txq-core-tool types                        list the known type names
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/tool/probe.h"

namespace {

constexpr const char* kUsage =
    "usage: txq-core-tool json-check TYPE [--pretty]\n"
    "       txq-core-tool types\n";

std::string read_stdin() {
  std::string data;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) data.append(buf, n);
  return data;
}

int json_check(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  bool pretty = false;
  if (argc == 4) {
    if (std::string_view(argv[3]) != "--pretty") {
      std::fputs(kUsage, stderr);
      return 2;
    }
    pretty = true;
  }
  std::string input = read_stdin();
  auto r = tessal_core::probe::json_check(argv[2], input);
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return tessal_core::errors::error_code(r.error()) == tessal_core::ErrorCode::Usage ? 2 : 1;
  }
  const std::string& out = pretty ? r->pretty : r->compact;
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "json-check") return json_check(argc, argv);
  if (argc == 2 && std::string_view(argv[1]) == "types") {
    for (auto name : tessal_core::probe::json_type_names()) {
      std::printf("%.*s\n", static_cast<int>(name.size()), name.data());
    }
    return 0;
  }
  std::fputs(kUsage, stderr);
  return 2;
}
