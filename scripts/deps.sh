# deps.sh (sourced): every Debian package that the build and the tests use, installed with
# apt-get when it is missing, as root or through sudo where sudo works without a password.
# Otherwise, or when apt-get fails, it prints the one apt-get line that would install them and
# what is off without them, and the script that sourced it goes on. Nothing happens when all is
# there. ZT_DEPS_EXTRA names more: multilib, clang, a command (such as tshark), or a Debian
# package of a library or a Python module (libfoo-dev, python3-foo). ZT_DEPS_ROOT (tests only)
# is put before the paths of the files looked for.
zt_need=()   # packages to install
zt_off=()    # what is off while they are missing
zt_root=${ZT_DEPS_ROOT:-}

# zt_want PACKAGE "what is off without it" TEST...: PACKAGE is needed unless TEST succeeds.
zt_want() {
  local pkg=$1 off=$2
  shift 2
  "$@" >/dev/null 2>&1 && return 0
  case " ${zt_need[*]} " in *" $pkg "*) return 0 ;; esac
  zt_need+=("$pkg")
  [ -n "$off" ] && zt_off+=("$off ($pkg)")
  return 0
}
zt_has() { command -v "$1"; }
zt_file() { [ -e "$zt_root$1" ]; }
zt_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }
# the OpenMetrics parser, in this python3 or in the distribution's (the metrics test uses either)
zt_pymod() {
  python3 -c "import $1" || { [ -x "$zt_root/usr/bin/python3" ] && "$zt_root/usr/bin/python3" -c "import $1"; }
}

zt_check() {
  zt_need=()
  zt_off=()
  zt_want cmake "the build" zt_has cmake
  zt_want g++ "the build" zt_has g++
  zt_want ninja-build "" zt_has ninja
  zt_want libgtest-dev "the test suite" zt_file /usr/include/gtest/gtest.h
  zt_want googletest "the test suite" zt_file /usr/src/googletest/googletest/CMakeLists.txt
  zt_want libsodium-dev "keyed calls and their tests" zt_file /usr/include/sodium.h
  zt_want nlohmann-json3-dev "ztcall and its test" zt_file /usr/include/nlohmann/json.hpp
  zt_want python3 "the tests of ztcall, ztr_exporter and the metrics" zt_has python3
  zt_want python3-prometheus-client "the metrics test" zt_pymod prometheus_client.openmetrics.parser
  zt_want tshark "the capture dissector's test" zt_has tshark
  zt_want libasio-dev "the event-loop example on standalone Asio" zt_file /usr/include/asio.hpp
  zt_want groff-base "the manual pages' test" zt_has groff
  local extra
  for extra in ${ZT_DEPS_EXTRA:-}; do
    case "$extra" in
      multilib) zt_want g++-multilib "32-bit builds" zt_file /usr/lib/gcc/x86_64-linux-gnu/12/32 ;;
      clang) zt_want clang "the fuzz targets" zt_has clang++ ;;
      *-dev | python3-*) zt_want "$extra" "" zt_pkg "$extra" ;;
      *) zt_want "$extra" "" zt_has "$extra" ;;
    esac
  done
}

zt_check
if [ ${#zt_need[@]} -gt 0 ]; then
  zt_sudo=()
  zt_can=1
  if [ "$(id -u)" -ne 0 ]; then
    if zt_has sudo >/dev/null 2>&1 && sudo -n true >/dev/null 2>&1; then zt_sudo=(sudo -n); else zt_can=0; fi
  fi
  if [ "$zt_can" -eq 1 ]; then
    echo "installing: ${zt_need[*]}" >&2
    # the capture tool asks whether non-root users may capture: no
    echo "wireshark-common wireshark-common/install-setuid boolean false" |
      "${zt_sudo[@]}" debconf-set-selections >/dev/null 2>&1 || true
    "${zt_sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq </dev/null >/dev/null 2>&1 || true
    "${zt_sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${zt_need[@]}" </dev/null >/dev/null 2>&1 || echo "apt-get install failed" >&2
    hash -r
    zt_check   # what is still missing after the install
  fi
  if [ ${#zt_need[@]} -gt 0 ]; then
    echo "missing Debian packages; they are installed with:" >&2
    echo "  sudo apt-get install ${zt_need[*]}" >&2
    for zt_part in "${zt_off[@]}"; do echo "  off without it: $zt_part" >&2; done
    echo "going on without them" >&2
  fi
fi
unset zt_need zt_off zt_root zt_sudo zt_can zt_part
unset -f zt_want zt_has zt_file zt_pkg zt_pymod zt_check
