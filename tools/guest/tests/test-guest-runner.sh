#!/usr/bin/env bash
# guest.sh start, run and stop and the agent's job loop, without a guest: a stand-in
# qemu-system-i386 runs the real agent.sh --jobs on this machine for the state folder on its
# kernel command line, with each of the agent's pauses stretched to a second (a busy guest).
#   a) a run killed outright (SIGKILL, as ctest ends a test over its TIMEOUT) has its running job
#      ended and its queued one dropped, so the next job runs at once; it had shown the output
#   b) a job over its limit is ended by the clock, its output kept and its end said; its output
#      shows on the host while it runs
#   c) a STATE given relative or spelled otherwise reaches the guest: run runs, stop stops it
#   d) start refuses SHARE itself and a non-empty folder it did not make (at any depth), changing
#      nothing, and replaces a missing or empty folder and its own, marked or from before the marker
# Usage: test-guest-runner.sh [FOLDER]   tests the scripts in FOLDER (default: tools/guest)
set -uo pipefail
scripts=$(cd "${1:-$(dirname "$0")/..}" && pwd) || exit 1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/guest-runner-test.XXXXXX") || exit 1
# A copy of the scripts, so that a checkout whose path has a blank still tests them (start refuses
# scripts in such a folder, whose path goes on the guest's kernel command line: shown in (d)).
cp -a "$scripts" "$scratch/scripts" && cp -a "$scripts" "$scratch/with blank" || exit 1
blank_scripts=$scratch/with\ blank scripts=$scratch/scripts
bin=$scratch/bin slow=$scratch/slow cache=$scratch/cache share=$scratch/share log=$scratch/log
mkdir -p "$bin" "$slow" "$share" "$log"
state=$share/build/guest
states=("$state")  # every state folder a start was asked for, for the clean-up
declare -A runs    # name of a background guest.sh run -> its pid

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# True while process $1 runs (a zombie has ended).
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [[ ${stat##*) } != Z* ]]
}
# Polls the command "$3..." every 0.2 s for at most $1 s; names what it awaited, $2, if it gives up.
wait_for() {
  local limit=$1 what=$2 started=$SECONDS
  shift 2
  until "$@"; do
    if ((SECONDS - started >= limit)); then
      fail "$what: not within $limit s"
      return 1
    fi
    sleep 0.2
  done
}
ended() { ! alive "$1"; }

# Whatever this test started, by its id: the guests are asked to stop and their jobs cancelled,
# then what is still there after 10 s is killed; only then is the scratch folder removed.
cleanup() {
  local folder job kind pid watcher deadline=$((SECONDS + 10))
  for folder in "${states[@]}"; do
    [[ -f $folder/qemu.pid ]] || continue
    touch "$folder/stop"
    for job in "$folder"/jobs/*.run; do
      [[ -d $job ]] && touch "$job/cancel"
    done
  done
  while read -r kind pid; do
    while alive "$pid" && ((SECONDS < deadline)); do sleep 0.2; done
    alive "$pid" || continue
    echo "clean-up: killing the $kind $pid"
    if [[ $kind == job ]]; then kill -KILL -- "-$pid"; else kill -KILL "$pid"; fi
  done <"$log/pids"
  for folder in "${states[@]}"; do
    watcher=$(cat "$folder/watcher.pid" 2>/dev/null) || continue
    while alive "$watcher" && ((SECONDS < deadline + 5)); do sleep 0.2; done
    alive "$watcher" && { echo "clean-up: killing the watcher $watcher"; kill -KILL "$watcher"; }
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP
: >"$log/pids"

# The stand-ins. qemu's keeps its name in its command line, where guest.sh looks for its guest.
cat >"$bin/qemu-system-i386" <<'STUB'
#!/bin/bash
# Stand-in for qemu: instead of booting, runs the agent's job loop (agent.sh --jobs) here for
# the state folder on the kernel command line, its console in the -serial file.
set -u
state= init= serial=/dev/null
while (($#)); do
  case $1 in
    -append)
      # shellcheck disable=SC2086
      for word in $2; do
        case $word in
          brixel.state=*) state=${word#*=} ;;
          brixel.init=*) init=${word#*=} ;;
        esac
      done
      shift ;;
    -serial) serial=${2#file:}; shift ;;
  esac
  shift
done
# An agent without its --jobs mode would set up a guest here: mounts, a power-off.
grep -q -e '--jobs' "$init" || { echo "stand-in qemu: $init has no --jobs mode" >>"$serial"; exit 1; }
echo "guest $$" >>"$PIDS"
echo "a stand-in guest" >"$state/ready.tmp" && mv "$state/ready.tmp" "$state/ready"
PATH=$SLOW:$PATH bash "$init" --jobs "$state" >>"$serial" 2>&1 &
echo "agent $!" >>"$PIDS"
wait $!
STUB
printf '#!/bin/bash\nexit 0\n' >"$bin/wineserver"
# The agent's pauses (sleep 0.2) take a second each, as in a busy guest; a job's own are kept.
# shellcheck disable=SC2016
printf '#!/bin/bash\ncase $1 in 0.*) exec %q 1 ;; *) exec %q "$@" ;; esac\n' \
  "$(command -v sleep)" "$(command -v sleep)" >"$slow/sleep"
chmod +x "$bin"/* "$slow/sleep"
image=$cache/i386-$(bash "$scripts/image.sh" --key) || exit 1
mkdir -p "$image" && touch "$image/complete" "$image/vmlinuz" "$image/initrd.img" "$image/root.img"
export PATH=$bin:$PATH BRIXEL_GUEST_CACHE=$cache BRIXEL_GUEST_LIFETIME=600 PIDS=$log/pids SLOW=$slow

# A job gets a run's TIME less this margin.
margin=$(sed -n 's/^margin=\([0-9][0-9]*\)$/\1/p' "$scripts/guest.sh")
[[ -n $margin ]] || { echo "FAIL: guest.sh names no margin"; exit 1; }
# A job's first command: its pid, for the clean-up.
# shellcheck disable=SC2016
record='echo "job $$" >>"$PIDS"'

# guest.sh with $1..., from the share, as a child of this shell (start's owner), for at most
# $1 s; sets status ("none" when it did not end: then it is killed) and out, err.
guest() {
  local limit=$1
  shift
  (cd "$share" && exec bash "$scripts/guest.sh" "$@") >"$log/guest.out" 2>"$log/guest.err" &
  echo "host $!" >>"$log/pids"
  reap $! "$limit" "guest.sh $*"
  out=$(cat "$log/guest.out") err=$(cat "$log/guest.err")
}
# Starts guest.sh run $2... in the background from the share, as the run named $1, its output
# in $log/$1.out and .err.
submit() {
  local name=$1
  shift
  (cd "$share" && exec bash "$scripts/guest.sh" run "$@") >"$log/$name.out" 2>"$log/$name.err" &
  runs[$name]=$!
  echo "host $!" >>"$log/pids"
}
# Waits at most $2 s for the run $1 to end, named $3 if it does not; sets status ("none" when it
# did not end: then it is killed).
finish() { reap "${runs[$1]}" "$2" "$3"; }
# Waits at most $2 s for the child $1 to end, named $3 if it does not; sets status ("none" when it
# did not end: then it is killed).
reap() {
  if wait_for "$2" "$3" ended "$1"; then
    wait "$1"
    status=$?
  else
    kill -KILL "$1"
    wait "$1" 2>/dev/null
    status=none
  fi
}
# A job of the guest in $state/jobs whose output holds $1 (running: its folder is ID.run).
running() { grep -qs -e "$1" "$state"/jobs/*.run/out; }
queued() { compgen -G "$state/jobs/*.job" >/dev/null; }
not_queued() { ! queued; }
no_job_left() { [[ -z $(ls -A "$state/jobs") ]]; }
shown() { grep -qs -e "$2" "$log/$1.out"; }

guest 60 start "$state" "$share"
if [[ $status != 0 || $out != *ready* ]]; then
  echo "FAIL: the stand-in guest did not start ($status): $out $err"
  cat "$state/serial.log" "$state/watcher.log" 2>/dev/null
  exit 1
fi

# a) The first job runs, the second waits behind it; both runs are killed outright.
submit a1 "$state" $((margin + 60)) bash -c "$record; echo a1-early; exec sleep 90"
wait_for 20 "(a) the first job running" running a1-early
wait_for 10 "(a) the first job's output on the host while it runs" shown a1 a1-early
submit a2 "$state" $((margin + 60)) bash -c "$record; touch '$scratch/a2-ran'"
wait_for 10 "(a) the second job queued" queued
disown "${runs[a2]}"  # killed on purpose: no notice from the shell
kill -KILL "${runs[a2]}"
wait_for 10 "(a) the queued job of a killed run dropped" not_queued
disown "${runs[a1]}"  # killed on purpose: no notice from the shell
kill -KILL "${runs[a1]}"
started=$SECONDS
submit a3 "$state" $((margin + 60)) echo a3-ran
finish a3 20 "(a) the job after a killed run's (whose limit is 60 s)"
[[ $status == 0 && $(cat "$log/a3.out") == a3-ran ]] ||
  fail "(a) the next job: status $status, output '$(cat "$log/a3.out")' $(cat "$log/a3.err")"
[[ $status == none ]] || echo "(a) the next job ran $((SECONDS - started)) s after the killed run"
[[ ! -e $scratch/a2-ran ]] || fail "(a) the dropped job ran"
grep -q "cancelled by the host" "$state/serial.log" 2>/dev/null ||
  fail "(a) the agent did not say it cancelled the first job: $(cat "$state/serial.log")"
wait_for 10 "(a) the killed runs' job folders removed" no_job_left

# b) A job over its limit of 4 s, measured by the clock: the agent's 1 s pauses would count 20 s.
started=$SECONDS
submit b "$state" $((margin + 4)) bash -c "$record; echo b-early; sleep 60; echo b-late"
if wait_for 15 "(b) the job's output on the host while it runs" shown b b-early; then
  ! shown b "was ended" || fail "(b) the job's output showed only at its end: $(cat "$log/b.out")"
fi
left=$((started + 14 - SECONDS))
finish b $((left > 0 ? left : 0)) "(b) the job over its limit of 4 s ended, 14 s after it was handed over"
b_out=$(cat "$log/b.out")
[[ $status == 137 ]] || fail "(b) exit status $status, not 137 (killed): $(cat "$log/b.err")"
[[ $b_out == b-early$'\n'"[guest: the job was ended after "*" s: over its limit of 4 s]" ]] ||
  fail "(b) the output does not keep the job's line and say its end: '$b_out'"

# c) Other spellings of the state folder, from the share: each run reaches the guest, and stop
# stops it rather than returning with it alive.
for spelling in build/guest ./build//guest/ build/x/../guest "$share/build/../build/guest"; do
  submit c "$spelling" $((margin + 30)) echo c-ran
  finish c 15 "(c) run with the state folder $spelling"
  [[ $status == 0 && $(cat "$log/c.out") == c-ran ]] ||
    fail "(c) run with the state folder $spelling: status $status, '$(cat "$log/c.out")' $(cat "$log/c.err")"
done
qemu=$(cat "$state/qemu.pid") watcher=$(cat "$state/watcher.pid")
guest 30 stop build/guest
[[ $status == 0 ]] || fail "(c) stop build/guest: status $status: $out $err"
wait_for 5 "(c) the guest gone after stop build/guest" ended "$qemu"
wait_for 5 "(c) the watcher gone after stop build/guest" ended "$watcher"

# d) Folders start must refuse, as given from the share, what each is and what the refusal names.
# Nothing may change: no file, no guest.
mkdir -p "$share/notes" "$scratch/outside" && echo keep >"$share/notes/keep" && echo keep >"$share/a-file" &&
  ln -s . "$share/here" || exit 1
# Folders that look like a state folder from before the marker, each with one file of its own.
old_job=jobs/1700000000123456789-4242.run
for folder in old-jobs old-tmp old-job; do
  mkdir -p "$share/$folder/$old_job" && touch "$share/$folder/"{serial.log,watcher.log,ready,qemu.pid} \
    "$share/$folder/$old_job/"{cmd,limit,out,rc} || exit 1
done
echo keep >"$share/old-jobs/jobs/important.txt" && echo keep >"$share/old-tmp/results.tmp" &&
  echo keep >"$share/old-job/$old_job/notes" || exit 1
snapshot() { find "$scratch" -path "$log" -prune -o -printf '%p %y %s %m %T@\n' | LC_ALL=C sort; }
refusals=(
  "$share|the shared folder|shared folder"
  ".|the shared folder, relative|shared folder"
  "build/..|the shared folder, spelled otherwise|shared folder"
  "here|a link to the shared folder|shared folder"
  "notes|a folder with a file start did not make|no state folder"
  "old-jobs|old state files and a file of its own in jobs/|it holds jobs/important.txt"
  "old-tmp|old state files and a .tmp file start did not make|it holds results.tmp"
  "old-job|old state files and a file of its own in a job's folder|it holds $old_job/notes"
  "a-file|a file|not a folder"
  "$scratch/outside|a folder outside the share|not inside"
  "odd,name|a folder whose path has a comma|cannot be handed"
  'odd$name|a folder whose path has a dollar sign|cannot be handed'
)
for row in "${refusals[@]}"; do
  IFS='|' read -r folder what reason <<<"$row"
  states+=("$(cd "$share" && realpath -m -- "$folder")")
  before=$(snapshot)
  guest 30 start "$folder" "$share"
  [[ $status == 2 ]] || fail "(d) start in $what ($folder): status $status, not 2: $out $err"
  [[ $err == *"$reason"* ]] ||
    fail "(d) start in $what ($folder): the refusal does not say '$reason': $err"
  [[ $(snapshot) == "$before" ]] || fail "(d) start in $what ($folder) changed the scratch folder"
done
# Scripts in a folder whose path has a blank are refused alike: the agent's path is on the line.
before=$(snapshot)
(cd "$share" && exec timeout 30 bash "$blank_scripts/guest.sh" start build/guest "$share") >"$log/guest.out" 2>"$log/guest.err"
status=$? err=$(<"$log/guest.err")
[[ $status == 2 && $err == *"cannot be handed"* ]] ||
  fail "(d) start from scripts in a folder with a blank: status $status: $err"
[[ $(snapshot) == "$before" ]] || fail "(d) start from scripts in a folder with a blank changed the scratch folder"
# check-path, the same rule for callers that decide before a start (the test command): the share
# passes; a folder with a blank, a comma or a quote, or these scripts in a folder with a blank, do not.
paths=(
  "$scripts|$share|0"
  "$scripts|$scratch/with blank|2"
  "$scripts|$share/odd,name|2"
  "$scripts|$share/say\"hi|2"
  "$blank_scripts|$share|2"
)
for row in "${paths[@]}"; do
  IFS='|' read -r from folder expected <<<"$row"
  timeout 30 bash "$from/guest.sh" check-path "$folder" >"$log/guest.out" 2>"$log/guest.err"
  status=$? err=$(<"$log/guest.err")
  [[ $status == "$expected" ]] || fail "(d) check-path $folder from $from: status $status, not $expected: $err"
  [[ $expected == 0 || $err == *"cannot be handed"* ]] || fail "(d) check-path $folder from $from says: $err"
done
# Without a built image start fails at once, says so, and changes nothing: a test boot never
# waits for a build.
before=$(snapshot)
BRIXEL_GUEST_CACHE=$scratch/no-image guest 20 start build/guest "$share"
[[ $status == 1 && $err == *"not built yet"* ]] || fail "(d) start without an image: status $status: $out $err"
[[ $(snapshot) == "$before" ]] || fail "(d) start without an image changed the scratch folder"
# Folders start replaces: its own from before (what it held goes), one made before the marker
# (only the state files, at every depth where start, run, stop and the agent put them), an empty
# one, a missing one.
mkdir -p "$share/empty" "$share/unmarked/$old_job" "$share/unmarked/jobs/1700000000123456790-77."{tmp,job,dropped} &&
  touch "$share/unmarked/"{serial.log,watcher.log,watcher.pid,ready,ready.tmp,qemu.pid,qemu.pid.tmp,stop} \
    "$share/unmarked/$old_job/"{cmd,limit,submitter,out,rc,rc.tmp,cancel} \
    "$share/unmarked/jobs/1700000000123456790-77."{tmp,job,dropped}/{cmd,limit,submitter} || exit 1
touch "$state/jobs/left-over" || fail "(d) the state folder of the first start is gone"
for folder in build/guest unmarked empty build/new/guest; do
  states+=("$share/$folder")
  guest 60 start "$folder" "$share"
  [[ $status == 0 && -f $share/$folder/.brixel-guest-state && -f $share/$folder/ready ]] ||
    fail "(d) start in $folder: status $status: $out $err"
  [[ -z $(ls -A "$share/$folder/jobs") ]] ||
    fail "(d) start in $folder kept what the folder held: $(ls -A "$share/$folder/jobs")"
  guest 30 stop "$folder"
  [[ $status == 0 ]] || fail "(d) stop $folder: status $status: $out $err"
done

if ((failures)); then
  for file in "$state/serial.log" "$state/watcher.log"; do
    echo "--- $file"
    cat "$file" 2>/dev/null
  done
  exit 1
fi
echo "guest.sh: killed runs' jobs ended and dropped, limits by the clock, output as it comes," \
  "any spelling of STATE, refusals that change nothing"
