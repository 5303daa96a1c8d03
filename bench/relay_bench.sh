#!/usr/bin/env bash
# Relay throughput, run by hand (not part of the test suite):
#
#   bench/relay_bench.sh [--build DIR] [--mib N] [--runs R] [--framing escaped|length|both] [--alloc-check]
#
# Moves N MiB (default 64) of payload in 1500-byte units from a stand-in pppd through corvantis to the
# test appliance ("up"), then N MiB back ("down"), on loopback inside private mount and network
# namespaces (the stand-in is bind-mounted over /usr/sbin/pppd only there). In the same run it moves
# the same stream through a reference relay built from stock tools, socat between a pseudo-terminal
# and a TLS connection, to a plain TLS sink, and measures what the pseudo-terminal alone carries with
# 1504-byte writes. Each figure is the median of R runs (default 3).
#
# Reported: MB/s each way (10^6 bytes per second, first byte to last at the receiving end), the
# relay's CPU seconds per GB moved (10^9 payload bytes, both directions, sampled from /proc between the
# stand-in's first write and its last read), and the relay's peak resident memory (VmHWM).
# --alloc-check also runs corvantis under valgrind with 1 and 4 MiB and compares its heap allocation
# counts: an allocation per unit would add one per unit or more. (What does grow with the traffic is
# OpenSSL 3.0's own: its record writer allocates two small blocks per TLS record it sends, which the
# coalescing of units into few records keeps well below one per unit.)
#
# Without --build, installs what is missing (scripts/deps.sh) and builds build/release
# (RelWithDebInfo, scripts/build.sh release) first. Every wait is bounded; the script stops by itself.
set -euo pipefail
cd "$(dirname "$0")/.."

mib=64 runs=3 framings="escaped length" build="" alloc_check=0
inside=0
while (($#)); do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --framing) case "$2" in both) framings="escaped length" ;; escaped|length) framings=$2 ;; *) exit 2 ;; esac; shift 2 ;;
    --alloc-check) alloc_check=1; shift ;;
    --inside) inside=1; shift ;;
    *) echo "usage: $0 [--build DIR] [--mib N] [--runs R] [--framing escaped|length|both] [--alloc-check]" >&2; exit 2 ;;
  esac
done
[[ "$mib" =~ ^[0-9]+$ ]] && ((mib > 0 && mib <= 4096)) || { echo "--mib: 1..4096" >&2; exit 2; }
[[ "$runs" =~ ^[0-9]+$ ]] && ((runs > 0 && runs <= 20)) || { echo "--runs: 1..20" >&2; exit 2; }

if ((!inside)); then
  if [ -z "$build" ]; then
    scripts/deps.sh
    scripts/build.sh release >/dev/null
    build=build/release
  fi
  build=$(cd "$build" && pwd -P)
  args=(--inside --build "$build" --mib "$mib" --runs "$runs" --framing "$(echo $framings | sed 's/escaped length/both/')")
  ((alloc_check)) && args+=(--alloc-check)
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
trap 'for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done' EXIT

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
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

bytes=$((mib * 1048576))

