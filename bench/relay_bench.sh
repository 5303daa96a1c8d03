#!/usr/bin/env bash
# Relay throughput against a plain relay built from stock tools, in one run:
#
#   bench/relay_bench.sh [--build DIR] [--mib N] [--rounds R] [--framing escaped|length|both]
#                        [--mode oneway|both|all] [--alloc-check] [--profile]
#
# Moves N MiB (default 64) of payload in 1500-byte units between a stand-in pppd and the test
# appliance through corvantis, on loopback inside private mount and network namespaces (the stand-in
# is bind-mounted over /usr/sbin/pppd only there). The same stream goes through the reference relay,
# socat between a pseudo-terminal and a TLS connection, to a plain TLS peer, and through the
# pseudo-terminal alone (1504-byte writes). Two modes: one direction at a time ("up", pppd to
# appliance, then "down", back) and both directions at once.
#
# The machine may be busy with other work, so the contenders take turns: every round runs each of
# them once, in an order that rotates from round to round, and ratios (corvantis / socat,
# corvantis / pty alone) are taken within a round before their median over the R rounds (default
# 10) is reported, beside the median MB/s. Also reported: the relay's CPU seconds per GB moved (10^9
# payload bytes, both directions, sampled from /proc between the stand-in's first write and its last
# read) and its peak resident memory (VmHWM), and the load average before and after.
# MB/s is 10^6 bytes per second, first byte to last at the receiving end.
#
# The exit status says only whether every transfer crossed intact; the figures are judged by reading
# them. --alloc-check also runs corvantis under valgrind with 1 and 4 MiB and compares its heap
# allocation counts, for the pty path and (where it runs) the built-in engine's tunnel: an allocation
# per unit or packet would add one per unit or packet or more. (What does grow with the
# traffic is OpenSSL 3.0's own: its record writer allocates two small blocks per TLS record it
# sends, which the coalescing of units into few records keeps well below one per unit.)
#
# --profile also samples corvantis with perf (when installed) while it carries the up-link alone, once
# per encoding, and prints the top items.
#
# It also measures the built-in PPP engine's tunnel, one direction at a time, where this machine lets
# it make a tun interface: corvantis --ppp=builtin in a network namespace of its own, the test
# appliance with its PPP peer (the same engine in the server role, with its own tun interface) in
# this one, and N MiB each way over TCP between the two through the tunnel, in the same rounds as the
# others and against the pty path ("built-in vs pty path"; the goal is at least twice the throughput
# each way at under half the CPU per GB). The pty path moves bare payload through the
# pseudo-terminal and does not count the stand-in pppd's work; the built-in tunnel carries TCP/IP
# with every header and acknowledgement and counts everything the client does, the kernel's TCP
# work for the client's namespace included.
#
# Without --build, installs what is missing (scripts/deps.sh) and builds build/release
# (RelWithDebInfo, scripts/build.sh release) first. Every wait is bounded; the script stops by itself.
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: $0 [--build DIR] [--mib N] [--rounds R] [--framing escaped|length|both] [--mode oneway|both|all] [--alloc-check] [--profile]"
mib=64 rounds=10 framings="escaped length" modes="oneway both" build="" alloc_check=0 profile=0
inside=0
while (($#)); do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --framing) case "$2" in both) framings="escaped length" ;; escaped|length) framings=$2 ;; *) echo "$usage" >&2; exit 2 ;; esac; shift 2 ;;
    --mode) case "$2" in all) modes="oneway both" ;; oneway|both) modes=$2 ;; *) echo "$usage" >&2; exit 2 ;; esac; shift 2 ;;
    --alloc-check) alloc_check=1; shift ;;
    --profile) profile=1; shift ;;
    --inside) inside=1; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
[[ "$mib" =~ ^[0-9]+$ ]] && ((mib > 0 && mib <= 4096)) || { echo "--mib: 1..4096" >&2; exit 2; }
[[ "$rounds" =~ ^[0-9]+$ ]] && ((rounds > 0 && rounds <= 100)) || { echo "--rounds: 1..100" >&2; exit 2; }

