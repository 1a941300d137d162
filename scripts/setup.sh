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
sdk_installed() {
  (cd "$root/tests/mcp" && node -e '
    const want = require("./package.json").dependencies["@modelcontextprotocol/sdk"];
    const have = require("./node_modules/@modelcontextprotocol/sdk/package.json").version;
    process.exit(want === have ? 0 : 1);' 2>/dev/null)
}
if ! sdk_installed; then
  echo "setup: installing the MCP SDK into tests/mcp (npm ci)"
  if ! (cd "$root/tests/mcp" && npm ci --no-audit --no-fund --silent); then
    echo "setup: npm ci failed in tests/mcp" >&2
    exit 1
  fi
fi
