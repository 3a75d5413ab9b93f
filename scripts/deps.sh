#!/usr/bin/env bash
# Installs the Debian packages listed in packages.txt that are missing.
# Runs `apt-get update` only when something has to be installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
missing=()
while read -r pkg; do
  case "$pkg" in ''|'#'*) continue ;; esac
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done < "$here/packages.txt"
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The S3-compatible server of the S3 client's tests and benchmark (npm, pinned by its lock file).
# Installed again whenever the lock file changes.
s3dir="$here/../tests/s3"
if [ -f "$s3dir/package-lock.json" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "npm is missing: the S3 tests need node and npm" >&2
    exit 1
  fi
  want=$(sha256sum "$s3dir/package-lock.json" | cut -d' ' -f1)
  have=$(cat "$s3dir/node_modules/.lock-sha256" 2>/dev/null || true)
  if [ "$want" != "$have" ]; then
    echo "installing the npm packages of tests/s3"
    (cd "$s3dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    echo "$want" > "$s3dir/node_modules/.lock-sha256"
  fi
fi
