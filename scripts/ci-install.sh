#!/usr/bin/env bash
# ci-install.sh: installs the runtime into a temporary prefix and uses it as another project
# would: checks what the prefix holds, builds examples/hello_c against it with find_package and
# with pkg-config, runs its server on a free loopback port and its client against it, checks the
# client's output, and reads the server's statistics with the installed ztrstat. Then builds the
# snippets the documents print for a service of one's own exactly as printed: from
# docs/services.md zt_add_service with find_package, ztgen with pkg-config, and the C++ layer, on
# the files of examples/notes and examples/notes_cxx, each client run against each server; from
# README.md the five-minute path, its interface file, server, client and CMakeLists.txt, built and
# run by its own commands (with a free port), its output compared with the one printed. Every
# snippet tag in README.md and docs/*.md must be one of these, and each must stand once.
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
    "$libdir/cmake/zt_runtime/ZtService.cmake" \
    bin/kivd bin/kiv bin/ztrstat bin/zttrace bin/ztkey bin/ztgen share/zt_runtime/zt_rx.lua \
    share/zt_runtime/kiv.zti share/zt_runtime/ztr.zti share/zt_runtime/ztinfo.zti \
    share/man/man1/kivd.1 share/man/man1/kiv.1 share/man/man1/ztrstat.1 share/man/man1/zttrace.1 \
    share/man/man1/ztgen.1 share/man/man3/zt_runtime.3; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
for page in man/*.[1-9]; do
  [ -e "$prefix/share/man/man${page##*.}/${page#man/}" ] || fail "$page is not installed"
done
# each name of a library page's NAME line finds that page
for page in man/*.3; do
  for name in $(sed -n '/^\.SH NAME/{n;p;q}' "$page" | sed 's/ *\\-.*//; s/,/ /g'); do
    link=$prefix/share/man/man3/$name.3
    [ -e "$link" ] || fail "man $name: $link is not installed"
    [ "$link" -ef "$prefix/share/man/man3/${page#man/}" ] || grep -qxF ".so man3/${page#man/}" "$link" ||
      fail "man $name: $link does not lead to $page"
  done
done
[ "$("$prefix/bin/ztgen" --version)" = "ztgen 2.14" ] || fail "ztgen --version: $("$prefix/bin/ztgen" --version)"
echo "ok: library, header, package files, programs, dissector, interface files and manual pages"

echo "== build examples/hello_c against the installed runtime"
cmake -S examples/hello_c -B "$work/hello" "${gen[@]}" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/hello" >/dev/null
# The same client once more with nothing but the compiler and pkg-config.
PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
export PKG_CONFIG_PATH
# shellcheck disable=SC2046  # the flags are words
cc -std=c11 -Wall -Wextra -Werror -o "$work/hello_client_pc" examples/hello_c/hello_client.c \
  $(pkg-config --static --cflags --libs zt_runtime)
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
kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; server=""

echo "== the snippets of docs/services.md, as printed, against the installed runtime"
# The snippets this script takes, by the file that prints them; a tag elsewhere, or one that is
# missing or stands twice, fails.
services_snippets="CMakeLists.txt pkg-config CMakeLists-cxx.txt"
readme_snippets="greeter.zti greeter_server.cpp greeter_client.cpp greeter/CMakeLists.txt greeter-run
greeter-run-output greeter-ztcall greeter-ztcall-output"
tags() { sed -n 's/^<!-- ci-install: \(.*\) -->$/\1/p' "$1" | sort; }
# shellcheck disable=SC2086  # the lists are words
[ "$(tags docs/services.md)" = "$(printf '%s\n' $services_snippets | sort)" ] ||
  fail "docs/services.md holds the snippets $(tags docs/services.md | tr '\n' ' ')instead of $services_snippets"
# shellcheck disable=SC2086
[ "$(tags README.md)" = "$(printf '%s\n' $readme_snippets | sort)" ] ||
  fail "README.md holds the snippets $(tags README.md | tr '\n' ' ')instead of $readme_snippets"
