#!/usr/bin/env bash
# Installs the build into a folder of its own, moves the installed tree elsewhere, and builds the example
# host program against it twice, with pkg-config and with find_package (examples/CMakeLists.txt in a
# project of its own, linking WzLink::WzLink); both programs and the Python example then talk to the
# installed simulator through the installed library, as a user would try it without an instrument, and
# the installed panel starts from the moved tree.
#
# Arguments: build-dir source-dir work-dir; the environment gives CC, CFLAGS, LDFLAGS, LIBDIR (relative
# to the prefix), BINDIR, INCLUDEDIR, UDEVRULESDIR, LIBRARY_ARCHITECTURE, PKG_CONFIG, GENERATOR, EMULATOR
# (words, may be empty), LIBRARY (the library's file name with its major version), PYTHON (empty: the
# Python example is not run, as in 32-bit and sanitizer builds) and PANEL (1 when the panel is built).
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
    -DCMAKE_LIBRARY_ARCHITECTURE="$LIBRARY_ARCHITECTURE" -DWZ_EXAMPLES_DIR="$source/examples" >"$work/consumer.log"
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
# Runs a host program (its command words) against the instrument on COM1 and checks its identification.
identifies() {
    local output
    echo "install-test: $*"
    if ! output=$(WZLINK_PORTS=$ports "$@" 0 serial 1 2>&1); then
        status=1
    fi
    echo "$output"
    grep -q '^WZ_SendCMD("@ID@") = [1-9]' <<<"$output" || status=1
}
for program in "$work/example-pkgconfig" "$work/consumer/examples/wzlink_example"; do
    identifies "${emulator[@]}" "$program"
done
if [[ -n ${PYTHON:-} ]]; then
    # By the installed name through the loader's path, and by the file WZLINK_LIBRARY names.
    identifies env -u WZLINK_LIBRARY LD_LIBRARY_PATH="$prefix/$LIBDIR" "$PYTHON" "$source/examples/wzlink_example.py"
    identifies env -u LD_LIBRARY_PATH WZLINK_LIBRARY="$prefix/$LIBDIR/$LIBRARY" "$PYTHON" \
        "$source/examples/wzlink_example.py"
fi

# The panel from the moved tree, on Qt's offscreen platform: it runs once it has loaded the installed
# library (through its own run path, nothing in the environment) and Qt's platform; then it is stopped.
if [[ ${PANEL:-} == 1 ]]; then
    echo "install-test: $prefix/$BINDIR/WzLinkPanel"
    env -u LD_LIBRARY_PATH QT_QPA_PLATFORM=offscreen WZLINK_PORTS=$ports "$prefix/$BINDIR/WzLinkPanel" \
        >"$work/panel.log" 2>&1 &
    panel=$!
    started=false
    for _ in $(seq 200); do
        if grep -q "$prefix/$LIBDIR/$LIBRARY" "/proc/$panel/maps" 2>/dev/null &&
            grep -q 'libqoffscreen' "/proc/$panel/maps" 2>/dev/null; then
            started=true
            break
        fi
        kill -0 $panel 2>/dev/null || break
        sleep 0.05
    done
    kill -TERM $panel 2>/dev/null || true
    wait $panel 2>/dev/null || true
    if ! $started; then
        echo "install-test: the installed panel did not start" >&2
        cat "$work/panel.log" >&2
        status=1
    fi
fi
exit $status