if ((!inside)); then
  if [ -z "$build" ]; then
    scripts/deps.sh
    scripts/build.sh release >/dev/null
    build=build/release
  fi
  build=$(cd "$build" && pwd -P)
  args=(--inside --build "$build" --mib "$mib" --rounds "$rounds")
  args+=(--framing "$(echo $framings | sed 's/escaped length/both/')" --mode "$(echo $modes | sed 's/oneway both/all/')")
  ((alloc_check)) && args+=(--alloc-check)
  ((profile)) && args+=(--profile)
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  exec $SUDO tests/isolate.sh /bin/bash "$PWD/bench/relay_bench.sh" "${args[@]}"
fi

# ---- inside private namespaces (tests/isolate.sh): own /tmp, /etc/ppp, /run, loopback only
bin=$build/corvantis
peer=$build/bench/cv_relay_bench_peer
for program in "$bin" "$peer"; do
  [ -x "$program" ] || { echo "relay_bench: $program is missing; build it first" >&2; exit 1; }
done
command -v socat >/dev/null || { echo "relay_bench: socat is missing; run scripts/deps.sh" >&2; exit 1; }
limit=$((30 + mib / 2))  # seconds for one transfer
work=$(mktemp -d /tmp/relaybench.XXXXXX)
echo "noauth" > /etc/ppp/peers/sslvpn
mount --bind "$peer" /usr/sbin/pppd

pids=()
trap 'for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done; ip link del cvb-app 2>/dev/null || true' EXIT

