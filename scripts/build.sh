#!/usr/bin/env bash
# Configures and builds build/<flavour>: "normal", "sanitize" (ASan +
# UBSan) or "thread" (ThreadSanitizer). The other arguments go to the
# configure step, except those after "--", which name the targets to build
# (default: everything).
#
#   scripts/build.sh normal -DKL_WERROR=ON -- kxtestd catscand
#
# KL_JOBS sets the number of parallel jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-normal}
shift || true
options=()
targets=()
while [ $# -gt 0 ]; do
    if [ "$1" = -- ]; then
        shift
        targets=("$@")
        break
    fi
    options+=("$1")
    shift
done
case $flavour in
normal) options=(-DKL_SANITIZE=OFF "${options[@]}") ;;
sanitize) options=(-DKL_SANITIZE=ON "${options[@]}") ;;
thread) options=(-DKL_SANITIZE=OFF -DKL_SANITIZE_THREAD=ON "${options[@]}") ;;
*)
    echo "build.sh: unknown flavour '$flavour' (normal, sanitize or thread)" >&2
    exit 2
    ;;
esac
cmake -S . -B "build/$flavour" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
cmake --build "build/$flavour" -j "${KL_JOBS:-$(nproc)}" ${targets[@]:+--target "${targets[@]}"}
