#!/usr/bin/env bash
# Compares the dynamic symbols a shared library defines with the names its
# version script lists, in both directions.
set -euo pipefail
lib=$1 map=$2
want=$(sed -e 's:/\*.*\*/::' "$map" | tr -d ' \t' | grep -E '^[A-Za-z_][A-Za-z0-9_]*;$' | tr -d ';' | sort -u)
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$' | sort -u)
missing=$(comm -23 <(echo "$want") <(echo "$have"))
extra=$(comm -13 <(echo "$want") <(echo "$have"))
status=0
[ -z "$missing" ] || { echo "listed but not exported:"; echo "$missing"; status=1; }
[ -z "$extra" ] || { echo "exported but not listed:"; echo "$extra"; status=1; }
echo "$(echo "$want" | wc -l) names listed"
exit $status