# One corvantis transfer; prints "up_MBps down_MBps cpu_s_per_GB hwm_kib".
run_corvantis() {
  local framing=$1 dir
  dir=$(mktemp -d "$work/cv.XXXXXX")
  mkdir "$dir/home"
  "$peer" appliance --mib "$mib" --framing "$framing" --home "$dir/home" --status "$dir/appliance" --limit "$limit" \
    >"$dir/appliance.out" 2>&1 &
  local appliance=$!
  pids+=("$appliance")
  wait_for "$dir/appliance" 10 '^port ' || { echo "appliance did not start" >&2; return 1; }
  local port
  port=$(value "$dir/appliance" port)
  HOME=$dir/home CV_BENCH_MIB=$mib CV_BENCH_RESULT=$dir/line \
    "$bin" -u bench -p bench -d LocalDomain "localhost:$port" </dev/null >"$dir/client.out" 2>&1 &
  local client=$!
  pids+=("$client")
  if ! wait_for "$dir/line" "$limit" '^done'; then
    echo "corvantis ($framing): the transfer did not finish; see $dir" >&2
    stop "$client" KILL; stop "$appliance" TERM
    return 1
  fi
  stop "$client" INT
  stop "$appliance" TERM
  if [ "$(value "$dir/appliance" up_ok)" != 1 ] || [ "$(value "$dir/line" down_ok)" != 1 ]; then
    echo "corvantis ($framing): the data did not cross intact; see $dir" >&2
    return 1
  fi
  value "$dir/appliance" cipher > "$work/cipher.corvantis"
  echo "$(mbps "$bytes" "$(value "$dir/appliance" up_seconds)") $(mbps "$bytes" "$(value "$dir/line" down_seconds)")" \
       "$(cpu_per_gb "$(value "$dir/line" peer_cpu_seconds)" $((2 * bytes)))" "$(value "$dir/line" peer_hwm_kib)"
}

# One transfer through socat PTY <-> OPENSSL (with socat's options "$@"); same output.
run_socat() {
  local dir
  dir=$(mktemp -d "$work/socat.XXXXXX")
  "$peer" tls-sink --mib "$mib" --status "$dir/sink" --limit "$limit" >"$dir/sink.out" 2>&1 &
  local sink=$!
  pids+=("$sink")
  wait_for "$dir/sink" 10 '^port ' || { echo "TLS sink did not start" >&2; return 1; }
  socat "$@" "PTY,raw,echo=0,link=$dir/pty" "OPENSSL:127.0.0.1:$(value "$dir/sink" port),verify=0" 2>"$dir/socat.err" &
  local relay=$!
  pids+=("$relay")
  local i
  for ((i = 0; i < 100; i++)); do [ -e "$dir/pty" ] && break; sleep 0.05; done
  [ -e "$dir/pty" ] || { echo "socat made no pseudo-terminal" >&2; return 1; }
  if ! "$peer" line "$dir/pty" --mib "$mib" --result "$dir/line" --peer-pid "$relay" --limit "$limit"; then
    echo "socat: the transfer failed; see $dir" >&2
    stop "$relay" KILL; stop "$sink" TERM
    return 1
  fi
  stop "$relay" TERM
  stop "$sink" TERM
  [ "$(value "$dir/sink" up_ok)" = 1 ] || { echo "socat: the data did not cross intact; see $dir" >&2; return 1; }
  value "$dir/sink" cipher > "$work/cipher.socat"
  echo "$(mbps "$bytes" "$(value "$dir/sink" up_seconds)") $(mbps "$bytes" "$(value "$dir/line" down_seconds)")" \
       "$(cpu_per_gb "$(value "$dir/line" peer_cpu_seconds)" $((2 * bytes)))" "$(value "$dir/line" peer_hwm_kib)"
}

# The pseudo-terminal alone; prints "slave_to_master_MBps master_to_slave_MBps".
run_raw() {
  "$peer" raw --mib "$mib" > "$work/raw"
  [ "$(value "$work/raw" slave_to_master_ok)" = 1 ] && [ "$(value "$work/raw" master_to_slave_ok)" = 1 ] || return 1
  echo "$(mbps "$bytes" "$(value "$work/raw" slave_to_master_seconds)")" \
       "$(mbps "$bytes" "$(value "$work/raw" master_to_slave_seconds)")"
}

# Runs "$@" $runs times and prints the median of each output column.
measure() {
  local samples=() r
  for ((r = 0; r < runs; r++)); do
    samples+=("$("$@")") || return 1
  done
  local columns col out=()
  columns=$(echo "${samples[0]}" | wc -w)
  for ((col = 1; col <= columns; col++)); do
    out+=("$(printf '%s\n' "${samples[@]}" | awk -v c="$col" '{print $c}' | median)")
  done
  echo "${out[*]}"
}

