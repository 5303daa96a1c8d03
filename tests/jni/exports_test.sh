#!/usr/bin/env bash
# What libCorvantis exports: JNI_OnLoad, one "Java_com_quenzor_CorvantisControl_" function for every
# native method the GUI's control class declares, the bridge's named globals, and nothing of the
# core behind them.
#
#   exports_test.sh LIBRARY CONTROL_JAVA GLOBAL...
set -uo pipefail
library=$1 control=$2
shift 2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

exported=$(nm -D --defined-only "$library" | awk '{ print $3 }' | sort -u)
[ -n "$exported" ] || { echo "FAIL: cannot read the exports of $library"; exit 1; }

natives=$(sed -n 's/^ *public native [^(]* \([A-Za-z0-9_]*\)(.*/\1/p' "$control" | sort -u)
[ "$(wc -l <<<"$natives")" -ge 50 ] || fail "found only $(wc -l <<<"$natives") native methods in $control"
wanted=$(printf '%s\n' JNI_OnLoad "$@"; sed 's/^/Java_com_quenzor_CorvantisControl_/' <<<"$natives")
for name in $wanted; do
  grep -qx "$name" <<<"$exported" || fail "$name is not exported"
done
for name in $exported; do
  grep -qx "$name" <<<"$wanted" || fail "$name is exported but is no part of the bridge"
done

if ((failures)); then echo "$failures failed"; exit 1; fi
echo "exports: $(wc -l <<<"$exported") symbols, all of the bridge"
