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
