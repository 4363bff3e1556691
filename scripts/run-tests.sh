#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test.
# Before the tests, each table file fuzz target runs for KORALT_FUZZ_SECONDS
# seconds (default 60; 0 skips them); a fuzz finding fails the script after
# the tests have run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset sanitize
cmake --build --preset sanitize
fuzz_status=0
fuzz_seconds=${KORALT_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" != 0 ]; then
  scripts/run-fuzz.sh "$fuzz_seconds" || fuzz_status=$?
fi
ctest --preset sanitize
exit "$fuzz_status"
