#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and benchmarking txq needs.
# Idempotent: only missing packages are installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libssl-dev zlib1g-dev librust-blake3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-cryptography
  b3sum age openssh-client openssh-server strace util-linux diffutils hyperfine
  clang  # libFuzzer for scripts/fuzz-sync.sh
  clang-format  # the formatting guard
  libsecret-1-dev  # the OS credential store (Secret Service)
  libsecret-tools gnome-keyring dbus dbus-x11  # the credential-store tests run a real keyring
  time  # GNU time: peak memory in bench/git_import_vs_git.sh
  libcurl4-openssl-dev  # the sync client's HTTPS lookup of a remote's published key
  libcbor-dev python3-cbor2  # passkey data on the web host, and the tests' independent writer
  # the browser module tessal_wasm: clang 14 for wasm32-wasi with its C and C++ libraries
  clang-14 lld-14 wasi-libc libc++-14-dev-wasm32 libc++abi-14-dev-wasm32 libclang-rt-14-dev-wasm32
  libmicrohttpd-dev  # txq-web's HTTP/1.1 server
  chromium nginx  # the web host's browser test and the reverse proxy in front of it
  cgit fcgiwrap  # the web host's benchmark peer
  curl  # scripts/main-job.sh reads txq-web's pages
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi

# The MCP server's test drives it with the official MCP TypeScript SDK from npm. Node.js 20 or
# newer and npm come with the machines we build on (Debian's own packages are older), so they are
# checked here, not installed; the SDK is installed at the version its lock file pins.
root=$(cd "$(dirname "$0")/.." && pwd)
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "setup: Node.js 20 or newer and npm are needed (for tests/mcp); install them first" >&2
  exit 1
fi
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 20 ]; then
  echo "setup: Node.js $(node --version) is too old; tests/mcp needs 20 or newer" >&2
  exit 1
fi
# npm_pinned DIR PACKAGE WHAT: installs DIR's npm dependencies (npm ci, as its lock file pins
# them) unless PACKAGE is already there at the version package.json names.
npm_pinned() {
  local dir=$1 package=$2 what=$3
  if (cd "$root/$dir" && PACKAGE="$package" node -e '
      const want = require("./package.json").dependencies[process.env.PACKAGE];
      const have = require("./node_modules/" + process.env.PACKAGE + "/package.json").version;
      process.exit(want === have ? 0 : 1);' 2>/dev/null); then
    return
  fi
  echo "setup: installing $what into $dir (npm ci)"
  if ! (cd "$root/$dir" && npm ci --no-audit --no-fund --silent); then
    echo "setup: npm ci failed in $dir" >&2
    exit 1
  fi
}
npm_pinned tests/mcp @modelcontextprotocol/sdk "the MCP SDK"

# The web host's browser test drives Debian's chromium with playwright-core from npm, at the
# version its lock file pins (no browser is downloaded: the test names /usr/bin/chromium).
npm_pinned tests/web playwright-core playwright-core

# The page scripts' formatter and linter (scripts/check-js.sh), Biome at the version its lock file
# pins; it ships its own binary and needs no network once installed.
npm_pinned scripts/js-check @biomejs/biome Biome

# The browser module's benchmark compares its Ed25519 with @noble/curves, pinned by its lock file.
npm_pinned bench/wasm @noble/curves @noble/curves
