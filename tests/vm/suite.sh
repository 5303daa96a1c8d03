#!/bin/bash
# The end-to-end suite that scripts/vm-e2e.sh runs as root inside its throw-away VM, whose kernel has
# PPP: corvantis with the real /usr/sbin/pppd against the test appliance with a real pppd of its own.
#
#   suite.sh BUILD_DIR OUT_DIR      (run from a copy; CV_SOURCE_DIR names the checkout)
#
# Two network namespaces joined by a veth pair: "app" holds the appliance (cv_vm_appliance) and a
# network (198.19.10.1) reachable only through the tunnel; "cli" holds corvantis, with the hook lines
# and pppd's options file that "corvantis -i" installs. For each PPP mode and unit encoding the link
# comes up, the link-up run installs the announced route and rewrites resolv.conf per the DNS mode,
# pings (full-MTU packets of 0x7E included) and 4 MiB each way over TCP cross it intact (in async
# mode in units of at most 1504 bytes), SIGINT ends
# it promptly with pppd's terminate handshake completed, the link-down run removes the route and
# restores resolv.conf, and the logout is sent; once a dropped TLS connection must bring the link
# back by a reconnect. Then the same again with corvantis's built-in PPP engine (--ppp=builtin, in a
# mount namespace whose /dev has no ppp device) against the appliance's real pppd: the engine must
# speak to pppd exactly as the client's pppd would, and its link-up and link-down work, done in the
# client's own process, must leave the same traces. Last, a benchmark: TCP through the tunnel with
# the engine against the pppd path of the same build, both ways, with the CPU time of the client's
# side and of the whole guest, against the appliance's pppd and against an appliance whose tunnel
# ends in a PPP peer of its own (no pty and no pppd on its side).
#
# Writes OUT_DIR/results ("PASS ..." or "FAIL ..." lines, then figures) and the logs of each run under
# OUT_DIR/logs. Exits 0 when nothing failed. Settings come from OUT_DIR/settings (NAME=VALUE lines,
# see scripts/vm-e2e.sh): CV_VM_ONLY=bench runs only the benchmark, CV_VM_BENCH_MIB and
# CV_VM_BENCH_ROUNDS size it, CV_VM_PROFILE=1 profiles its transfers.
set -uo pipefail
build=$1
out=$2
if [ -f "$out/settings" ]; then
  while IFS='=' read -r setting value; do
    case $setting in
      CV_VM_ONLY | CV_VM_BENCH_MIB | CV_VM_BENCH_ROUNDS | CV_VM_PROFILE) printf -v "$setting" '%s' "$value" ;;
    esac
  done < "$out/settings"
