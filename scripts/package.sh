#!/usr/bin/env bash
# Builds the Debian package: scripts/package.sh [--build-dir DIR] [--out DIR]
#
# Without --build-dir it configures and builds an optimised build of the program alone in
# build/package (no tests, no benchmarks); with it, it packages what that build directory holds.
# The .deb lands in --out (default: dist/) and its path is printed last.
set -euo pipefail
cd "$(dirname "$0")/.."
build="" out=dist
while (($#)); do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--out DIR]" >&2; exit 2 ;;
  esac
done
for tool in cpack dpkg-deb dpkg-shlibdeps file gzip; do
  command -v "$tool" >/dev/null 2>&1 || { echo "package: $tool is missing; run scripts/deps.sh" >&2; exit 1; }
done
if [ -z "$build" ]; then
  build=build/package
  launcher=()
  command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCV_WERROR=ON -DCV_TESTS=OFF -DCV_BENCH=OFF \
    "${launcher[@]}"
  cmake --build "$build"
fi
mkdir -p "$out"
out=$(cd "$out" && pwd -P)
build=$(cd "$build" && pwd -P)
# CPack stages the install in the build directory; each build directory has its own.
(cd "$build" && cpack -G DEB -B "$out" --config CPackConfig.cmake >&2)
rm -rf "$out/_CPack_Packages"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb=$(ls -t "$out"/corvantis_"$version"-*.deb | head -n 1)
echo "$deb"
