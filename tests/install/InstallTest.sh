#!/usr/bin/env bash
# Installs the build into a folder of its own, moves the installed tree elsewhere, and builds the example
# host program against it twice, with pkg-config and with find_package; both programs then talk to the
# installed simulator through the installed library, as a user would try it without an instrument.
#
# Arguments: build-dir source-dir work-dir; the environment gives CC, CFLAGS, LDFLAGS, LIBDIR (relative
# to the prefix), BINDIR, INCLUDEDIR, UDEVRULESDIR, LIBRARY_ARCHITECTURE, PKG_CONFIG, GENERATOR and
# EMULATOR (words, may be empty).
set -euo pipefail

build=$1
source=$2
work=$3
read -r -a emulator <<<"${EMULATOR:-}"

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/staging" >"$work/install.log"
mv "$work/staging" "$work/prefix"
prefix=$work/prefix

for file in "$LIBDIR/pkgconfig/wzlink.pc" "$LIBDIR/cmake/WzLink/WzLinkConfig.cmake" "$INCLUDEDIR/wzlink.h" \
    "$UDEVRULESDIR/70-wzlink.rules" "$BINDIR/wzsim"; do
    if [[ ! -e $prefix/$file ]]; then
        echo "install-test: $file is not installed" >&2
        exit 1
    fi
done

example=$source/examples/wzlink_example.c
read -r -a pkgflags <<<"$(PKG_CONFIG_LIBDIR=$prefix/$LIBDIR/pkgconfig PKG_CONFIG_PATH= "$PKG_CONFIG" --cflags --libs wzlink)"
read -r -a cflags <<<"${CFLAGS:-}"
read -r -a ldflags <<<"${LDFLAGS:-}"
"$CC" "${cflags[@]}" -std=c99 -Wall -Wextra -Wpedantic -Werror "$example" "${pkgflags[@]}" "${ldflags[@]}" \
    -Wl,-rpath,"$prefix/$LIBDIR" -o "$work/example-pkgconfig"

cmake -S "$source/tests/install/consumer" -B "$work/consumer" -G "$GENERATOR" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_C_FLAGS="${CFLAGS:-}" -DCMAKE_EXE_LINKER_FLAGS="${LDFLAGS:-}" \
    -DCMAKE_LIBRARY_ARCHITECTURE="$LIBRARY_ARCHITECTURE" -DWZ_EXAMPLE_SOURCE="$example" >"$work/consumer.log"
cmake --build "$work/consumer" >>"$work/consumer.log"

ports=$work/ports
mkdir -p "$ports"
"${emulator[@]}" "$prefix/$BINDIR/wzsim" --ports "$ports" --com 1 --model 0 >/dev/null &
simulator=$!
trap 'kill -TERM $simulator 2>/dev/null || true; wait $simulator 2>/dev/null || true' EXIT
for _ in $(seq 200); do
    [[ -L $ports/COM1 ]] && break
    kill -0 $simulator 2>/dev/null || { echo "install-test: the installed wzsim did not start" >&2; exit 1; }
    sleep 0.05
done

status=0
for program in "$work/example-pkgconfig" "$work/consumer/wzlink_example"; do
    echo "install-test: $program"
    if ! output=$(WZLINK_PORTS=$ports "${emulator[@]}" "$program" 0 serial 1 2>&1); then
        status=1
    fi
    echo "$output"
    grep -q '^WZ_SendCMD("@ID@") = [1-9]' <<<"$output" || status=1
done
exit $status
