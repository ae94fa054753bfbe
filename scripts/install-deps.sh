#!/usr/bin/env bash
# Installs the Debian packages the builds and tests need; does nothing when all are present.
# Runs as root without interaction; safe to call again and again.
set -euo pipefail

packages=(
  cmake ninja-build g++ make python3 git ca-certificates
  googletest libgtest-dev libbenchmark-dev libssl-dev zlib1g-dev gzip
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  libz-mingw-w64-dev gnulib autoconf automake patch
  osslsigncode openssl
  wine64 xvfb xauth
  clang libclang-rt-14-dev clang-format
  clang-14 llvm-14 lld-14
  python3-unicorn python3-distutils python3-pkg-resources
  qemu-system-x86 debootstrap debian-archive-keyring cpio e2fsprogs
  python3-jsonschema
)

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
