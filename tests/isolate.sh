#!/bin/sh
# Runs one test program in private mount and network namespaces: a fresh tmpfs on /tmp and on
# /etc/ppp, loopback up and nothing else, so a test may write the client's fixed paths, take its
# locks and bind ports without touching the machine or other tests running at the same time.
if [ -n "$CV_ISOLATED" ]; then exec "$@"; fi
exec unshare --mount --net --propagation private -- /bin/sh -c '
  set -e
  mount -t tmpfs -o mode=1777 cvtmp /tmp
  # /etc/ppp comes with the ppp package (scripts/deps.sh); never create it on the real /etc.
  if [ ! -d /etc/ppp ]; then echo "isolate.sh: /etc/ppp is missing; run scripts/deps.sh" >&2; exit 1; fi
  mount -t tmpfs -o mode=0755 cvppp /etc/ppp
  mkdir -p /etc/ppp/peers
  ip link set lo up
  export CV_ISOLATED=1
  exec "$@"' cv-isolate "$@"
