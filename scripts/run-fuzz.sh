#!/usr/bin/env bash
# Builds the table file and SQL statement fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer; preset "fuzz") and runs each on a fresh copy of
# its seed corpus. A finding (a crash, a sanitizer report, an input that takes
# over 20 s, an allocation over 512 MB, a leak) ends that target's run and fails
# the script; the input that caused it is kept under build/fuzz/findings/.
#
#   scripts/run-fuzz.sh --runs N   # N inputs per data and index target (N/4 for BLOB, 10 N for SQL) from
#                                  # seed 1: the same inputs on every machine
#   scripts/run-fuzz.sh SECONDS    # explore: SECONDS per target, a new seed each time
#
# The test script uses the first form, so a run that passed once passes
# again; new findings come from exploring, and each one is kept as a
# regression input under fuzz/regressions/.
set -euo pipefail
cd "$(dirname "$0")/.."
limit=(-max_total_time=60)
if [[ ${1:-} == --runs ]]; then
  runs=${2:?--runs needs a count}
  limit=(-seed=1 -runs="$runs")
elif [[ -n ${1:-} ]]; then
  limit=(-max_total_time="$1")
fi
targets=(data index blob sql)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_data_file fuzz_index_file fuzz_blob_file fuzz_sql_statement

build=build/fuzz/fuzz
findings=build/fuzz/findings
mkdir -p "$findings"
failed=()
for kind in "${targets[@]}"; do
  work=$build/run/$kind
  rm -rf "$work"
  mkdir -p "$work/corpus"
  cp "$build/corpus/$kind/"* "$work/corpus/"
  log=$work/fuzz.log
  program=$build/fuzz_${kind}_file
  if [[ $kind == sql ]]; then program=$build/fuzz_sql_statement; fi
  run_limit=("${limit[@]}")
  # The BLOB target verifies and repairs each input and runs about a quarter as fast.
  if [[ $kind == sql && -n ${runs:-} ]]; then run_limit=(-seed=1 -runs=$((runs * 10))); fi
  if [[ $kind == blob && -n ${runs:-} ]]; then run_limit=(-seed=1 -runs=$((runs / 4))); fi
  echo "$(basename "$program"): ${run_limit[*]}"
  if "$program" "${run_limit[@]}" -timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=512 \
       -print_final_stats=1 -artifact_prefix="$findings/$kind-" "$work/corpus" >"$log" 2>&1; then
    grep -E '^(#[0-9]+\s+DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
  else
    echo "$(basename "$program"): FINDING (log: $log)"
    grep -E -A40 '^(==[0-9]+==ERROR|FINDING|.*runtime error|ALARM|==[0-9]+== ERROR)' "$log" | head -80 || tail -50 "$log"
    failed+=("$kind")
  fi
done
if ((${#failed[@]})); then
  echo "fuzzing found faults in: ${failed[*]}; inputs in $findings"
  exit 1
fi
echo "fuzzing: no findings"
