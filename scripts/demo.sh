#!/usr/bin/env bash
# The main job: installs what is missing, builds, and walks one whole connection of corvantis
# against the bundled test appliance: login, the endpoint check (agent install, policy, verdict),
# session parameters, a real IP tunnel with pings and files both ways through it, a Ctrl-C and the
# logout.
#
#   scripts/demo.sh              install (scripts/deps.sh), build (scripts/build.sh release), run
#   scripts/demo.sh --check DIR  run with the programs of the build directory DIR, installing and
#                                building nothing (the test suite runs the demo this way)
#
# The kernels this project's machines run have no PPP support, so corvantis uses its built-in PPP
# engine here (the default, --ppp=auto, picks it when /dev/ppp is missing) and carries IP packets on
# a tun interface ppp0. Two network namespaces stand for two machines: this host, with a LAN, its own
# default route and DNS server, and the appliance on that LAN, whose end of the tunnel is a PPP peer
# of its own (the same engine in the server role) with the network 10.20.0.0/16 behind it. corvantis
# installs the session's routes and DNS server itself at link-up and removes them at link-down.
# Everything runs in private mount and network namespaces (tests/isolate.sh): nothing of the
# machine's /etc, routes or interfaces changes.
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
  local bin=$build/corvantis appliance_bin=$build/tests/cv_demo_appliance
  for program in "$bin" "$appliance_bin"; do
    [ -x "$program" ] || { echo "demo: $program is missing; build first (scripts/build.sh release)" >&2; exit 1; }
  done
  for tool in socat ping sha256sum; do
    command -v "$tool" > /dev/null || { echo "demo: $tool is missing; run scripts/deps.sh" >&2; exit 1; }
  done
  # The tunnel needs a tun device in these namespaces: a container without /dev/net/tun, or one that
  # may not use it, cannot show the tunnel at all.
  if ! ip tuntap add dev cvdemotest mode tun 2> /dev/null; then
    echo "demo: cannot create a tun interface here (/dev/net/tun missing or not permitted)" >&2
    exit 1
  fi
  ip tuntap del dev cvdemotest mode tun

  # /tmp and /run are this namespace's own empty tmpfs, /etc its own copy (tests/isolate.sh).
  local work home app=cvdemo-app name=vpn.demo.test appliance_ip=192.168.50.1 remote=10.20.0.1
  work=$(mktemp -d /tmp/cvdemo.XXXXXX)
  home=$work/home
  mkdir -p "$home"
  # This host on a LAN, with its own default route and DNS server; the appliance at the LAN's router
  # address, in a namespace of its own with the network 10.20.0.0/16 behind it.
  ip netns add "$app"
  ip link add cvlan0 type veth peer name cvlan1 netns "$app"
  ip addr add 192.168.50.5/24 dev cvlan0
  ip link set cvlan0 up
  ip route add default via "$appliance_ip" dev cvlan0
  ip -n "$app" addr add "$appliance_ip/24" dev cvlan1
  ip -n "$app" link set cvlan1 up
  ip -n "$app" link set lo up
  ip -n "$app" addr add "$remote/32" dev lo
  # The appliance does not route the LAN into the network behind it: that network is reached
  # through the tunnel only. (The rule must come before the lookup of local addresses.)
  ip -n "$app" rule add pref 100 lookup local
  ip -n "$app" rule del pref 0
  ip -n "$app" rule add pref 50 iif cvlan1 to 10.20.0.0/16 prohibit
  echo "$appliance_ip $name" >> /etc/hosts
  printf 'nameserver 192.168.50.1\nsearch home.lan\n' > /etc/resolv.conf
  # Only the traffic category at debug level: the client's counters are then in its log.
  printf '[logging]\ntraffic=debug\n' > "$home/.corvantis"
  # Files that cross the tunnel; a quarter of their bytes are 7D or 7E, which PPP must escape.
  local f
  for f in remote local; do
    head -c $((4 * 1048576)) /dev/urandom | tr '\000-\037\040-\077' '[\175*32][\176*32]' > "$work/$f.bin"
  done

  appliance_pid="" client_pid="" pipe_pid=""
  # Whatever is still running when the demo ends goes with it.
  trap 'for p in $client_pid $appliance_pid; do kill -KILL "$p" 2>/dev/null || true; done' EXIT

  # Started straight from ip, which execs it, so $! is the program.
  ip netns exec "$app" "$appliance_bin" --listen "$appliance_ip" --name "$name" --home "$home" \
    --status "$work/status" --limit "$limit" > "$work/appliance.out" 2> "$work/appliance.err" &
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
    echo "-- this host's network $1:"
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
  # Whether the file $1 arrived as $2, by SHA-256.
  same_digest() { [ -s "$2" ] && [ "$(sha256sum < "$1")" = "$(sha256sum < "$2")" ] && echo ok || echo DIFFERENT; }
  now_ms() { echo $(($(date +%s%N) / 1000000)); }

  wait_for "$work/status" "$patience" '^port ' || fail "the test appliance did not start"
  local port
  port=$(sed -n 's/^port //p' "$work/status")

  cat <<END_OF_INTRO
