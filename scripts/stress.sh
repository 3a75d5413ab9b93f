#!/usr/bin/env bash
# The whole test suite under load: each round runs ctest once (no test retried) while stress-ng
# keeps a CPU and I/O load of twice the usable cores beside it. The load ends with its round, also
# when the script is stopped. Exit code 0 only when every round passed.
#
#   STRESS_ROUNDS  rounds (3)
#   STRESS_CPUS    a CPU list for taskset (e.g. "0,1"): the suite and the load run on those only
#   STRESS_LOAD    load workers (twice the usable cores); half of them CPU, half disk writers
#   STRESS_REGEX   only the tests whose name matches (ctest -R)
#   STRESS_JOBS    tests run at once (the usable cores, as `make test` runs them)
#   TEST_DIR       the test build (build/test)
set -uo pipefail
cd "$(dirname "$0")/.."

test_dir=${TEST_DIR:-build/test}
rounds=${STRESS_ROUNDS:-3}
pin=()
if [ -n "${STRESS_CPUS:-}" ]; then
  pin=(taskset -c "$STRESS_CPUS")
fi
cores=$("${pin[@]}" nproc)
load=${STRESS_LOAD:-$((2 * cores))}
jobs=${STRESS_JOBS:-$cores}
regex=()
[ -n "${STRESS_REGEX:-}" ] && regex=(-R "$STRESS_REGEX")

if ! command -v stress-ng >/dev/null 2>&1; then
  echo "stress-ng is missing (scripts/deps.sh installs it)" >&2
  exit 2
fi
if [ ! -f "$test_dir/CTestTestfile.cmake" ]; then
  echo "no test build in $test_dir (make build-test)" >&2
  exit 2
fi

scratch=$(mktemp -d /tmp/velto-stress-XXXXXX)
load_pid=""
suite_pid=""
stop_load() {
  if [ -n "$load_pid" ]; then
    # stress-ng ends its workers on SIGTERM; its own --timeout is the last resort.
    kill -TERM "$load_pid" 2>/dev/null
    wait "$load_pid" 2>/dev/null
    load_pid=""
  fi
}
# Whether a process of the suite's session still runs (an ended one nobody reaped does not count).
suite_running() {
  ps -s "$suite_pid" -o stat= 2>/dev/null | grep -qv '^Z'
}
cleanup() {
  # A stopped run stops ctest but not the tests under way (a test ended outright would leave its
  # mount and its programs behind): they finish and clean up, and the stop waits for them (the
  # suite runs in a session of its own, named by ctest's pid).
  if [ -n "$suite_pid" ]; then
    kill -TERM "$suite_pid" 2>/dev/null
    wait "$suite_pid" 2>/dev/null
    stop_load
    if suite_running; then
      echo "stress: waiting for the tests under way to end"
      for _ in $(seq 1 900); do
        suite_running || break
        sleep 1
      done
    fi
  fi
  stop_load
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cpu_workers=$(((load + 1) / 2))
io_workers=$((load / 2))
echo "stress: $rounds round(s), ${cores} core(s)${STRESS_CPUS:+ ($STRESS_CPUS)}, load $cpu_workers cpu + $io_workers disk, ctest -j $jobs"
failed_rounds=0
summary=()
for round in $(seq 1 "$rounds"); do
  # A round that overruns its bound has hung; the load must not outlive it.
  "${pin[@]}" stress-ng --cpu "$cpu_workers" --hdd "$io_workers" --hdd-bytes 64M \
    --temp-path "$scratch" --timeout 3h --quiet &
  load_pid=$!
  log="$scratch/round-$round.log"
  start=$(date +%s)
  # In the background, so that a signal to this script is handled at once.
  (cd "$test_dir" && exec setsid "${pin[@]}" ctest -j "$jobs" --timeout 900 --output-on-failure "${regex[@]}") >"$log" 2>&1 &
  suite_pid=$!
  wait "$suite_pid"
  rc=$?
  suite_pid=""
  took=$(($(date +%s) - start))
  stop_load
  result=$(grep -E '^[0-9]+% tests passed' "$log" || echo "no summary")
  summary+=("round $round: ${took}s, $result")
  echo "round $round: ${took}s, $result"
  if [ "$rc" -ne 0 ]; then
    failed_rounds=$((failed_rounds + 1))
    sed -n '/The following tests FAILED/,$p' "$log"
    keep="$test_dir/stress-round-$round.log"
    cp "$log" "$keep"
    echo "  the round's output: $keep"
  fi
done
printf '%s\n' "${summary[@]}"
if [ "$failed_rounds" -ne 0 ]; then
  echo "stress: $failed_rounds of $rounds round(s) failed"
  exit 1
fi
echo "stress: every round passed"
