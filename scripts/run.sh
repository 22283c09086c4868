#!/usr/bin/env bash
# Set up, build and run the application on its embedded defaults
# (simulated readers and servers on loopback). Extra arguments go to zizar.
#
# build/ is configured here only when it does not exist yet: the application
# alone, with the default compiler and Ninja. A build/ configured otherwise
# (the plain `cmake -S . -B build` of the README: Makefiles, with the tests)
# is built as it was configured.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh run >&2
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja -DBUILD_TESTING=OFF -DZIZAR_BENCH=OFF >/dev/null
fi
cmake --build build -j "$(nproc)" --target zizar >&2
exec build/bin/zizar "$@"
