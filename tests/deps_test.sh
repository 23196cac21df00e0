#!/usr/bin/env bash
# deps_test: scripts/deps.sh on machines made of stand-ins (a folder of commands as the whole
# PATH, a folder as the root of the files it looks for): what it installs, through whom, and what
# it says and does when it cannot. The stand-in apt-get "installs" by making the command or file
# that the package brings.
#
#   deps_test.sh <scripts/deps.sh>
set -u
deps=$1
work=$(mktemp -d /tmp/zt_deps_XXXXXX)
trap '[ -n "${ZT_KEEP:-}" ] || rm -rf "$work"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

ALL="cmake g++ ninja-build libgtest-dev googletest libsodium-dev nlohmann-json3-dev python3 python3-prometheus-client tshark libasio-dev groff-base"

# what each package brings: a command in bin/ or a file under root/
brings() {
  case "$1" in
    cmake | tshark) echo "bin/$1" ;;
    groff-base) echo "bin/groff" ;;
    g++) echo "bin/g++" ;;
    ninja-build) echo "bin/ninja" ;;
    clang) echo "bin/clang++" ;;
    libgtest-dev) echo "root/usr/include/gtest/gtest.h" ;;
    googletest) echo "root/usr/src/googletest/googletest/CMakeLists.txt" ;;
    nlohmann-json3-dev) echo "root/usr/include/nlohmann/json.hpp" ;;
    libsodium-dev) echo "root/usr/include/sodium.h" ;;
    python3) echo "bin/python3" ;;
    python3-prometheus-client) echo "root/prometheus" ;;
    g++-multilib) echo "root/usr/lib/gcc/x86_64-linux-gnu/12/32" ;;
    libasio-dev) echo "root/usr/include/asio.hpp" ;;
    *) echo "root/dpkg/$1" ;;
  esac
}

# machine NAME UID SUDO(ok|no|none) APT(ok|fail) PACKAGE...: a machine where PACKAGEs are there
machine() {
  local m=$work/$1 uid=$2 sudo=$3 apt=$4
  shift 4
  mkdir -p "$m/bin" "$m/root"
  for real in env grep cat mkdir touch dirname true chmod; do ln -s "$(type -P "$real")" "$m/bin/$real"; done
  printf '#!/bin/sh\n[ "$1" = -u ] && echo %s\n' "$uid" >"$m/bin/id"
  cat >"$m/bin/apt-get" <<EOF
#!/bin/sh
echo "\${ZT_VIA:-direct} apt-get \$*" >>"$m/log"
[ "$apt" = ok ] || exit 100
[ "\$1" = install ] || exit 0
for p in "\$@"; do
  case "\$p" in -*|install) continue ;; esac
  case "\$p" in
$(for p in $ALL clang g++-multilib libcpp-httplib-dev python3-foo; do echo "    $p) f=$m/$(brings "$p") ;;"; done)
    *) f=$m/root/dpkg/\$p ;;
  esac
  mkdir -p "\$(dirname "\$f")"
  if [ "\${f#$m/bin/}" != "\$f" ]; then printf '#!/bin/sh\n[ -e $m/root/prometheus ]\n' >"\$f"; chmod +x "\$f"; else touch "\$f"; fi
