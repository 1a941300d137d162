// txq-core-tool: the record library's command-line probe, for developers and tests.
//   txq-core-tool json-check TYPE [--pretty]   read one TYPE document from stdin, print it again
//   txq-core-tool types                        list the known type names
//   txq-core-tool parse-line                   parse record-log lines from stdin
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/tool/probe.h"

namespace {

// Runs one of three subcommands, which main picks by name and argument count. json-check and
// parse-line take in standard input to its end before they work on it, and hand the parsing to the
// probe functions. Results go to stdout, while the usage text and json-check's errors go to
// stderr; parse-line instead keeps its error lines in stdout, in the place of the failed line. The
// exit status is 0 for success, 1 for input that fails and 2 for wrong usage.
constexpr const char* kUsage =
    "usage: txq-core-tool json-check TYPE [--pretty]\n"
    "       txq-core-tool types\n"
    "       txq-core-tool parse-line\n"
    "\n"
    "parse-line reads record-log lines from stdin (empty lines are skipped) and prints one line\n"
    "for each: KIND<TAB>ID<TAB>LINE, where KIND is the record_type (an unknown kind's own text),\n"
    "ID the record id (both escaped as inside a JSON string) and LINE the canonical compact\n"
    "line, or an unknown kind's stored line byte for byte; or, for a line that does not parse,\n"
    "\"error: \" and the parser's message. It exits 1 when any line failed.\n";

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
    // A Usage error from the probe exits like a wrong argument count, so a script can tell a bad
    // call from a bad document.
    return tessal_core::errors::error_code(r.error()) == tessal_core::ErrorCode::Usage ? 2 : 1;
  }
  const std::string& out = pretty ? r->pretty : r->compact;
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

int parse_lines() {
  std::string input = read_stdin();
  bool failed = false;
  std::string out;
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    // A last line without a newline ends at the input's end; start then becomes size + 1, which
    // stops the loop. For "a\n\nb" the views are "a", an empty one that is skipped, and "b" at 3
    // to 4, with start ending at 5.
    if (end == std::string::npos) end = input.size();
    std::string_view line(input.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    auto r = tessal_core::probe::parse_line(line);
    if (r.ok()) {
      out += *r;
    } else {
      failed = true;
      out += "error: " + r.error().message();
    }
    out.push_back('\n');
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // json-check is matched with extra or missing arguments too, since it checks its own count.
  if (argc == 2 && std::string_view(argv[1]) == "parse-line") return parse_lines();
  if (argc >= 2 && std::string_view(argv[1]) == "json-check") return json_check(argc, argv);
  if (argc == 2 && std::string_view(argv[1]) == "types") {
    for (auto name : tessal_core::probe::json_type_names()) {
      // The precision bounds the print by the name's size, so no terminating NUL is needed.
      std::printf("%.*s\n", static_cast<int>(name.size()), name.data());
    }
    return 0;
  }
  std::fputs(kUsage, stderr);
  return 2;
}
