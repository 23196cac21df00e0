# deps.sh: installs what a fresh Debian machine lacks to build and test the runtime (sourced).
# Only missing packages are installed; nothing happens when everything is there.
zt_need=()
command -v cmake >/dev/null 2>&1 || zt_need+=(cmake)
command -v g++ >/dev/null 2>&1 || zt_need+=(g++)
command -v ninja >/dev/null 2>&1 || zt_need+=(ninja-build)
[ -f /usr/include/gtest/gtest.h ] || zt_need+=(libgtest-dev)
[ -d /usr/src/googletest/googletest ] || zt_need+=(googletest)
[ -f /usr/include/asio.hpp ] || zt_need+=(libasio-dev)   # the example on standalone Asio
# Extra needs are named in ZT_DEPS_EXTRA (multilib, clang, a command such as tshark, or a
# Debian package of a library or Python module, such as libcpp-httplib-dev).
for zt_extra in ${ZT_DEPS_EXTRA:-}; do
  case "$zt_extra" in
    multilib) [ -d /usr/lib/gcc/x86_64-linux-gnu/12/32 ] || zt_need+=(g++-multilib) ;;
    clang) command -v clang++ >/dev/null 2>&1 || zt_need+=(clang) ;;
    # libraries and Python modules: the package itself, unless it is installed
    *-dev | python3-*)
      dpkg-query -W -f='${Status}' "$zt_extra" 2>/dev/null | grep -q "ok installed" ||
        zt_need+=("$zt_extra") ;;
    *) command -v "$zt_extra" >/dev/null 2>&1 || zt_need+=("$zt_extra") ;;
  esac
done
if [ ${#zt_need[@]} -gt 0 ]; then
  echo "installing: ${zt_need[*]}"
  zt_sudo=""; [ "$(id -u)" -eq 0 ] || zt_sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # the capture tool asks whether non-root users may capture: no
  echo "wireshark-common wireshark-common/install-setuid boolean false" |
    $zt_sudo debconf-set-selections 2>/dev/null || true
  $zt_sudo apt-get update -qq </dev/null >/dev/null
  $zt_sudo apt-get install -y -qq --no-install-recommends "${zt_need[@]}" </dev/null >/dev/null
fi
unset zt_need zt_extra zt_sudo
