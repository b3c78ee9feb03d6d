#!/usr/bin/env bash
# Proves the installed tree as another project uses it. Installs the build
# into a temporary prefix and moves the tree away from where it was put, so
# that nothing in it may depend on its place; then builds the README's
# example program (cities.c here, the same as in the README) against it
# three ways (pkg-config with the shared library, pkg-config --static for a
# fully static program, find_package from a small CMake project) and runs
# each against the bundled test server, and links statically a program that
# gives names of the library's inside a meaning of its own.
#
#   check_installed.sh BUILD_DIR SOURCE_DIR KXTESTD CC CMAKE PKG_CONFIG [PROGRAM...]
#
# The PROGRAMs are the example programs the build made, to be found in bin/.
set -euo pipefail
build=$1 source=$2 kxtestd=$3 cc=$4 cmake=$5 pkg_config=$6
shift 6
programs=("$@")

work=$(mktemp -d "${TMPDIR:-/tmp}/klinstall.XXXXXX")
source "$source/scripts/kxtestd.sh"
cleanup() {
    kx_stop_server
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# Runs a command with its output in the log; shows the log when it fails.
logged() {
    "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log" >&2; fail "$*"; }
}

echo "-- installing and moving the tree"
logged "$cmake" --install "$build" --prefix "$work/staged"
mv "$work/staged" "$work/prefix"
prefix=$work/prefix

for file in include/libkl.h "${programs[@]/#/bin/}"; do
    [ -e "$prefix/$file" ] || fail "$file was not installed"
done
pc=$(find "$prefix" -name libkl.pc)
libdir=$(dirname "$(dirname "$pc")")
for file in libklclnt.so libklclnt.so.1 libklclnt.a cmake/libkl/libklConfig.cmake \
            cmake/libkl/libklConfigVersion.cmake; do
    [ -e "$libdir/$file" ] || fail "$libdir/$file was not installed"
done
[ -z "$(find "$prefix" -name "kl_*.h")" ] || fail "an internal header was installed"
# The package files and the programs' search paths name no build or source
# directory, nor the place the tree was installed to.
for dir in "$build" "$source" "$work/staged"; do
    if grep -rlF "$dir" "$libdir/pkgconfig" "$libdir/cmake"; then
        fail "package files name $dir"
    fi
    if readelf -d "$libdir/libklclnt.so.1" "${programs[@]/#/$prefix/bin/}" | grep -F "$dir"; then
        fail "a search path names $dir"
    fi
done

echo "-- the README's example program"
app=$source/tests/consumer/cities.c
awk '/^```c$/ { inside = 1; next } /^```$/ && inside { exit } inside' "$source/README.md" >"$work/readme.c"
cmp -s "$work/readme.c" "$app" || fail "the README's example program differs from $app"
cflags=(-std=c99 -Wall -Wextra -pedantic-errors -Werror)

export PKG_CONFIG_PATH=$libdir/pkgconfig
# Sets pc_flags to what pkg-config answers for libkl with these options.
pkg_flags() {
    local text
    text=$("$pkg_config" "$@" libkl) || fail "pkg-config $* libkl"
    read -r -a pc_flags <<<"$text"
}
echo "-- pkg-config, shared library"
pkg_flags --cflags --libs
logged "$cc" "${cflags[@]}" -o "$work/app-shared" "$app" "${pc_flags[@]}" -Wl,-rpath,"$libdir"
echo "-- pkg-config --static, fully static program"
pkg_flags --static --cflags --libs
logged "$cc" "${cflags[@]}" -static -o "$work/app-static" "$app" "${pc_flags[@]}"
logged "$cc" "${cflags[@]}" -static -o "$work/own-names" "$source/tests/consumer/own_names.c" \
    "${pc_flags[@]}"
echo "-- pkg-config cannot reach the internal header"
pkg_flags --cflags
logged "$cc" -fsyntax-only "${pc_flags[@]}" "$source/tests/consumer/internal_header.c"

echo "-- find_package"
logged "$cmake" -S "$source/tests/consumer" -B "$work/cmake" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_C_FLAGS="${cflags[*]}" -DCMAKE_PREFIX_PATH="$prefix" -DAPP_SOURCE="$app"
logged "$cmake" --build "$work/cmake"

# What each program must depend on at run time.
readelf -d "$work/app-shared" | grep -q 'NEEDED.*libklclnt\.so\.1' ||
    fail "app-shared is not bound to libklclnt.so.1"
readelf -d "$work/cmake/app_shared" | grep -q 'NEEDED.*libklclnt\.so\.1' ||
    fail "app_shared is not bound to libklclnt.so.1"
! readelf -d "$work/app-static" 2>/dev/null | grep -q NEEDED || fail "app-static is not static"
! readelf -d "$work/cmake/app_static" | grep -q 'NEEDED.*libklclnt' ||
    fail "app_static is bound to the shared library"

echo "-- running the programs against the test server"
kx_start_server "$kxtestd" "$work" || fail "the test server did not start: $(cat "$work/kxtestd.log")"
conninfo="host=$work port=$KX_PORT dbname=orvane"
expected=$(printf '%-10s %10s\n' Quito 2011000 Perth 2125000 Nairobi 4397000)
for program in app-shared app-static cmake/app_shared cmake/app_static; do
    out=$("$work/$program" "$conninfo" 1000000) || fail "$program exited with status $?"
    [ "$out" = "$expected" ] || fail "$program printed:"$'\n'"$out"$'\n'"instead of:"$'\n'"$expected"
done
out=$("$work/own-names" "$conninfo") || fail "own-names exited with status $?"
[ "$out" = "42 the program's options 3 40" ] || fail "own-names printed: $out"
# The installed examples run from the moved tree.
printf 'NUL \000 CR LF \r\n' >"$work/sample.bin"
for program in "${programs[@]}"; do
    case $program in
    catscan*)
        out=$("$prefix/bin/$program" "$conninfo") || fail "installed $program exited with status $?"
        [ "${out:0:7}" = datname ] || fail "installed $program printed: $out"
        ;;
    chunkcopy*)
        KXHOST=$work KXPORT=$KX_PORT "$prefix/bin/$program" orvane "$work/sample.bin" \
            "$work/$program.out" >/dev/null || fail "installed $program exited with status $?"
        cmp -s "$work/sample.bin" "$work/$program.out" || fail "installed $program copied wrongly"
        ;;
    esac
done
# A failed connection: status 1 and the library's text on standard error.
status=0
err=$("$work/app-shared" "host=$work port=1" 2>&1 >/dev/null) || status=$?
[ "$status" = 1 ] || fail "a failed connection gave status $status"
case $err in
"cannot connect: could not connect to server: "*) ;;
*) fail "a failed connection printed: $err" ;;
esac

echo "installed tree: all checks passed"
