#!/usr/bin/env bash
# Compares the names each library shows to programs with the names its
# version script lists, in both directions: the dynamic symbols a shared
# library defines, the global symbols an archive defines (its undefined
# references to OpenSSL and the C library are no names of its own).
#
#   check_exports.sh MAP LIBRARY...
set -euo pipefail
map=$1
shift
want=$(sed -e 's:/\*.*\*/::' "$map" | tr -d ' \t' | grep -E '^[A-Za-z_][A-Za-z0-9_]*;$' | tr -d ';' | sort -u)
status=0
for lib in "$@"; do
    case $lib in
    *.a) have=$(nm -g --defined-only -P "$lib" | awk 'NF >= 3 { print $1 }' | sort -u) ;;
    *) have=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$' | sort -u) ;;
    esac
    missing=$(comm -23 <(echo "$want") <(echo "$have"))
    extra=$(comm -13 <(echo "$want") <(echo "$have"))
    [ -z "$missing" ] || { echo "$lib: listed but not defined:"; echo "$missing"; status=1; }
    [ -z "$extra" ] || { echo "$lib: defined but not listed:"; echo "$extra"; status=1; }
done
echo "$(echo "$want" | wc -l) names listed"
exit $status
