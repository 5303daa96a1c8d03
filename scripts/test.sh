#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, runs every test and the end-to-end suite
# with the real pppd in a VM (scripts/vm-e2e.sh); builds the same code with Clang (warnings as errors;
# the tests are not run again); builds the fuzz targets and runs each for a short time from its seeds
# (scripts/fuzz.sh --check; FUZZ_SECONDS, default 25, and FUZZ_JOBS, default 2, at a time); then
# builds and runs the tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer; last, the tests of the GUI library's threading (label "threads") under
# ThreadSanitizer, which must report nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
for kind in release clang asan; do
  echo "=== $kind build ==="
  scripts/build.sh "$kind"
  if [ "$kind" = clang ]; then
    echo "=== fuzz targets ==="
    FUZZ_JOBS=${FUZZ_JOBS:-2} scripts/fuzz.sh --check "${FUZZ_SECONDS:-25}"
    continue
  fi
  echo "=== $kind tests ==="
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "build/$kind" --output-on-failure --no-tests=error -j "$jobs"
  if [ "$kind" = release ]; then
    echo "=== end-to-end tests with the real pppd in a VM ==="
    scripts/vm-e2e.sh "build/$kind"
  fi
done
echo "=== tsan build ==="
scripts/build.sh tsan
echo "=== tsan tests ==="
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure --no-tests=error -L threads -j "$jobs"
