#!/usr/bin/env bash
# The main job: builds everything, starts the bundled test server with its
# sample database on a free port and a private socket directory, lists the
# server's databases with catscand (shared library) and catscan (static) over
# the local socket, stops the server and exits with the examples' status.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh normal

build=build/normal
dir=$(mktemp -d "${TMPDIR:-/tmp}/kxdemo.XXXXXX")
server=
stop_server() {
    if [ -n "$server" ]; then
        kill -TERM "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
trap stop_server EXIT

"$build/testserver/kxtestd" --port 0 --socket-dir "$dir" --db "$dir/demo.db" >"$dir/ready" &
server=$!
port=
for _ in $(seq 100); do
    port=$(sed -n 's/^kxtestd ready port=\([0-9]*\) .*/\1/p' "$dir/ready")
    [ -n "$port" ] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$port" ]; then
    echo "demo: the test server did not start" >&2
    exit 1
fi

conninfo="host=$dir port=$port dbname=template1"
status=0
for program in catscand catscan; do
    echo "== $program"
    "$build/examples/$program" "$conninfo" || { rc=$?; [ "$status" -ne 0 ] || status=$rc; }
done
exit "$status"
