#!/usr/bin/env bash
# Fuzz campaigns with libFuzzer (clang-14), one harness or all of them.
#
#   scripts/fuzz.sh [HARNESS|all] [SECONDS] [JOBS]   run a campaign (default: all, 60, 4)
#   scripts/fuzz.sh --merge HARNESS                  add what the grown corpus reaches anew to fuzz/corpus
#
# A job ends at its first finding. With KL_FUZZ_KEEP_GOING=1 the campaign runs
# in libFuzzer's fork mode instead and goes on past findings, saving each: for
# a library with faults already known, whose inputs would end every job.
#
# The programs are built into build/fuzz. A campaign starts from the checked-in
# corpus fuzz/corpus/HARNESS and grows build/fuzz/corpus/HARNESS; findings
# (crash-*, leak-*, timeout-*, oom-*) are saved in build/fuzz/findings/HARNESS
# and the job logs in build/fuzz/logs/HARNESS. Each job runs SECONDS.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
all=(reply3 reply2 copyout copyin copyoutpeer fastpath startup conninfo servicefile passfile encnames
     address escape)

scripts/setup.sh clang-14 libclang-rt-14-dev

build=build/fuzz
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DKL_TESTS=OFF -DKL_EXAMPLES=OFF -DKL_TESTSERVER=OFF -DKL_FUZZ_LIBFUZZER=ON >/dev/null

# A smaller quarantine than the sanitizer's default: a use after free shows
# within one input, and the default makes every input touch fresh memory.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16}

# libFuzzer options every run shares: inputs up to 64 KB, the target's own
# output silenced (the reports still show), leaks reported.
common=(-max_len=65536 -close_fd_mask=3 -detect_leaks=1 -timeout=30 -rss_limit_mb=4096)

build_harness() {
    cmake --build "$build" --target "fuzz_$1" -j "${KL_JOBS:-6}" >/dev/null
}

dictionary() {
    [ -f "fuzz/dict/$1.dict" ] && echo "-dict=$root/fuzz/dict/$1.dict"
}

if [ "${1:-}" = --merge ]; then
    # The checked-in inputs stay; of the grown ones, only those that reach
    # something new are added.
    harness=${2:?usage: scripts/fuzz.sh --merge HARNESS}
    build_harness "$harness"
    # An input that fails is left out, and saved with the findings.
    mkdir -p "$build/corpus/$harness" "$build/findings/$harness"
    "$build/fuzz/fuzz_$harness" -merge=1 "${common[@]}" -artifact_prefix="$build/findings/$harness/" \
        "fuzz/corpus/$harness" "$build/corpus/$harness"
    echo "fuzz/corpus/$harness: $(ls "fuzz/corpus/$harness" | wc -l) inputs"
    exit 0
fi

target=${1:-all}
seconds=${2:-60}
jobs=${3:-4}
if [ "$target" = all ]; then harnesses=("${all[@]}"); else harnesses=("$target"); fi

for harness in "${harnesses[@]}"; do
    build_harness "$harness"
    corpus=$build/corpus/$harness
    findings=$build/findings/$harness
    logs=$build/logs/$harness
    mkdir -p "$corpus" "$findings" "$logs"
    rm -f "$logs"/fuzz-*.log "$logs"/fork.log
    echo "=== $harness: $jobs jobs of $seconds s"
    if [ "${KL_FUZZ_KEEP_GOING:-0}" = 1 ]; then
        # shellcheck disable=SC2046
        (cd "$logs" && "$root/$build/fuzz/fuzz_$harness" "${common[@]}" $(dictionary "$harness") \
            -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
            -max_total_time="$seconds" -artifact_prefix="$root/$findings/" "$root/$corpus" \
            "$root/fuzz/corpus/$harness" >fork.log 2>&1) || true
        # The parent's last status line counts the executions of every job.
        executed=$(sed -n 's/^#\([0-9]*\):.*/\1/p' "$logs/fork.log" | tail -1)
        executed=${executed:-0}
    else
        # shellcheck disable=SC2046
        (cd "$logs" && "$root/$build/fuzz/fuzz_$harness" "${common[@]}" $(dictionary "$harness") \
            -jobs="$jobs" -workers="$jobs" -max_total_time="$seconds" -print_final_stats=1 \
            -artifact_prefix="$root/$findings/" "$root/$corpus" "$root/fuzz/corpus/$harness") ||
            true
        executed=$(cat "$logs"/fuzz-*.log | sed -n 's/^stat::number_of_executed_units: *//p' |
                   awk '{ s += $1 } END { print s + 0 }')
    fi
    echo "$harness: $executed executions; findings: $(ls "$findings" | wc -l) in $findings"
done
