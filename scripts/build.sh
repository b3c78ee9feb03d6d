#!/usr/bin/env bash
# Builds into build/<flavour>: "normal" or "sanitize" (ASan + UBSan).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-normal}
shift || true
args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
[ "$flavour" = sanitize ] && args+=(-DKL_SANITIZE=ON)
cmake -S . -B "build/$flavour" "${args[@]}" "$@" >/dev/null
cmake --build "build/$flavour" -j "$(nproc)"
