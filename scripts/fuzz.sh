#!/usr/bin/env bash
# Runs the libFuzzer targets of fuzz/ (one per parser of outside input), built by
# scripts/build.sh fuzz into build/fuzz/fuzz/.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#       Fuzzes each target for SECONDS (default 1800) and keeps what it finds: the grown corpus in
#       fuzz/corpus/TARGET (resumed by the next run) and crashing inputs in fuzz/findings/TARGET
#       (neither is tracked by git; an input worth keeping for good goes to fuzz/seeds/TARGET).
#   scripts/fuzz.sh --check [SECONDS] [TARGET...]
#       The test command's run: each target for SECONDS (default 25) starting from its seeds only,
#       keeping nothing; fails when any target finds anything, and shows the input.
#
# FUZZ_JOBS targets run at the same time (default 2). Without TARGET, every target runs. The script
# builds build/fuzz first unless FUZZ_NO_BUILD=1. Each target reports its executions per second and
# its coverage (edges "cov" and features "ft") at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
seconds=${1:-}
if [ -n "$seconds" ] && [[ "$seconds" =~ ^[0-9]+$ ]]; then
  shift
else
  seconds=$((check ? 25 : 1800))
fi
jobs=${FUZZ_JOBS:-2}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ "${FUZZ_NO_BUILD:-0}" != 1 ]; then
  scripts/build.sh fuzz > "$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
fi
bindir=build/fuzz/fuzz

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in fuzz/*_fuzz.cc; do
    name=$(basename "$src" _fuzz.cc)
    targets+=("$name")
  done
fi
for t in "${targets[@]}"; do
  [ -x "$bindir/$t" ] || { echo "fuzz: no target $t in $bindir" >&2; exit 2; }
done

# Runs one target; its log goes to $work/$1.log, its result to $work/$1.rc.
run_one() {
  local t=$1 corpus findings
  if ((check)); then
    corpus=$work/corpus-$t
    findings=$work/findings-$t
  else
    corpus=fuzz/corpus/$t
    findings=fuzz/findings/$t
  fi
  mkdir -p "$corpus" "$findings" "fuzz/seeds/$t"
  local rc=0
  # Leaks and undefined behaviour end the run like any crash. Inputs that take longer than 25
  # seconds count as findings (hangs).
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$bindir/$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$corpus" "fuzz/seeds/$t" > "$work/$t.log" 2>&1 || rc=$?
  echo "$rc" > "$work/$t.rc"
}

# The summary line of one finished target: executions per second and coverage at the end.
summary() {
  local t=$1 done_line rate
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$t.log" | tail -1 || true)
  rate=$(sed -n 's/^stat::average_exec_per_sec:[[:space:]]*//p' "$work/$t.log" | tail -1)
  local cov ft corp
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<< "$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<< "$done_line")
  corp=$(sed -n 's/.* corp: \([^ ]*\).*/\1/p' <<< "$done_line")
  printf '%-16s %8s exec/s   cov %6s   ft %7s   corpus %s\n' "$t" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}"
}

echo "Fuzzing ${#targets[@]} target(s) for ${seconds}s each, $jobs at a time$( ((check)) && echo ' (check run)')"
running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

failed=()
for t in "${targets[@]}"; do
  summary "$t"
  rc=$(cat "$work/$t.rc" 2>/dev/null || echo 1)
  [ "$rc" = 0 ] || failed+=("$t")
done

if ((${#failed[@]})); then
  for t in "${failed[@]}"; do
    echo
    echo "=== $t FAILED (exit $(cat "$work/$t.rc" 2>/dev/null || echo '?')); the end of its log:"
    grep -v -E '^(#[0-9]+[[:space:]]+(NEW|REDUCE|pulse|RELOAD)|"|INFO:)' "$work/$t.log" | tail -40
    findings=$( ((check)) && echo "$work/findings-$t" || echo "fuzz/findings/$t")
    for f in "$findings"/*; do
      [ -f "$f" ] || continue
      echo "--- input $(basename "$f") ($(stat -c %s "$f") bytes):"
      od -A x -t x1z -v "$f" | head -32
      if ! ((check)); then echo "    kept as $f"; fi
    done
  done
  exit 1
fi