done
EOF
  if [ "$sudo" != none ]; then
    printf '#!/bin/sh\n[ "%s" = ok ] || exit 1\n[ "$1" = -n ] && shift\nZT_VIA=sudo exec "$@"\n' "$sudo" >"$m/bin/sudo"
  fi
  printf '#!/bin/sh\ncat >/dev/null\n' >"$m/bin/debconf-set-selections"
  printf '#!/bin/sh\nfor p; do :; done\n[ -e %s/root/dpkg/"$p" ] && echo "install ok installed"\n' "$m" >"$m/bin/dpkg-query"
  chmod +x "$m"/bin/*
  local p f
  for p in "$@"; do
    f=$m/$(brings "$p")
    mkdir -p "$(dirname "$f")"
    case "$f" in
      "$m"/bin/*) printf '#!/bin/sh\n[ -e %s/root/prometheus ]\n' "$m" >"$f"; chmod +x "$f" ;;
      *) touch "$f" ;;
    esac
  done
  : >"$m/log"
}

# run NAME [EXTRA]: sources deps.sh on the machine as a script of the project does (set -eu)
run() {
  local m=$work/$1
  PATH=$m/bin ZT_DEPS_ROOT=$m/root ZT_DEPS_EXTRA=${2:-} /bin/bash -c \
    'set -eu; . "$1"; echo "went on"' deps "$deps" >"$m/out" 2>"$m/err"
  echo $? >"$m/rc"
}
expect_out() { [ "$(cat "$work/$1/out")" = "went on" ] || fail "$1: the script did not go on: $(cat "$work/$1/out" "$work/$1/err")"; }
expect_log() { [ "$(cat "$work/$1/log")" = "$2" ] || fail "$1: apt-get was called as
$(cat "$work/$1/log")
not as
$2"; }
expect_err() { [ "$(cat "$work/$1/err")" = "$2" ] || fail "$1: it said
$(cat "$work/$1/err")
not
$2"; }

# a fresh machine, as root: every package, with one apt-get line, and nothing left to say
machine fresh 0 none ok
run fresh
expect_out fresh
expect_log fresh "direct apt-get update -qq
direct apt-get install -y -qq --no-install-recommends $ALL"
expect_err fresh "installing: $ALL"

# a machine with everything: nothing is done or said
machine full 1000 no fail $ALL
run full
expect_out full
expect_log full ""
expect_err full ""

# a user without sudo: the one line to run, what is off, and on it goes
machine user 1000 none fail cmake g++ ninja-build libgtest-dev googletest libsodium-dev python3 python3-prometheus-client libasio-dev groff-base
run user
expect_out user
expect_log user ""
expect_err user "missing Debian packages; they are installed with:
  sudo apt-get install nlohmann-json3-dev tshark
  off without it: ztcall and its test (nlohmann-json3-dev)
  off without it: the capture dissector's test (tshark)
going on without them"

# a user whose sudo asks for a password: the same, and sudo is never left waiting
machine asks 1000 no ok $ALL
rm "$work/asks/root/usr/include/nlohmann/json.hpp"
run asks
expect_out asks
expect_log asks ""
expect_err asks "missing Debian packages; they are installed with:
  sudo apt-get install nlohmann-json3-dev
  off without it: ztcall and its test (nlohmann-json3-dev)
going on without them"

# a user with sudo that needs no password: installed through it
machine sudoer 1000 ok ok cmake g++ ninja-build libgtest-dev googletest libsodium-dev python3 tshark libasio-dev groff-base
run sudoer
expect_out sudoer
expect_log sudoer "sudo apt-get update -qq
sudo apt-get install -y -qq --no-install-recommends nlohmann-json3-dev python3-prometheus-client"
expect_err sudoer "installing: nlohmann-json3-dev python3-prometheus-client"

# root, but apt-get fails (no network): said, and on it goes
machine offline 0 none fail cmake g++ ninja-build libgtest-dev googletest libsodium-dev nlohmann-json3-dev python3 tshark libasio-dev groff-base
run offline
expect_out offline
expect_err offline "installing: python3-prometheus-client
apt-get install failed
missing Debian packages; they are installed with:
  sudo apt-get install python3-prometheus-client
  off without it: the metrics test (python3-prometheus-client)
going on without them"

# CI's extra needs, one of them already among the usual ones
machine extra 0 none ok $ALL
run extra "multilib clang tshark libcpp-httplib-dev python3-foo"
expect_out extra
expect_log extra "direct apt-get update -qq
direct apt-get install -y -qq --no-install-recommends g++-multilib clang libcpp-httplib-dev python3-foo"
run extra "multilib clang tshark libcpp-httplib-dev python3-foo"
expect_log extra "direct apt-get update -qq
direct apt-get install -y -qq --no-install-recommends g++-multilib clang libcpp-httplib-dev python3-foo"

[ "$failed" -eq 0 ] && echo "ok: deps.sh on 7 machines"
exit "$failed"
