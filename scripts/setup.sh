# Sourced by the set-up scripts: prerequisites and the configure step.
#
#   need_tools [tests]   makes sure CMake (3.25 or later), Ninja and a C++20
#                        compiler are there, and GoogleTest with "tests". Run
#                        as root on Debian, it installs what is missing
#                        (apt-get update once, then the packages); otherwise
#                        it names the packages to install and stops.
#   configure DIR ARGS   configures DIR with ARGS, keeping the generator of an
#                        existing build folder (Ninja for a new one when
#                        present), so a folder made another way still works.

need_tools() {
  local missing=()
  # The version from "cmake version 3.25.1": 3.25 must sort first.
  if ! command -v cmake >/dev/null ||
     ! printf '3.25\n%s\n' "$(cmake --version | sed -n '1s/[^0-9]*//p')" | sort -V -C; then
    missing+=(cmake)
  fi
  command -v ninja >/dev/null || missing+=(ninja-build)
  command -v g++ >/dev/null || command -v c++ >/dev/null || missing+=(g++)
  if [ "${1:-}" = tests ] && [ ! -e /usr/include/gtest/gtest.h ] &&
     [ ! -e /usr/local/include/gtest/gtest.h ]; then
    missing+=(libgtest-dev)
  fi
  [ ${#missing[@]} = 0 ] && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "Installing ${missing[*]} ..." >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "Missing: ${missing[*]}. On Debian or Ubuntu, install them with:" >&2
    echo "    sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
}

configure() {
  local dir="$1"
  shift
  local generator=()
  if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then
    generator=(-G Ninja)
  fi
  cmake -S . -B "$dir" "${generator[@]}" "$@"
}
