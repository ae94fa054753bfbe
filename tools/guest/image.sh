#!/usr/bin/env bash
# Makes the emulated i386 PC the 32-bit tests run in, from Debian's packages alone, or finds it made.
#   image.sh          prints the image's folder (kernel, initrd, root disk), building it first if needed
#   image.sh --key    prints only the recipe's key
#   image.sh --cached prints the image's folder, or fails at once, saying how to build it, when the
#                     image is not built (guest.sh start: a test boot never waits for a build)
# The image lives in BRIXEL_GUEST_CACHE (default ~/.cache/brixel-guest), in a folder named by the
# hash of its recipe (this script, the guest's build script, the initrd's init, the package list),
# so a changed recipe builds a new image and an unchanged one is reused. It is written into a
# work folder beside it and renamed into place only when complete, so no half image is ever used:
# a failed or interrupted build removes its work folder, and one killed outright (SIGKILL) leaves
# it for the next build, which sweeps it. Builds take a lock on the cache, so two runs at once (two
# checkouts, one cache) wait for each other instead of building over each other. The build's boot
# is bounded by BRIXEL_GUEST_BUILD_LIMIT seconds (default 5400), each download from the mirror by
# BRIXEL_GUEST_FETCH_LIMIT (1800), the wait for the lock by the boot's bound and an hour. Runs must start it with -snapshot (see guest.sh), so no run changes the cached image.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# What the guest installs on top of debootstrap's minbase: 32-bit Wine and an X server for message boxes.
guest_packages=(wine wine32 fonts-wine xvfb)
suite=bookworm

key=$(cat "$here/image.sh" "$here/build-root.sh" "$here/initrd-init" | sha256sum | cut -c1-16)
if [[ "${1:-}" == "--key" ]]; then
  echo "$key"
  exit 0
fi
if [[ -n ${BRIXEL_GUEST_CACHE:-} ]]; then
  cache=$BRIXEL_GUEST_CACHE
elif [[ -n ${XDG_CACHE_HOME:-} || -n ${HOME:-} ]]; then
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/brixel-guest
else
  echo "guest image: no cache folder: HOME is not set; set HOME or BRIXEL_GUEST_CACHE" >&2
  exit 1
fi
# qemu's -drive splits its value on commas, and the kernel's command line on blanks.
case $cache in *[,[:space:]]*)
  echo "guest image: the cache folder '$cache' has a comma or a blank, which qemu cannot be given; set BRIXEL_GUEST_CACHE" >&2
  exit 1 ;;
esac
image=$cache/i386-$key
if [[ -f $image/complete ]]; then
  echo "$image"
  exit 0
fi
if [[ "${1:-}" == "--cached" ]]; then
  echo "guest image: not built yet ($image); build it as root with tools/guest/image.sh (scripts/test.sh does, before the guest's tests)" >&2
  exit 1
fi
[[ $(id -u) -eq 0 ]] || { echo "guest image: building it needs root (debootstrap)" >&2; exit 1; }
build_limit=${BRIXEL_GUEST_BUILD_LIMIT:-5400}
# Each download from the mirror (debootstrap, apt-get) gets this long.
fetch_limit=${BRIXEL_GUEST_FETCH_LIMIT:-1800}
mkdir -p "$cache" || exit 1
# One build at a time per cache; whoever holds the lock checks again, since the image may have
# been built while it waited.
exec 9>>"$cache/.lock"
if ! flock -n 9; then
  echo "guest image: another build of the image holds $cache/.lock; waiting for it" >&2
  flock -w $((build_limit + 3600)) 9 || {
    echo "guest image: waited $((build_limit + 3600)) s for the lock $cache/.lock of another build; giving up" >&2
    exit 1
  }
fi
if [[ -f $image/complete ]]; then
  echo "$image"
  exit 0
fi
# Under the lock, a work folder is left from a build that was killed outright.
for stale in "$cache"/.build-*; do
  [[ -d $stale ]] || continue
  echo "guest image: removing $stale, left by a build that was killed" >&2
  rm -rf "$stale"
