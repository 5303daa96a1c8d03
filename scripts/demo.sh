#!/usr/bin/env bash
# The main job: builds corvantis and runs it. Until the tunnel lands this shows the command line
# (usage, version, cipher list) and says what is not built yet.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh release >/dev/null
bin=build/release/corvantis
echo "== corvantis --version"; "$bin" --version || true
echo; echo "== corvantis --cipher-list"; "$bin" --cipher-list || true
echo; echo "== corvantis --help"; "$bin" --help || true
echo
echo "Not built yet: the tunnel (login, session parameters, pppd and the relay); the demo against the"
echo "bundled test appliance arrives with it."
