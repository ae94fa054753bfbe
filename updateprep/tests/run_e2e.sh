#!/usr/bin/env bash
# Runs the launcher's end-to-end driver under Wine, on an Xvfb display. Under wine64 it takes a
# Wine prefix of its own (the driver writes HKLM, and stopping the prefix's server must not hit
# other tests); in the emulated i386 PC it uses the guest's one prefix and display, which no other
# test uses while it runs, with a wineserver of its own.
# Usage: run_e2e.sh DRIVER_EXE UPDATEPREP_EXE SETUP_STUB_EXE WORK_FOLDER
set -u
if [ $# -ne 4 ]; then
  echo "usage: run_e2e.sh DRIVER_EXE UPDATEPREP_EXE SETUP_STUB_EXE WORK_FOLDER" >&2
  exit 2
fi
driver=$1 launcher=$2 setup=$3
mkdir -p "$4" && work=$(realpath "$4") || exit 1

cases="$work/cases"
rm -rf "$cases" && mkdir -p "$cases" || exit 1
display_file="$work/display"

# In the emulated i386 PC (its agent sets BRIXEL_GUEST): 32-bit Wine, with the guest's display and
# prefix, which no other test uses while this one runs. Its wineserver is this test's own: Wine's
# desktop takes the display of the server's first window, and the other tests run without one.
if [ -n "${BRIXEL_GUEST:-}" ]; then
  WINE=wine
  WINESERVER=wineserver
  export DISPLAY=$BRIXEL_GUEST_DISPLAY
  "$WINESERVER" -k 2>/dev/null
  "$WINESERVER" -w
else
  export WINEPREFIX="$work/wineprefix"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
  export WINEARCH=win64
  export WINESERVER=/usr/lib/wine/wineserver
  WINE=/usr/lib/wine/wine64
fi

xvfb_pid=
cleanup() {
  "$WINESERVER" -k 2>/dev/null
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -f "$display_file"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

if [ -z "${BRIXEL_GUEST:-}" ]; then
  # Xvfb takes the first free display itself and reports its number, so parallel runs cannot collide.
  : >"$display_file"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  # Bounded generously: Xvfb starts slowly on a loaded machine.
  for _ in $(seq 600); do
    [ -s "$display_file" ] && break
    if ! kill -0 "$xvfb_pid" 2>/dev/null; then
      echo "Xvfb did not start:" >&2
      cat "$work/xvfb.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  if [ ! -s "$display_file" ]; then
    echo "Xvfb reported no display" >&2
    exit 1
  fi
  export DISPLAY=":$(head -n 1 "$display_file")"
fi

# Wine sees the whole file system as drive Z:.
winpath() {
  local p
  p=$(realpath "$1") || return 1
  printf 'Z:%s' "${p//\//\\}"
}

# Without a window manager Wine pauses whenever it hides a managed window.
if [ -z "${BRIXEL_GUEST:-}" ] && [ ! -f "$WINEPREFIX/.updateprep-e2e-ready" ]; then
  "$WINE" wineboot --init >/dev/null 2>&1 || { echo "cannot create the Wine prefix" >&2; exit 1; }
  "$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 || exit 1
  touch "$WINEPREFIX/.updateprep-e2e-ready"
fi

# A refresh list that opens but cannot be read: /proc/self/mem fails every read at offset 0.
unreadable="$work/unreadable-list"
rm -rf "$unreadable" && mkdir -p "$unreadable" && ln -s /proc/self/mem "$unreadable/_preinst.cfg" || exit 1

# In the background, so that a TERM from a test timeout reaches the trap at once.
"$WINE" "$driver" "$(winpath "$launcher")" "$(winpath "$setup")" "$(winpath "$cases")" "$(winpath "$unreadable")" &
wait $!
