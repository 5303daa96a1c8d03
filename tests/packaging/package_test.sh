#!/usr/bin/env bash
# Checks the Debian package that scripts/package.sh built from this build
# (packaging.DebianPackageBuilds).
#
#   package_test.sh contents DEB_DIR   what the package holds and declares
#   package_test.sh scripts DEB_DIR    its maintainer scripts call the install and uninstall steps
#                                      when they should, and survive their failure
#   package_test.sh hooks DEB_DIR      installing it prepares pppd's scripts and removing it
#                                      undoes that (exit 77, skipped, while the install step is
#                                      not built)
#
# All three run the packaged program, so inside the private namespaces of tests/isolate.sh (own /tmp,
# /etc/ppp, /run). "scripts" and "hooks" also need root: there the package's /usr is laid over the
# host's with overlayfs, as if dpkg had unpacked it, and /etc/resolv.conf is a private file. Nothing
# on the host changes.
set -uo pipefail
mode=$1 deb_dir=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
finish() {
  if ((failures)); then echo "$failures failed"; exit 1; fi
  echo "package $mode: all checks passed"
  exit 0
}

deb=$(ls "$deb_dir"/corvantis_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "FAIL: no package in $deb_dir"; exit 1; }
work=$(mktemp -d)
# Inside the namespaces /tmp is private and goes with them (and /usr may still be laid over it).
[ -n "${CV_ISOLATED:-}" ] || trap 'rm -rf "$work"' EXIT
root=$work/root control=$work/control
dpkg-deb -x "$deb" "$root" && dpkg-deb -e "$deb" "$control" || { echo "FAIL: cannot unpack $deb"; exit 1; }

check_contents() {
  local want
  # Path, mode: the fixed paths pppd's hook lines and the uninstaller rely on, then the documentation.
  for want in "usr/sbin/corvantis 755" "usr/lib/libCorvantis.so 644" "etc/ppp/peers/sslvpn 644" "usr/share/man/man8/corvantis.8.gz 644" \
              "usr/share/bash-completion/completions/corvantis 644" "usr/share/doc/corvantis/README.md 644"; do
    set -- $want
    if [ ! -f "$root/$1" ]; then fail "the package lacks /$1"; continue; fi
    [ "$(stat -c %a "$root/$1")" = "$2" ] || fail "/$1 has mode $(stat -c %a "$root/$1"), want $2"
  done
  local owners
  owners=$(dpkg-deb -c "$deb" | awk '$2 != "root/root"')
  [ -z "$owners" ] || fail "files not owned by root:"$'\n'"$owners"

  # pppd runs the hook lines only for links whose ipparam is "corvantis", and on Debian its global
  # options ask for auth, lock, crtscts and modem, which a pseudo-terminal link must turn off.
  for want in "ipparam corvantis" noauth nolock local nocrtscts; do
    grep -qx "$want" "$root/etc/ppp/peers/sslvpn" || fail "/etc/ppp/peers/sslvpn lacks \"$want\""
  done

  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  for want in ppp iproute2 libssl3 libc6; do
    grep -qE "(^|, )$want( |,|$)" <<<"$depends" || fail "Depends lacks $want: $depends"
  done
  [ "$(dpkg-deb -f "$deb" Package)" = corvantis ] || fail "the package is not named corvantis"
  local version
  version=$("$root/usr/sbin/corvantis" -V 2>&1)  # exits 1 by design
  [ "$version" = "$(dpkg-deb -f "$deb" Version | sed 's/-[^-]*$//')" ] ||
    fail "the packaged program's version $version differs from the package's"

  for want in postinst prerm; do
    [ -x "$control/$want" ] || fail "no executable $want"
    sh -n "$control/$want" || fail "$want is not valid sh"
  done
  finish
}

# Lays the unpacked package (or a stand-in tree) over /usr and /etc/ppp of this namespace.
install_tree() {
  local tree=$1 name=$2
  mkdir -p "$work/$name.upper" "$work/$name.work"
  mount -t overlay "cv$name" -o "lowerdir=$tree/usr:/usr,upperdir=$work/$name.upper,workdir=$work/$name.work" /usr ||
    { echo "FAIL: cannot lay $tree over /usr"; exit 1; }
  [ ! -d "$tree/etc/ppp" ] || cp -a "$tree/etc/ppp/." /etc/ppp/
}

# pppd's scripts as Debian ships them, in short: what the install step must extend.
write_pppd_scripts() {
  local script
  for script in ip-up ip-down ipv6-up ipv6-down; do
    printf '#!/bin/sh\n# pppd runs this as root\nrun-parts /etc/ppp/%s.d\n' "$script" > "/etc/ppp/$script"
    chmod 0755 "/etc/ppp/$script"
  done
}

inside_namespace() {
  [ -n "${CV_ISOLATED:-}" ] || { echo "FAIL: $mode must run through tests/isolate.sh"; exit 1; }
  [ "$(id -u)" -eq 0 ] || { echo "FAIL: $mode needs root"; exit 1; }
  # The uninstall step restores the resolver configuration and removes root's log: both stay here.
  : > "$work/resolv.conf"
  mount --bind "$work/resolv.conf" /etc/resolv.conf || { echo "FAIL: no private /etc/resolv.conf"; exit 1; }
  export HOME=$work/home
  mkdir -p "$HOME"
  # Where the host has it, the install step may record IPv6 support there.
  [ ! -d /etc/sysconfig ] || mount -t tmpfs cvsysconfig /etc/sysconfig
  write_pppd_scripts
}

