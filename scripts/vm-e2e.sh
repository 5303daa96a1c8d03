#!/usr/bin/env bash
# End-to-end tests with the real pppd on both ends of the tunnel, in a throw-away VM.
#
#   scripts/vm-e2e.sh [BUILD_DIR]     (default build/release; the build must exist)
#
# The kernels this project's machines run have no PPP, so the suite runs in qemu with Debian's generic
# kernel: fetched once with apt-get download into BUILD_DIR/vm (never installed on the host), of which
# only vmlinuz and the few modules the suite needs are unpacked. A busybox initramfs (tests/vm/init)
# mounts the host's root read-only over 9p under a tmpfs layer and runs tests/vm/suite.sh chrooted
# into it, so the host's pppd, iproute2 and this build run unchanged. The VM has no network device; its
# results come back through a second, writable 9p share.
#
# Under emulation the guest's CPU is qemu's "max" model, every instruction qemu can emulate: its
# default model has no AES or carry-less multiply instructions, so TLS and the frame check would run
# generic code several times slower than on any machine a client runs on. Less the ERMS and FSRM
# flags: with them the kernel's and the C library's copies use rep movsb, which qemu emulates one byte
# per step, and copying then took half of socat's time and a fifth of the client's. CV_VM_CPU names
# another qemu CPU model (empty: qemu's default); ignored under KVM, which passes the host's CPU
# through. The guest keeps time with the TSC: the kernel finds it unstable under emulation and falls
# back on the emulated HPET, whose every read (each clock_gettime, and the network stack's time
# stamps) is a trip into qemu's device model.
#
# Settings passed on to the suite (the guest starts with an empty environment):
#   CV_VM_ONLY=bench          only the benchmark (with the setup it needs); default: the whole suite
#   CV_VM_BENCH_MIB=N         MiB each way per benchmark transfer (default 32)
#   CV_VM_BENCH_ROUNDS=N      benchmark rounds, interleaved, each reported and their median (default 1)
#   CV_VM_PROFILE=1           per-thread CPU and a system-wide perf profile of every benchmark transfer
#                             (under logs/bench-*; slows the transfers it watches)
# CV_VM_SMP (default 4) and CV_VM_MEM (MiB, default 2048) size the VM.
#
# Exit status: 0 when the suite passed, 1 when it failed, 0 with a loud SKIPPED banner when qemu cannot
# start on this machine at all.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=$(cd "${1:-build/release}" && pwd -P)
cache=$build/vm
mkdir -p "$cache"

# The modules the suite loads, in the guest's own kernel; their dependencies are added below.
# (tun for the built-in PPP engine's runs.)
wanted=(virtio_pci 9pnet_virtio 9p overlay veth ppp_generic ppp_async ppp_synctty n_hdlc slhc tun)
# Under TCG the guest is slow: a whole run takes about ten minutes, most of it the bulk transfers in
# sync mode (see tests/vm/suite.sh).
limit=${CV_VM_LIMIT:-1800}

banner() { printf '\n%s\n%s\n%s\n\n' "########################################" "$*" "########################################"; }
skip() {
  banner "VM END-TO-END TESTS SKIPPED: $*"
  exit 0
}
die() {
  echo "vm-e2e: $*" >&2
  exit 1
}

for program in "$build/corvantis" "$build/tests/cv_vm_appliance"; do
  [ -x "$program" ] || die "$program is missing; build first (scripts/build.sh release)"
done
qemu=$(command -v qemu-system-x86_64 || true)
[ -n "$qemu" ] || skip "qemu-system-x86_64 is not installed (scripts/deps.sh installs it)"
"$qemu" -version > /dev/null 2>&1 || skip "qemu-system-x86_64 does not run on this machine"
busybox=/bin/busybox
[ -x "$busybox" ] && grep -q -- 'Create' <<< "$("$busybox" cpio --help 2>&1)" || die "busybox-static is missing (scripts/deps.sh)"

# ---- the guest kernel: Debian's current generic kernel for this release
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -1
}
pkg=$(kernel_package)
if [ -z "$pkg" ]; then
  apt-get update -qq > /dev/null 2>&1 || true
  pkg=$(kernel_package)
fi
deb=$(ls "$cache"/"${pkg:-none}"_*.deb 2>/dev/null | head -1 || true)
if [ -z "$deb" ]; then
  # No package list at all: whatever kernel an earlier run fetched still serves.
  [ -n "$pkg" ] || deb=$(ls "$cache"/linux-image-*.deb 2>/dev/null | head -1 || true)
fi
if [ -z "$deb" ]; then
  [ -n "$pkg" ] || die "cannot find Debian's generic kernel package (apt-cache depends linux-image-amd64)"
  echo "vm-e2e: fetching $pkg (apt-get download, not installed)"
  (cd "$cache" && apt-get download -q "$pkg" > "$cache/download.log" 2>&1) || { cat "$cache/download.log"; die "apt-get download $pkg failed"; }
  deb=$(ls "$cache"/"$pkg"_*.deb | head -1)
fi

