#!/usr/bin/env bash
# `make run`: the demo server, then veltoservice of the release tree logged in to it through the local
# API, which mounts the drive at its folder. Ctrl-C stops the service through its exit route (it
# unmounts the drive), then the server.
#
# Everything of the run lives in $VELTO_RUN_DIR (default build/run): the server's state (kept across
# runs), the service's configuration, data, logs and the drive's folder; server.pid and service.pid
# name the two processes while they run.
#   VELTO_SERVER_URL, VELTO_ACCOUNT, VELTO_PASSWORD   log in to another server instead of the demo one
#   VELTO_SERVICE_PORT                                port of the local API (default 14170, or a free
#                                                     one when 14170 is taken)
set -euo pipefail
# What the run writes (the service's output, the server's state) is the user's alone.
umask 077

root=$(cd "$(dirname "$0")/.." && pwd)
rel=${REL_DIR:-$root/build/release}
run=${VELTO_RUN_DIR:-$root/build/run}
service="$rel/service/veltoservice"
[ -x "$service" ] || { echo "no $service: build the release tree first (make release)"; exit 1; }
mkdir -p "$run"
run=$(cd "$run" && pwd -P)

# Documents open with the person's own desktop defaults and applications, not the run folder's.
if [ -n "${XDG_CONFIG_HOME:-}" ] || [ -n "${HOME:-}" ]; then
  export VELTO_DESKTOP_CONFIG_HOME=${VELTO_DESKTOP_CONFIG_HOME:-${XDG_CONFIG_HOME:-$HOME/.config}}
fi
if [ -n "${XDG_DATA_HOME:-}" ] || [ -n "${HOME:-}" ]; then
  export VELTO_DESKTOP_DATA_HOME=${VELTO_DESKTOP_DATA_HOME:-${XDG_DATA_HOME:-$HOME/.local/share}}
