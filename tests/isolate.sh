#!/bin/sh
# Runs one test program in private mount and network namespaces: a fresh tmpfs on /tmp and /run,
# a private copy of /etc with an empty /etc/ppp, a home of its own, loopback up and nothing else, so
# a test may write the client's fixed paths, take its locks and bind ports without touching the
# machine or other tests running at the same time.
#
# The checkout and the build may themselves live below /tmp (a CI clone, say): those directories
# are carried over into the private /tmp through bind mounts, so the program and its data stay
# reachable at the same paths.
if [ -n "$CV_ISOLATED" ]; then exec "$@"; fi
source_dir=$(cd "$(dirname "$0")/.." && pwd -P)
program_dir=$(cd "$(dirname "$1")" && pwd -P)
exec unshare --mount --net --propagation private -- /bin/sh -c '
  set -e
  source_dir=$1; program_dir=$2; shift 2
  # /etc/ppp comes with the ppp package (scripts/deps.sh); never create it on the real /etc.
  if [ ! -d /etc/ppp ]; then echo "isolate.sh: /etc/ppp is missing; run scripts/deps.sh" >&2; exit 1; fi

  # Directories below /tmp that must survive the new /tmp (the build inside the checkout comes along
  # with the checkout).
  case "$program_dir" in "$source_dir"/*) program_dir="" ;; esac
  n=0
  for dir in "$source_dir" "$program_dir"; do
    case "$dir" in /tmp/*) ;; *) continue ;; esac
    # Park it on a private tmpfs while /tmp is replaced.
    [ $n -gt 0 ] || mount -t tmpfs cvhold /mnt
    n=$((n + 1)); mkdir -p /mnt/$n; mount --bind "$dir" /mnt/$n
  done
  mount -t tmpfs -o mode=1777 cvtmp /tmp
  n=0
  for dir in "$source_dir" "$program_dir"; do
    case "$dir" in /tmp/*) ;; *) continue ;; esac
    n=$((n + 1)); mkdir -p "$dir"; mount --move /mnt/$n "$dir"
  done
  [ $n -eq 0 ] || umount /mnt

  # A private /etc: the DNS code replaces /etc/resolv.conf, which must never be the machine'"'"'s own.
  # An overlay keeps every file of the real /etc visible and takes every change into a tmpfs. Files
  # the host bound over its own /etc (a container'"'"'s hosts and resolv.conf) are copied in, since an
  # overlay shows what lies beneath them.
  mount -t tmpfs -o mode=0700 cvetc /mnt
  mkdir /mnt/upper /mnt/work /mnt/bound
  bound=$(awk '"'"'$5 ~ "^/etc/[^/]+$" { print $5 }'"'"' /proc/self/mountinfo)
  for f in $bound; do [ -f "$f" ] && cp -p "$f" "/mnt/bound/${f#/etc/}"; done
  mount -t overlay -o lowerdir=/etc,upperdir=/mnt/upper,workdir=/mnt/work cvetc /etc
  for f in $bound; do [ -f "/mnt/bound/${f#/etc/}" ] && cp -p "/mnt/bound/${f#/etc/}" "$f"; done
  umount -l /mnt

  # An empty /etc/ppp of our own, on the same file system as the rest of /etc (files are renamed
  # between the two).
  rm -rf /etc/ppp
  mkdir -m 0755 -p /etc/ppp/peers
  # Run-time state such as the monitor control file lives in /run.
  mount -t tmpfs -o mode=0755 cvrun /run
  # A home of its own: what the client keeps there (its log, the CA bundle, the profiles) must be
  # neither the machine'"'"'s nor shared with tests running at the same time. Programs started without
  # HOME (pppd'"'"'s hook runs) look the home up in the password database, so the private /etc names
  # the same one.
  home=/tmp/cv-isolate-home
  mkdir -m 0700 "$home"
  uid=$(id -u)
  awk -F: -v OFS=: -v uid="$uid" -v home="$home" '"'"'$3 == uid { $6 = home } { print }'"'"' /etc/passwd > "$home/.passwd"
  cat "$home/.passwd" > /etc/passwd
  rm -f "$home/.passwd"
  export HOME="$home"
  ip link set lo up
  export CV_ISOLATED=1
  exec "$@"' cv-isolate "$source_dir" "$program_dir" "$@"
