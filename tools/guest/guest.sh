#!/usr/bin/env bash
# Starts, uses and stops the emulated i386 PC in which the 32-bit programs run under 32-bit Wine.
#   guest.sh start STATE SHARE   boots the cached image (built by image.sh beforehand) with -snapshot,
#                                SHARE mounted at the same path inside, and waits until its agent
#                                is ready; STATE (inside SHARE; missing, empty or a state folder
#                                of an earlier start, which it replaces) is where jobs and
#                                results pass
#   guest.sh run STATE TIME COMMAND [ARGS...]
#                                runs COMMAND in the guest from the current folder (inside SHARE)
#                                within TIME seconds in all (the caller's own bound: ctest's
#                                TIMEOUT); the guest ends it after TIME less a margin and says so.
#                                Prints its output as it comes, exits with its status
#   guest.sh stop STATE          asks the guest to power off; kills it if it does not
#   guest.sh check-path FOLDER   exit 0 if FOLDER (and these scripts' own folder) can be handed to
#                                the guest, else 2 and a line saying why
# The guest lives only as long as the process that started it (ctest, say): a watcher kills it
# when that process is gone, when it has run longer than BRIXEL_GUEST_LIFETIME seconds (default
# 3 hours), or when it is stopped. The watcher also ends the job of a `run` that is gone: ctest
# ends a test over its TIMEOUT with SIGKILL, which no trap sees, and the next tests would queue
# behind the job. Nothing of it stays behind.
set -u
here=$(cd "$(dirname "$0")" && pwd)
usage() { sed -n '2,/^[^#]/{/^#/p;}' "$0" >&2; }
command=${1:-}
[[ -n $command && -n ${2:-} ]] || { usage; exit 2; }
# One spelling of the folder in every command, the one on qemu's command line (absolute, links
# resolved): the guest is found by it there.
state=$(realpath -m -- "$2") || exit 2
# A job gets TIME less this margin in the guest, so its limit fires before the caller's, and the
# guest ends it, says so and keeps its output; the host waits for the guest's word up to three
# quarters of the margin past the limit (the agent cleans up after an ended job, and a slow guest
# is slow at that too), then gives up still before TIME.
margin=120
# Written into every state folder start makes: start deletes a folder only when it finds this.
marker=.brixel-guest-state

