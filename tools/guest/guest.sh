#!/usr/bin/env bash
# Starts, uses and stops the emulated i386 PC in which the 32-bit programs run under 32-bit Wine.
#   guest.sh start STATE SHARE   boots the cached image (image.sh builds it once) with -snapshot,
#                                SHARE mounted at the same path inside, and waits until its agent
#                                is ready; STATE (inside SHARE) is where jobs and results pass
#   guest.sh run STATE LIMIT COMMAND [ARGS...]
#                                runs COMMAND in the guest from the current folder (inside SHARE),
#                                at most LIMIT seconds; prints its output, exits with its status
#   guest.sh stop STATE          asks the guest to power off; kills it if it does not
# The guest lives only as long as the process that started it (ctest, say): a watcher kills it
# when that process is gone, when it has run longer than BRIXEL_GUEST_LIFETIME seconds (default
# 3 hours), or when it is stopped. Nothing of it stays behind.
set -u
here=$(cd "$(dirname "$0")" && pwd)
command=${1:-}
state=${2:-}
[[ -n $command && -n $state ]] || { sed -n '2,12p' "$0" >&2; exit 2; }

guest_pid() { cat "$state/qemu.pid" 2>/dev/null; }
# Alive while its process is a qemu of this state folder (a stale pid may name another process).
guest_alive() {
  local pid
  pid=$(guest_pid) && [[ -n $pid ]] && tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q "qemu-system-i386 .*brixel.state=$state "
}

case $command in
  start)
    share=$(realpath "${3:?share folder}") || exit 1
    mkdir -p "$state" && state=$(realpath "$state") || exit 1
    case $state/ in "$share"/*) ;; *) echo "guest: $state is not inside $share" >&2; exit 2 ;; esac
    case "$share$state" in *[[:space:]]*) echo "guest: folders with blanks cannot be handed to the guest" >&2; exit 2 ;; esac
    if guest_alive; then
      echo "guest: already running (pid $(guest_pid))"
      exit 0
    fi
    image=$("$here/image.sh") || exit 1
    rm -rf "$state" && mkdir -p "$state/jobs" || exit 1
    owner=$PPID
    lifetime=${BRIXEL_GUEST_LIFETIME:-10800}
    # The watcher, detached from the caller's output so that ctest does not wait for it.
    setsid bash -c '
      qemu-system-i386 -accel tcg,thread=multi -smp 2 -m 3072 -cpu Nehalem \
        -kernel "$1/vmlinuz" -initrd "$1/initrd.img" \
        -append "console=ttyS0 panic=-1 quiet brixel.init=$4/agent.sh brixel.share=$3 brixel.state=$2" \
        -drive file="$1/root.img",format=raw,if=virtio,cache=unsafe -snapshot \
        -virtfs local,path="$3",mount_tag=brixel,security_model=none,id=share \
        -virtfs local,path="$3",mount_tag=brixel-files,security_model=none,id=share-files \
        -nic none -display none -no-reboot -monitor none -serial file:"$2/serial.log" &
      qemu=$!
      echo "$qemu" >"$2/qemu.pid.tmp" && mv "$2/qemu.pid.tmp" "$2/qemu.pid"
      while kill -0 "$qemu" 2>/dev/null; do
        if ! kill -0 "$5" 2>/dev/null || ((SECONDS > $6)); then
          echo "guest: its owner $5 is gone or it ran over $6 s: killing it"
          kill -9 "$qemu"
        fi
        sleep 2
      done
      wait "$qemu"
      echo "guest: qemu ended ($?)"
    ' guest "$image" "$state" "$share" "$here" "$owner" "$lifetime" </dev/null >"$state/watcher.log" 2>&1 &
    echo $! >"$state/watcher.pid"
    started=$SECONDS
    for _ in $(seq 600); do
      [[ -f $state/ready ]] && break
      # Gone, not merely not yet qemu: the pid is written before its exec.
      [[ -f $state/qemu.pid ]] && ! kill -0 "$(guest_pid)" 2>/dev/null && break
      sleep 1
    done
    if [[ ! -f $state/ready ]]; then
      echo "guest: not ready after $((SECONDS - started)) s; its console:" >&2
      tail -n 40 "$state/serial.log" >&2
      "$0" stop "$state" >&2
      exit 1
    fi
    echo "guest: ready after $((SECONDS - started)) s (image $image)"
    sed 's/^/guest: /' "$state/ready"
    ;;

  run)
    limit=${3:?limit in seconds}
    shift 3
    (($#)) || { echo "guest.sh run: no command" >&2; exit 2; }
    guest_alive || { echo "guest: not running (start it with: guest.sh start)" >&2; exit 1; }
    id=$(date +%s%N)-$$
    job=$state/jobs/$id
    mkdir -p "$job.tmp" || exit 1
    {
      printf 'cd %q || exit 125\n' "$PWD"
      printf 'exec'
      printf ' %q' "$@"
      printf '\n'
    } >"$job.tmp/cmd"
    echo "$limit" >"$job.tmp/limit"
    # A test timeout (TERM from ctest) ends the job in the guest as well.
    trap 'touch "$job.run/cancel" 2>/dev/null; exit 143' TERM INT HUP
    mv "$job.tmp" "$job.job" || exit 1
    deadline=$((SECONDS + limit + 120))
    while [[ ! -f $job.run/rc ]]; do
      if ! guest_alive; then
        echo "guest: the guest ended during the job; its console:" >&2
        tail -n 20 "$state/serial.log" >&2
        exit 1
      fi
      if ((SECONDS > deadline)); then
        echo "guest: no result after $limit s" >&2
        touch "$job.run/cancel" 2>/dev/null
        exit 1
      fi
      sleep 0.3
    done
    cat "$job.run/out"
    rc=$(cat "$job.run/rc")
    rm -rf "$job.run"
    exit "$rc"
    ;;

  stop)
    [[ -d $state ]] || exit 0
    if guest_alive; then
      touch "$state/stop"
      for _ in $(seq 120); do
        guest_alive || break
        sleep 1
      done
      if guest_alive; then
        echo "guest: did not power off within 120 s: killed"
        kill -9 "$(guest_pid)" 2>/dev/null
      else
        echo "guest: powered off"
      fi
    fi
    # The watcher ends with qemu.
    watcher=$(cat "$state/watcher.pid" 2>/dev/null)
    for _ in $(seq 10); do
      [[ -n $watcher ]] && kill -0 "$watcher" 2>/dev/null || break
      sleep 1
    done
    ;;
  *)
    sed -n '2,12p' "$0" >&2
    exit 2
    ;;
esac
