#!/usr/bin/env bash
# Set up, build and run the application on its embedded defaults
# (simulated readers and servers on loopback). Extra arguments go to zizar.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DBUILD_TESTING=OFF >/dev/null
cmake --build build --target zizar >&2
exec build/bin/zizar "$@"