fi
export XDG_CONFIG_HOME="$run/config"
export XDG_DATA_HOME="$run/data"
export VELTO_DRIVE_ROOT="$run/drives"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$VELTO_DRIVE_ROOT"
# The pipes of the file-manager extensions live in the runtime folder.
if [ -z "${XDG_RUNTIME_DIR:-}" ] || [ ! -w "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$run/runtime"
  mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
fi

server_pid=""
service_pid=""
api=""
drive=""

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Whether a file system is mounted at the folder (from the mount table: a dead mount hangs whoever
# touches it). The shell alone reads it: the polls start no program. The table writes a blank, a
# tab, a line end and a backslash of a mount point as \040, \011, \012 and \134.
mounted_at() {
  local want=${1//\\/\\134} point _
  want=${want// /\\040}
  want=${want//$'\t'/\\011}
  want=${want//$'\n'/\\012}
  while read -r _ _ _ _ point _; do
    [ "$point" = "$want" ] && return 0
  done </proc/self/mountinfo
  return 1
}

# The first text value of a key in a JSON text (the service's compact reply, whose own "code" comes
# first, and its configuration), with JSON's \\ and \/ undone; empty when there is none.
json_text() {  # key, JSON text
  local value
  value=$(printf '%s' "$2" | tr -d '\n' | grep -o "\"$1\"[[:space:]]*:[[:space:]]*\"\([^\"\\\\]\|\\\\.\)*\"" | head -n1 || true)
  value=${value#*:}
  value=${value#"${value%%[![:space:]]*}"}
  value=${value#\"}
  value=${value%\"}
  value=${value//\\\//\/}
  printf '%s' "${value//\\\\/\\}"
}

wait_line() {  # file, pattern, seconds, pid: the first line of the file matching the pattern
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    if grep -m1 -E "$2" "$1" 2>/dev/null; then return 0; fi
    kill -0 "$4" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

stop() {
  trap - INT TERM EXIT
  # Output that went away (a closed terminal or pipe) must not cut the stop short.
  trap '' PIPE
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    echo
    echo "stopping veltoservice (unmounts the drive)..."
    curl -s -m 60 "$api/exit" >/dev/null 2>&1 || true
    for _ in $(seq 1 100); do kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$service_pid" 2>/dev/null; then
      echo "veltoservice did not end; stopping it"
      kill -TERM "$service_pid" 2>/dev/null || true
    fi
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -f "$run/service.pid"
  # A service that had to be stopped leaves its drive mounted: detach it.
  if [ -n "$drive" ] && mounted_at "$drive"; then
    echo "detaching $drive"
    fusermount -u -z "$drive" 2>/dev/null || umount -l "$drive" 2>/dev/null || true
  fi
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true  # the demo server writes its state and ends
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -f "$run/server.pid"
  echo "stopped"
}
trap stop INT TERM EXIT

# ---- the server ----
if [ -n "${VELTO_SERVER_URL:-}" ]; then
  server_url=$VELTO_SERVER_URL
  account=${VELTO_ACCOUNT:?set VELTO_ACCOUNT for $server_url}
  password=${VELTO_PASSWORD:?set VELTO_PASSWORD for $server_url}
else
  # Each child runs in a session of its own: only this script stops them, in order. The server
  # keeps its port with its state: the service finds its user folder (named after the server's
  # address) again, with the files still waiting for their upload. Its output files are emptied
  # first, so the wait below never reads the last run's port.
  : >"$run/server.out"
  : >"$run/server.err"
  setsid python3 "$root/tests/peer/server.py" --port 0 --port-file "$run/demo-server/port" --demo \
    --state-dir "$run/demo-server" >"$run/server.out" 2>"$run/server.err" &
  server_pid=$!
  echo "$server_pid" >"$run/server.pid"
  # It answers once its state is loaded: waited for as long as it runs, whatever the state's size.
  port=""
  waited=0
  while [ -z "$port" ]; do
    port=$(grep -m1 -E '^[0-9]+$' "$run/server.out" 2>/dev/null || true)
    [ -n "$port" ] && break
    kill -0 "$server_pid" 2>/dev/null || { echo "the demo server ended:"; cat "$run/server.err"; exit 1; }
    sleep 0.1
    waited=$((waited + 1))
    if ((waited % 50 == 0)); then
      echo "waiting for the demo server to load its state from $run/demo-server ($((waited / 10)) s):" \
        "$(tail -n1 "$run/server.err" 2>/dev/null || true)"
    fi
  done
  server_url="http://127.0.0.1:$port"
  account=${VELTO_ACCOUNT:-demo}
  password=${VELTO_PASSWORD:-demo}
  echo "demo server:   $server_url (state in $run/demo-server)"
fi

# ---- the service ----
if [ -z "${VELTO_SERVICE_PORT:-}" ]; then
  VELTO_SERVICE_PORT=14170
  port_free 14170 || VELTO_SERVICE_PORT=0
fi
export VELTO_SERVICE_PORT
# Emptied here, not by the background redirection: the wait below must never read the last run's lines.
: >"$run/service.out"
: >"$run/service.err"
setsid "$service" >"$run/service.out" 2>"$run/service.err" </dev/null &
service_pid=$!
echo "$service_pid" >"$run/service.pid"
line=$(wait_line "$run/service.out" 'Local API listening on ' 60 "$service_pid") || {
  echo "veltoservice did not start:"; cat "$run/service.out" "$run/service.err"; exit 1; }
api=${line#Local API listening on }
echo "local API:     $api"

# ---- login ----
# The headers go through standard input: a command line is readable by every user of the machine.
reply=$(printf 'X-PFS-ServerUrl: %s\nX-PFS-Account: %s\nX-PFS-Password: %s\n' "$server_url" "$account" "$password" |
  curl -s -m 120 -H @- "$api/login" || true)
code=$(json_text code "$reply")
if [ "$code" != "OK" ]; then
  echo "login of $account at $server_url failed: ${reply:-no answer}"
  exit 1
fi
echo "logged in:     $account at $server_url"

# ---- the drive ----
# The login mounts it; the mount completes on the service's own thread a moment later.
conf="$XDG_CONFIG_HOME/velto/veltoservice.conf"
mount_name=$(json_text ShareMountName "$(cat "$conf")")
mount_name=${mount_name:-Y:\\}
case "$mount_name" in
  0) drive="" ;;
  /*) drive=$mount_name ;;
  *) drive="$VELTO_DRIVE_ROOT/${mount_name:0:1}" ;;
esac
if [ -z "$drive" ]; then
  echo "drive:         none (ShareMountName is \"0\" in $conf)"
else
  mounted=no
  for _ in $(seq 1 200); do
    if mounted_at "$drive"; then mounted=yes; break; fi
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$mounted" = yes ]; then
    echo "drive:         $drive"
    # Its stores, each with what it holds at the top (spaces are named in the service's language).
    for store in "$drive"/*/*/; do
      [ -d "$store" ] || continue
      entries=$(timeout 20 ls -A "$store" 2>/dev/null | paste -sd '|' - | sed 's/|/, /g' || true)
      echo "  ${store%/}: ${entries:-(empty)}"
    done
  else
    echo "drive:         $drive did not mount; the service logged:"
    grep -E '^E.*([Mm]ount|[Dd]rive)' "$XDG_CONFIG_HOME/velto/service.log" 2>/dev/null | tail -3 | sed 's/^/  /' || true
  fi
fi
echo "logs:          $XDG_CONFIG_HOME/velto/service.log"
# The extension drivers find the service through the same three folders it was started with.
echo "drivers:       XDG_CONFIG_HOME=$XDG_CONFIG_HOME XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" \
  "VELTO_DRIVE_ROOT=$VELTO_DRIVE_ROOT $rel/vd/win/overlaybadges-cli status <path>"
echo "Ctrl-C stops the service."
wait "$service_pid" || true
