#!/usr/bin/env bash
# Builds the library, the examples and the test server twice (normal and
# under ASan + UBSan) and runs the whole suite in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for flavour in normal sanitize; do
    echo "=== $flavour build"
    scripts/build.sh "$flavour" -DKL_TESTS=ON
    echo "=== $flavour tests"
    ctest --test-dir "build/$flavour" --output-on-failure -j "$(nproc)" --timeout 600
done
