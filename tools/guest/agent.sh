#!/bin/bash
# The guest's first process in a test boot (the initrd starts it from the shared folder, so it
# can change without a new image). It brings up an X server and the image's Wine prefix, says
# it is ready, then runs the jobs the host drops into the state folder one at a time, until the
# host asks it to stop; then it powers the guest off.
#   agent.sh --jobs STATE   runs only the job loop, without the guest's set-up (the runner's test
#                           runs it on the host behind a stand-in qemu)
#
# A job is a folder STATE/jobs/ID.job holding "cmd" (a bash script) and "limit" (seconds). The
# agent renames it to ID.run, runs cmd with its output in "out", and writes its exit status to
# "rc" last. A file "cancel" in the folder ends the job early (the host gave up on it, or the
# process that waited for it is gone); so does its limit, measured by the clock: the loop's
# passes take longer than their pause when the guest is busy.
set -u

run_job() {
  local job=$1 limit pid rc started ended=
  limit=$(cat "$job/limit" 2>/dev/null)
  [[ $limit =~ ^[0-9]+$ ]] || limit=600
  started=$SECONDS
  setsid bash "$job/cmd" >"$job/out" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    if [ -e "$job/cancel" ]; then
      ended="cancelled by the host"
    elif ((SECONDS - started >= limit)); then
      ended="over its limit of $limit s"
    fi
    if [ -n "$ended" ]; then
      echo "guest: ending job ${job##*/}: $ended"
      kill -KILL -- -"$pid" 2>/dev/null
      # Whatever it left in the prefix goes with the server; a persistent one is started again.
      wineserver -k 2>/dev/null
      wineserver -p
      echo "[guest: the job was ended after $((SECONDS - started)) s: $ended]" >>"$job/out"
      break
    fi
    sleep 0.2
  done
  wait "$pid"
  rc=$?
  echo "$rc" >"$job/rc.tmp" && mv "$job/rc.tmp" "$job/rc"
}

run_jobs() {
  local job running
  while [ ! -e "$state/stop" ]; do
    for job in "$state"/jobs/*.job; do
      [ -d "$job" ] || continue
      running=${job%.job}.run
      # The host may have dropped it meanwhile.
      mv "$job" "$running" 2>/dev/null || continue
      run_job "$running"
    done
    sleep 0.2
  done
}

if [ "${1:-}" = --jobs ]; then
  state=${2:?state folder}
  run_jobs
  exit 0
fi

# As on the host: under the C locale Wine cannot name files with characters beyond ASCII.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
mount -t proc proc /proc
state= share=
for word in $(cat /proc/cmdline); do
  case $word in
    brixel.state=*) state=${word#brixel.state=} ;;
    brixel.share=*) share=${word#brixel.share=} ;;
  esac
done
# The initrd mounted the share at the checkout's own path, which may lie below a folder the guest
# mounts for itself here (/tmp, /dev/shm): keep it at a fixed place first, and bind it back at
# its path after those mounts.
mkdir -p /.brixel-share
mount --bind "$share" /.brixel-share
mount -t sysfs sysfs /sys
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /tmp
mkdir -p "$share" && mount --bind /.brixel-share "$share"
exec </dev/null >/dev/console 2>&1

power_off() {
  echo "guest: powering off"
  wineserver -k 2>/dev/null
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null
  sync
  mount -o remount,ro / 2>/dev/null
  echo o >/proc/sysrq-trigger
  sleep 60
}
[ -d "$state/jobs" ] || { echo "guest: no state folder ($state)"; power_off; }
# Wine loads a program's sections with one read each, and the initrd's mount of the share (no
# cache) answers a read with at most one 9p message: code past 256 KB of a larger program came
# back as zeros. The same folder, shared a second time, is mounted over it with the page cache,
# whose reads are whole. The jobs keep passing through the uncached mount, where the host's new
# files show at once; this script itself stays open there too.
mkdir -p /.brixel-state
mount --bind "$state" /.brixel-state || { echo "guest: cannot keep the state folder"; power_off; }
state=/.brixel-state
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,cache=loose brixel-files "$share" ||
  { echo "guest: cannot mount the share for programs"; power_off; }

# One prefix for every job, made with the image. The jobs run without a display, as the wine64
# tests do (a shell error box would wait for a click); a job that needs one (the launcher's end to
# end test) takes BRIXEL_GUEST_DISPLAY and a wineserver of its own.
export WINEPREFIX=/root/.wine WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
export BRIXEL_GUEST=1 BRIXEL_GUEST_DISPLAY=:7
Xvfb :7 -screen 0 1024x768x24 -nolisten tcp >/tmp/xvfb.log 2>&1 &
xvfb=$!
for _ in $(seq 300); do
  [ -S /tmp/.X11-unix/X7 ] && break
  sleep 0.2
done
[ -S /tmp/.X11-unix/X7 ] || { cat /tmp/xvfb.log; echo "guest: Xvfb did not start"; power_off; }
# The first Wine process after a boot is slow; pay for it here. "wineserver -p" (no delay) keeps
# the server up when no Wine process is left, for the next job; it lasts until it is killed: by
# run_job after it ends a job (which starts another), or by a job that takes a server of its own
# (the launcher's end-to-end test), after which each job's Wine starts an ordinary one again.
wineserver -p
wine cmd /c exit 0 || { echo "guest: Wine does not start"; power_off; }
{
  uname -srm
  wine --version
  grep -m 1 'model name' /proc/cpuinfo
} >"$state/ready.tmp" && mv "$state/ready.tmp" "$state/ready"
echo "guest: ready"

run_jobs
power_off