# Waits up to $2 seconds for the pattern $3 in the file $1.
wait_for() {
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    grep -q -- "$3" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
# The value of key $2 in the result file $1.
value() { sed -n "s/^$2 //p" "$1" | tail -1; }
# Ends the process $1 with signal $2 and waits (bounded) until it is gone.
stop() {
  local i
  kill "-$2" "$1" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
}
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.1f", b / s / 1e6; else print "n/a" }'; }
cpu_per_gb() { awk -v c="$1" -v b="$2" 'BEGIN { printf "%.2f", c / (b / 1e9) }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

bytes=$((mib * 1048576))

# One corvantis transfer in mode $2; prints "up_MBps down_MBps cpu_s_per_GB hwm_kib".
run_corvantis() {
  local framing=$1 mode=$2 dir both=()
  [ "$mode" = both ] && both=(--both)
  dir=$(mktemp -d "$work/cv.XXXXXX")
  mkdir "$dir/home"
  "$peer" appliance --mib "$mib" --framing "$framing" --home "$dir/home" --status "$dir/appliance" --limit "$limit" \
    "${both[@]}" >"$dir/appliance.out" 2>&1 &
  local appliance=$!
  pids+=("$appliance")
  wait_for "$dir/appliance" 10 '^port ' || { echo "appliance did not start" >&2; return 1; }
  local port
  port=$(value "$dir/appliance" port)
  HOME=$dir/home CV_BENCH_MIB=$mib CV_BENCH_RESULT=$dir/line CV_BENCH_BOTH=$([ "$mode" = both ] && echo 1 || echo 0) \
    "$bin" --ppp=pppd -u bench -p bench -d LocalDomain "localhost:$port" </dev/null >"$dir/client.out" 2>&1 &
  local client=$!
  pids+=("$client")
  if ! wait_for "$dir/line" "$limit" '^done'; then
    echo "corvantis ($framing, $mode): the transfer did not finish; see $dir" >&2
    stop "$client" KILL; stop "$appliance" TERM
    return 1
  fi
  stop "$client" INT
  stop "$appliance" TERM
  if [ "$(value "$dir/appliance" up_ok)" != 1 ] || [ "$(value "$dir/line" down_ok)" != 1 ]; then
    echo "corvantis ($framing, $mode): the data did not cross intact; see $dir" >&2
    return 1
  fi
  value "$dir/appliance" cipher > "$work/cipher.corvantis"
  echo "$(mbps "$bytes" "$(value "$dir/appliance" up_seconds)") $(mbps "$bytes" "$(value "$dir/line" down_seconds)")" \
       "$(cpu_per_gb "$(value "$dir/line" peer_cpu_seconds)" $((2 * bytes)))" "$(value "$dir/line" peer_hwm_kib)"
  rm -rf "$dir"
}

# The network of the built-in tunnel: the client's namespace joined to this one by a veth pair; the
# appliance at 198.18.0.1 by name, and 10.20.0.1 behind it, reached only through the tunnel.
builtin_ns=cvbench-cli
setup_builtin_network() {
  ip netns add "$builtin_ns"
  ip link add cvb-app type veth peer name cvb-cli netns "$builtin_ns"
  ip addr add 198.18.0.1/30 dev cvb-app
  ip link set cvb-app up
  ip -n "$builtin_ns" addr add 198.18.0.2/30 dev cvb-cli
  ip -n "$builtin_ns" link set cvb-cli up
  ip -n "$builtin_ns" link set lo up
  ip addr add 10.20.0.1/32 dev lo
  echo "198.18.0.1 vpn.bench.test" >> /etc/hosts
}

# One transfer through the built-in engine's tunnel, one direction at a time; prints
# "up_MBps down_MBps cpu_s_per_GB hwm_kib".
run_builtin() {
  local framing=$1 dir
  dir=$(mktemp -d "$work/builtin.XXXXXX")
  mkdir "$dir/home"
  "$peer" ppp-appliance --listen 198.18.0.1 --name vpn.bench.test --remote 10.20.0.1 --mib "$mib" \
    --framing "$framing" --home "$dir/home" --status "$dir/appliance" --limit "$limit" >"$dir/appliance.out" 2>&1 &
  local appliance=$!
  pids+=("$appliance")
  wait_for "$dir/appliance" 10 '^port ' || { echo "appliance did not start" >&2; return 1; }
  local port
  port=$(value "$dir/appliance" port)
  # shellcheck disable=SC2086 # builtin_wrap: the allocation check's valgrind command, split into words
  HOME=$dir/home ip netns exec "$builtin_ns" ${builtin_wrap:-} "$bin" --ppp=builtin --no-reconnect --dns-only-local \
    -u bench -p bench -d LocalDomain "vpn.bench.test:$port" </dev/null >"$dir/client.out" 2>&1 &
  local client=$!
  pids+=("$client")
  if ! wait_for "$dir/appliance" 30 '^link_up' || ! wait_for "$dir/client.out" 30 'connected successfully' ||
    ! ip netns exec "$builtin_ns" "$peer" tcp-client --connect 10.20.0.1:5201 --mib "$mib" --result "$dir/line" \
      --peer-pid "$client" --limit "$limit"; then
    echo "corvantis built-in ($framing): the transfer failed; see $dir" >&2
    stop "$client" KILL; stop "$appliance" TERM
    return 1
  fi
  stop "$client" INT
  stop "$appliance" TERM
  if [ "$(value "$dir/appliance" up_ok)" != 1 ] || [ "$(value "$dir/line" down_ok)" != 1 ]; then
    echo "corvantis built-in ($framing): the data did not cross intact; see $dir" >&2
    return 1
  fi
  echo "$(mbps "$bytes" "$(value "$dir/appliance" up_seconds)") $(mbps "$bytes" "$(value "$dir/line" down_seconds)")" \
       "$(cpu_per_gb "$(value "$dir/line" peer_cpu_seconds)" $((2 * bytes)))" "$(value "$dir/line" peer_hwm_kib)"
  rm -rf "$dir"
}

# The up-link alone through corvantis ($1 units), sampled by perf from the tunnel's start to the
# last byte at the appliance into the file $2.
profile_up() {
  local framing=$1 data=$2 dir
  dir=$(mktemp -d "$work/profile.XXXXXX")
  mkdir "$dir/home"
  "$peer" appliance --mib "$mib" --framing "$framing" --home "$dir/home" --status "$dir/appliance" --limit "$limit" \
    --up-only >"$dir/appliance.out" 2>&1 &
  local appliance=$!
  pids+=("$appliance")
  wait_for "$dir/appliance" 10 '^port ' || { echo "appliance did not start" >&2; return 1; }
  HOME=$dir/home CV_BENCH_MIB=$mib CV_BENCH_RESULT=$dir/line \
    "$bin" --ppp=pppd -u bench -p bench -d LocalDomain "localhost:$(value "$dir/appliance" port)" </dev/null >"$dir/client.out" 2>&1 &
  local client=$!
  pids+=("$client")
  wait_for "$dir/appliance" 30 '^cipher ' || { echo "the tunnel did not open" >&2; stop "$client" KILL; return 1; }
  perf record -q -g -o "$data" -p "$client" >/dev/null 2>&1 &
  local perf=$!
  local ok=0
  wait_for "$dir/appliance" "$limit" '^up_ok 1' && ok=1
  stop "$perf" INT
  stop "$client" INT
  stop "$appliance" TERM
  ((ok))
}

# One transfer through socat PTY <-> OPENSSL in mode $1; same output.
run_socat() {
  local mode=$1 dir both=()
  [ "$mode" = both ] && both=(--both)
  dir=$(mktemp -d "$work/socat.XXXXXX")
  "$peer" tls-sink --mib "$mib" --status "$dir/sink" --limit "$limit" "${both[@]}" >"$dir/sink.out" 2>&1 &
  local sink=$!
  pids+=("$sink")
  wait_for "$dir/sink" 10 '^port ' || { echo "TLS sink did not start" >&2; return 1; }
  socat "PTY,raw,echo=0,link=$dir/pty" "OPENSSL:127.0.0.1:$(value "$dir/sink" port),verify=0" 2>"$dir/socat.err" &
  local relay=$!
  pids+=("$relay")
  local i
  for ((i = 0; i < 100; i++)); do [ -e "$dir/pty" ] && break; sleep 0.05; done
  [ -e "$dir/pty" ] || { echo "socat made no pseudo-terminal" >&2; return 1; }
  if ! "$peer" line "$dir/pty" --mib "$mib" --result "$dir/line" --peer-pid "$relay" --limit "$limit" "${both[@]}"; then
    echo "socat ($mode): the transfer failed; see $dir" >&2
    stop "$relay" KILL; stop "$sink" TERM
    return 1
  fi
  stop "$relay" TERM
  stop "$sink" TERM
  [ "$(value "$dir/sink" up_ok)" = 1 ] || { echo "socat ($mode): the data did not cross intact; see $dir" >&2; return 1; }
  value "$dir/sink" cipher > "$work/cipher.socat"
  echo "$(mbps "$bytes" "$(value "$dir/sink" up_seconds)") $(mbps "$bytes" "$(value "$dir/line" down_seconds)")" \
       "$(cpu_per_gb "$(value "$dir/line" peer_cpu_seconds)" $((2 * bytes)))" "$(value "$dir/line" peer_hwm_kib)"
  rm -rf "$dir"
}

# The pseudo-terminal alone in mode $1; prints "slave_to_master_MBps master_to_slave_MBps - -".
run_raw() {
  local mode=$1 both=()
  [ "$mode" = both ] && both=(--both)
  "$peer" raw --mib "$mib" "${both[@]}" > "$work/raw"
  [ "$(value "$work/raw" slave_to_master_ok)" = 1 ] && [ "$(value "$work/raw" master_to_slave_ok)" = 1 ] || return 1
  echo "$(mbps "$bytes" "$(value "$work/raw" slave_to_master_seconds)")" \
       "$(mbps "$bytes" "$(value "$work/raw" master_to_slave_seconds)") - -"
}

contenders=()
for framing in $framings; do contenders+=("cv-$framing"); done
contenders+=(socat pty)
# The built-in engine's tunnel needs a tun interface; it runs one direction at a time only.
if [[ " $modes " == *" oneway "* ]] && ip tuntap add dev cvbprobe mode tun 2>/dev/null; then
  ip link del cvbprobe
  setup_builtin_network
  for framing in $framings; do contenders+=("builtin-$framing"); done
fi

# One transfer of contender $1 in mode $2.
run_one() {
  case "$1" in
    cv-*) run_corvantis "${1#cv-}" "$2" ;;
    builtin-*) run_builtin "${1#builtin-}" ;;
    socat) run_socat "$2" ;;
    pty) run_raw "$2" ;;
  esac
}