== Corvantis demo: one whole connection against the bundled test appliance

This machine's kernel has no PPP support (no /dev/ppp), so corvantis carries PPP with its built-in
engine and a tun interface. Two network namespaces stand for two machines: this host on a LAN
(192.168.50.5; default route and DNS server 192.168.50.1), and the appliance "$name" at
$appliance_ip on that LAN, with the network 10.20.0.0/16 (host $remote) behind it, which only the
tunnel reaches. The appliance's end of the tunnel is a PPP peer of its own. It listens on port
$port with a certificate from a test CA made just now, which the demo's HOME trusts.

END_OF_INTRO
  show_network "before the connection"
  if ping -c 1 -W 1 "$remote" > /dev/null 2>&1; then fail "$remote is reachable before the tunnel"; fi
  echo "     ping $remote: no answer"
  echo
  echo "\$ corvantis -u alice -p ****** -d LocalDomain $name:$port"

  # The client's own output, as a user sees it (indented).
  {
    # Run as root on its own account: under sudo the client would act for the invoking user and
    # install the EPC agent in that user's real home.
    env -u SUDO_UID -u SUDO_GID -u SUDO_USER HOME="$home" \
      "$bin" -u alice -p secret -d LocalDomain "$name:$port" </dev/null 2>&1 &
    echo $! > "$work/client.pid"
    rc=0
    wait $! || rc=$?
    echo "$rc" > "$work/client.rc"
  } | tee "$work/client.out" | sed -u 's/^/  | /' &
  pipe_pid=$!
  wait_for "$work/client.pid" "$patience" . || fail "corvantis did not start"
  client_pid=$(cat "$work/client.pid")

  wait_for "$work/client.out" "$limit" 'connected successfully' || fail "corvantis did not report the link up"
  wait_for "$work/status" "$patience" '^link up' || fail "the appliance's end of the link did not come up"
  local routes_up resolv_up interface_up
  routes_up=$(ip route show)
  resolv_up=$(cat /etc/resolv.conf)
  interface_up=$(ip -o -4 addr show dev ppp0 2>/dev/null | awk '{print $2 ": " $3 " " $4 " " $5 " " $6}')
  local log=$home/.corvantis.log
  echo
  echo "-- the endpoint check, as the client's log recorded it:"
  grep -E '\[epc +(info|warn|error) +[0-9]+\] ' "$log" | sed 's/^[^]]*\] //; s/^/     /' || true
  echo "     agent installed in \$HOME/.quenzor/EPC: $(ls "$home/.quenzor/EPC" 2>/dev/null | tr '\n' ' ')"
  echo
  show_network "while the tunnel is up (installed by corvantis at link-up)"
  echo "     interface:   ${interface_up:-none}"
  echo

  echo "-- traffic through the tunnel, from this host to $remote behind the appliance:"
  local ping_out ping_ok=0 bigping_ok=0
  if ping_out=$(ping -c 3 -i 0.2 -W 5 "$remote" 2>&1); then ping_ok=1; fi
  grep -E '^(64 bytes|3 packets|rtt)' <<< "$ping_out" | sed 's/^/     /' || true
  if ping -c 3 -i 0.2 -W 5 -M do -s 1252 -p 7e "$remote" > /dev/null 2>&1; then bigping_ok=1; fi
  echo "     full-size pings (1280 bytes, every payload byte 7E): $( ((bigping_ok)) && echo ok || echo FAILED)"
  # A file from the remote network and one to it, each checked by its SHA-256 digest.
  ip netns exec "$app" socat -u OPEN:"$work/remote.bin" TCP-LISTEN:8080,bind="$remote",reuseaddr 2> /dev/null &
  local listener=$! t
  t=$(now_ms)
  timeout 60 socat -u TCP:"$remote":8080,retry=50,interval=0.1 CREATE:"$work/remote.recv" 2> /dev/null || true
  local down_ms=$(($(now_ms) - t))
  wait "$listener" 2> /dev/null || true
  ip netns exec "$app" socat -u TCP-LISTEN:8081,bind="$remote",reuseaddr CREATE:"$work/local.recv" 2> /dev/null &
  listener=$!
  t=$(now_ms)
  timeout 60 socat -u OPEN:"$work/local.bin" TCP:"$remote":8081,retry=50,interval=0.1 2> /dev/null || true
  wait "$listener" 2> /dev/null || true
  local up_ms=$(($(now_ms) - t))
  local digest_down digest_up
  digest_down=$(same_digest "$work/remote.bin" "$work/remote.recv")
  digest_up=$(same_digest "$work/local.bin" "$work/local.recv")
  echo "     4 MiB file from $remote over TCP (socat): SHA-256 $digest_down, ${down_ms} ms"
  echo "     4 MiB file to $remote over TCP (socat):   SHA-256 $digest_up, ${up_ms} ms"
  local tx rx
  tx=$(sed -n 's/.*Read \([0-9]*\) bytes from ppp0.*/\1/p' "$log" | awk '{s += $1} END {print s + 0}')
  rx=$(sed -n 's/.*Read \([0-9]*\) bytes from server.*/\1/p' "$log" | awk '{s += $1} END {print s + 0}')
  echo "     corvantis read $tx bytes of IP packets from ppp0 and $rx bytes from the appliance (units with their"
  echo "     framing)"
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
  show_network "after the connection (restored by corvantis at link-down)"

  local problems=()
  [ "$client_rc" = 0 ] || problems+=("corvantis exited with $client_rc")
  [ "$appliance_rc" = 0 ] || problems+=("the appliance did not see the whole session (status $appliance_rc)")
  ((ping_ok)) || problems+=("ping through the tunnel failed")
  ((bigping_ok)) || problems+=("full-size pings of 7E bytes failed")
  [ "$digest_down" = ok ] || problems+=("the file from the remote network arrived damaged or not at all")
  [ "$digest_up" = ok ] || problems+=("the file to the remote network arrived damaged or not at all")
  for text in "Using the built-in PPP engine: the kernel has no PPP" "Installing EPC Agent..." \
              "Started EPC checking..." "Client IP Address: 10.9.0.2" "Corvantis connected successfully" \
              "Terminating the PPP link..." "SSL VPN logging out..." "Exiting Corvantis client"; do
    grep -qF "$text" "$work/client.out" || problems+=("corvantis did not print \"$text\"")
  done
  for text in "Logout command failed" "Reconnecting" "WARNING" "FATAL"; do
    if grep -qF "$text" "$work/client.out"; then problems+=("corvantis printed \"$text\""); fi
  done
  [ "$tx" -gt 0 ] && [ "$rx" -gt 0 ] || problems+=("the client counted no traffic")
  for route in "10.20.0.0/16 via 10.9.0.2 dev ppp0" "192.168.77.0/24 via 10.9.0.2 dev ppp0"; do
    grep -qF "$route" <<< "$routes_up" || problems+=("the route \"$route\" was not installed")
    if ip route show | grep -qF "${route%% *}"; then problems+=("the route ${route%% *} outlived the link"); fi
  done
  if ip link show ppp0 > /dev/null 2>&1; then problems+=("the interface ppp0 outlived the link"); fi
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
  echo "session parameters, a real IP tunnel through the built-in PPP engine with the session's routes and"
  echo "DNS server installed and its summary, pings and files both ways intact, a clean disconnect on"
  echo "Ctrl-C (the appliance acknowledged the terminate) that took the routes and DNS server away again,"
  echo "and the logout."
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
