# shellcheck shell=bash
# Starts and stops the bundled test server for the shell scripts; source it.
#
#   kx_start_server KXTESTD DIR   listens on a free port and on a local socket
#                                 in DIR; sets KX_PORT and KX_SERVER_PID; its
#                                 diagnostics go to DIR/kxtestd.log
#   kx_stop_server                stops it (SIGTERM) and reaps it
#
# The server uses a fresh sample database, removed when it stops.

kx_start_server() {
    local bin=$1 dir=$2
    KX_PORT=
    "$bin" --port 0 --socket-dir "$dir" >"$dir/kxtestd.ready" 2>"$dir/kxtestd.log" &
    KX_SERVER_PID=$!
    # The ready line comes within a moment; give up after ten seconds.
    for _ in $(seq 100); do
        KX_PORT=$(sed -n 's/^kxtestd ready port=\([0-9]*\) .*/\1/p' "$dir/kxtestd.ready")
        [ -n "$KX_PORT" ] && return 0
        kill -0 "$KX_SERVER_PID" 2>/dev/null || break
        sleep 0.1
    done
    kx_stop_server
    return 1
}

kx_stop_server() {
    if [ -n "${KX_SERVER_PID:-}" ]; then
        kill -TERM "$KX_SERVER_PID" 2>/dev/null || true
        wait "$KX_SERVER_PID" 2>/dev/null || true
        KX_SERVER_PID=
    fi
}