for doc in docs/*.md; do
  case "$doc" in docs/services.md) continue ;; esac
  [ -z "$(tags "$doc")" ] || fail "$doc holds snippets this script does not take: $(tags "$doc" | tr '\n' ' ')"
done
# The indented block after the line "<!-- ci-install: NAME -->" of FILE, without its indentation.
snippet() {
  local block
  block=$(awk -v tag="<!-- ci-install: $2 -->" '
    $0 == tag { on = 1; next }
    on && /^    / { started = 1; for (; blank > 0; blank--) print ""; print substr($0, 5); next }
    on && /^[[:space:]]*$/ { if (started) blank++; next }
    on && started { exit }' "$1")
  [ -n "$block" ] || fail "$1 holds no snippet $2 (an indented block after its tag)"
  printf '%s\n' "$block"
}
notes=$work/notes
mkdir -p "$notes/cmake" "$notes/pc" "$notes/cxx"
for d in "$notes/cmake" "$notes/pc"; do
  cp examples/notes/notes.zti examples/notes/notes_server.c examples/notes/notes_client.c "$d/"
done
cp examples/notes/notes.zti examples/notes_cxx/notes_cxx_server.cpp examples/notes_cxx/notes_cxx_client.cpp "$notes/cxx/"
snippet docs/services.md CMakeLists.txt >"$notes/cmake/CMakeLists.txt"
snippet docs/services.md pkg-config >"$notes/pc/build.sh"
snippet docs/services.md CMakeLists-cxx.txt >"$notes/cxx/CMakeLists.txt"
grep -q zt_add_service "$notes/cmake/CMakeLists.txt" || fail "docs/services.md: the CMakeLists.txt snippet holds no zt_add_service"
grep -q pkg-config "$notes/pc/build.sh" || fail "docs/services.md: the pkg-config snippet holds no pkg-config"
grep -q CXX "$notes/cxx/CMakeLists.txt" || fail "docs/services.md: the CMakeLists-cxx.txt snippet holds no CXX"
cmake -S "$notes/cmake" -B "$notes/cmake/build" "${gen[@]}" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null ||
  fail "the CMakeLists.txt of docs/services.md does not configure"
cmake --build "$notes/cmake/build" >"$work/notes-build.out" 2>&1 || { cat "$work/notes-build.out"; fail "the CMakeLists.txt of docs/services.md does not build"; }
(cd "$notes/pc" && PATH="$prefix/bin:$PATH" bash -eu build.sh) || fail "the pkg-config commands of docs/services.md fail"
cmake -S "$notes/cxx" -B "$notes/cxx/build" "${gen[@]}" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null ||
  fail "the CMakeLists-cxx.txt of docs/services.md does not configure"
cmake --build "$notes/cxx/build" >"$work/notes-build.out" 2>&1 || { cat "$work/notes-build.out"; fail "the CMakeLists-cxx.txt of docs/services.md does not build"; }
echo "ok: the three snippets of docs/services.md build"

in_use() { awk -v p="$(printf '%04X' "$1")" 'NR > 1 { split($2, a, ":"); if (a[2] == p) f = 1 } END { exit !f }' /proc/net/udp; }
for srv in "$notes/cmake/build/notes_server" "$notes/pc/notes_server" "$notes/cxx/build/notes_cxx_server"; do
  for client in "$notes/cmake/build/notes_client" "$notes/pc/notes_client" "$notes/cxx/build/notes_cxx_client"; do
    port=$(( 20000 + RANDOM % 30000 ))
    while in_use "$port"; do port=$(( 20000 + RANDOM % 30000 )); done
    "$srv" -port "$port" >"$work/notes.out" 2>"$work/notes.err" &
    server=$!
    for _ in $(seq 50); do in_use "$port" && break; sleep 0.1; done
    out=$(timeout 30 "$client" 127.0.0.1 "$port" 2>&1) || fail "$client against $srv exited with $?: $out"
    case "$out" in
      *"after clear: 0 notes") ;;
      *) fail "$client against $srv printed: $out" ;;
    esac
    kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; server=""
  done
done
echo "ok: each client of the snippets worked with each server"

echo "== the README's five-minute path, as printed, against the installed runtime"
# The README's commands build greeter/ and use "$HOME/zt", the prefix they installed into: here a
# home of its own whose zt is the prefix. Their port 2500 becomes a free one. The files and
# commands are taken as printed, with warnings made errors through the environment.
home=$work/home
mkdir -p "$home/greeter"
ln -s "$prefix" "$home/zt"
for f in greeter.zti greeter_server.cpp greeter_client.cpp; do snippet README.md "$f" >"$home/greeter/$f"; done
snippet README.md greeter/CMakeLists.txt >"$home/greeter/CMakeLists.txt"
port=$(( 20000 + RANDOM % 30000 ))
while in_use "$port"; do port=$(( 20000 + RANDOM % 30000 )); done
grep -qw 2500 <(snippet README.md greeter-run) || fail "README.md: the greeter-run commands use no port 2500"
# shellcheck disable=SC2016  # the lines are the script's, expanded when it runs
{
  echo 'set -eu'
  echo 'trap '\''if [ -n "${server:-}" ]; then kill "$server" 2>/dev/null || true; fi'\'' EXIT'
  echo 'trap "exit 1" TERM INT'
  snippet README.md greeter-run
  if [ -x "$prefix/bin/ztcall" ]; then snippet README.md greeter-ztcall; else echo 'kill $server'; fi
} | sed "s/\b2500\b/$port/g" >"$home/run.sh"
(cd "$home" && HOME=$home CFLAGS="-Wall -Wextra -Werror" CXXFLAGS="-Wall -Wextra -Werror" \
  timeout 300 bash run.sh) >"$work/greeter.out" 2>&1 || { cat "$work/greeter.out"; fail "the README's five-minute commands fail"; }
out=$(cat "$work/greeter.out")
expected=$(snippet README.md greeter-run-output)
case "$out" in
  *"greeter_server: port $port"*) ;;
  *) cat "$work/greeter.out"; fail "greeter_server did not say its port $port" ;;
esac
case "$out" in
  *"$expected"*) ;;
  *) cat "$work/greeter.out"; fail "greeter_client did not print what README.md shows:
$expected" ;;
esac
if [ -x "$prefix/bin/ztcall" ]; then
  expected=$(snippet README.md greeter-ztcall-output)
  case "$out" in
    *"$expected"*) ;;
    *) cat "$work/greeter.out"; fail "ztcall did not print what README.md shows:
$expected" ;;
  esac
  echo "ok: the five-minute path built, its client and ztcall printed what README.md shows"
else
  echo "ok: the five-minute path built, its client printed what README.md shows (no ztcall installed)"
fi
echo "ci-install: all good"