done
work=$(mktemp -d "$cache/.build-$key.XXXXXX")
qemu_pid=
cleanup() {
  # TERM to timeout(1), which hands it on to qemu.
  [[ -n $qemu_pid ]] && kill -TERM "$qemu_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP
step() {
  echo "guest image: $1 ($(date -u +%H:%M:%S))" >&2
  current_step=$1
}
fail() {
  echo "guest image: FAILED at step '$current_step'${1:+: $1}; nothing was cached" >&2
  exit 1
}
log=$work/log
root=$work/root

# The Debian mirrors this machine's apt uses, else Debian's own.
mirror=$(sed -n 's|^URIs: *\(.*/debian\)/*$|\1|p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
[[ -n $mirror ]] || mirror=$(sed -n 's|^deb  *\(http[^ ]*/debian\)/* .*|\1|p' /etc/apt/sources.list 2>/dev/null | head -n 1)
mirror=${BRIXEL_GUEST_MIRROR:-${mirror:-http://deb.debian.org/debian}}
security=${mirror%/debian}/debian-security
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

step "debootstrap, first stage (i386 minbase from $mirror)"
timeout "$fetch_limit" debootstrap --arch=i386 --foreign --variant=minbase "$suite" "$root" "$mirror" >"$log" 2>&1 || fail "see the end of its log: $(tail -n 3 "$log")"
# In a --foreign root /proc is a symlink to itself.
rm -f "$root/proc" && mkdir "$root/proc"
# No documentation, manual pages or translations in the guest: smaller and faster to install.
mkdir -p "$root/etc/dpkg/dpkg.cfg.d"
cat >"$root/etc/dpkg/dpkg.cfg.d/01-brixel-nodoc" <<'CFG'
path-exclude=/usr/share/doc/*
path-exclude=/usr/share/man/*
path-exclude=/usr/share/info/*
path-exclude=/usr/share/locale/*
path-exclude=/usr/share/lintian/*
CFG

step "downloading the guest's packages (i386 only) on this machine"
apt=$work/apt
mkdir -p "$apt/lists/partial" "$apt/cache" "$apt/parts" "$apt/prefs" "$root/var/cache/apt/archives/partial"
sources="deb [signed-by=$keyring] $mirror $suite main
deb [signed-by=$keyring] $mirror $suite-updates main
deb [signed-by=$keyring] $security $suite-security main"
echo "$sources" >"$apt/sources.list"
cat >"$apt/apt.conf" <<CONF
APT::Architecture "i386";
APT::Architectures { "i386"; };
APT::Install-Recommends "false";
APT::Sandbox::User "root";
Acquire::Languages "none";
Dir::Etc::sourcelist "$apt/sources.list";
Dir::Etc::sourceparts "-";
Dir::Etc::parts "$apt/parts";
Dir::Etc::preferencesparts "$apt/prefs";
Dir::State::lists "$apt/lists";
Dir::State::status "$root/var/lib/dpkg/status";
Dir::Cache "$apt/cache";
Dir::Cache::archives "$root/var/cache/apt/archives";
CONF
export APT_CONFIG=$apt/apt.conf
timeout "$fetch_limit" apt-get update >>"$log" 2>&1 || fail "apt-get update: $(tail -n 3 "$log")"
# Every package of the base system too, so that each one with a newer version (security updates)
# is there for the offline install.
base=$(cat "$root/debootstrap/required" "$root/debootstrap/base" | tr ' ' '\n' | sort -u) ||
  fail "reading debootstrap's package lists ($root/debootstrap/required, base)"
# shellcheck disable=SC2086
timeout "$fetch_limit" apt-get -y --download-only install $base "${guest_packages[@]}" >>"$log" 2>&1 || fail "apt-get --download-only: $(tail -n 3 "$log")"
# The kernel (only its files; it is not installed in the guest) and busybox for the initrd.
mkdir -p "$work/debs" && (cd "$work/debs" && timeout "$fetch_limit" apt-get download busybox-static linux-image-686-pae >>"$log" 2>&1) \
  || fail "apt-get download busybox-static linux-image-686-pae"
kernel_pkg=$(apt-cache depends linux-image-686-pae 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)/\1/p' | head -n 1)
(cd "$work/debs" && timeout "$fetch_limit" apt-get download "$kernel_pkg" >>"$log" 2>&1) || fail "apt-get download $kernel_pkg"
# The guest's apt sees the same lists, so it can install offline.
mkdir -p "$root/var/lib/brixel-guest"
cp -a "$apt/lists" "$root/var/lib/brixel-guest/lists"
echo "$sources" >"$root/var/lib/brixel-guest/sources.list"
printf '%s\n' "${guest_packages[@]}" >"$root/var/lib/brixel-guest/packages"
cp "$here/build-root.sh" "$root/var/lib/brixel-guest/build-root.sh"
unset APT_CONFIG

step "kernel and initrd"
kx=$work/kernel
for deb in "$work"/debs/linux-image-[0-9]*.deb "$work"/debs/busybox-static_*.deb; do
  dpkg-deb -x "$deb" "$kx" || fail "unpacking $deb"
done
cp "$kx"/boot/vmlinuz-* "$work/vmlinuz"
moddir=$(echo "$kx"/lib/modules/*)
initrd=$work/initrd
mkdir -p "$initrd"/{bin,dev,proc,sys,newroot,modules}
cp "$kx/bin/busybox" "$initrd/bin/busybox"
cp "$here/initrd-init" "$initrd/init" && chmod 755 "$initrd/init"
# virtio disk and PCI, ext4, 9p over virtio: each module after the modules it needs.
/usr/bin/env python3 - "$moddir" "$initrd/modules" <<'PY' || fail "choosing the initrd's modules"
import lzma, os, re, shutil, sys
moddir, out = sys.argv[1], sys.argv[2]
# Each module names the modules it needs in its .modinfo ("depends=a,b"); the package has no
# modules.dep (its install makes that), and reading the files needs no kmod here.
paths, deps = {}, {}
for folder, _, files in os.walk(moddir):
    for file in files:
        if ".ko" in file:
            name = file.split(".ko")[0].replace("-", "_")
            paths[name] = os.path.join(folder, file)
def load(name):
    data = open(paths[name], "rb").read()
    return lzma.decompress(data) if paths[name].endswith(".xz") else data
wanted = ["virtio_pci", "virtio_blk", "crc32c_generic", "ext4", "9pnet_virtio", "9p"]
order = []
def visit(name):
    if name in order:
        return
    found = re.search(rb"\0depends=([^\0]*)\0", load(name))
    for dep in filter(None, found.group(1).decode().split(",") if found else []):
        visit(dep.replace("-", "_"))
    order.append(name)
for name in wanted:
    if name in paths:  # absent: built into the kernel
        visit(name)
with open(os.path.join(out, "order"), "w") as listing:
    for name in order:
        with open(os.path.join(out, name + ".ko"), "wb") as module:
            module.write(load(name))
        listing.write(name + ".ko\n")
print("initrd modules:", " ".join(order))
PY
(cd "$initrd" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -9 >"$work/initrd.img") || fail "packing the initrd"

step "root disk"
truncate -s 8G "$work/root.img"
mkfs.ext4 -q -F -L brixel-guest -d "$root" "$work/root.img" >>"$log" 2>&1 || fail "mkfs.ext4: $(tail -n 3 "$log")"
rm -rf "$root"

step "first boot: debootstrap's second stage, offline install, Wine prefix (about 20 minutes)"
# Under timeout(1), so that a qemu whose build was killed outright (it keeps the lock) ends too.
timeout -s KILL $((build_limit + 60)) qemu-system-i386 -accel tcg,thread=multi -smp 2 -m 3072 -cpu Nehalem \
  -kernel "$work/vmlinuz" -initrd "$work/initrd.img" \
  -append "console=ttyS0 panic=-1 quiet brixel.init=/var/lib/brixel-guest/build-root.sh" \
  -drive file="$work/root.img",format=raw,if=virtio,cache=unsafe \
  -nic none -display none -no-reboot -serial file:"$work/first-boot.log" -monitor none &
qemu_pid=$!
boot_started=$SECONDS
while kill -0 "$qemu_pid" 2>/dev/null && ((SECONDS - boot_started < build_limit)); do
  sleep 2
done
if kill -0 "$qemu_pid" 2>/dev/null; then
  kill -TERM "$qemu_pid" 2>/dev/null
  wait "$qemu_pid" 2>/dev/null
  qemu_pid=
  tail -n 30 "$work/first-boot.log" >&2
  fail "the first boot ran over $build_limit s (BRIXEL_GUEST_BUILD_LIMIT); the end of its console is above"
fi
wait "$qemu_pid" || true
qemu_pid=
if ! grep -q 'BRIXEL-GUEST-BUILT' "$work/first-boot.log"; then
  tail -n 30 "$work/first-boot.log" >&2
  fail "the guest did not finish (serial log above)"
fi

step "storing the image"
rm -rf "$root" "$kx" "$initrd" "$work/debs" "$apt"
touch "$work/complete"
rm -rf "$image"
mv -T "$work" "$image" || fail "renaming $work to $image"
work=/nonexistent
echo "$image"
