#!/usr/bin/env bash
# The manual page as installed renders through man(1) and groff without a single warning, and
# carries the version of this build.
#   man_page_test.sh PAGE.8 PAGE.8.gz VERSION
set -uo pipefail
page=$1 gz=$2 version=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# groff's own check, every warning category on.
warnings=$(groff -ww -z -man "$page" 2>&1) || fail "groff failed on $page"
[ -z "$warnings" ] || fail "groff warns about $page:"$'\n'"$warnings"

# What a user sees: the compressed page through man, with its warnings on and a narrow terminal,
# where long words and table-like lines would first show problems.
rendered=$(MANWIDTH=60 man --warnings -l "$gz" 2>"${TMPDIR:-/tmp}/man_page_test.$$.err") || fail "man -l failed on $gz"
errors=$(cat "${TMPDIR:-/tmp}/man_page_test.$$.err"); rm -f "${TMPDIR:-/tmp}/man_page_test.$$.err"
[ -z "$errors" ] || fail "man -l warns about $gz:"$'\n'"$errors"
grep -q "Corvantis $version" <<<"$rendered" || fail "the rendered page does not name version $version"

if ((failures)); then echo "$failures failed"; exit 1; fi
echo "man page renders cleanly"
