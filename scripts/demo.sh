#!/usr/bin/env bash
# The main job: builds the library, the test server and the example programs
# (nothing else), starts the test server with its sample database on a free
# port and a private socket directory, runs each example against it over the
# local socket, stops the server and exits with the examples' status. One
# line says what each step does; the build's full log stays in a file.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/kxtestd.sh

# The examples, in the order they run: "program|how it is linked|arguments|
# copy" (arguments split at blanks). Each runs in a scratch directory that
# holds a sample file, sample.bin, and finds the server through KXHOST and
# KXPORT; a program that names a copy must leave there a file of that name
# with the sample's bytes. The build makes every example there is (target
# demo_programs).
examples=(
    "catscand|shared library||"
    "catscan|static||"
    "chunkcopyd|shared library|orvane sample.bin chunkcopyd.out|chunkcopyd.out"
    "chunkcopy|static|orvane sample.bin chunkcopy.out|chunkcopy.out"
)

build=build/normal
log=$build/demo-build.log

say() {
    printf 'demo: %s\n' "$*"
}

# Passes the build's output on to the log and shows how far the build has
# come: a percentage kept current on a terminal, each further tenth otherwise.
show_progress() {
    local line percent shown=0
    while IFS= read -r line; do
        printf '%s\n' "$line" >>"$log"
        if [[ $line =~ ^\[\ *([0-9]+)%\] ]]; then
            percent=${BASH_REMATCH[1]}
        elif [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
            percent=$((100 * BASH_REMATCH[1] / BASH_REMATCH[2]))
        else
            continue
        fi
        if [ -t 1 ]; then
            printf '\r  %3d%%' "$percent"
        elif ((percent / 10 > shown / 10)); then
            printf '  %d%%' "$percent"
        fi
        ((percent > shown)) && shown=$percent
    done
    ((shown > 0)) && printf '\n'
    return 0
}

scripts/setup.sh

mkdir -p "$build"
: >"$log"
say "building the library, the test server and the examples (log: $log)"
if ! scripts/build.sh normal -DKL_EXAMPLES=ON -DKL_TESTSERVER=ON -- demo_programs 2>&1 |
    show_progress; then
    say "the build failed; its last lines:" >&2
    tail -n 20 "$log" >&2
    say "the full build log is $log" >&2
    exit 1
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/kxdemo.XXXXXX")
trap 'kx_stop_server; rm -rf "$dir"' EXIT
if ! kx_start_server "$build/testserver/kxtestd" "$dir"; then
    say "the test server did not start:" >&2
    cat "$dir/kxtestd.log" >&2
    exit 1
fi
say "started the test server on port $KX_PORT, local socket in $dir"
export KXHOST=$dir KXPORT=$KX_PORT

# The sample: this README and the bytes a text copy would mangle.
{
    cat README.md
    printf 'NUL \000 CR LF \r\n end of file \032\n'
} >"$dir/sample.bin"

programs=$PWD/$build/examples
status=0
for example in "${examples[@]}"; do
    IFS='|' read -r program how arguments copy <<<"$example"
    read -r -a args <<<"$arguments"
    if [ ! -x "$programs/$program" ]; then
        say "$program ($how) is not built in this configuration; skipped"
        continue
    fi
    say "$program ($how):"
    rc=0
    (cd "$dir" && "$programs/$program" "${args[@]}") || rc=$?
    if [ "$rc" -eq 0 ] && [ -n "$copy" ] && ! cmp -s "$dir/sample.bin" "$dir/$copy"; then
        say "$program: $copy does not hold the bytes of sample.bin" >&2
        rc=1
    fi
    if [ "$rc" -ne 0 ]; then
        say "$program ended with status $rc" >&2
        [ "$status" -ne 0 ] || status=$rc
    fi
done
exit "$status"
