#!/usr/bin/env bash
# The main job: builds the library, the test server and the example programs
# (nothing else), starts the test server with its sample database on a free
# port and a private socket directory, runs each example against it over the
# local socket, stops the server and exits with the examples' status. One
# line says what each step does; the build's full log stays in a file.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/kxtestd.sh

# The examples, in the order they run: "program|how it is linked|arguments"
# (arguments split at blanks). Each finds the server through KXHOST and
# KXPORT. The build makes every example there is (target demo_programs).
examples=(
    "catscand|shared library|"
    "catscan|static|"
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

status=0
for example in "${examples[@]}"; do
    IFS='|' read -r program how arguments <<<"$example"
    read -r -a args <<<"$arguments"
    if [ ! -x "$build/examples/$program" ]; then
        say "$program ($how) is not built in this configuration; skipped"
        continue
    fi
    say "$program ($how):"
    rc=0
    "$build/examples/$program" "${args[@]}" || rc=$?
    if [ "$rc" -ne 0 ]; then
        say "$program ended with status $rc" >&2
        [ "$status" -ne 0 ] || status=$rc
    fi
done
exit "$status"
