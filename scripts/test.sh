#!/usr/bin/env bash
# Set up, build and run the whole test suite: unit and integration tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, bounded fuzz runs, the
# threaded tests again under ThreadSanitizer, and the portrait decoder's tests
# once more built with only its portable form (what other processors run).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
common=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DZIZAR_BENCH=OFF)

cmake -S . -B build-asan "${common[@]}" -DZIZAR_SANITIZE=address,undefined -DZIZAR_FUZZ=ON >/dev/null
cmake --build build-asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan --output-on-failure -j "$jobs"

cmake -S . -B build-tsan "${common[@]}" -DZIZAR_SANITIZE=thread -DZIZAR_TSAN_ONLY=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target tsan_tests
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --test-dir build-tsan --output-on-failure -j "$jobs"

# The portrait decoder's Highway stages run on every target in the tests above
# (each target the processor has, plus EMU128). Once more as built for a
# processor without x86 vector instructions: EMU128 the only target compiled
# and no SSE2 in the compiler's baseline, so the build of that configuration
# and its plain loops are tested too.
cmake -S . -B build-portable "${common[@]}" -DZIZAR_SANITIZE=address,undefined \
  "-DCMAKE_CXX_FLAGS=-U__SSE2__ -DHWY_COMPILE_ONLY_EMU128" >/dev/null
cmake --build build-portable -j "$jobs" --target portrait_tests
# (fewer noise-coded records in the differential test: its targets ran above)
ZIZAR_PORTRAIT_DIFF_RECORDS=30 build-portable/bin/portrait_tests --gtest_brief=1
