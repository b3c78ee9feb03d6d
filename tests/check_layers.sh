#!/usr/bin/env bash
# Checks that the library's files form layers. Every header has a rank (the
# table below, lowest first); a source file takes the rank of the header it
# includes first, its own. Fails when
#   - a file includes a header of a higher rank, or one the table lacks;
#   - the includes between the files form a cycle;
#   - a file outside the secure transport includes an OpenSSL header;
#   - a file outside buffered I/O names the input buffer positions.
# Usage: check_layers.sh LIBDIR
set -euo pipefail
dir=${1:?usage: check_layers.sh LIBDIR}

ranks='
libkl.h 0
kl_list.h 1
kl_buffer.h 1
kl_port.h 1
kl_encnames.h 1
kl_wchar.h 1
kl_escape.h 1
kl_records.h 2
kl_testing.h 2
kl_result.h 3
kl_print.h 3
kl_secure.h 4
kl_io.h 5
kl_protocol.h 6
kl_exec.h 7
kl_connect.h 8
'

cd "$dir"
shopt -s nullglob
files=$(echo *.h *.cpp)
[ -n "$files" ] || { echo "no source files in $dir"; exit 1; }

# One line per include: "file header" for our headers, "file <system>" else.
includes=$(for f in $files; do
    sed -n -e "s/^[[:space:]]*#[[:space:]]*include[[:space:]]*\"\\([^\"]*\\)\".*/$f \\1/p" \
        -e "s/^[[:space:]]*#[[:space:]]*include[[:space:]]*<\\([^>]*\\)>.*/$f <\\1>/p" "$f"
done)

# The input buffer positions, named outside buffered I/O and the record.
positions=$(grep -HnwE 'inConsumed|inParsePos|inFilled' $files | grep -vE '^(io\.cpp|kl_io\.h|kl_records\.h):' || true)

printf '%s\n' "$includes" | awk -v ranks="$ranks" -v positions="$positions" '
function fail(text) { print text; status = 1 }
# Depth-first search; state 1 on the current path, 2 done.
function visit(node, path,    i, next_node) {
    state[node] = 1
    for (i = 1; i <= count[node]; i++) {
        next_node = edge[node, i]
        if (state[next_node] == 1) fail("include cycle: " path " -> " next_node)
        else if (state[next_node] == 0) visit(next_node, path " -> " next_node)
    }
    state[node] = 2
}
BEGIN {
    n = split(ranks, lines, "\n")
    for (i = 1; i <= n; i++) if (split(lines[i], pair, " ") == 2) rank[pair[1]] = pair[2]
}
NF == 2 {
    file = $1; target = $2
    files[file] = 1
    if (target ~ /^</) {
        if (target ~ /^<openssl\// && owner[file] != "kl_secure.h")
            fail(file ": " target " outside the secure transport")
        next
    }
    if (!(target in rank)) { fail(file ": includes " target ", which has no layer"); next }
    if (!(file in owner)) owner[file] = (file in rank) ? file : target
    mine = rank[owner[file]]
    if (rank[target] > mine)
        fail(file ": layer " mine " includes " target " of layer " rank[target])
    edge[file, ++count[file]] = target
}
END {
    for (f in files) if (state[f] == 0) visit(f, f)
    if (positions != "") {
        fail("input positions named outside buffered I/O:")
        print positions
    }
    exit status
}'
echo "$(echo "$files" | wc -w) files form layers"
