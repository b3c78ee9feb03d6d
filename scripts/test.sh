#!/usr/bin/env bash
# Builds everything twice (normal and under ASan + UBSan) with warnings as
# errors and runs the whole suite in both builds; between the two, the thread
# test in a small build under ThreadSanitizer. KL_JOBS sets the number of
# parallel jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# One limit per test, the same for ctest and for each test's own property.
timeout=300

whole_suite() {
    local flavour=$1
    echo "=== $flavour build"
    scripts/build.sh "$flavour" -DKL_WERROR=ON -DKL_TESTS=ON -DKL_BENCH=ON -DKL_EXAMPLES=ON \
        -DKL_TESTSERVER=ON -DKL_TEST_TIMEOUT="$timeout"
    echo "=== $flavour tests"
    ctest --test-dir "build/$flavour" --output-on-failure -j "${KL_JOBS:-$(nproc)}" --timeout "$timeout"
}

whole_suite normal

# ThreadSanitizer: the library, the test server and the thread test alone.
echo "=== thread build"
scripts/build.sh thread -DKL_WERROR=ON -DKL_TESTS=ON -DKL_BENCH=OFF -DKL_EXAMPLES=OFF \
    -DKL_TESTSERVER=ON -DKL_FUZZ_REPLAY=OFF -DKL_TEST_TIMEOUT="$timeout" -- threads_test
echo "=== thread test under ThreadSanitizer"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" timeout "$timeout" build/thread/tests/threads_test

# Last, so that the explanation of its skipped tests closes the output.
whole_suite sanitize
echo "sanitize build: the skipped tests are the static example twins, which the" \
    "sanitizers cannot link; the normal build ran them"
