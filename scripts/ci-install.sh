#!/usr/bin/env bash
# ci-install.sh: installs the runtime into a temporary prefix and uses it as another project
# would: checks what the prefix holds, builds examples/hello_c against it with find_package and
# with pkg-config, runs its server on a free loopback port and its client against it, checks the
# client's output, and reads the server's statistics with the installed ztrstat.
# Every step that waits is bounded; the whole script ends within a few minutes.
# Usage: scripts/ci-install.sh [build-dir]
set -eu
cd "$(dirname "$0")/.."
ZT_DEPS_EXTRA="${ZT_DEPS_EXTRA:-} pkg-config" . scripts/deps.sh
build=${1:-build-install}
gen=(); command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)

work=$(mktemp -d /tmp/zt_install_XXXXXX)
prefix=$work/prefix
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "ci-install: FAILED: $*" >&2; exit 1; }

echo "== build and install into $prefix"
# a build directory that is already configured (CI's test build) is installed as it is
[ -f "$build/CMakeCache.txt" ] ||
  cmake -S . -B "$build" "${gen[@]}" -DZT_WERROR=ON -DZT_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
cmake --install "$build" --prefix "$prefix" >/dev/null

libdir=$(sed -n 's/^libdir=\${prefix}\///p' "$build/zt_runtime.pc")
[ -n "$libdir" ] || libdir=lib
for f in include/zt_runtime.h "$libdir/libzt_runtime.a" "$libdir/pkgconfig/zt_runtime.pc" \
    "$libdir/cmake/zt_runtime/zt_runtime-config.cmake" \
    "$libdir/cmake/zt_runtime/zt_runtime-config-version.cmake" \
    bin/kivd bin/kiv bin/ztrstat bin/zttrace share/zt_runtime/zt_rx.lua \
    share/man/man1/kivd.1 share/man/man1/kiv.1 share/man/man1/ztrstat.1 share/man/man1/zttrace.1; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
echo "ok: library, header, package files, programs, dissector and manual pages"

echo "== build examples/hello_c against the installed runtime"
cmake -S examples/hello_c -B "$work/hello" "${gen[@]}" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/hello" >/dev/null
# The same client once more with nothing but the compiler and pkg-config.
PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
export PKG_CONFIG_PATH
# shellcheck disable=SC2046  # the flags are words
cc -std=c11 -Wall -Wextra -Werror -o "$work/hello_client_pc" examples/hello_c/hello_client.c \
  $(pkg-config --cflags --libs zt_runtime)
echo "ok: built with find_package(zt_runtime) and with pkg-config"

echo "== run hello_server and hello_client"
"$work/hello/hello_server" 0 >"$work/server.out" 2>"$work/server.err" &
server=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^hello_server: port \([0-9][0-9]*\)$/\1/p' "$work/server.out")
  [ -n "$port" ] && break
  kill -0 "$server" 2>/dev/null || fail "hello_server ended: $(cat "$work/server.err")"
  sleep 0.1
done
[ -n "$port" ] || fail "hello_server reported no port"

expected='greet("CI") = "Hello, CI!"
add(40, 2) = 42
greet("") refused: error type 1050 code 1 "greet(): empty name"'
for client in "$work/hello/hello_client" "$work/hello_client_pc"; do
  out=$(timeout 30 "$client" 127.0.0.1 "$port" CI) || fail "$client exited with $?: $out"
  [ "$out" = "$expected" ] || fail "$client printed:
$out
instead of:
$expected"
done
echo "ok: both clients got the expected answers from port $port"

stats=$(timeout 30 "$prefix/bin/ztrstat" --json 127.0.0.1 "$port") || fail "ztrstat: $stats"
# two clients with three calls each, and the query itself
case "$stats" in
  *'"served":{"spare32":0,"calls":7,'*) ;;
  *) fail "ztrstat reports $stats" ;;
esac
echo "ok: the installed ztrstat reads the server's statistics"
echo "ci-install: all good"