fi
only=${CV_VM_ONLY:-}
src=${CV_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
results=$out/results
logs=$out/logs
mkdir -p "$logs"
: > "$results"
failures=0

name=vpn.corvantis.test
appliance_addr=198.18.0.1
remote=198.19.10.1
remote_net=198.19.10.0/24
dns_server=198.19.10.53
bulk=$((4 * 1024 * 1024))

pass() { echo "PASS $*" | tee -a "$results"; }
fail() {
  echo "FAIL $*" | tee -a "$results"
  failures=$((failures + 1))
}
check() {  # check NAME DETAIL COMMAND...
  local what=$1 detail=$2
  shift 2
  if "$@"; then pass "$what${detail:+ ($detail)}"; else fail "$what${detail:+ ($detail)}"; fi
}
figure() { echo "FIGURE $*" | tee -a "$results"; }
# Runs COMMAND until it succeeds, for up to $1 seconds. A sync-mode line loses frames while both
# ends set it up, so IPCP may renegotiate a few times after the first link-up, taking the route and
# the DNS settings down and up again; what the link-up installs must hold once the link settles.
eventually() {
  local seconds=$1 i
  shift
  for ((i = 0; i < seconds * 4; i++)); do
    "$@" 2> /dev/null && return 0
    sleep 0.25
  done
  "$@"
}
now_ms() { date +%s%3N; }
# The time of day in ms of the last entry matching $1 in the client's log $2 ("MM/DD/YYYY HH:MM:SS.mmm").
log_ms() {
  sed -n "s/^[0-9/]* \([0-9]*\):\([0-9]*\):\([0-9]*\)\.\([0-9]*\) .*$1.*/\1 \2 \3 \4/p" "$2" | tail -1 |
    awk '{ print (($1 * 60 + $2) * 60 + $3) * 1000 + $4 } END { if (NR == 0) print -100000000 }'
}
ms_since() { echo $(($(now_ms) - $1)); }
in_app() { ip netns exec app "$@"; }
in_cli() { ip netns exec cli "$@"; }
same_digest() { [ -s "$2" ] && [ "$(sha256sum < "$1")" = "$(sha256sum < "$2")" ]; }

# Lines matching the pattern $1 in file $2 (0 when there is no such file yet).
count_lines() {
  local n
  n=$(grep -c -- "$1" "$2" 2> /dev/null)
  echo "${n:-0}"
}
# Waits up to $2 seconds for $3 lines matching the pattern $4 in file $1 (or while process $5 lives).
wait_lines() {
  local file=$1 seconds=$2 count=$3 pattern=$4 pid=${5:-} i
  for ((i = 0; i < seconds * 20; i++)); do
    [ "$(count_lines "$pattern" "$file")" -ge "$count" ] && return 0
    if [ -n "$pid" ] && ! kill -0 "$pid" 2> /dev/null; then break; fi
    sleep 0.05
  done
  [ "$(count_lines "$pattern" "$file")" -ge "$count" ]
}

# ---- the two namespaces
ip netns add app
ip netns add cli
ip link add cv-app type veth peer name cv-cli
ip link set cv-app netns app
ip link set cv-cli netns cli
in_app ip addr add "$appliance_addr/30" dev cv-app
in_cli ip addr add 198.18.0.2/30 dev cv-cli
for ns in app cli; do
  ip -n "$ns" link set lo up
done
ip -n app link set cv-app up
ip -n cli link set cv-cli up
in_app ip addr add "$remote/32" dev lo
echo "$appliance_addr $name" >> /etc/hosts
check "the remote network is not reachable before the tunnel" "" \
  bash -c "! ip netns exec cli ping -c 1 -W 1 $remote > /dev/null 2>&1"

# ---- pppd's files and the hook lines (this VM's own overlay; the host's /etc is untouched)
# A host's log link may point anywhere; the client makes its own.
rm -f /tmp/corvantis.log
# The hook lines and the route script run /usr/sbin/corvantis.
ln -sf "$build/corvantis" /usr/sbin/corvantis
# A host on a LAN with its own name server and search domain.
rm -f /etc/resolv.conf
printf 'nameserver 198.18.0.53\nsearch home.lan\n' > /etc/resolv.conf
cp /etc/resolv.conf /tmp/resolv.conf.before
timeout 60 corvantis -i < /dev/null > "$logs/install.out" 2>&1
# The route script goes where this distribution's pppd runs it: /etc/ppp/ip-up.d on Debian.
route_script=$(ls /etc/ppp/ip-up.d/sslvpnroute* /etc/ppp/sslvpnroute 2> /dev/null | head -1)
check "corvantis -i installs the route script and pppd's options file" "${route_script:-no route script}" \
  bash -c "[ -x '$route_script' ] && grep -qs '^ *ipparam  *corvantis' /etc/ppp/peers/sslvpn"
if [ -x "$route_script" ]; then
  hooks=installed
else
  # Without the install helper's hook lines: announce link-up and install the announced route the
  # way the link-up hook run does.
  hooks=stand-in
  [ -f /etc/ppp/peers/sslvpn ] || cp "$src/packaging/ppp/peers/sslvpn" /etc/ppp/peers/sslvpn
  cat > /etc/ppp/ip-up.d/0000cv-stand-in << EOF
#!/bin/sh
[ "\$PPP_IPPARAM" = corvantis ] || exit 0
echo "\$PPP_LOCAL" > /etc/ppp/sslvpn.clientip
ip route replace $remote_net dev "\$PPP_IFACE"
kill -USR1 "\$(cat /etc/ppp/corvantis.pid)"
EOF
  chmod 755 /etc/ppp/ip-up.d/0000cv-stand-in
fi
# pppd's own account of the link, for the checks below.
printf 'debug\nlogfile /tmp/cv-client-pppd.log\n' >> /etc/ppp/options
echo "hooks: $hooks"

# Runs its arguments in a mount namespace whose /dev holds no ppp device, as on a kernel without PPP:
# a tmpfs with the few devices the client uses bound in from the real /dev. Every step execs the
# next, so the program keeps the pid of the command that started it.
cat > /tmp/cv-without-ppp << 'EOF'
#!/bin/bash
exec unshare --mount --propagation private /bin/bash -c '
  set -e
  mkdir -p /run/cv-realdev
  mount --rbind /dev /run/cv-realdev
  mount -t tmpfs -o mode=0755 cvdev /dev
  for n in null zero full random urandom tty; do : > "/dev/$n"; mount --bind "/run/cv-realdev/$n" "/dev/$n"; done
  mkdir -p /dev/net /dev/pts /dev/shm
  : > /dev/net/tun
  mount --bind /run/cv-realdev/net/tun /dev/net/tun
  mount --rbind /run/cv-realdev/pts /dev/pts
  ln -s pts/ptmx /dev/ptmx
  ln -s /proc/self/fd /dev/fd
  [ ! -e /dev/ppp ]
  exec "$@"' without-ppp "$@"
EOF
chmod 755 /tmp/cv-without-ppp

# Payloads with a quarter of their bytes 7D or 7E, the bytes the escaped encoding must escape.
head -c "$bulk" /dev/urandom | tr '\000-\037\040-\077' '[\175*32][\176*32]' > /tmp/up.bin
head -c "$bulk" /dev/urandom | tr '\000-\037\040-\077' '[\175*32][\176*32]' > /tmp/down.bin

# The CPU clock ticks (user and system) that process $1 and its running children (pppd) have used.
cpu_ticks() {
  local pid total=0 stat fields
  for pid in "$1" $(pgrep -P "$1" 2> /dev/null); do
    stat=$(cat "/proc/$pid/stat" 2> /dev/null) || continue
    # The fields after the command name (which may hold blanks): utime and stime are the 12th and 13th.
    read -r -a fields <<< "${stat##*) }"
    total=$((total + fields[11] + fields[12]))
  done
  echo "$total"
}

# ---- one connection: run_combo PPP(pppd|builtin) MODE FRAMING DNS-MODE RECONNECT(yes|no)
run_combo() {
  local ppp=$1 mode=$2 framing=$3 dns=$4 reconnect=$5
  local combo="$mode/$framing" dir="$logs/$mode-$framing"
  if [ "$ppp" = builtin ]; then
    combo="builtin $combo"
    dir="$logs/builtin-$mode-$framing"
  fi
  local started home status port appliance client t rc sessions=1
  started=$(now_ms)
  mkdir -p "$dir"
  [ "$reconnect" = yes ] && sessions=2
  home=$(mktemp -d /tmp/cvhome.XXXXXX)
  status=$dir/status
  rm -f /tmp/cv-client-pppd.log /etc/ppp/peers/sslvpncleanupparams.diag
  echo "=== $combo"

  # Started straight from ip (which execs it, not from a function's subshell), so $! is the program.
  ip netns exec app "$build/tests/cv_vm_appliance" --listen "$appliance_addr" --name "$name" --home "$home" --status "$status" \
    --logs "$dir" --framing "$framing" --mode "$mode" --sessions "$sessions" --limit 900 \
    > "$dir/appliance.out" 2>&1 &
  appliance=$!
  if ! wait_lines "$status" 30 1 '^port ' "$appliance"; then
    fail "$combo: the appliance did not start"
    kill "$appliance" 2> /dev/null
    return
  fi
  port=$(sed -n 's/^port //p' "$status")

  t=$(now_ms)
  if [ "$ppp" = builtin ]; then
    HOME=$home ip netns exec cli /tmp/cv-without-ppp "$build/corvantis" --ppp=builtin "--dns-$dns" -u alice -p secret \
      -d LocalDomain "$name:$port" < /dev/null > "$dir/client.out" 2>&1 &
  else
    HOME=$home ip netns exec cli "$build/corvantis" "--dns-$dns" -u alice -p secret -d LocalDomain "$name:$port" < /dev/null \
      > "$dir/client.out" 2>&1 &
  fi
  client=$!
  if wait_lines "$dir/client.out" 60 1 'Corvantis connected successfully' "$client"; then
    pass "$combo: link up"
    figure "$combo link-up-ms $(ms_since "$t")"
  else
    fail "$combo: link up"
  fi
  check "$combo: the announced route goes through the tunnel" "" \
    eventually 30 bash -c "ip -n cli route get $remote | grep -q ' dev ppp'"
  # The client's pppd may report the link up before the appliance's has (a lost IPCP frame is
  # repeated after 3 s).
  check "$combo: the appliance's end of the link is up" "" wait_lines "$dir/appliance-pppd.1.log" 30 1 'remote IP address'
  # The engine's link-up work runs in the client's own process: it needs no hook lines.
  if [ "$hooks" = installed ] || [ "$ppp" = builtin ]; then
    check "$combo: resolv.conf while the link is up, DNS mode $dns" "$(grep '^nameserver' /etc/resolv.conf | tr '\n' ' ')" \
      eventually 30 resolv_conf_is "$dns"
  fi
  if [ "$ppp" = builtin ]; then
    check "$combo: the built-in engine carries the link, without /dev/ppp" "" \
      grep -q 'Using the built-in PPP engine' "$dir/client.out"
    check "$combo: no hand-off file and no cleanup script" "" \
      bash -c "[ ! -e /tmp/cvSettings ] && ! ls /etc/ppp/ip-down.d/*cleanup* /etc/ppp/*cleanup* > /dev/null 2>&1"
  fi

  traffic "$combo" "$dir"

  if [ "$reconnect" = yes ]; then
    kill -USR1 "$appliance"
    t=$(now_ms)
    if wait_lines "$dir/client.out" 90 2 'Corvantis connected successfully' "$client"; then
      pass "$combo: a dropped TLS connection reconnects and the link comes back"
      figure "$combo reconnect-ms $(ms_since "$t")"
      wait_lines "$dir/appliance-pppd.2.log" 30 1 'remote IP address'
      check "$combo: ping after the reconnect" "" in_cli ping -c 2 -W 5 -i 0.2 "$remote" > /dev/null
    else
      fail "$combo: a dropped TLS connection reconnects and the link comes back"
    fi
    check "$combo: the appliance saw the drop" "" grep -q '^tunnel 1 end dropped' "$status"
  fi

  # Ctrl-C: the client's PPP (pppd, or the engine) must finish its terminate handshake with the
  # appliance's pppd through the tunnel: the client's pppd logs the acknowledgement it receives, the
  # appliance's pppd the one it sends to the engine. Watched with shell builtins only: under
  # emulation every fork costs tens of milliseconds.
  local seen exit_ms ack_ms=-1 pppd_ms i log= waiter last=$sessions
  local watched=/tmp/cv-client-pppd.log acknowledged="rcvd [LCP TermAck" stopping='Terminating pppd'
  if [ "$ppp" = builtin ]; then
    watched=$dir/appliance-pppd.$last.log acknowledged="sent [LCP TermAck" stopping='Terminating the PPP link'
  fi
  # A pipe nobody writes to: reading it with a time-out sleeps without a fork.
  rm -f /tmp/cv-waiter
  mkfifo /tmp/cv-waiter
  exec {waiter}<> /tmp/cv-waiter
  read -r -d '' log < "$watched"
  seen=${#log}
  t=$(now_ms)
  kill -INT "$client"
  for ((i = 0; i < 1000; i++)); do
    read -r -d '' log < "$watched"
    if [[ ${log:seen} == *"$acknowledged"* ]]; then
      ack_ms=$(ms_since "$t")
      break
    fi
    read -r -t 0.01 -u "$waiter"
  done
  exec {waiter}<&-
  rc=0
  wait "$client" || rc=$?
  exit_ms=$(ms_since "$t")
  # pppd ends only after its ip-down scripts (the cleanup script and corvantis -c), which are slow
  # under emulation, and the engine's link only after the same work in the client; then the client
  # logs out.
  pppd_ms=$(($(log_ms 'SSL VPN logging out' "$home/.corvantis.log") - $(log_ms "$stopping" "$home/.corvantis.log")))
  figure "$combo sigint-terminate-acked-ms $ack_ms"
  figure "$combo sigint-link-ended-ms $pppd_ms (with the link-down work)"
  figure "$combo sigint-exit-ms $exit_ms (with the logout)"
  check "$combo: corvantis ends after SIGINT" "status $rc, ${exit_ms} ms" [ "$rc" = 0 -a "$exit_ms" -lt 30000 ]
  check "$combo: SIGINT ends the link in under 2 s, the terminate acknowledged" "${ack_ms} ms" \
    [ "$ack_ms" -ge 0 -a "$ack_ms" -lt 2000 ]
  check "$combo: the appliance's pppd acknowledged the terminate" "" \
    grep -q 'sent \[LCP TermAck' "$dir/appliance-pppd.$last.log"
  check "$combo: corvantis logged out" "" grep -q 'SSL VPN logging out' "$dir/client.out"
  check "$combo: no logout failed" "" bash -c "! grep -q 'Logout command failed' '$dir/client.out'"
  if [ "$hooks" = installed ] && [ "$ppp" = pppd ]; then
    check "$combo: the link-down hook ran the cleanup script" "" test -s /etc/ppp/peers/sslvpncleanupparams.diag
  fi
  if [ "$hooks" = installed ] || [ "$ppp" = builtin ]; then
    check "$combo: the route is gone" "" bash -c "! ip -n cli route show $remote_net | grep -q ."
    check "$combo: resolv.conf is restored" "" cmp -s /etc/resolv.conf /tmp/resolv.conf.before
  fi
  local arc=0 longest
  wait "$appliance" || arc=$?
  # In async mode the client cuts pppd's byte stream into units of at most 1504 bytes, however much
  # one read returned; in sync mode a unit is one frame as the line discipline hands it over.
  longest=$(sed -n 's/^tunnel [0-9]* longest-unit //p' "$status" | sort -n | tail -1)
  figure "$combo longest-unit-from-client ${longest:-?}"
  if [ "$mode" = async ]; then
    check "$combo: no unit from the client over 1504 bytes" "longest ${longest:-?}" [ "${longest:-99999}" -le 1504 ]
  fi
  check "$combo: the appliance saw every login, tunnel and logout" "status $arc" [ "$arc" = 0 ]
  check "$combo: the logout carried the session cookie" "" grep -q "^logout $last ok" "$status"
  cp /tmp/cv-client-pppd.log "$dir/client-pppd.log" 2> /dev/null
  cp "$home/.corvantis.log" "$dir/client.log" 2> /dev/null
  figure "$combo total-ms $(ms_since "$started")"
}

# What the link-up run must have made of resolv.conf in DNS mode $1.
resolv_conf_is() {
  local servers
  servers=$(sed -n 's/^nameserver *//p' /etc/resolv.conf | tr '\n' ' ')
  case $1 in
    prefer-remote) [ "$servers" = "$dns_server 198.18.0.53 " ] ;;
    only-remote) [ "$servers" = "$dns_server " ] ;;
    only-local) cmp -s /etc/resolv.conf /tmp/resolv.conf.before ;;
  esac
}

