#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test.
# Before the tests, each fuzz target runs KORALT_FUZZ_RUNS inputs from a fixed
# seed (default 2000; 0 skips them); a fuzz finding fails the script after
# the tests have run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset sanitize
cmake --build --preset sanitize
fuzz_status=0
fuzz_runs=${KORALT_FUZZ_RUNS:-2000}
if [ "$fuzz_runs" != 0 ]; then
  scripts/run-fuzz.sh --runs "$fuzz_runs" || fuzz_status=$?
fi
ctest --preset sanitize
exit "$fuzz_status"