echo "Relay benchmark: $mib MiB each way in 1500-byte units, loopback, median of $runs runs"
echo "(this machine's kernel has no PPP: the pppd end is a stand-in writing and reading the pseudo-terminal)"
echo

# One untimed transfer first: the first run on an idle machine is often far slower than the rest.
run_corvantis "${framings%% *}" >/dev/null || true

declare -A result
failed=0
for framing in $framings; do
  result[$framing]=$(measure run_corvantis "$framing") || { failed=1; result[$framing]="n/a n/a n/a n/a"; }
done
result[socat]=$(measure run_socat) || { failed=1; result[socat]="n/a n/a n/a n/a"; }
# The same with socat's reads cut to corvantis's: the relay reads at most 1504 bytes from pppd.
result[socat1504]=$(measure run_socat -b 1504) || { failed=1; result[socat1504]="n/a n/a n/a n/a"; }
result[raw]=$(measure run_raw) || { failed=1; result[raw]="n/a n/a"; }

printf '%-34s %10s %10s %10s %12s\n' "" "up MB/s" "down MB/s" "CPU s/GB" "peak RSS"
row() {
  local name=$1 up down cpu hwm
  read -r up down cpu hwm <<<"$2"
  printf '%-34s %10s %10s %10s %9s KiB\n' "$name" "$up" "$down" "$cpu" "$hwm"
}
for framing in $framings; do row "corvantis ($framing units)" "${result[$framing]}"; done
row "socat PTY <-> OPENSSL (reference)" "${result[socat]}"
row "socat -b 1504 (reads as corvantis)" "${result[socat1504]}"
read -r raw_up raw_down <<<"${result[raw]}"
printf '%-34s %10s %10s\n' "pty alone, 1504-byte writes" "$raw_up" "$raw_down"
echo "  (up = pppd to appliance: pty slave to master; down = appliance to pppd: master to slave)"
echo "  TLS: corvantis $(cat "$work/cipher.corvantis" 2>/dev/null || echo '?'); socat $(cat "$work/cipher.socat" 2>/dev/null || echo '?')"
echo

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "n/a" }'; }
verdict() { awk -v r="$1" -v g="$2" 'BEGIN { print (r != "n/a" && r + 0 >= g) ? "ok" : "MISSED" }'; }
read -r socat_up socat_down socat_cpu _ <<<"${result[socat]}"
read -r small_up small_down _ _ <<<"${result[socat1504]}"
echo "Goals: at least as fast as the reference, at least 90 % of the bare pty, peak RSS under 16 MiB"
for framing in $framings; do
  read -r up down cpu hwm <<<"${result[$framing]}"
  vs_socat_up=$(ratio "$up" "$socat_up") vs_socat_down=$(ratio "$down" "$socat_down")
  vs_raw_up=$(ratio "$up" "$raw_up") vs_raw_down=$(ratio "$down" "$raw_down")
  echo "  corvantis ($framing units):"
  echo "    vs socat:      up $vs_socat_up ($(verdict "$vs_socat_up" 1)), down $vs_socat_down" \
       "($(verdict "$vs_socat_down" 1)); CPU per GB $(ratio "$cpu" "$socat_cpu") x socat's"
  echo "    vs pty alone:  up $vs_raw_up ($(verdict "$vs_raw_up" 0.9)), down $vs_raw_down ($(verdict "$vs_raw_down" 0.9))"
  echo "    peak RSS:      $hwm KiB ($(awk -v h="$hwm" 'BEGIN { print (h + 0 > 0 && h < 16384) ? "ok" : "MISSED" }'))"
  echo "    vs socat -b 1504 (same read size): up $(ratio "$up" "$small_up"), down $(ratio "$down" "$small_down")"
done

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
        "$bin" -u bench -p bench -d LocalDomain "localhost:$(value "$dir/appliance" port)" </dev/null \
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
  fi
fi
exit "$failed"