# ---- traffic through the tunnel: traffic COMBO DIR
# In sync mode the pseudo-terminals at both ends merge pppd's frames under load (the HDLC line
# discipline then takes two frames for one, and the IP layer drops the second), so TCP retransmits a
# lot: a bulk transfer takes a minute or two under emulation, against seconds in async mode.
traffic() {
  local combo=$1 dir=$2 mtu t ms
  check "$combo: ping" "" eventually 30 in_cli ping -c 3 -W 5 -i 0.2 "$remote" > "$dir/ping.out"
  mtu=$(ip -n cli -o link show ppp0 2> /dev/null | sed -n 's/.* mtu \([0-9]*\).*/\1/p')
  [ -n "$mtu" ] || mtu=1280
  # The largest packet that fits the link unfragmented, every payload byte the flag byte.
  check "$combo: full-MTU ping with 0x7E payload" "mtu $mtu" \
    eventually 30 in_cli ping -c 3 -W 5 -i 0.2 -M do -s $((mtu - 28)) -p 7e "$remote" >> "$dir/ping.out"

  rm -f /tmp/up.recv /tmp/down.recv
  ip netns exec app socat -u TCP-LISTEN:5001,bind="$remote",reuseaddr OPEN:/tmp/up.recv,creat,trunc 2> "$dir/socat-up.err" &
  local listener=$!
  t=$(now_ms)
  in_cli timeout 300 socat -u OPEN:/tmp/up.bin TCP:"$remote":5001,retry=50,interval=0.1 2>> "$dir/socat-up.err"
  wait "$listener"
  ms=$(ms_since "$t")
  check "$combo: 4 MiB to the remote network arrive intact" "${ms} ms, SHA-256" same_digest /tmp/up.bin /tmp/up.recv
  figure "$combo upload-KiB/s $((bulk * 1000 / 1024 / (ms > 0 ? ms : 1)))"

  ip netns exec app socat -u OPEN:/tmp/down.bin TCP-LISTEN:5002,bind="$remote",reuseaddr 2> "$dir/socat-down.err" &
  listener=$!
  t=$(now_ms)
  in_cli timeout 300 socat -u TCP:"$remote":5002,retry=50,interval=0.1 CREATE:/tmp/down.recv 2>> "$dir/socat-down.err"
  wait "$listener"
  ms=$(ms_since "$t")
  check "$combo: 4 MiB from the remote network arrive intact" "${ms} ms, SHA-256" same_digest /tmp/down.bin /tmp/down.recv
  figure "$combo download-KiB/s $((bulk * 1000 / 1024 / (ms > 0 ? ms : 1)))"
}

