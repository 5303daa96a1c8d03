#!/usr/bin/env bash
# The main job: installs what is missing, builds, and walks one whole connection of corvantis
# against the bundled test appliance on loopback: login, session parameters, the PPP tunnel with
# traffic both ways, a Ctrl-C and the logout.
#
#   scripts/demo.sh              install (scripts/deps.sh), build (scripts/build.sh release), run
#   scripts/demo.sh --check DIR  run with the programs of the build directory DIR, installing and
#                                building nothing (the test suite runs the demo this way)
#
# The kernels this project's machines run have no PPP support, so pppd itself cannot bring a link up
# here. The demo's pppd is the test suite's stand-in: inside private mount and network namespaces it
# is bind-mounted over /usr/sbin/pppd, announces link-up the way pppd's interface-up hook does, and
# speaks scripted PPP-sized units over the pseudo-terminal. Nothing outside those namespaces changes:
# not /usr/sbin/pppd, not /etc, not the routes.
#
# Exits 0 when the whole road was walked, 1 when a step failed.
set -euo pipefail
cd "$(dirname "$0")/.."

limit=40  # seconds for the whole connection; it takes a few

inside() {
  local build=$1
  local bin=$build/corvantis stand_in=$build/tests/fake_pppd appliance_bin=$build/tests/cv_demo_appliance
  for program in "$bin" "$stand_in" "$appliance_bin"; do
    [ -x "$program" ] || { echo "demo: $program is missing; build first (scripts/build.sh release)" >&2; exit 1; }
  done
  [ -e /usr/sbin/pppd ] || { echo "demo: /usr/sbin/pppd is missing; run scripts/deps.sh" >&2; exit 1; }

  # /tmp, /etc/ppp and /run are this namespace's own empty tmpfs (tests/isolate.sh).
  local work home
  work=$(mktemp -d /tmp/cvdemo.XXXXXX)
  home=$work/home
  mkdir -p "$home"
  echo "noauth" > /etc/ppp/peers/sslvpn
  mount --bind "$stand_in" /usr/sbin/pppd
  # Only the traffic category at debug level: the client's counters (bytes read from pppd and from
  # the appliance) are then in its log, one entry per read.
  printf '[logging]\ntraffic=debug\n' > "$home/.corvantis"

  appliance_pid="" client_pid="" pipe_pid=""
  # Whatever is still running when the demo ends goes with it.
  trap 'for p in $client_pid $appliance_pid; do kill -KILL "$p" 2>/dev/null || true; done' EXIT

  "$appliance_bin" --home "$home" --plan "$work/plan" --status "$work/status" --limit "$limit" \
    > "$work/appliance.out" 2> "$work/appliance.err" &
  appliance_pid=$!

  # Waits up to $2 seconds for the pattern $3 in the file $1; gives up early once the client ended.
  wait_for() {
    local file=$1 seconds=$2 pattern=$3 i
    for ((i = 0; i < seconds * 10; i++)); do
      grep -q -- "$pattern" "$file" 2>/dev/null && return 0
      [ -s "$work/client.rc" ] && break
      sleep 0.1
    done
    grep -q -- "$pattern" "$file" 2>/dev/null
  }
  # Ends the appliance (which then reports what it saw) and the client, and says what went wrong.
  fail() {
    local i
    [ -z "$client_pid" ] || kill -KILL "$client_pid" 2>/dev/null || true
    if [ -n "$appliance_pid" ]; then
      kill -TERM "$appliance_pid" 2>/dev/null || true
      for ((i = 0; i < 50; i++)); do kill -0 "$appliance_pid" 2>/dev/null || break; sleep 0.1; done
    fi
    echo
    echo "DEMO FAILED: $*"
    [ -s "$work/client.rc" ] && echo "corvantis exited with status $(cat "$work/client.rc")"
    for f in appliance.out appliance.err; do
      [ -s "$work/$f" ] && { echo "The appliance's $f:"; sed 's/^/  /' "$work/$f"; }
    done
    exit 1
  }

  wait_for "$work/status" 10 '^port ' || fail "the test appliance did not start"
  local port
  port=$(sed -n 's/^port //p' "$work/status")

  cat <<EOF
== Corvantis demo: one whole connection against the bundled test appliance

Note: this machine's kernel has no PPP support, so a real pppd cannot bring a link up here. The
demo's pppd is a stand-in (the test suite's fake_pppd): it announces link-up the way pppd's
interface-up hook does and speaks scripted PPP-sized units over the pseudo-terminal. Everything runs
in private mount and network namespaces on loopback; the stand-in is bind-mounted over
/usr/sbin/pppd only there.

The test appliance listens on localhost:$port with a certificate from a test CA made just now,
which the demo's HOME trusts ($home/.corvantisCerts).

