#!/usr/bin/env bash
# Runs one case of the Java tests of libCorvantis (tests/jni/java/cvtest/BridgeTest.java) in a JVM,
# inside the private namespaces of tests/isolate.sh:
#
#   run_java_test.sh BUILD_DIR JAR CASE        CASE: offline, connection or login
#
# /usr/sbin is overlaid so that pppd is the stand-in (tests/support/fake_pppd) and corvantis this
# build's program, whose install step prepares the private /etc/ppp. The cases "connection" and
# "login" run against the test appliance (cv_jni_appliance), which checks what the client sent.
set -uo pipefail
build=$1 jar=$2 case=$3
[ -n "${CV_ISOLATED:-}" ] || { echo "run_java_test.sh: run it through tests/isolate.sh" >&2; exit 1; }

# Not under /tmp: the offline case makes /tmp read-only for a while.
work=$(mktemp -d /run/cvjni.XXXXXX)
home=$work/home
mkdir -p "$home" "$work/sbin/upper" "$work/sbin/work"
mount -t overlay -o "lowerdir=/usr/sbin,upperdir=$work/sbin/upper,workdir=$work/sbin/work" cvjni /usr/sbin || exit 1
ln -sf "$build/tests/fake_pppd" /usr/sbin/pppd
ln -sf "$build/corvantis" /usr/sbin/corvantis
# The stand-in pppd carries the link, and the library picks pppd only where the kernel has PPP
# (/dev/ppp opens): /dev becomes a tmpfs of links to the real entries, and /dev/ppp one to the null
# device. (The GUI's library has no option to name pppd.)
mkdir -p "$work/dev"
mount --rbind /dev "$work/dev" || exit 1
mount -t tmpfs -o mode=0755 cvjnidev /dev || exit 1
for entry in "$work/dev"/* "$work/dev"/.[!.]*; do
  [ -e "$entry" ] || [ -L "$entry" ] || continue
  ln -s "$entry" "/dev/${entry##*/}"
done
ln -sf "$work/dev/null" /dev/ppp
/usr/sbin/corvantis -i > "$work/install.out" 2>&1 || { cat "$work/install.out"; exit 1; }

appliance_pid=""
trap '[ -z "$appliance_pid" ] || kill "$appliance_pid" 2>/dev/null' EXIT
args=(--home "$home")
if [ "$case" != offline ]; then
  scenario=$case
  [ "$case" = login ] && scenario=stall
  : > "$work/status"
  "$build/tests/jni/cv_jni_appliance" --home "$home" --scenario "$scenario" --status "$work/status" --plan "$work/plan" \
    > "$work/appliance.out" 2>&1 &
  appliance_pid=$!
  for ((i = 0; i < 300; i++)); do
    grep -q '^port ' "$work/status" && break
    sleep 0.1
  done
  port=$(sed -n 's/^port //p' "$work/status")
  [ -n "$port" ] || { echo "the test appliance did not start"; cat "$work/appliance.out"; exit 1; }
  args+=(--destination "localhost:$port" --status "$work/status")
fi

# A library built with AddressSanitizer needs its runtime loaded before the JVM's own libraries (and
# only there: tests/jni/drop_preload.cc keeps it from the programs the JVM starts). The JVM handles
# SIGSEGV itself (null checks, safepoints) and keeps memory until it exits, so the sanitizer leaves
# those signals to it and does not look for leaks.
sanitizer=()
asan=$(ldd "$build/libCorvantis.so" | awk '$1 ~ /^libasan\.so/ { print $3 }')
if [ -n "$asan" ]; then
  sanitizer=(LD_PRELOAD="$asan $build/tests/jni/libcv_drop_preload.so"
             ASAN_OPTIONS="handle_segv=0:allow_user_segv_handler=1:detect_leaks=0:abort_on_error=1")
fi
# The client acts for the user it runs as: no sudo variables from whoever started the tests.
env -u SUDO_UID -u SUDO_GID -u CVLOGPRIORITY "${sanitizer[@]}" HOME="$home" CV_FAKE_PPPD_PLAN="$work/plan" \
  java -XX:-UsePerfData -Djava.library.path="$build" -cp "$jar" cvtest.BridgeTest "$case" "${args[@]}"
status=$?
# A JVM that gave up early leaves the appliance waiting for a client: it is told to stop and report.
[ "$status" -eq 0 ] || [ -z "$appliance_pid" ] || kill -TERM "$appliance_pid" 2>/dev/null

if [ -n "$appliance_pid" ]; then
  wait "$appliance_pid"
  appliance_status=$?
  appliance_pid=""
  echo "--- what the test appliance saw:"
  cat "$work/appliance.out"
  [ "$appliance_status" -eq 0 ] || status=1
fi
if [ "$status" -ne 0 ]; then
  echo "--- the client's log:"
  tail -n 200 "$home/.corvantis.log" 2>/dev/null
fi
exit "$status"