if [ "$only" != bench ]; then
  # The relay tests that need the HDLC line discipline, which only this kernel has (they skip elsewhere).
  "$src/tests/isolate.sh" "$build/tests/cv_test_client" \
    --gtest_filter='RelayLoopTest.SyncFrame*:RelayLoopTest.StopRequest*' > "$logs/relay-tests.out" 2>&1
  check "relay tests with the HDLC line discipline" "$(grep -E '^\[  (PASSED|FAILED|SKIPPED) ' "$logs/relay-tests.out" | tr -s ' ' | tr '\n' ' ')" \
    bash -c "grep -q '^\[  PASSED  \] 2 tests' '$logs/relay-tests.out' && ! grep -q '^\[  SKIPPED \]' '$logs/relay-tests.out'"

  run_combo pppd async escaped prefer-remote yes
  run_combo pppd async length only-remote no
  run_combo pppd sync escaped only-local no
  run_combo pppd sync length prefer-remote no

  run_combo builtin async escaped only-remote yes
  run_combo builtin async length prefer-remote no
  run_combo builtin sync escaped prefer-remote no
  run_combo builtin sync length only-local no
fi

# ---- benchmark: TCP through the tunnel, the engine against the pppd path of the same build
# Async PPP with length-prefixed units, CV_VM_BENCH_MIB MiB each way, against two appliances: the one
# with its real pppd on a pseudo-terminal (as in the tests above), whose pppd and pty carry every byte
# of both client paths and so cap them alike, and the one whose tunnel ends in its own PPP peer
# (cv_vm_appliance --peer engine: the built-in engine in the server role behind a tun interface),
# which leaves the client's path as the limit. That peer is test equipment and uses two threads,
# TLS in one and its engine and interface in the other: in one thread it does the same work as the
# client's engine and would be as much the limit as the client. Both client paths face the same
# appliance and the same socat ends. CV_VM_BENCH_ROUNDS rounds run interleaved (each round: every
# appliance, both paths), since one emulated run swings by a third; each round's ratios and their
# median are reported.
# CPU per GB, two ways, each sampled around every transfer:
# - the client's processes: corvantis and its children (pppd), from /proc/PID/stat. Kernel work that
#   runs outside them is missed: the pppd path's pty and PPP work is done partly in kernel worker
#   threads, while the engine's tun work is charged to its own process.
# - the whole guest: the non-idle ticks of all CPUs, from /proc/stat. This includes the appliance's
#   side and both socat endpoints, which are the same for both client paths, so its engine/pppd
#   ratio understates the client's own difference: a conservative measure.
# With CV_VM_PROFILE=1 each transfer also leaves, in its run's log folder, the CPU ticks of every
# thread and every CPU over it (threads-UP|DOWN.txt, cpus-UP|DOWN.txt) and a system-wide call-graph
# profile (perf-UP|DOWN.data, with the guest's kallsyms for reading it on the host).
bench_mib=${CV_VM_BENCH_MIB:-32}
bench_rounds=${CV_VM_BENCH_ROUNDS:-1}
profile=${CV_VM_PROFILE:-}
bench_bytes=$((bench_mib * 1048576))
head -c "$bench_bytes" /dev/urandom > /tmp/bench.bin
perf=$(command -v perf 2> /dev/null || true)
if [ -n "$profile" ]; then
  cp /proc/kallsyms "$logs/kallsyms" 2> /dev/null
  cat /sys/devices/system/clocksource/clocksource0/*_clocksource > "$logs/clocksource" 2> /dev/null
fi

# The non-idle clock ticks of all CPUs so far (user, nice, system, irq, softirq, steal; guest time
# is within user). Read with a builtin: no fork to count.
guest_ticks() {
  local cpu user nice system idle iowait irq softirq steal rest
  read -r cpu user nice system idle iowait irq softirq steal rest < /proc/stat
  echo $((user + nice + system + irq + softirq + steal))
}

# "TID COMM UTIME STIME" for every thread in the guest (kernel threads included).
thread_ticks() {
  awk '{ o = index($0, " ("); c = length($0); while (substr($0, c, 2) != ") ") c--
         comm = substr($0, o + 2, c - o - 2); gsub(/ /, "_", comm)
         split(substr($0, c + 2), f, " "); print $1, comm, f[12], f[13] }' /proc/[0-9]*/task/[0-9]*/stat 2> /dev/null
}
# The busiest threads between two thread_ticks snapshots: "TID COMM USER SYSTEM" in ticks.
thread_delta() {
  # By thread id alone: a kernel worker's name changes with the work it does.
  awk 'NR == FNR { u[$1] = $3; s[$1] = $4; next }
       { du = $3 - u[$1]; ds = $4 - s[$1]; if (du + ds > 0) print du + ds, $1, $2, du, ds }' "$1" "$2" |
    sort -rn | head -30 | awk '{ print $2, $3, "user", $4, "system", $5 }'
}
# Per-CPU figures between two /proc/stat snapshots: busy share and where it went.
cpu_delta() {
  awk 'NR == FNR { if ($1 ~ /^cpu/) for (i = 2; i <= 9; i++) a[$1, i] = $i; next }
       $1 ~ /^cpu/ { t = 0; for (i = 2; i <= 9; i++) { d[i] = $i - a[$1, i]; t += d[i] }
         if (t > 0) printf "%-5s busy %3d%%  user %3d%% system %3d%% irq %3d%% softirq %3d%% idle %3d%%\n", $1,
           100 * (t - d[5] - d[6]) / t, 100 * (d[2] + d[3]) / t, 100 * d[4] / t, 100 * d[7] / t, 100 * d[8] / t, 100 * d[5] / t }' "$1" "$2"
}

