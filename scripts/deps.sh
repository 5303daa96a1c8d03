#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests and the demo need and is missing.
set -euo pipefail
need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
# libclang-rt-dev carries libFuzzer and the sanitizer runtimes for the fuzz build; llvm its symbolizer.
# qemu and busybox run the end-to-end suite with the real pppd in a throw-away VM. The JDK builds and
# runs the Java tests of the GUI library.
for pkg in cmake ninja-build g++ clang libclang-rt-dev llvm pkg-config libssl-dev openssl zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev \
           python3 iproute2 net-tools util-linux kmod ppp procps tar gzip socat dpkg-dev file man-db groff-base \
           qemu-system-x86 busybox-static iputils-ping openjdk-17-jdk-headless; do
  have_pkg "$pkg" || need+=("$pkg")
done
if ((${#need[@]})); then
  echo "Installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
