#!/usr/bin/env bash
# Installs the Debian packages listed in packages.txt that are missing.
# Runs `apt-get update` only when something has to be installed.
# A line "a | b" is met by either package; when neither is there, the first is installed.
# Nothing already installed is ever removed (apt refuses rather than remove), and a package
# manager busy elsewhere is waited for (APT_LOCK_WAIT seconds, 600 by default).
# Then the npm packages of the S3 tests, unless --no-npm is given (`make run` needs none).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
npm_packages=1
[ "${1:-}" = --no-npm ] && npm_packages=0

# Every line's names, then one dpkg-query for all of them: a query per package costs about a second
# on a loaded machine, and `make run` asks for some forty.
lines=()
names=()
while read -r line; do
  line=${line%%#*}
  line=${line//[[:space:]]/}
  [ -n "$line" ] || continue
  lines+=("$line")
  IFS='|' read -r -a alternatives <<< "$line"
  names+=("${alternatives[@]}")
done < "$here/packages.txt"

declare -A have=()
while read -r name status; do
  case $status in *" ok installed") have[$name]=1 ;; esac
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${names[@]}" 2>/dev/null || true)

missing=()
for line in "${lines[@]}"; do
  IFS='|' read -r -a alternatives <<< "$line"
  met=0
  for alt in "${alternatives[@]}"; do
    [ -n "$alt" ] || continue
    if [ -n "${have[$alt]:-}" ]; then met=1; break; fi
  done
  [ "$met" -eq 1 ] || missing+=("${alternatives[0]}")
done

# apt-get, waiting while another apt or dpkg holds its locks. DPkg::Lock::Timeout covers dpkg's
# lock only; the package lists' lock of `update` fails at once, so such failures are retried.
lock_wait=${APT_LOCK_WAIT:-600}
apt_get() {
  local deadline=$((SECONDS + lock_wait)) err rc told=0
  err=$(mktemp)
  while :; do
    rc=0
    $SUDO apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@" 2>"$err" >/dev/null || rc=$?
    if [ "$rc" -eq 0 ]; then rm -f "$err"; return 0; fi
    if grep -qE 'It is held by process|is another process using it|Could not get lock' "$err" &&
       [ "$SECONDS" -lt "$deadline" ]; then
      if [ "$told" -eq 0 ]; then echo "waiting for another package manager to finish"; told=1; fi
      sleep "${APT_LOCK_POLL:-5}"
      continue
    fi
    cat "$err" >&2
    rm -f "$err"
    return "$rc"
  done
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -qq
  if ! apt_get install -y -qq --no-install-recommends --no-remove "${missing[@]}"; then
    echo "could not install: ${missing[*]} (set-up removes no installed package)" >&2
    exit 1
  fi
fi

# The S3-compatible server of the S3 client's tests and benchmark (npm, pinned by its lock file).
# Installed again whenever the lock file changes.
s3dir="$here/../tests/s3"
if [ "$npm_packages" -eq 1 ] && [ -f "$s3dir/package-lock.json" ]; then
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
