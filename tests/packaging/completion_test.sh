#!/usr/bin/env bash
# The bash completion offers the options, option values and helper words a user expects at each
# point of a command line, and its cipher names are the program's own.
#   completion_test.sh COMPLETION_FILE CORVANTIS_BINARY
set -uo pipefail
completion=$1 corvantis=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# shellcheck source=/dev/null
source "$completion" || { echo "FAIL: sourcing $completion"; exit 1; }
[[ $(complete -p corvantis 2>/dev/null) == *"-F _corvantis"* ]] || fail "corvantis is not registered for completion"

# Completes the last of the words given, which are split the way bash splits a command line
# (an "=" after an option is a word of its own). Prints the candidates sorted, one per line.
candidates() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _corvantis corvantis "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort
}
lines() { printf '%s\n' "$@" | sort; }

expect_exactly() {  # NAME "WORDS..." EXPECTED...
  local name=$1 words=$2; shift 2
  local got want
  read -r -a argv <<<"$words"
  [[ $words == *" " ]] && argv+=("")
  got=$(candidates "${argv[@]}")
  want=$( (($#)) && lines "$@")
  [ "$got" = "$want" ] || fail "$name: got [$(tr '\n' ' ' <<<"$got")], want [$(tr '\n' ' ' <<<"$want")]"
}
expect_includes() {  # NAME "WORDS..." CANDIDATE... ; a leading ! on a candidate means "not offered"
  local name=$1 words=$2; shift 2
  local got c
  read -r -a argv <<<"$words"
  got=$(candidates "${argv[@]}")
  for c in "$@"; do
    if [[ $c == !* ]]; then
      ! grep -qxF -- "${c#!}" <<<"$got" || fail "$name: offers ${c#!}"
    else
      grep -qxF -- "$c" <<<"$got" || fail "$name: does not offer $c"
    fi
  done
}

# Options and helper words.
expect_includes "first word" "corvantis -" -i --uninstall --setup-dns --username --cipher --diag -u -h \
  '!-n' '!-c' '!--interface-up'
expect_includes "helper words only first" "corvantis -u alice -" --domain --no-reconnect \
  '!-i' '!--uninstall' '!--setup-dns'
expect_exactly "DNS options" "corvantis --dns-" --dns-prefer-remote --dns-only-remote --dns-only-local \
  --dns-resolv-conf
expect_exactly "long option prefix" "corvantis -u alice --ver" --version --version-num
expect_exactly "nothing after a helper word" "corvantis --uninstall -"
expect_exactly "nothing after -i" "corvantis -i --"

# Option values.
expect_exactly "cipher after a blank" "corvantis --cipher AES128-" AES128-GCM-SHA256 AES128-SHA256 AES128-SHA
expect_exactly "cipher after =" "corvantis --cipher = DHE-DSS-AES128" \
  DHE-DSS-AES128-GCM-SHA256 DHE-DSS-AES128-SHA256 DHE-DSS-AES128-SHA
expect_exactly "PPP implementations" "corvantis --ppp = b" builtin
expect_exactly "PPP implementations after a blank" "corvantis --ppp " auto builtin pppd
expect_exactly "short cipher option" "corvantis -e ECDH-" ECDH-ECDSA-AES128-GCM-SHA256 ECDH-ECDSA-AES256-GCM-SHA384
expect_exactly "free text values" "corvantis -p "
expect_exactly "user name" "corvantis --username "
expect_exactly "fingerprint" "corvantis --trust-sha256 = "
expect_exactly "trust option" "corvantis --tru" --trust-sha256

# Every cipher the program knows, and nothing else, right after "--cipher=".
home=$(mktemp -d)
program_ciphers=$(HOME=$home "$corvantis" -C | sed -n 's/^\t//p')
rm -rf "$home"
[ "$(wc -l <<<"$program_ciphers")" -eq 29 ] || fail "corvantis -C printed $(wc -l <<<"$program_ciphers") names"
got=$(candidates corvantis --cipher =)
[ "$got" = "$(sort <<<"$program_ciphers")" ] || fail "cipher names differ from corvantis -C:"$'\n'"$(diff <(sort <<<"$program_ciphers") <(echo "$got"))"

# The report file is a path.
dir=$(mktemp -d)
touch "$dir/report.tgz" "$dir/readme" "$dir/other"
expect_exactly "diagnostic file" "corvantis -r $dir/re" "$dir/readme" "$dir/report.tgz"
expect_exactly "diagnostic file, long form" "corvantis --diag = $dir/o" "$dir/other"
rm -rf "$dir"

if ((failures)); then echo "$failures failed"; exit 1; fi
echo "completion offers what is expected"
