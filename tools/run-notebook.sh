#!/usr/bin/env bash
# Runs the whole notebook (Brenlow and Tarnwell as services started at boot, LumoController started at logon)
# on the default simulated notebook through a scenario, and prints the timeline of what the machine saw.
# Builds first when needed (on a fresh machine the first run installs the build's packages through
# tools/build-and-test's list and takes a few minutes).
#   tools/run-notebook.sh                  the built-in scenario
#   tools/run-notebook.sh my-scenario.txt  a scenario file (format: platform/sim/include/sim/scenario.h)
# A smart-adapter notice starts the built Wattlen, whose dialog is printed on the console; Enter closes it.
# The README's "Run the system" says how to write a scenario and read the timeline.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"

"$root/tools/install-packages"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WARNINGS_AS_ERRORS=ON >&2
fi
cmake --build "$build" -j "$(nproc)" --target qv-notebook >&2

# The scenario file is passed as given (the program runs in this folder); it reports a missing file or a
# folder itself.
exec "$build/tools/qv-notebook" "$@"
