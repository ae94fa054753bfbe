#!/bin/bash
# The guest image's first and only build boot, as the guest's first process: finishes debootstrap,
# installs Wine and Xvfb from the packages downloaded on the host (no network here), makes the
# Wine prefix the tests use, and powers off. Its last line on the serial console tells the host
# whether it finished.
set -u
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DEBIAN_FRONTEND=noninteractive
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
power_off() {
  sync
  mount -o remount,ro /
  echo o >/proc/sysrq-trigger
  sleep 60
}
fail() {
  echo "BRIXEL-GUEST-FAILED: $1"
  power_off
}
stage() { echo "guest build: $1 ($(date -u +%H:%M:%S))"; }

stage "debootstrap, second stage"
/debootstrap/debootstrap --second-stage || fail "debootstrap --second-stage"
mountpoint -q /proc || mount -t proc proc /proc

stage "installing $(tr '\n' ' ' </var/lib/brixel-guest/packages)offline"
cp /var/lib/brixel-guest/sources.list /etc/apt/sources.list
rm -rf /var/lib/apt/lists && cp -a /var/lib/brixel-guest/lists /var/lib/apt/lists
apt-get -y -q --no-download dist-upgrade || fail "apt-get dist-upgrade"
# shellcheck disable=SC2046
apt-get -y -q --no-download --no-install-recommends install $(cat /var/lib/brixel-guest/packages) ||
  fail "apt-get install"
apt-get clean
rm -rf /var/lib/apt/lists/* /var/lib/brixel-guest/lists

stage "the Wine prefix"
export WINEPREFIX=/root/.wine WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
wine wineboot --init || fail "wineboot"
# Without a window manager Wine pauses whenever it hides a managed window.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f || fail "reg add"
wineserver -w

stage "done"
echo "BRIXEL-GUEST-BUILT"
power_off
