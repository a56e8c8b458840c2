#!/usr/bin/env bash
# Runs LumoController on the default simulated notebook through a scenario and prints the timeline of what
# the machine saw. Builds first when needed (on a fresh machine the first run installs the build's packages
# through tools/build-and-test's list and takes a few minutes).
#   tools/run-notebook.sh                  the built-in scenario
#   tools/run-notebook.sh my-scenario.txt  a scenario file (format: platform/sim/include/sim/scenario.h)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"

packages=(cmake g++ make libgtest-dev libgmock-dev libxml2-dev libssl-dev libboost-dev pkg-config)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >&2
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WARNINGS_AS_ERRORS=ON >&2
fi
cmake --build "$build" -j "$(nproc)" --target qv-notebook >&2

scenario=()
if [ $# -gt 0 ]; then
  scenario=("$(cd "$(dirname "$1")" && pwd)/$(basename "$1")")
fi
exec "$build/tools/qv-notebook" "${scenario[@]}"