# The TCP and interface counters of both namespaces (retransmissions, drops), for the profile.
net_counters() {
  local ns
  for ns in cli app; do
    echo "== $ns"
    ip netns exec "$ns" cat /proc/net/snmp /proc/net/netstat | grep -E '^(Tcp|TcpExt):'
    ip -n "$ns" -s link
  done
}

# Waits up to 10 s until process $1 listens on TCP port $2 in its network namespace.
listening() {
  local i slot local_address remote_address state rest
  for ((i = 0; i < 200; i++)); do
    while read -r slot local_address remote_address state rest; do
      [ "$state" = 0A ] && [ "$((16#${local_address##*:}))" = "$2" ] && return 0
    done < <(tail -n +2 "/proc/$1/net/tcp" 2> /dev/null)
    kill -0 "$1" 2> /dev/null || return 1
    sleep 0.05
  done
  return 1
}

# bench_leg up|down CLIENT PORT DIR: moves /tmp/bench.bin through the tunnel one way and sets leg_ms,
# leg_ticks (the client's processes) and leg_guest (the whole guest); fails when the copy differs.
bench_leg() {
  local way=$1 client=$2 port=$3 dir=$4 listener t c g recorder=
  rm -f /tmp/bench.recv
  if [ "$way" = up ]; then
    ip netns exec app socat -u TCP-LISTEN:"$port",bind="$remote",reuseaddr OPEN:/tmp/bench.recv,creat,trunc 2> /dev/null &
  else
    ip netns exec app socat -u OPEN:/tmp/bench.bin TCP-LISTEN:"$port",bind="$remote",reuseaddr 2> /dev/null &
  fi
  listener=$!
  # The clock starts once the far end listens: socat's start-up and the connect's retry interval
  # would otherwise count as transfer time, the same for both paths, and flatten their ratio.
  listening "$listener" "$port" || return 1
  if [ -n "$profile" ]; then
    net_counters > "$dir/net-$way.before"
    thread_ticks > /tmp/threads.before
    cp /proc/stat /tmp/cpus.before
    if [ -n "$perf" ]; then
      "$perf" record -q -a -g -e cpu-clock -F 250 -o "$dir/perf-$way.data" > "$dir/perf-$way.log" 2>&1 &
      recorder=$!
      sleep 1
    fi
  fi
  c=$(cpu_ticks "$client")
  g=$(guest_ticks)
  t=$(now_ms)
  if [ "$way" = up ]; then
    in_cli timeout 600 socat -u OPEN:/tmp/bench.bin TCP:"$remote":"$port",retry=50,interval=0.1 2> /dev/null
  else
    in_cli timeout 600 socat -u TCP:"$remote":"$port",retry=50,interval=0.1 CREATE:/tmp/bench.recv 2> /dev/null
  fi
  wait "$listener"
  leg_ms=$(($(now_ms) - t))
  leg_guest=$(($(guest_ticks) - g))
  leg_ticks=$(($(cpu_ticks "$client") - c))
  if [ -n "$profile" ]; then
    [ -z "$recorder" ] || { kill -INT "$recorder"; wait "$recorder"; }
    thread_ticks > /tmp/threads.after
    thread_delta /tmp/threads.before /tmp/threads.after > "$dir/threads-$way.txt"
    cpu_delta /tmp/cpus.before /proc/stat > "$dir/cpus-$way.txt"
    net_counters > "$dir/net-$way.after"
  fi
  same_digest /tmp/bench.bin /tmp/bench.recv
}

