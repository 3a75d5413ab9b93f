#!/usr/bin/env bash
# Lists every function longer than a limit, counted from the first line of its definition to its
# closing brace, in the given folders (by default the libraries, the drive and the service);
# exits 1 when there is one. Usage: scripts/long_functions.sh [--limit N] [folder...]
# The functions are found by universal-ctags (its parser also sees methods defined in headers).
set -euo pipefail
cd "$(dirname "$0")/.."
limit=100
if [ "${1:-}" = --limit ]; then
  [[ "${2:-}" =~ ^[0-9]+$ ]] || { echo "usage: $0 [--limit N] [folder...]" >&2; exit 2; }
  limit=$2
  shift 2
fi
[ $# -gt 0 ] || set -- base poss psdk vd service
command -v ctags >/dev/null && ctags --version 2>/dev/null | grep -q Universal ||
  { echo "$0: needs universal-ctags (scripts/packages.txt)" >&2; exit 2; }
ctags -f - -R --languages=C++ --langmap=C++:+.h --kinds-C++=f --fields=+neZ "$@" |
  awk -F'\t' -v limit="$limit" '
    {
      line = end = 0; scope = ""
      for (i = 4; i <= NF; i++) {
        if ($i ~ /^line:/) line = substr($i, 6)
        else if ($i ~ /^end:/) end = substr($i, 5)
        else if ($i ~ /^scope:/) { scope = $i; sub(/^scope:[^:]*:/, "", scope); sub(/.*::/, "", scope) }
      }
      n = end - line + 1
      if (end && n > limit) printf "%5d  %s:%d  %s%s\n", n, $2, line, scope == "" ? "" : scope "::", $1
    }' | sort -rn | { found=0; while IFS= read -r row; do echo "$row"; found=1; done; exit "$((found))"; }
