#!/usr/bin/env bash
# Builds the cvcore test suite under ThreadSanitizer (the `tsan` preset, build/tsan) and runs it:
# callback replacement, free from inside a callback, link loss while streaming and lock order
# run on the library's queues and ping thread.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${CVCORE_TSAN_JOBS:-3}

cd "$root"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target cvcore_tests

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
cd "$root/build/tsan/cvcore"
# Library log lines go to stdout; keep the run's output to the test results and reports.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
rc=0
./cvcore_tests --gtest_brief=1 "$@" >"$out" 2>&1 || rc=$?
grep -v '^\[20[0-9][0-9]-' "$out" || true
exit "$rc"