# bench_run PEER(pppd|engine) PPP(pppd|builtin) DIR: prints "up-KiB/s down-KiB/s up-ticks down-ticks
# up-guest-ticks down-guest-ticks", or nothing on failure.
bench_run() {
  local peer=$1 ppp=$2 dir=$3 home status appliance client port up down cu cd gu gd rc=0
  mkdir -p "$dir"
  home=$(mktemp -d /tmp/cvhome.XXXXXX)
  status=$dir/status
  ip netns exec app "$build/tests/cv_vm_appliance" --listen "$appliance_addr" --name "$name" --home "$home" \
    --status "$status" --logs "$dir" --framing length --mode async --peer "$peer" --sessions 1 --limit 900 \
    > "$dir/appliance.out" 2>&1 &
  appliance=$!
  wait_lines "$status" 30 1 '^port ' "$appliance" || { kill "$appliance"; return 1; }
  port=$(sed -n 's/^port //p' "$status")
  local wrap=()
  [ "$ppp" = builtin ] && wrap=(/tmp/cv-without-ppp)
  HOME=$home ip netns exec cli "${wrap[@]}" "$build/corvantis" --ppp="$ppp" --dns-only-local --no-reconnect \
    -u alice -p secret -d LocalDomain "$name:$port" < /dev/null > "$dir/client.out" 2>&1 &
  client=$!
  local applianceUp=(wait_lines "$dir/appliance-pppd.1.log" 30 1 'remote IP address')
  [ "$peer" = engine ] && applianceUp=(wait_lines "$status" 30 1 '^tunnel 1 link-up')
  if wait_lines "$dir/client.out" 60 1 'Corvantis connected successfully' "$client" && "${applianceUp[@]}"; then
    bench_leg up "$client" 5003 "$dir" || rc=1
    up=$leg_ms cu=$leg_ticks gu=$leg_guest
    bench_leg down "$client" 5004 "$dir" || rc=1
    down=$leg_ms cd=$leg_ticks gd=$leg_guest
  else
    rc=1
  fi
  kill -INT "$client" 2> /dev/null
  wait "$client"
  wait "$appliance"
  cp "$home/.corvantis.log" "$dir/client.log" 2> /dev/null
  [ "$rc" = 0 ] || return 1
  echo "$((bench_bytes * 1000 / 1024 / (up > 0 ? up : 1))) $((bench_bytes * 1000 / 1024 / (down > 0 ? down : 1))) $cu $cd $gu $gd"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "n/a" }'; }
