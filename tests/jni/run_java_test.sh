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

# The client acts for the user it runs as: no sudo variables from whoever started the tests.
env -u SUDO_UID -u SUDO_GID -u CVLOGPRIORITY HOME="$home" CV_FAKE_PPPD_PLAN="$work/plan" \
  java -XX:-UsePerfData -Djava.library.path="$build" -cp "$jar" cvtest.BridgeTest "$case" "${args[@]}"
status=$?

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
