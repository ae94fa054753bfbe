#!/usr/bin/env bash
# Checks that every C and C++ file of the tree is as clang-format writes it (the root .clang-format).
# Usage: scripts/check-format.sh [clang-format]; `clang-format -i <file>` mends a file it names.
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=${1:-clang-format}
find . \( -path ./build -o -path ./dist -o -path ./.git \) -prune -o \
  \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print0 | sort -z | xargs -0 "$formatter" --dry-run -Werror