check_scripts() {
  inside_namespace
  # A stand-in for the program that records how it was called and fails on request.
  local stand_in=$work/stand-in
  mkdir -p "$stand_in/usr/sbin"
  cat > "$stand_in/usr/sbin/corvantis" <<EOF
#!/bin/sh
echo "\$*" >> "$work/calls"
exit \${CV_STAND_IN_STATUS:-0}
EOF
  chmod 0755 "$stand_in/usr/sbin/corvantis"
  install_tree "$stand_in" standin

  # Script, its argument, the call it must make (- for none).
  local cases=("postinst configure -i" "postinst abort-upgrade -" "postinst abort-remove -"
               "prerm remove --uninstall" "prerm upgrade -" "prerm deconfigure -" "prerm failed-upgrade -")
  local c script arg want status out
  for c in "${cases[@]}"; do
    set -- $c
    script=$1 arg=$2 want=$3
    for status in 0 1; do
      rm -f "$work/calls"
      out=$(CV_STAND_IN_STATUS=$status "$control/$script" "$arg" 2>&1)
      local rc=$?
      [ $rc -eq 0 ] || fail "$script $arg exited $rc when the program exits $status"
      local calls
      calls=$(cat "$work/calls" 2>/dev/null)
      if [ "$want" = - ]; then
        [ -z "$calls" ] || fail "$script $arg ran \"corvantis $calls\""
      else
        [ "$calls" = "$want" ] || fail "$script $arg ran \"corvantis $calls\", want \"corvantis $want\""
        if [ $status -ne 0 ] && ! grep -q "corvantis -i\|ip-up" <<<"$out"; then
          fail "$script $arg says nothing useful when the program fails: $out"
        fi
      fi
    done
  done

  # The real program, failing for real: the install step cannot write to a read-only /etc/ppp. The
  # package still configures and tells the administrator what to do.
  umount -l /usr  # lazily: umount itself runs from the stand-in's /usr
  install_tree "$root" package
  mount --bind /etc/ppp /etc/ppp && mount -o remount,bind,ro /etc/ppp ||
    { echo "FAIL: cannot make /etc/ppp read-only"; exit 1; }
  out=$("$control/postinst" configure 2>&1)
  local rc=$?
  [ $rc -eq 0 ] || fail "postinst configure exited $rc when the install step failed"
  grep -q "corvantis -i" <<<"$out" || fail "postinst does not say how to finish the install: $out"
  finish
}

check_hooks() {
  inside_namespace
  install_tree "$root" package
  local out
  out=$("$control/postinst" configure 2>&1)
  local rc=$?
  if grep -q "is not built yet" <<<"$out"; then
    echo "the install step is not built yet: hook lines not checked"
    exit 77
  fi
  [ $rc -eq 0 ] || fail "postinst configure exited $rc: $out"
  grep -q "corvantis -i" <<<"$out" && fail "postinst reports a failed install step: $out"

  local hook='[ "$6" = "corvantis" ] && [ -x /etc/ppp/sslvpnroute ] && /etc/ppp/sslvpnroute "$@"'
  grep -qxF "$hook" /etc/ppp/ip-up || fail "/etc/ppp/ip-up lacks the hook line:"$'\n'"$(cat /etc/ppp/ip-up)"
  grep -q sslvpnroutecleanup /etc/ppp/ip-down || fail "/etc/ppp/ip-down lacks the cleanup hook line"
  [ "$(stat -c %a /etc/ppp/sslvpnroute 2>/dev/null)" = 744 ] || fail "no route script /etc/ppp/sslvpnroute of mode 0744"
  grep -qx '/usr/sbin/corvantis -n $1 $2 $3 $4 $5 $6' /etc/ppp/sslvpnroute 2>/dev/null ||
    fail "the route script does not run the installed program"
  local pid
  for pid in corvantis corvantisppp; do
    [ "$(stat -c %a "/etc/ppp/$pid.pid" 2>/dev/null)" = 666 ] || fail "/etc/ppp/$pid.pid is missing or not mode 0666"
  done
  [ -f /etc/ppp/peers/sslvpn ] || fail "the install step removed /etc/ppp/peers/sslvpn"

  # Configuring again (an upgrade) adds no second hook block.
  "$control/postinst" configure >/dev/null 2>&1 || fail "a second postinst configure failed"
  [ "$(grep -cxF "$hook" /etc/ppp/ip-up)" -eq 1 ] || fail "a second install added another hook line"

  out=$("$control/prerm" remove 2>&1) || fail "prerm remove failed: $out"
  grep -q sslvpnroute /etc/ppp/ip-up /etc/ppp/ip-down && fail "hook lines are left after removal"
  grep -q 'run-parts /etc/ppp/ip-up.d' /etc/ppp/ip-up || fail "removal damaged /etc/ppp/ip-up"
  local left
  left=$(ls /etc/ppp/sslvpn* /etc/ppp/corvantis* /etc/ppp/peers/sslvpn* /usr/sbin/corvantis 2>/dev/null)
  [ -z "$left" ] || fail "removal left:"$'\n'"$left"
  finish
}

case "$mode" in
  contents) check_contents ;;
  scripts) check_scripts ;;
  hooks) check_hooks ;;
  *) echo "usage: $0 contents|scripts|hooks DEB_DIR" >&2; exit 2 ;;
esac