# ---- vmlinuz, the modules and the initramfs, made once per kernel package and kept in the cache
stamp=$(basename "$deb" .deb)
boot=$cache/boot-$stamp
if [ ! -s "$boot/initrd.cpio" ] || [ "$src/tests/vm/init" -nt "$boot/initrd.cpio" ] ||
  [ "$(cat "$boot/wanted" 2> /dev/null)" != "${wanted[*]}" ]; then
  rm -rf "$boot"
  mkdir -p "$boot/unpack" "$boot/root/bin" "$boot/root/modules"
  listing=$(dpkg-deb -c "$deb" | awk '{print $NF}')
  vmlinuz=$(grep -m1 '^\./boot/vmlinuz-' <<< "$listing")
  unpack() { dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$boot/unpack" "$@"; }
  path_of() { grep -m1 "/$1\.ko$" <<< "$listing" || true; }
  unpack "$vmlinuz"
  cp "$boot/unpack/$vmlinuz" "$boot/vmlinuz"
  # Resolve dependencies from the modules themselves (the package ships no modules.dep), loading
  # every module after those it needs.
  declare -A have=()
  order=()
  add() {
    local name=${1//-/_} path dep
    [ -z "${have[$name]:-}" ] || return 0
    have[$name]=pending
    path=$(path_of "$name")
    [ -n "$path" ] || path=$(path_of "${1//_/-}")
    [ -n "$path" ] || return 0  # built into the kernel
    [ -e "$boot/unpack/$path" ] || unpack "$path"
    for dep in $(modinfo -F depends "$boot/unpack/$path" | tr ',' ' '); do add "$dep"; done
    cp "$boot/unpack/$path" "$boot/root/modules/$name.ko"
    order+=("$name")
    have[$name]=done
  }
  for m in "${wanted[@]}"; do add "$m"; done
  printf '%s\n' "${order[@]}" > "$boot/root/modules/order"
  cp "$busybox" "$boot/root/bin/busybox"
  cp "$src/tests/vm/init" "$boot/root/init"
  mkdir -p "$boot/root/proc" "$boot/root/sys" "$boot/root/dev"
  (cd "$boot/root" && find . | "$busybox" cpio -o -H newc > "$boot/initrd.cpio" 2> /dev/null)
  rm -rf "$boot/unpack"
  echo "${wanted[*]}" > "$boot/wanted"
fi

# ---- one VM for the whole suite
out=$(mktemp -d "$cache/run.XXXXXX")
accel=(-accel tcg,thread=multi)
cpu=${CV_VM_CPU-max,-erms,-fsrm}
[ -z "$cpu" ] || accel+=(-cpu "$cpu")
# KVM only where a stock kernel can boot under it (a paravirtual /dev/kvm pauses qemu instead).
if [ -e /sys/module/kvm_intel ] || [ -e /sys/module/kvm_amd ]; then
  [ -w /dev/kvm ] && accel=(-accel kvm -cpu host)
fi
# The suite runs from a copy, so editing the checkout while the VM runs cannot change it midway.
cp "$src/tests/vm/suite.sh" "$out/suite.sh"
for setting in CV_VM_ONLY CV_VM_BENCH_MIB CV_VM_BENCH_ROUNDS CV_VM_PROFILE; do
  if [ -n "${!setting:-}" ]; then
    [[ ${!setting} =~ ^[A-Za-z0-9_.-]+$ ]] || die "$setting: only letters, digits and _.- please"
    echo "$setting=${!setting}"
  fi
done > "$out/settings"
echo "vm-e2e: booting $stamp with ${accel[*]} (results in $out)"
started=$(date +%s)
status=0
"$qemu" -nodefaults -machine q35 "${accel[@]}" -smp "${CV_VM_SMP:-4}" -m "${CV_VM_MEM:-2048}" \
  -kernel "$boot/vmlinuz" -initrd "$boot/initrd.cpio" \
  -append "console=ttyS0 loglevel=4 panic=-1 cryptomgr.notests mitigations=off clocksource=tsc tsc=reliable cv.suite=$out/suite.sh cv.build=$build cv.source=$src" \
  -nic none -display none -monitor none -serial "file:$out/console.log" -no-reboot \
  -virtfs local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap \
  -virtfs "local,path=$out,mount_tag=out,security_model=none" \
  < /dev/null > "$out/qemu.log" 2>&1 &
qemu_pid=$!
# The VM goes with this script, however it ends.
trap 'kill "$qemu_pid" 2> /dev/null || true' EXIT
while kill -0 "$qemu_pid" 2> /dev/null; do
  if (($(date +%s) - started >= limit)); then
    kill "$qemu_pid" 2> /dev/null || true
    status=124
    break
  fi
  sleep 1
done
if [ "$status" -eq 0 ]; then wait "$qemu_pid" || status=$?; fi
elapsed=$(($(date +%s) - started))

if [ ! -e "$out/boot-seconds" ]; then
  cat "$out/qemu.log" "$out/console.log" 2> /dev/null | tail -40
  # qemu that ends at once without booting anything cannot run here at all.
  if [ "$status" -ne 0 ] && [ "$elapsed" -lt 5 ] && [ ! -s "$out/console.log" ]; then
    skip "qemu cannot start on this machine (status $status)"
  fi
  die "the VM did not boot (qemu status $status after ${elapsed}s)"
fi
rc=$(cat "$out/rc" 2> /dev/null || echo none)
# The suite's checks and figures; its whole log only when something failed.
if [ "$rc" = 0 ]; then cat "$out/results"; else cat "$out/suite.log" 2> /dev/null || true; fi
echo "vm-e2e: VM booted in $(cat "$out/boot-seconds") s (guest clock); whole run ${elapsed} s"
if [ "$rc" != 0 ]; then
  [ "$status" -eq 124 ] && echo "vm-e2e: the VM ran out of time (${limit} s)"
  tail -30 "$out/console.log" 2> /dev/null || true
  banner "VM END-TO-END TESTS FAILED (suite status $rc; logs in $out)"
  exit 1
fi
echo "vm-e2e: VM end-to-end tests passed"
# A profile is what the run was for: its logs stay.
if [ -n "${CV_VM_PROFILE:-}" ]; then echo "vm-e2e: logs and profiles in $out/logs"; else rm -rf "$out"; fi