# "median (lowest-highest)" of its numeric arguments.
median() {
  printf '%s\n' "$@" | grep -E '^[0-9.]+$' | sort -n |
    awk '{ v[NR] = $1 } END { if (NR == 0) { print "n/a"; exit }
           m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
           printf "%.2f (%s-%s)", m, v[1], v[NR] }'
}
# CPU seconds per GB (10^9 bytes) from clock ticks for one transfer.
cpu_per_gb() { awk -v t="$1" -v hz="$(getconf CLK_TCK)" -v b="$bench_bytes" 'BEGIN { printf "%.1f", t / hz / (b / 1e9) }'; }
declare -A bench ratios
for ((round = 1; round <= bench_rounds; round++)); do
  for peer in pppd engine; do
    for ppp in pppd builtin; do
      what="$bench_mib MiB each way through the $ppp path, against the appliance's $peer, round $round,"
      dir=$logs/bench-$peer-$ppp
      ((bench_rounds == 1)) || dir=$dir.$round
      unset "bench[$peer-$ppp]"
      if result=$(bench_run "$peer" "$ppp" "$dir"); then
        bench[$peer-$ppp]=$result
        read -r up down cu cd gu gd <<< "$result"
        pass "benchmark: $what arrive intact"
        figure "bench round=$round appliance=$peer $ppp up-KiB/s $up down-KiB/s $down" \
          "cpu-s/GB-up $(cpu_per_gb "$cu") cpu-s/GB-down $(cpu_per_gb "$cd")" \
          "guest-cpu-s/GB-up $(cpu_per_gb "$gu") guest-cpu-s/GB-down $(cpu_per_gb "$gd")"
      else
        fail "benchmark: $what arrive intact"
      fi
    done
    if [ -n "${bench[$peer-pppd]:-}" ] && [ -n "${bench[$peer-builtin]:-}" ]; then
      read -r pup pdown pcu pcd pgu pgd <<< "${bench[$peer-pppd]}"
      read -r bup bdown bcu bcd bgu bgd <<< "${bench[$peer-builtin]}"
      set -- "$(ratio "$bup" "$pup")" "$(ratio "$bdown" "$pdown")" "$(ratio "$bcu" "$pcu")" "$(ratio "$bcd" "$pcd")" \
        "$(ratio "$bgu" "$pgu")" "$(ratio "$bgd" "$pgd")"
      ratios[$peer]+="$* "
      # Goal: at least twice the pppd path's throughput each way, at under half its CPU per GB.
      figure "bench round=$round appliance=$peer engine/pppd throughput up $1 down $2 CPU per GB up $3 down $4" \
        "whole-guest CPU per GB up $5 down $6 (goal: >= 2 and < 0.5)"
    fi
  done
done
if ((bench_rounds > 1)); then
  for peer in pppd engine; do
    read -r -a r <<< "${ratios[$peer]:-}"
    column() { local i; for ((i = $1; i < ${#r[@]}; i += 6)); do echo "${r[i]}"; done; }
    figure "bench median of $bench_rounds appliance=$peer engine/pppd throughput up $(median $(column 0))" \
      "down $(median $(column 1)) CPU per GB up $(median $(column 2)) down $(median $(column 3))" \
      "whole-guest CPU per GB up $(median $(column 4)) down $(median $(column 5))"
  done
fi

echo
echo "== results"
cat "$results"
exit $((failures > 0))
