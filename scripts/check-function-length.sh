#!/usr/bin/env bash
# Fails when a function of the non-test C++ code runs over 100 lines, from the first line of its
# head to its closing brace: a function that long does several jobs, and each job is easier to
# read, test and change as a function of its own. Tests are not counted (files named *_test.cc or
# *_test.h, and everything under tests/ or a testing/ folder), nor third_party/.
# A function is a brace block opened at namespace or class scope after a head that ends in a
# parameter list (with its qualifiers, a trailing return type or a constructor's initializers);
# lambdas and blocks inside it count as its lines. Before looking at the tree, the counter is run
# on a table of small sources with known answers, so that a counter that stopped seeing
# functions is caught as well as one that sees too many.
# Prints each function over the limit (file:line name lines) and exits 1 when there is one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

python3 - "$@" <<'PY'
import re, subprocess, sys

LIMIT = 100


def blank_out(text):
    """The text with comments, string and character literals replaced by spaces (line feeds
    kept), so that braces and parentheses inside them are not counted."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^()\\ \n]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                out.append(" ")  # a digit separator: 1'000
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(" " * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


CONTROL = re.compile(r"\b(if|for|while|switch|catch|do|else|try)\s*$")
SCOPE = re.compile(r"^\s*(template\s*<.*>\s*)?(namespace|class|struct|union|enum)\b|^\s*extern\s*$")


def head_kind(head):
    """What a brace opened after `head` (the text since the last ; { or }) opens at namespace or
    class scope: "scope" (namespace, class and the like), "function", or "other"."""
    h = " ".join(head.split())
    if not h or h.endswith("=") or h.endswith(",") or h.endswith("return"):
        return "other"
    if SCOPE.match(h) or re.match(r'^extern\s*$', h) or h.startswith("extern"):
        return "scope"
    # Strip what may follow a parameter list: qualifiers, a trailing return type, initializers.
    if "(" not in h:
        return "other"
    if re.search(r"\)\s*(const|noexcept|override|final|mutable|&&|&|\s)*(->[^{]*)?$", h) or re.search(r"\)\s*:\s*[A-Za-z_]", h):
        return "function"
    return "other"


def functions(text):
    """(line, name, lines) of each function of a source, lines counted from its head's first line
    to its closing brace."""
    # A preprocessor line (with its continuations) is never part of a function's head or body.
    code = re.sub(r"(?m)^[ \t]*#(?:[^\n]*\\\n)*[^\n]*",
                  lambda m: re.sub(r"[^\n]", " ", m.group(0)), blank_out(text))
    found = []
    stack = []  # per open brace: ("scope"|"function"|"other", start line, name)
    head_start = 0
    line = 1
    for i, c in enumerate(code):
        if c == "\n":
            line += 1
        elif c == "{":
            in_function = any(kind in ("function", "other") for kind, _, _ in stack)
            head = code[head_start:i]
            kind = "other" if in_function else head_kind(head)
            if kind == "function":
                first = head_start + (len(head) - len(head.lstrip()))
                start = code.count("\n", 0, first) + 1
                name = re.findall(r"([~\w:]+|operator\S+)\s*\(", head)
                stack.append((kind, start, name[0] if name else "?"))
            else:
                stack.append((kind, line, ""))
            head_start = i + 1
        elif c == "}":
            if stack:
                kind, start, name = stack.pop()
                if kind == "function":
                    found.append((start, name, line - start + 1))
            head_start = i + 1
        elif c == ";":
            head_start = i + 1
        elif c == ":" and not stack_in_function(stack):
            # "public:" and the like end a head at class scope.
            if re.search(r"\b(public|private|protected)\s*$", code[head_start:i]):
                head_start = i + 1
    return found


def stack_in_function(stack):
    return any(kind in ("function", "other") for kind, _, _ in stack)


def body(n):
    return "".join(f"  int x{k} = {k};\n" for k in range(n))


# Each case: a source, and the lengths of the functions the counter must find in it, in order of
# their closing braces.
CASES = [
    ("int f(int a) {\n" + body(98) + "}\n", [100]),
    ("int f(int a) {\n" + body(99) + "}\n", [101]),
    ("namespace n {\nResult<int> g(\n    int a,\n    int b) {\n  return a;\n}\n}  // namespace n\n", [5]),
    ("struct S {\n  int m() const {\n    return 1;\n  }\n  S() : a(1) {}\n  int a;\n};\n", [3, 1]),
    ("void f() {\n  auto l = [&](int x) {\n    if (x) {\n      return;\n    }\n  };\n}\n", [7]),
    ("const std::vector<int> kTable = {\n  1,\n  2,\n};\nenum class E { kA, kB };\n", []),
    ("void f() {\n  const char* s = \"}\";\n  // {\n  char c = '{';\n}\n", [5]),
    ("auto f() -> int {\n  return 1;\n}\ntemplate <typename T>\nclass C {\n public:\n  void g() {}\n};\n", [3, 1]),
    ("void f() {\n  std::string r = R\"(}{)\";\n}\n", [3]),
    ("#define X(a) \\\n  { a\nvoid f() {\n}\n", [2]),
]


def self_test():
    failed = False
    for source, expected in CASES:
        got = [lines for _, _, lines in functions(source)]
        if got != expected:
            print(f"check-function-length: the counter found {got} instead of {expected} in:\n{source}")
            failed = True
    if failed:
        sys.exit(2)


def is_test_code(path):
    name = path.rsplit("/", 1)[-1]
    return (name.endswith("_test.cc") or name.endswith("_test.h") or path.startswith("tests/")
            or "/testing/" in path or path.startswith("third_party/"))


self_test()
files = sys.argv[1:] or subprocess.check_output(["git", "ls-files", "*.cc", "*.h"], text=True).split()
over = []
for f in files:
    if is_test_code(f):
        continue
    with open(f, encoding="utf-8", errors="replace") as fh:
        text = fh.read()
    for start, name, lines in functions(text):
        if lines > LIMIT:
            over.append(f"{f}:{start}: {name} is {lines} lines (at most {LIMIT})")
for line in over:
    print(line)
if over:
    print(f"function length: {len(over)} function(s) over {LIMIT} lines; split them by job")
    sys.exit(1)
print("function length: ok")
PY
