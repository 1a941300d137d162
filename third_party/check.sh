#!/usr/bin/env bash
# Checks that the vendored files are those recorded in the checksum files (see README.md), and
# that no file was added without being recorded.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
status=0
for lib in libsodium zlib; do
  if ! (cd "$here/$lib" && sha256sum --quiet -c "../$lib.sha256"); then status=1; fi
  listed=$(cut -c67- "$here/$lib.sha256" | sort)
  present=$(cd "$here/$lib" && find . -type f | sort)
  if [ "$listed" != "$present" ]; then
    echo "third_party/$lib: files differ from $lib.sha256:" >&2
    diff <(echo "$listed") <(echo "$present") >&2 || true
    status=1
  fi
done
if [ "$status" -eq 0 ]; then echo "third_party: checksums ok"; fi
exit "$status"
