#!/usr/bin/env bash
# The main job: installs what is missing, builds, and walks one whole connection of corvantis
# against the bundled test appliance on loopback: login, the endpoint check (agent install, policy,
# verdict), session parameters, the PPP tunnel with traffic both ways, a Ctrl-C and the logout.
#
#   scripts/demo.sh              install (scripts/deps.sh), build (scripts/build.sh release), run
#   scripts/demo.sh --check DIR  run with the programs of the build directory DIR, installing and
#                                building nothing (the test suite runs the demo this way)
#
# The kernels this project's machines run have no PPP support, so pppd itself cannot bring a link up
# here. The demo's pppd is the test suite's stand-in: inside private mount and network namespaces it
# takes the place of /usr/sbin/pppd, brings up a tun interface ppp0 and runs pppd's real hook chain
# (/etc/ppp/ip-up, the route script that "corvantis -i" installed, "corvantis -n", which installs
# the session's routes and DNS server), speaks scripted PPP-sized units over the pseudo-terminal, and
# at the end runs ip-down (the cleanup script and "corvantis -c"). Nothing outside those namespaces
# changes: not /usr/sbin, not /etc, not the routes.
#
# Exits 0 when the whole road was walked, 1 when a step failed.
set -euo pipefail
cd "$(dirname "$0")/.."

limit=40  # seconds for the whole connection; it takes a few
# Seconds a single step may take before the demo gives up on it: on a loaded machine starting a
# program can take far longer than usual, and a step that is done ends its wait at once.
patience=30