guest_pid() { cat "$state/qemu.pid" 2>/dev/null; }
# qemu splits -virtfs values on commas, the kernel's command line on blanks and reads quotes;
# guest-run holds the paths in double quotes. The agent's own path goes on that line too.
unsendable() { [[ "$1$here" == *[,[:space:]\"\$\`\\]* ]]; }
refuse_unsendable() {
  echo "guest: a folder whose path has a blank, a comma, a quote, a \$, a backquote or a backslash cannot be handed to the guest" >&2
  exit 2
}
# Alive while its process is a qemu of this state folder (a stale pid may name another process).
# Fixed strings: a folder's name may hold characters a pattern would read.
guest_alive() {
  local pid cmdline
  pid=$(guest_pid) && [[ -n $pid ]] || return 1
  cmdline=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || return 1
  [[ $cmdline == *"qemu-system-i386 "* && $cmdline == *" brixel.state=$state "* ]]
}
# "PID START" of a running process: its start (field 22 of /proc/PID/stat, counted after the
# name in parentheses, which may hold blanks) tells it from a later process given the same pid.
# A zombie has ended.
process_id() {
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  read -ra fields <<<"${stat##*) }"
  [[ ${fields[0]} != Z ]] || return 1
  echo "$1 ${fields[19]}"
}
# True once the process named by process_id's "PID START" has ended.
gone() { [[ $(process_id "${1%% *}") != "$1" ]]; }
# True when the entry of type $1 (find's %y) at the path $2 inside a state folder is one that guest.sh
# or the agent makes there: the files at the top and jobs/, in which each job of run is a folder
# ID.tmp, .job, .run or .dropped (ID: the time in nanoseconds and the pid) holding the job's files.
state_file() {
  local job='jobs/[0-9]+-[0-9]+\.(tmp|job|run|dropped)'
  case $1 in
    d) [[ $2 == jobs || $2 =~ ^$job$ ]] ;;
    f) [[ $2 =~ ^(qemu\.pid|qemu\.pid\.tmp|watcher\.pid|watcher\.log|serial\.log|ready|ready\.tmp|stop)$ ||
          $2 =~ ^$job/(cmd|limit|submitter|out|rc|rc\.tmp|cancel)$ ]] ;;
    *) false ;;
  esac
}

case $command in
  check-path)
    unsendable "$state" && refuse_unsendable
    exit 0
    ;;
  start)
    share=$(realpath -e -- "${3:?share folder}") || exit 1
    if [[ $state == "$share" ]]; then
      echo "guest: the state folder cannot be the shared folder $share itself (start replaces it)" >&2
      exit 2
    fi
    case $state in "$share"/*) ;; *) echo "guest: $state is not inside $share" >&2; exit 2 ;; esac
    unsendable "$share$state" && refuse_unsendable
    if guest_alive; then
      echo "guest: already running (pid $(guest_pid))"
      exit 0
    fi
    # The folder is replaced below: only a missing or empty one, or one an earlier start made.
    if [[ -e $state && ! -d $state ]]; then
      echo "guest: $state is not a folder: not replacing it" >&2
      exit 2
    elif [[ -d $state && ! -f $state/$marker ]]; then
      # A folder from before the marker is replaced only when all it holds, at any depth, is what a
      # start, its watcher, run, stop and the guest's agent put there.
      stray=$(set -o pipefail; find "$state" -mindepth 1 -printf '%y %P\0' | {
        while IFS= read -r -d '' entry; do
          state_file "${entry%% *}" "${entry#* }" || { printf '%s' "${entry#* }"; break; }
        done
      })
      listed=$?
      if [[ -n $stray ]]; then
        echo "guest: $state is no state folder of guest.sh (no $marker; it holds $stray, which no start makes): not replacing it" >&2
        exit 2
      elif ((listed != 0)); then
        echo "guest: $state is no state folder of guest.sh (no $marker) and cannot be read whole: not replacing it" >&2
        exit 2
      fi
    fi
    image=$("$here/image.sh" --cached) || exit 1
    rm -rf "$state" && mkdir -p "$state/jobs" || exit 1
    echo "a state folder of tools/guest/guest.sh: its next start replaces it" >"$state/$marker" || exit 1
    owner=$(process_id "$PPID") || { echo "guest: cannot read the process that starts it ($PPID)" >&2; exit 1; }
    lifetime=${BRIXEL_GUEST_LIFETIME:-10800}
    # The watcher, detached from the caller's output so that ctest does not wait for it.
    setsid bash "$here/guest.sh" watch "$state" "$image" "$share" "$owner" "$lifetime" \
      </dev/null >"$state/watcher.log" 2>&1 &
    echo $! >"$state/watcher.pid"
    started=$SECONDS
    while [[ ! -f $state/ready ]] && ((SECONDS - started < 600)); do
      # Gone, not merely not yet qemu: the pid is written before its exec.
      [[ -f $state/qemu.pid ]] && ! kill -0 "$(guest_pid)" 2>/dev/null && break
      # A watcher that ended before starting qemu will not start it.
      [[ ! -f $state/qemu.pid ]] && ! kill -0 "$(cat "$state/watcher.pid")" 2>/dev/null && break
      sleep 1
    done
    if [[ ! -f $state/ready ]]; then
      echo "guest: not ready after $((SECONDS - started)) s; its watcher's log and console:" >&2
      tail -n 10 "$state/watcher.log" >&2
      tail -n 40 "$state/serial.log" >&2 2>/dev/null
      bash "$here/guest.sh" stop "$state" >&2
      exit 1
    fi
    echo "guest: ready after $((SECONDS - started)) s (image $image)"
    sed 's/^/guest: /' "$state/ready"
    ;;

  watch)
    # start's own: runs qemu and watches it, its owner and the jobs' submitters.
    image=$3 share=$4 owner=$5 lifetime=$6
    qemu-system-i386 -accel tcg,thread=multi -smp 2 -m 3072 -cpu Nehalem \
      -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
      -append "console=ttyS0 panic=-1 quiet brixel.init=$here/agent.sh brixel.share=$share brixel.state=$state" \
      -drive file="$image/root.img",format=raw,if=virtio,cache=unsafe -snapshot \
      -virtfs local,path="$share",mount_tag=brixel,security_model=none,id=share \
      -virtfs local,path="$share",mount_tag=brixel-files,security_model=none,id=share-files \
      -nic none -display none -no-reboot -monitor none -serial file:"$state/serial.log" &
    qemu=$!
    echo "$qemu" >"$state/qemu.pid.tmp" && mv "$state/qemu.pid.tmp" "$state/qemu.pid"
    while kill -0 "$qemu" 2>/dev/null; do
      if gone "$owner" || ((SECONDS > lifetime)); then
        echo "guest: its owner ($owner) is gone or it ran over $lifetime s: killing it"
        kill -9 "$qemu"
      fi
      # A job whose `run` is gone: nobody waits for it, and the next job waits behind it. The agent
      # ends a running one at its next look at "cancel"; a queued one is renamed away first, so
      # that the agent cannot take it meanwhile. A finished one nobody will read is removed.
      for job in "$state"/jobs/*.job "$state"/jobs/*.run; do
        submitter=$(cat "$job/submitter" 2>/dev/null)
        [[ -n $submitter ]] || continue
        gone "$submitter" || continue
        case $job in
          *.job)
            mv "$job" "${job%.job}.dropped" 2>/dev/null || continue
            rm -rf "${job%.job}.dropped"
            echo "guest: dropped job ${job##*/}: its run ($submitter) is gone"
            ;;
          *)
            if [[ -f $job/rc ]]; then
              rm -rf "$job"
            elif [[ ! -e $job/cancel ]]; then
              touch "$job/cancel"
              echo "guest: cancelled job ${job##*/}: its run ($submitter) is gone"
            fi
            ;;
        esac
      done
      sleep 2
    done
    wait "$qemu"
    echo "guest: qemu ended ($?)"
    ;;

  run)
    time=${3:?time in seconds}
    if [[ ! $time =~ ^[0-9]+$ ]] || ((time <= margin)); then
      echo "guest.sh run: TIME must be a number of seconds above the margin of $margin s" >&2
      exit 2
    fi
    limit=$((time - margin))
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
    # Who waits for the job, for the watcher, which ends it once this process is gone.
    process_id $$ >"$job.tmp/submitter" || exit 1
    # Ended by a signal a trap sees: the job ends with it at once, queued or running.
    cancel() {
      mv "$job.job" "$job.dropped" 2>/dev/null && rm -rf "$job.dropped"
      touch "$job.run/cancel" 2>/dev/null
    }
    trap 'cancel; exit 143' TERM INT HUP
    mv "$job.tmp" "$job.job" || exit 1
    # The output as the guest writes it (through the share, so it shows here at once): a test
    # that is ended still shows what it printed.
    shown=0
    show() {
      local size
      size=$(stat -c %s "$job.run/out" 2>/dev/null) || return 0
      ((size > shown)) || return 0
      tail -c "+$((shown + 1))" "$job.run/out" | head -c "$((size - shown))"
      shown=$size
    }
    deadline=$((SECONDS + time - margin / 4))
    while [[ ! -f $job.run/rc ]]; do
      show
      if ! guest_alive; then
        echo "guest: the guest ended during the job; its console:" >&2
        tail -n 20 "$state/serial.log" >&2
        exit 1
      fi
      if ((SECONDS >= deadline)); then
        echo "guest: no word from the guest $((time - margin / 4)) s after the job was handed over" \
          "(its limit: $limit s); cancelled" >&2
        cancel
        exit 1
      fi
      sleep 0.3
    done
    show
    rc=$(cat "$job.run/rc")
    rm -rf "$job.run"
    exit "$rc"
    ;;

  stop)
    [[ -d $state ]] || exit 0
    if guest_alive; then
      touch "$state/stop"
      started=$SECONDS
      while guest_alive && ((SECONDS - started < 120)); do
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
    started=$SECONDS
    while [[ -n $watcher ]] && kill -0 "$watcher" 2>/dev/null && ((SECONDS - started < 10)); do
      sleep 1
    done
    ;;
  *)
    usage
    exit 2
    ;;
esac
