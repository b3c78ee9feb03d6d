#!/usr/bin/env bash
# Builds everything, tests included, as a user's plain Release build would
# (-O3), with g++ and with clang++-14, warnings as errors: a new warning of
# either compiler shows here before it reaches a user. Builds only; the
# suite runs in scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh clang-14
for compiler in g++:gcc clang++-14:clang-14; do
    cxx=${compiler%%:*} cc=${compiler##*:}
    dir=build/release-$cc
    echo "=== Release build with $cxx ($dir)"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER="$cc" \
        -DCMAKE_CXX_COMPILER="$cxx" -DKL_WERROR=ON -DKL_TESTS=ON -DKL_BENCH=ON \
        -DKL_EXAMPLES=ON -DKL_TESTSERVER=ON >/dev/null
    cmake --build "$dir" -j "${KL_JOBS:-$(nproc)}" >"$dir/build.log" 2>&1 || {
        tail -n 40 "$dir/build.log"
        echo "=== the Release build with $cxx failed; full log: $dir/build.log"
        exit 1
    }
    # The linker's warnings do not fail the build: show them, except glibc's
    # note on each name-service call that a static program makes.
    grep -i 'warning' "$dir/build.log" | grep -v 'in statically linked applications' || true
done
echo "=== Release builds clean with g++ and clang++-14"
