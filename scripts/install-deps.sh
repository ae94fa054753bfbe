#!/usr/bin/env bash
# install-deps.sh [build|test]: installs the Debian packages that are missing; does nothing when
# all are present. Runs as root without interaction; safe to call again and again.
#   build (the default): what the build command needs, scripts/build.sh: configure and build the
#         deliverables, stage dist/, sign when asked, and show the x86_64 twin answering under Wine.
#   test: that, and what the tests need beside it (scripts/test.sh).
set -euo pipefail

set_name=${1:-build}
build=(
  cmake ninja-build make python3 git ca-certificates gzip
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  libz-mingw-w64-dev gnulib autoconf automake patch
  # brixel.lib (llvm-dlltool) and the SDK's program for MSVC-style toolchains (clang, lld-link),
  # built with the deliverables.
  llvm-14 clang-14 lld-14
  # The deliverables build's native twin of the portable sources, which the emulated CPU's
  # results are compared with, is built with them.
  g++ zlib1g-dev
  osslsigncode openssl
  # The x86_64 build shows the library answering under Wine; its configure sets up the Wine test
  # programs from GoogleTest's sources (built only by the tests).
  wine64 googletest
)
test=(
  libgtest-dev libbenchmark-dev libssl-dev
  clang libclang-rt-14-dev clang-format
  xvfb xauth
  python3-unicorn python3-distutils python3-pkg-resources python3-jsonschema
  qemu-system-x86 debootstrap debian-archive-keyring cpio e2fsprogs
)
case $set_name in
  build) packages=("${build[@]}") ;;
  test) packages=("${build[@]}" "${test[@]}") ;;
  *)
    echo "usage: install-deps.sh [build|test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