load_before=$(load)
echo "Relay benchmark: $mib MiB each way in 1500-byte units, loopback, $rounds interleaved rounds"
echo "(this machine's kernel has no PPP: the pppd end is a stand-in writing and reading the pseudo-terminal)"
echo "load average before: $load_before ($(nproc) CPUs)"
echo

# One untimed transfer first: the first run on an idle machine is often far slower than the rest.
run_corvantis "${framings%% *}" oneway >/dev/null || true

# Samples: "round mode contender up down cpu hwm", n/a for what failed.
samples=$work/samples
: > "$samples"
failed=0
for ((round = 0; round < rounds; round++)); do
  n=${#contenders[@]}
  for mode in $modes; do
    for ((i = 0; i < n; i++)); do
      contender=${contenders[$(((i + round) % n))]}
      [[ "$contender" == builtin-* && "$mode" != oneway ]] && continue
      if ! line=$(run_one "$contender" "$mode"); then
        failed=1
        line="n/a n/a n/a n/a"
      fi
      echo "$round $mode $contender $line" >> "$samples"
    done
  done
done
load_after=$(load)

# Medians per mode and contender, and of the ratios taken within each round.
report() {
  awk -v framings="$framings" -v modes="$modes" -v rounds="$rounds" '
    function median(list,   n, v, i, j, t) {
      n = split(list, v, " ")
      for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      if (n == 0) return "n/a"
      return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    function add(key, value) { if (value != "n/a" && value != "-" && value + 0 > 0) list[key] = list[key] " " value }
    function ratio(a, b) { return (a != "" && b != "" && a != "n/a" && b != "n/a" && a + 0 > 0 && b + 0 > 0) ? a / b : "" }
    function fmt(v, d) { return (v == "n/a" || v == "") ? "n/a" : sprintf("%." d "f", v) }
    function verdict(v, ok) { return (v == "n/a" || v == "") ? "n/a" : (ok ? "ok" : "MISSED") }
    {
      r = $1; m = $2; c = $3
      up[r, m, c] = $4; down[r, m, c] = $5; cpu[r, m, c] = $6; hwm[r, m, c] = $7
      add(m SUBSEP c SUBSEP "up", $4); add(m SUBSEP c SUBSEP "down", $5)
      add(m SUBSEP c SUBSEP "cpu", $6); add(m SUBSEP c SUBSEP "hwm", $7)
    }
    END {
      nf = split(framings, fr, " "); nm = split(modes, md, " ")
      names["oneway"] = "one direction at a time"; names["both"] = "both directions at once"
      for (i = 1; i <= nm; i++) {
        m = md[i]
        printf "%s (medians of %d rounds)\n", names[m], rounds
        printf "  %-30s %9s %9s %9s %12s\n", "", "up MB/s", "down MB/s", "CPU s/GB", "peak RSS"
        for (f = 1; f <= nf; f++) {
          c = "cv-" fr[f]
          printf "  %-30s %9s %9s %9s %8s KiB\n", "corvantis (" fr[f] " units)", fmt(median(list[m, c, "up"]), 1),
                 fmt(median(list[m, c, "down"]), 1), fmt(median(list[m, c, "cpu"]), 2), fmt(median(list[m, c, "hwm"]), 0)
        }
        printf "  %-30s %9s %9s %9s %8s KiB\n", "socat PTY <-> OPENSSL", fmt(median(list[m, "socat", "up"]), 1),
               fmt(median(list[m, "socat", "down"]), 1), fmt(median(list[m, "socat", "cpu"]), 2),
               fmt(median(list[m, "socat", "hwm"]), 0)
        printf "  %-30s %9s %9s\n", "pty alone, 1504-byte writes", fmt(median(list[m, "pty", "up"]), 1),
               fmt(median(list[m, "pty", "down"]), 1)
        for (f = 1; f <= nf; f++) {
          c = "cv-" fr[f]
          delete rl
          for (r = 0; r < rounds; r++) {
            rl["su"] = rl["su"] " " ratio(up[r, m, c], up[r, m, "socat"])
            rl["sd"] = rl["sd"] " " ratio(down[r, m, c], down[r, m, "socat"])
            rl["pu"] = rl["pu"] " " ratio(up[r, m, c], up[r, m, "pty"])
            rl["pd"] = rl["pd"] " " ratio(down[r, m, c], down[r, m, "pty"])
            rl["cpu"] = rl["cpu"] " " ratio(cpu[r, m, c], cpu[r, m, "socat"])
          }
          su = median(rl["su"]); sd = median(rl["sd"]); cr = median(rl["cpu"]); rss = median(list[m, c, "hwm"])
          printf "  corvantis (%s units), median of the ratios within a round:\n", fr[f]
          printf "    vs socat:     up %s (%s), down %s (%s); CPU per GB %s x socat%s (%s)\n",
                 fmt(su, 2), verdict(su, su >= 1.1), fmt(sd, 2), verdict(sd, sd >= 1.1), fmt(cr, 2), "\047s", verdict(cr, cr < 1)
          printf "    vs pty alone: up %s, down %s\n", fmt(median(rl["pu"]), 2), fmt(median(rl["pd"]), 2)
          printf "    peak RSS:     %s KiB (%s)\n", fmt(rss, 0), verdict(rss, rss < 16384)
        }
        for (f = 1; f <= nf; f++) {
          c = "cv-" fr[f]; b = "builtin-" fr[f]
          if (list[m, b, "up"] == "" && list[m, b, "down"] == "") continue
          delete rl
          for (r = 0; r < rounds; r++) {
            rl["u"] = rl["u"] " " ratio(up[r, m, b], up[r, m, c])
            rl["d"] = rl["d"] " " ratio(down[r, m, b], down[r, m, c])
            rl["cpu"] = rl["cpu"] " " ratio(cpu[r, m, b], cpu[r, m, c])
          }
          bu = median(rl["u"]); bd = median(rl["d"]); bc = median(rl["cpu"])
          printf "  built-in engine, TCP (%s units): up %s MB/s, down %s MB/s, CPU %s s/GB, peak RSS %s KiB\n", fr[f],
                 fmt(median(list[m, b, "up"]), 1), fmt(median(list[m, b, "down"]), 1), fmt(median(list[m, b, "cpu"]), 2),
                 fmt(median(list[m, b, "hwm"]), 0)
          printf "    vs the pty path, median of the ratios within a round: up %s (%s), down %s (%s), CPU per GB %s (%s)\n",
                 fmt(bu, 2), verdict(bu, bu >= 2), fmt(bd, 2), verdict(bd, bd >= 2), fmt(bc, 2), verdict(bc, bc < 0.5)
        }
        print ""
      }
      print "Goals: up and down at least 1.1 x socat in the same rounds, CPU per GB below socat" "\047" "s, peak RSS under 16 MiB"
      print "Goal of the built-in engine: at least 2 x the pty path each way, under half its CPU per GB"
    }' "$samples"
}
report
echo "  (up = pppd to appliance: pty slave to master; down = appliance to pppd: master to slave)"
echo "  TLS: corvantis $(cat "$work/cipher.corvantis" 2>/dev/null || echo '?'); socat $(cat "$work/cipher.socat" 2>/dev/null || echo '?')"
echo "load average before: $load_before, after: $load_after ($(nproc) CPUs)"

if ((profile)); then
  echo
  if ! command -v perf >/dev/null; then
    echo "Profile skipped: perf is not installed"
  else
    for framing in $framings; do
      echo "Profile of the up-link alone ($framing units), corvantis's samples by function:"
      profile_up "$framing" "$work/perf.$framing" || { echo "  the transfer failed"; continue; }
      # (head ends the report early: its pipe failing is no failure of the benchmark.)
      { perf report -i "$work/perf.$framing" --no-children --sort symbol --stdio -g none 2>/dev/null |
        grep -E '^ +[0-9.]+%' | head -15 | sed 's/ *- *- *$//'; } || true
      echo "  by object: $({ perf report -i "$work/perf.$framing" --no-children --sort dso --stdio -g none 2>/dev/null |
        grep -E '^ +[0-9.]+%' | head -5 | awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $2, $1 }'; } || true)"
    done
  fi
fi

if ((alloc_check)); then
  echo
  if ! command -v valgrind >/dev/null; then
    echo "Allocation check skipped: valgrind is not installed"
  else
    echo "Allocation check (corvantis under valgrind, escaped units): heap allocations of one whole run"
    declare -A allocs
    for m in 1 4; do
      dir=$(mktemp -d "$work/alloc.XXXXXX")
      mkdir "$dir/home"
      "$peer" appliance --mib "$m" --framing escaped --home "$dir/home" --status "$dir/appliance" --limit 120 \
        >/dev/null 2>&1 &
      appliance=$!
      pids+=("$appliance")
      wait_for "$dir/appliance" 10 '^port ' || { echo "  appliance did not start"; continue; }
      HOME=$dir/home CV_BENCH_MIB=$m CV_BENCH_RESULT=$dir/line valgrind --log-file="$dir/valgrind" \
        "$bin" --ppp=pppd -u bench -p bench -d LocalDomain "localhost:$(value "$dir/appliance" port)" </dev/null \
        >"$dir/client.out" 2>&1 &
      client=$!
      pids+=("$client")
      wait_for "$dir/line" 120 '^done' || echo "  $m MiB: the transfer did not finish"
      stop "$client" INT
      stop "$appliance" TERM
      echo "  $m MiB each way: $(grep -o 'total heap usage: .*' "$dir/valgrind" || echo 'no valgrind summary')"
      allocs[$m]=$(sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' "$dir/valgrind" | tr -d ,)
    done
    if [ -n "${allocs[1]:-}" ] && [ -n "${allocs[4]:-}" ]; then
      units=$(((4 - 1) * 1048576 * 2 / 1500))
      echo "  $((allocs[4] - allocs[1])) more allocations for $units more units:" \
           "$(awk -v a=$((allocs[4] - allocs[1])) -v u=$units 'BEGIN { printf "%.2f", a / u }') per unit" \
           "(an allocation per unit would show at least 1)"
    fi
    if [[ " ${contenders[*]} " == *" builtin-escaped "* ]]; then
      echo "Allocation check of the built-in engine (corvantis --ppp=builtin under valgrind, escaped units, TCP)"
      declare -A ballocs
      for m in 1 4; do
        log=$work/valgrind-builtin-$m
        if ! mib=$m limit=120 builtin_wrap="valgrind --log-file=$log" run_builtin escaped >/dev/null; then
          echo "  $m MiB: the transfer did not finish"
          continue
        fi
        echo "  $m MiB each way: $(grep -o 'total heap usage: .*' "$log" || echo 'no valgrind summary')"
        ballocs[$m]=$(sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' "$log" | tr -d ,)
      done
      if [ -n "${ballocs[1]:-}" ] && [ -n "${ballocs[4]:-}" ]; then
        # Full-size TCP segments each way; their acknowledgements add more packets still.
        packets=$(((4 - 1) * 1048576 * 2 / 1240))
        echo "  $((ballocs[4] - ballocs[1])) more allocations for at least $packets more packets:" \
             "$(awk -v a=$((ballocs[4] - ballocs[1])) -v u=$packets 'BEGIN { printf "%.2f", a / u }') per packet" \
             "(an allocation per packet would show at least 1)"
      fi
    fi
  fi
fi
exit "$failed"