inside() {
  local build=$1
  local bin=$build/corvantis stand_in=$build/tests/fake_pppd appliance_bin=$build/tests/cv_demo_appliance
  for program in "$bin" "$stand_in" "$appliance_bin"; do
    [ -x "$program" ] || { echo "demo: $program is missing; build first (scripts/build.sh release)" >&2; exit 1; }
  done
  [ -e /usr/sbin/pppd ] || { echo "demo: /usr/sbin/pppd is missing; run scripts/deps.sh" >&2; exit 1; }

  # /tmp and /run are this namespace's own empty tmpfs, /etc its own copy with an empty /etc/ppp
  # (tests/isolate.sh).
  local work home
  work=$(mktemp -d /tmp/cvdemo.XXXXXX)
  home=$work/home
  mkdir -p "$home" "$work/sbin/upper" "$work/sbin/work"
  # /usr/sbin as pppd's hook scripts will find it: the stand-in as pppd, this build as corvantis.
  mount -t overlay -o "lowerdir=/usr/sbin,upperdir=$work/sbin/upper,workdir=$work/sbin/work" cvdemo /usr/sbin
  ln -sf "$stand_in" /usr/sbin/pppd
  ln -sf "$bin" /usr/sbin/corvantis
  # A host on a LAN, with its own default route and DNS server.
  ip link add cvlan0 type veth peer name cvlan1
  ip addr add 192.168.50.5/24 dev cvlan0
  ip link set cvlan0 up
  ip link set cvlan1 up
  ip route add default via 192.168.50.1 dev cvlan0
  printf 'nameserver 192.168.50.1\nsearch home.lan\n' > /etc/resolv.conf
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
  # The routes of the main table and the name servers and search line of /etc/resolv.conf.
  show_network() {
    echo "-- the host's network $1:"
    ip route show | sed 's/^/     route:       /'
    grep -E '^(nameserver|search)' /etc/resolv.conf | sed 's/^/     resolv.conf: /'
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

  wait_for "$work/status" "$patience" '^port ' || fail "the test appliance did not start"
  local port
  port=$(sed -n 's/^port //p' "$work/status")

  cat <<EOF
== Corvantis demo: one whole connection against the bundled test appliance

Note: this machine's kernel has no PPP support, so a real pppd cannot bring a link up here. The
demo's pppd is a stand-in (the test suite's fake_pppd): it brings up a tun interface ppp0, runs
pppd's hook scripts as pppd does, and speaks scripted PPP-sized units over the pseudo-terminal.
Everything runs in private mount and network namespaces; the stand-in takes the place of
/usr/sbin/pppd only there.

The test appliance listens on localhost:$port with a certificate from a test CA made just now,
which the demo's HOME trusts ($home/.corvantisCerts).

\$ corvantis -i        (once, as root: the route script, the hook lines, pppd's options file)
EOF
  "$bin" -i 2>&1 | sed 's/^/  | /'
  [ -x /etc/ppp/sslvpnroute ] || fail "corvantis -i did not install the route script"
  echo
  show_network "before the connection"
  echo
  echo "\$ corvantis -u alice -p ****** -d LocalDomain localhost:$port"

  # The client's own output, as a user sees it (indented).
  {
    # Run as root on its own account: under sudo the client would act for the invoking user and
    # install the EPC agent in that user's real home.
    env -u SUDO_UID -u SUDO_GID -u SUDO_USER HOME="$home" CV_FAKE_PPPD_PLAN="$work/plan" \
      "$bin" --ppp=pppd -u alice -p secret -d LocalDomain "localhost:$port" </dev/null 2>&1 &
    echo $! > "$work/client.pid"
    rc=0
    wait $! || rc=$?
    echo "$rc" > "$work/client.rc"
  } | tee "$work/client.out" | sed -u 's/^/  | /' &
  pipe_pid=$!
  wait_for "$work/client.pid" "$patience" . || fail "corvantis did not start"
  client_pid=$(cat "$work/client.pid")

  wait_for "$work/plan.result.1" "$limit" '^exchange ' || fail "the stand-in pppd's exchange did not finish"
  wait_for "$work/status" "$patience" '^exchanged' || fail "the tunnel did not carry the appliance's payloads"
  wait_for "$work/client.out" "$patience" 'connected successfully' || fail "corvantis did not report the link up"
  local routes_up resolv_up
  routes_up=$(ip route show)
  resolv_up=$(cat /etc/resolv.conf)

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
  echo "-- the endpoint check, as the client's log recorded it:"
  grep -E '\[epc +(info|warn|error) +[0-9]+\] ' "$log" | sed 's/^[^]]*\] //; s/^/     /' || true
  echo "     agent installed in \$HOME/.quenzor/EPC: $(ls "$home/.quenzor/EPC" 2>/dev/null | tr '\n' ' ')"
  echo
  echo "-- traffic while the link is up:"
  echo "     stand-in pppd wrote ${plan_exchange% *} bytes to the pseudo-terminal and read ${plan_exchange#* }:" \
       "\"$stand_in_said\""
  echo "     corvantis counted $tx bytes read from pppd (gTxBytes) and $rx bytes read from the appliance" \
       "(gRxBytes, framing included)"
  echo
  show_network "while the tunnel is up (installed by the link-up run, corvantis -n)"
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
  show_network "after the connection (restored by the link-down run, corvantis -c)"
  echo
  echo "-- the stand-in pppd noted: $(tr '\n' ';' < "$work/plan.result.1" | sed 's/;$//; s/;/; /g')"

  local problems=()
  [ "$client_rc" = 0 ] || problems+=("corvantis exited with $client_rc")
  [ "$appliance_rc" = 0 ] || problems+=("the appliance did not see the whole session (status $appliance_rc)")
  for fact in "ipup started" "exchange ok" "ip-up exit 0" "ip-down exit 0" "end 5"; do
    grep -qx "$fact" "$work/plan.result.1" || problems+=("the stand-in pppd did not note \"$fact\"")
  done
  for text in "Installing EPC Agent..." "Started EPC checking..." "Client IP Address: 10.9.0.2" \
              "Corvantis connected successfully" "Terminating pppd..." "SSL VPN logging out..." \
              "Exiting Corvantis client"; do
    grep -qF "$text" "$work/client.out" || problems+=("corvantis did not print \"$text\"")
  done
  for text in "Logout command failed" "Reconnecting"; do
    if grep -qF "$text" "$work/client.out"; then problems+=("corvantis printed \"$text\""); fi
  done
  [ "$tx" -gt 0 ] && [ "$rx" -gt 0 ] || problems+=("the client counted no traffic")
  for route in "10.20.0.0/16 via 10.9.0.2 dev ppp0" "192.168.77.0/24 via 10.9.0.2 dev ppp0"; do
    grep -qF "$route" <<< "$routes_up" || problems+=("the route \"$route\" was not installed")
    if ip route show | grep -qF "${route%% *}"; then problems+=("the route ${route%% *} outlived the link"); fi
  done
  [ "$(head -n 1 <<< "$resolv_up")" = "nameserver 10.20.0.53" ] ||
    problems+=("the appliance's DNS server was not put first in /etc/resolv.conf")
  [ "$(cat /etc/resolv.conf)" = "$(printf 'nameserver 192.168.50.1\nsearch home.lan')" ] ||
    problems+=("/etc/resolv.conf was not restored")
  grep -qF "EPC: End Point Security check successful" "$log" || problems+=("the endpoint check did not pass")
  [ -f "$home/.quenzor/EPC/libCorvantisEpc.so" ] || problems+=("the EPC agent was not installed")
  if ((${#problems[@]})); then
    fail "$(printf '%s; ' "${problems[@]}")"
  fi
  echo
  echo "Demo complete: login, a passed endpoint check (agent installed, policy judged, verdict pass),"
  echo "session parameters, tunnel up through pppd's hook scripts with the session's routes and DNS server"
  echo "installed and its summary, traffic both ways, a clean disconnect on Ctrl-C that took the routes"
  echo "and DNS server away again, and the logout."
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
