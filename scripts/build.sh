#!/usr/bin/env bash
# Configures and builds one configuration: scripts/build.sh [release|asan|clang|fuzz|tsan]
# (clang: an optimised Clang build with warnings as errors, without the benchmarks, so that the code
# stays clean under both compilers; fuzz: the libFuzzer targets of fuzz/, run by scripts/fuzz.sh,
# with clang and the whole core instrumented; tsan: only the tests of the GUI library's threading,
# label "threads", under ThreadSanitizer)
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
# ccache, when the machine has it, makes rebuilds of several checkouts cheap; the build does not need it.
launcher=() targets=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
case "$kind" in
  release) cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCV_WERROR=ON "${launcher[@]}" ;;
  asan)    cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCV_WERROR=ON -DCV_SANITIZE=ON -DCV_BENCH=OFF "${launcher[@]}" ;;
  clang)   CC=clang CXX=clang++ cmake -S . -B build/clang -G Ninja -DCMAKE_BUILD_TYPE=Release -DCV_WERROR=ON -DCV_BENCH=OFF "${launcher[@]}" ;;
  fuzz)    CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCV_WERROR=ON -DCV_FUZZ=ON \
             -DCV_TESTS=OFF -DCV_BENCH=OFF "${launcher[@]}" ;;
  tsan)    cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCV_WERROR=ON -DCV_TSAN=ON -DCV_BENCH=OFF "${launcher[@]}"
           targets=(--target cv_test_jni) ;;
  *) echo "usage: $0 [release|asan|clang|fuzz|tsan]" >&2; exit 2 ;;
esac
cmake --build "build/$kind" "${targets[@]}"
