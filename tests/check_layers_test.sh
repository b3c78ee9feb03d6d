#!/usr/bin/env bash
# Shows that check_layers.sh catches each fault it names, on small trees of
# files, and passes a tree without one.
# Usage: check_layers_test.sh PATH/TO/check_layers.sh
set -euo pipefail
check=${1:?usage: check_layers_test.sh CHECK_SCRIPT}
work=$(mktemp -d "${TMPDIR:-/tmp}/kllayers.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

# A tree of "name:line" arguments, one include line per file (or none).
tree() {
    rm -rf "$work/lib" && mkdir "$work/lib"
    for entry in "$@"; do
        printf '%s\n' "${entry#*:}" >>"$work/lib/${entry%%:*}"
    done
}

# expect STATUS TEXT: the check ends with STATUS and, when failing, says TEXT.
expect() {
    local out status=0
    out=$("$check" "$work/lib" 2>&1) || status=$?
    if [ "$status" -ne "$1" ] || ! grep -qF -- "$2" <<<"$out"; then
        echo "expected status $1 and \"$2\", got status $status:"
        echo "$out"
        failures=$((failures + 1))
    fi
}

tree 'kl_io.h:#include "kl_records.h"' 'io.cpp:#include "kl_io.h"' \
    'io.cpp:#include "kl_secure.h"' 'secure.cpp:#include "kl_secure.h"' \
    'secure.cpp:#include <openssl/ssl.h>' 'io.cpp:int32_t klInputLeft() { return inFilled; }'
expect 0 "files form layers"

tree 'kl_list.h:#include "kl_buffer.h"' 'kl_buffer.h:#include "kl_list.h"'
expect 1 "include cycle"

tree 'io.cpp:#include "kl_io.h"' 'io.cpp:#include "kl_exec.h"'
expect 1 "io.cpp: layer 5 includes kl_exec.h of layer 7"

tree 'io.cpp:#include "kl_io.h"' 'io.cpp:#include <openssl/ssl.h>'
expect 1 "io.cpp: <openssl/ssl.h> outside the secure transport"

tree 'exec.cpp:#include "kl_exec.h"' 'exec.cpp:void f(KXconn *c) { c->inConsumed = 0; }'
expect 1 "exec.cpp:2:void f"

tree 'copy.cpp:#include "kl_int.h"'
expect 1 "copy.cpp: includes kl_int.h, which has no layer"

[ "$failures" -eq 0 ] && echo "every fault caught"
exit "$failures"