\$ corvantis -u alice -p ****** -d LocalDomain localhost:$port
EOF

  # The client's own output, as a user sees it (indented).
  {
    HOME=$home CV_FAKE_PPPD_PLAN=$work/plan "$bin" -u alice -p secret -d LocalDomain "localhost:$port" \
      </dev/null 2>&1 &
    echo $! > "$work/client.pid"
    rc=0
    wait $! || rc=$?
    echo "$rc" > "$work/client.rc"
  } | tee "$work/client.out" | sed -u 's/^/  | /' &
  pipe_pid=$!
  wait_for "$work/client.pid" 5 . || fail "corvantis did not start"
  client_pid=$(cat "$work/client.pid")

  wait_for "$work/plan.result.1" "$limit" '^exchange ' || fail "the stand-in pppd's exchange did not finish"
  wait_for "$work/status" 10 '^exchanged' || fail "the tunnel did not carry the appliance's payloads"
  wait_for "$work/client.out" 10 'connected successfully' || fail "corvantis did not report the link up"

  # The client's counters: gTxBytes grows by each read from pppd, gRxBytes by each read from the
  # appliance (framing included).
  local log=$home/.corvantis.log
  local tx rx
  tx=$(sed -n 's/.*Read \([0-9]*\) bytes from pppd.*/\1/p' "$log" | awk '{s += $1} END {print s + 0}')
  rx=$(sed -n 's/.*Read \([0-9]*\) bytes from server.*/\1/p' "$log" | awk '{s += $1} END {print s + 0}')
  local stand_in_said
  stand_in_said=$(grep '^exchange ' "$work/plan.result.1")
  local plan_exchange
  plan_exchange=$(sed -n 's/.*exchange=\([0-9]*\):\([0-9]*\):\([0-9]*\):\([0-9]*\).*/\2 \4/p' "$work/plan")
  echo
  echo "-- traffic while the link is up:"
  echo "     stand-in pppd wrote ${plan_exchange% *} bytes to the pseudo-terminal and read ${plan_exchange#* }:" \
       "\"$stand_in_said\""
  echo "     corvantis counted $tx bytes read from pppd (gTxBytes) and $rx bytes read from the appliance" \
       "(gRxBytes, framing included)"
  echo
  echo "-- Ctrl-C: SIGINT to corvantis (pid $client_pid)"
  echo
  kill -INT "$client_pid"

  local i
  for ((i = 0; i < limit * 10; i++)); do
    [ -s "$work/client.rc" ] && break
    sleep 0.1
  done
  [ -s "$work/client.rc" ] || fail "corvantis did not end after SIGINT"
  wait "$pipe_pid" || true
  client_pid=""
  local client_rc appliance_rc=0
  client_rc=$(cat "$work/client.rc")
  wait "$appliance_pid" || appliance_rc=$?
  appliance_pid=""

  echo
  sed '1s/^/-- /' "$work/appliance.out"
  echo
  echo "-- the stand-in pppd noted: $(tr '\n' ';' < "$work/plan.result.1" | sed 's/;$//; s/;/; /g')"

  local problems=()
  [ "$client_rc" = 0 ] || problems+=("corvantis exited with $client_rc")
  [ "$appliance_rc" = 0 ] || problems+=("the appliance did not see the whole session (status $appliance_rc)")
  for fact in "linkup sent" "exchange ok" "end 5"; do
    grep -qx "$fact" "$work/plan.result.1" || problems+=("the stand-in pppd did not note \"$fact\"")
  done
  for text in "Client IP Address: 10.9.0.2" "Corvantis connected successfully" "Terminating pppd..." \
              "SSL VPN logging out..." "Exiting Corvantis client"; do
    grep -qF "$text" "$work/client.out" || problems+=("corvantis did not print \"$text\"")
  done
  for text in "Logout command failed" "Reconnecting"; do
    if grep -qF "$text" "$work/client.out"; then problems+=("corvantis printed \"$text\""); fi
  done
  [ "$tx" -gt 0 ] && [ "$rx" -gt 0 ] || problems+=("the client counted no traffic")
  if ((${#problems[@]})); then
    fail "$(printf '%s; ' "${problems[@]}")"
  fi
  echo
  echo "Demo complete: login, session parameters, tunnel up with its summary, traffic both ways, a clean"
  echo "disconnect on Ctrl-C and the logout."
}

if [ "${1:-}" = "--inside" ]; then
  inside "$2"
  exit 0
fi

case "${1:-}" in
  --check)
    [ -n "${2:-}" ] || { echo "usage: $0 [--check BUILD_DIR]" >&2; exit 2; }
    build=$2
    ;;
  "")
    scripts/deps.sh
    echo "Building (scripts/build.sh release)..."
    build_log=$(mktemp)
    if ! scripts/build.sh release > "$build_log" 2>&1; then
      cat "$build_log"
      rm -f "$build_log"
      exit 1
    fi
    rm -f "$build_log"
    build=build/release
    ;;
  *)
    echo "usage: $0 [--check BUILD_DIR]" >&2
    exit 2
    ;;
esac
build=$(cd "$build" && pwd -P)

# Private mount and network namespaces with their own /tmp, /etc/ppp and /run and only loopback, as
# every test gets (a build directory inside the checkout stays reachable even when the checkout lives
# below /tmp).
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
exec $SUDO tests/isolate.sh /bin/bash "$PWD/scripts/demo.sh" --inside "$build"
