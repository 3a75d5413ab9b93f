#!/usr/bin/env bash
# The long form of the drive's exerciser: random reads, writes, truncations and mmaps of a file on
# the real drive, EXERCISER_STEPS steps (100000) on a file made on the drive, with lookups of the
# file from other threads all along (the drive asks the server for the store list again every
# 15 s meanwhile), EXERCISER_RUNS times in a row (3), each with its own seed. Exit code 0 only when
# every run passed.
#
#   EXERCISER_STEPS  steps of each run (100000)
#   EXERCISER_RUNS   runs (3)
#   EXERCISER_CASE   which file: made, blocked, packedfirst, packedsecond (made)
#   EXERCISER_MAX_BYTES  the file's largest size (262144, as fsx's default); every version stays in
#                    the local block store and on the test server, so 100000 steps on the suite's
#                    1.5 MiB file need some 150 GB of disk and more memory than the test server has
#   TEST_DIR         the test build (build/test)
#   REL_DIR          the optimised build whose veltoservice runs (build/release; the test build's
#                    sanitised one when there is none)
set -uo pipefail
cd "$(dirname "$0")/../.."

test_dir=${TEST_DIR:-build/test}
steps=${EXERCISER_STEPS:-100000}
runs=${EXERCISER_RUNS:-3}
case_name=${EXERCISER_CASE:-made}
max_bytes=${EXERCISER_MAX_BYTES:-262144}
program="$test_dir/tests/service/test_service"
if [ ! -x "$program" ]; then
  echo "no test program $program (build the test tree first)" >&2
  exit 2
fi

service="${REL_DIR:-build/release}/service/veltoservice"
[ -x "$service" ] && export VELTO_SERVICE_PROGRAM="$PWD/$service"

failed=0
for run in $(seq 1 "$runs"); do
  echo "run $run of $runs: $steps steps on a file of at most $max_bytes bytes"
  if ! VELTO_EXERCISER_STEPS="$steps" VELTO_EXERCISER_SEED="$run" VELTO_EXERCISER_MAX_BYTES="$max_bytes" \
      "$program" --gtest_filter="Files/DriveExerciserCaseTest.RandomStepsMatchALocalCopy/$case_name"; then
    failed=$((failed + 1))
  fi
done
passed=$((runs - failed))
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
